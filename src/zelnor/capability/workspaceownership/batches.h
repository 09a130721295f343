// Lists of ids asked of the database: each list goes as one bound parameter, one statement however
// many ids there are.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/json/writer.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::workspaceownership::internal {

// The condition "column is one of ids" as one bound parameter: "column = ANY(?)" with the ids as
// one array on PostgreSQL, "column IN (SELECT value FROM json_each(?))" with them as one JSON
// array elsewhere. No ids match nothing. column comes from code.
inline orm::Expr OneOf(const orm::Session& s, std::string_view column,
                       std::span<const std::string> ids) {
  if (s.Dialect() == orm::kPostgres) {
    return orm::Expr::FromParts(std::string(column) + " = ANY(?)",
                                {orm::Array(std::vector<std::string>(ids.begin(), ids.end()))});
  }
  std::string list = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) list += ',';
    json::AppendString(list, ids[i], false);
  }
  list += ']';
  return orm::Expr(std::string(column) + " IN (SELECT value FROM json_each(?))", list);
}

}  // namespace zelnor::workspaceownership::internal
