// The internal helpers of reader.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/reader.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The columns of the table's key in key order, empty when none qualifies: on PostgreSQL the
// primary key or else the first unique, valid, non-partial, non-expression B-tree index by name
// whose columns are all NOT NULL with the index's collation and their type's default operator
// class; on SQLite the primary key, or else the first unique non-partial index whose columns are
// all known NOT NULL; nothing on other dialects. A catalogue error is returned unchanged.
Result<std::vector<std::string>> deletionInventoryKey(const Context& ctx,
                                                      const DeletionSelection& selection,
                                                      std::string_view table,
                                                      std::span<const orm::ColumnInfo> columns);

// The condition that holds for the rows strictly after cursor in key order: "key" > ? for one
// column, the row-value comparison (?, ?) > (?, ?) with the quoted columns first for several.
orm::Expr deletionInventoryAfter(std::span<const std::string> keys,
                                 std::span<const orm::Value> cursor);

// A database value as a row's JSON scalar: times as UTC text with at most nine fractional digits
// (trailing zeros dropped) and "Z", bytes and JSON as text, integers exact.
json::Value deletionInventoryValue(const orm::Value& v);

}  // namespace zelnor::database
