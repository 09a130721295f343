// Lists of values (ids, keys, status sets) in a statement, each as ONE bound parameter however long
// the list is. A list is never expanded into a placeholder per element: PostgreSQL refuses a
// statement of more than 65,535 parameters, and a list split into statements can return a row twice
// across the split. Arg refuses a std::vector for that reason; use these instead.
//
//   s.Model<Job>().Where("? AND status = ?", orm::IDIn(s, "id", ids), "queued")
//   s.Exec(ctx, "UPDATE jobs SET done = true WHERE ?", orm::IDNotIn(s, "status", terminal));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::orm {

// The condition "column is one of ids": on PostgreSQL "column = ANY(?)" with the ids as one array,
// elsewhere "column IN (SELECT value FROM json_each(?))" with the ids as one JSON array. No ids
// match nothing. column comes from code.
Expr IDIn(const Session& s, std::string_view column, std::span<const std::string> ids);
// The same for numeric ids.
Expr IDIn(const Session& s, std::string_view column, std::span<const int64_t> ids);

// The condition "column is none of values": on PostgreSQL "column <> ALL(?)", elsewhere
// "column NOT IN (SELECT value FROM json_each(?))". A NULL column matches only when there are no
// values: no values exclude nothing. column comes from code.
Expr IDNotIn(const Session& s, std::string_view column, std::span<const std::string> values);

// The ids as the rows of a one-column sub-query (column "value"), for statements that write a row
// per id: on PostgreSQL the unnested array, elsewhere json_each.
Expr IDValues(const Session& s, std::span<const std::string> ids);

}  // namespace zelnor::orm
