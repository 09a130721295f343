// Lists of ids from callers, on their way into statements: repeats removed before a list is split
// into reads of at most kIDsPerStatement ids, and lists sent whole as one parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The most ids a read by many ids sends in one statement.
inline constexpr size_t kIDsPerStatement = 500;

// The ids without repeats, each where it was first seen.
std::vector<std::string> DistinctIDs(std::span<const std::string> ids);

// The ids that are not empty or white space only, in order. A blank id in a list compares equal to
// every row whose column is empty, rows of other owners included, so lists from callers drop them.
std::vector<std::string> WithoutBlankIDs(std::span<const std::string> ids);

// The ids without repeats (first-seen order), split in order into lists of at most size ids, one
// statement's worth each; none for no ids.
std::vector<std::vector<std::string>> IDBatches(std::span<const std::string> ids,
                                                size_t size = kIDsPerStatement);
// The same for numeric ids.
std::vector<std::vector<int64_t>> IDBatches(std::span<const int64_t> ids,
                                            size_t size = kIDsPerStatement);

// The condition "column is one of ids" as one bound parameter however many ids there are (a list
// expanded into placeholders stops at the server's parameter limit): on PostgreSQL
// "column = ANY(?)" with the ids as one array, elsewhere "column IN (SELECT value FROM
// json_each(?))" with the ids as one JSON array. No ids match nothing. column comes from code.
orm::Expr IDIn(const orm::Session& s, std::string_view column, std::span<const std::string> ids);
// The same for numeric ids.
orm::Expr IDIn(const orm::Session& s, std::string_view column, std::span<const int64_t> ids);

// The condition "column is none of values", as one bound parameter: on PostgreSQL
// "column <> ALL(?)", elsewhere "column NOT IN (SELECT value FROM json_each(?))". A NULL column
// matches only when there are no values: no values exclude nothing. column comes from code.
orm::Expr IDNotIn(const orm::Session& s, std::string_view column,
                  std::span<const std::string> values);

// The ids as the rows of a one-column sub-query (column "value") from one bound parameter, for
// statements that write a row per id: on PostgreSQL the unnested array, elsewhere json_each.
orm::Expr IDValues(const orm::Session& s, std::span<const std::string> ids);

}  // namespace zelnor::database
