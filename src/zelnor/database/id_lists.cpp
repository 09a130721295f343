#include "zelnor/database/id_lists.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "zelnor/base/json/writer.h"
#include "zelnor/database/caller_id.h"

namespace zelnor::database {

std::vector<std::string> DistinctIDs(std::span<const std::string> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (const std::string& id : ids) {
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

namespace {

template <class T>
std::vector<std::vector<T>> splitIDs(std::vector<T> distinct, size_t size) {
  std::vector<std::vector<T>> out;
  if (size == 0) size = kIDsPerStatement;
  for (size_t start = 0; start < distinct.size(); start += size) {
    const size_t end = std::min(distinct.size(), start + size);
    out.emplace_back(std::make_move_iterator(distinct.begin() + start),
                     std::make_move_iterator(distinct.begin() + end));
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> IDBatches(std::span<const std::string> ids, size_t size) {
  return splitIDs(DistinctIDs(ids), size);
}

std::vector<std::vector<int64_t>> IDBatches(std::span<const int64_t> ids, size_t size) {
  std::vector<int64_t> distinct;
  distinct.reserve(ids.size());
  std::unordered_set<int64_t> seen;
  seen.reserve(ids.size());
  for (int64_t id : ids) {
    if (seen.insert(id).second) distinct.push_back(id);
  }
  return splitIDs(std::move(distinct), size);
}

namespace {

// The ids as one JSON array of strings.
std::string jsonIDList(std::span<const std::string> ids) {
  std::string list = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) list += ',';
    json::AppendString(list, ids[i], false);
  }
  list += ']';
  return list;
}

std::string jsonIDList(std::span<const int64_t> ids) {
  std::string list = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) list += ',';
    list += std::to_string(ids[i]);
  }
  list += ']';
  return list;
}

template <class T>
orm::Arg idArray(std::span<const T> ids) {
  return orm::Array(std::vector<T>(ids.begin(), ids.end()));
}

template <class T>
orm::Expr idIn(const orm::Session& s, std::string_view column, std::span<const T> ids,
               bool negate) {
  if (s.Dialect() == orm::kPostgres) {
    return orm::Expr::FromParts(std::string(column) + (negate ? " <> ALL(?)" : " = ANY(?)"),
                                {idArray(ids)});
  }
  return orm::Expr(std::string(column) + (negate ? " NOT IN" : " IN") +
                       " (SELECT value FROM json_each(?))",
                   jsonIDList(ids));
}

}  // namespace

orm::Expr IDIn(const orm::Session& s, std::string_view column, std::span<const std::string> ids) {
  return idIn(s, column, ids, false);
}

orm::Expr IDIn(const orm::Session& s, std::string_view column, std::span<const int64_t> ids) {
  return idIn(s, column, ids, false);
}

orm::Expr IDNotIn(const orm::Session& s, std::string_view column,
                  std::span<const std::string> values) {
  return idIn(s, column, values, true);
}

orm::Expr IDValues(const orm::Session& s, std::span<const std::string> ids) {
  if (s.Dialect() == orm::kPostgres) {
    return orm::Expr::FromParts("SELECT unnest(CAST(? AS text[])) AS value", {idArray(ids)});
  }
  return orm::Expr("SELECT value FROM json_each(?)", jsonIDList(ids));
}

}  // namespace zelnor::database
