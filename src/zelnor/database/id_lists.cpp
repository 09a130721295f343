/*
 * Filters id lists in one pass, copying the kept ids in input order.
 */
#include "zelnor/database/id_lists.h"

#include <string_view>
#include <unordered_set>

#include "zelnor/database/caller_id.h"

namespace zelnor::database {

std::vector<std::string> DistinctIDs(std::span<const std::string> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  // Holds views into the caller's strings, which outlive the set, so testing an id copies nothing.
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (const std::string& id : ids) {
    // The insert reports false for an id already seen.
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::vector<std::string> WithoutBlankIDs(std::span<const std::string> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    if (!BlankID(id)) out.push_back(id);
  }
  return out;
}

}  // namespace zelnor::database
