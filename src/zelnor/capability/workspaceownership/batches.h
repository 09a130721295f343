// Batches of the ids asked of the database in one statement (IN lists of at most 100 values).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zelnor::workspaceownership::internal {

inline constexpr size_t kBatch = 100;

// all, split in order into lists of at most kBatch values.
template <class T>
std::vector<std::vector<T>> Batches(const std::vector<T>& all) {
  std::vector<std::vector<T>> out;
  for (size_t start = 0; start < all.size(); start += kBatch) {
    out.emplace_back(all.begin() + start, all.begin() + std::min(all.size(), start + kBatch));
  }
  return out;
}

}  // namespace zelnor::workspaceownership::internal
