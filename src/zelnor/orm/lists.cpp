/*
 * Builds SQL fragments that carry a whole list in one parameter. The public functions branch on
 * the session's dialect: for PostgreSQL the span is copied into a vector and bound as an array,
 * otherwise it is written as JSON text for json_each to unpack into rows.
 */
#include "zelnor/orm/lists.h"

#include <vector>

#include "zelnor/base/json/writer.h"

namespace zelnor::orm {

namespace {

std::string jsonList(std::span<const std::string> ids) {
  std::string list = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) list += ',';
    json::AppendString(list, ids[i], false);
  }
  list += ']';
  return list;
}

// {7, 9} becomes "[7,9]" and an empty span "[]"; json_each yields integers, which compare as
// numbers.
std::string jsonList(std::span<const int64_t> ids) {
  std::string list = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) list += ',';
    list += std::to_string(ids[i]);
  }
  list += ']';
  return list;
}

template <class T>
Arg arrayOf(std::span<const T> ids) {
  return Array(std::vector<T>(ids.begin(), ids.end()));
}

template <class T>
Expr listCondition(const Session& s, std::string_view column, std::span<const T> ids, bool negate) {
  if (s.Dialect() == kPostgres) {
    return Expr::FromParts(std::string(column) + (negate ? " <> ALL(?)" : " = ANY(?)"),
                           {arrayOf(ids)});
  }
  return Expr(
      std::string(column) + (negate ? " NOT IN" : " IN") + " (SELECT value FROM json_each(?))",
      jsonList(ids));
}

}  // namespace

Expr IDIn(const Session& s, std::string_view column, std::span<const std::string> ids) {
  return listCondition(s, column, ids, false);
}

Expr IDIn(const Session& s, std::string_view column, std::span<const int64_t> ids) {
  return listCondition(s, column, ids, false);
}

Expr IDNotIn(const Session& s, std::string_view column, std::span<const std::string> values) {
  return listCondition(s, column, values, true);
}

Expr IDValues(const Session& s, std::span<const std::string> ids) {
  if (s.Dialect() == kPostgres) {
    // No column stands beside the parameter to give it a type, so the cast names the array's type.
    return Expr::FromParts("SELECT unnest(CAST(? AS text[])) AS value", {arrayOf(ids)});
  }
  return Expr("SELECT value FROM json_each(?)", jsonList(ids));
}

}  // namespace zelnor::orm
