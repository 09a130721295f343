// The inventory table reader: every table of an account-deletion inventory is read by
// DeletionInventoryRows, which trusts no schema. It checks that the table and the wanted columns
// exist, finds a key to page by (a primary key, or a unique index over non-null columns with the
// columns' own collation and default operator class), and reads the selected rows in keyset
// pages of 500. Inside a transaction on PostgreSQL, a table whose rows fill the first page reads
// the rest through a cursor (DECLARE ... NO SCROLL CURSOR, FETCH 500, CLOSE), so a selection's id
// lists are sent twice per table, not with every page: what a walk sends grows with its rows.
// Each page's rows are made while the database works on the next statement (the cursor, the next
// fetch; orm::Session::QueryArgsMeanwhile), on the calling thread.
// What it cannot read safely becomes an unchecked code in the inventory instead. PostgreSQL's rows
// are read from the text the server sent, left in the driver's result: integers as written, times
// already in UTC rewritten in the rows' form from their digits, other cells through their typed
// value; the rows hold the same values either way.
//
//   DeletionSelection threads{tx, {DeletionIn(tx, "user_id", userIDs)}};
//   Status st = DeletionInventoryRows(ctx, inventory, "threads", threads,
//                                     {"thread_id", "project_id", "user_id", "created_at"});
//
// A selection's lists go to the database as one parameter each (DeletionIn), never a placeholder
// per value: an account can own more projects and threads than PostgreSQL's 65,535 parameters,
// and every page repeats the selection.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The rows of one table that a step reads: WHERE conditions (AND-ed; none selects every row) run
// on session, normally the caller's transaction. Every statement of the reader runs there.
// meanwhile, when set, is the caller's own work, done while the database works on the table's
// first two page statements (the first page, and the cursor or the second page: they carry the
// selection's lists and take the longest), once during each; on the calling thread, never
// using session. It runs less often, or not at all, when the table has fewer such statements or
// one fails before it is sent.
struct DeletionSelection {
  orm::Session session;
  std::vector<orm::Expr> conditions;
  std::function<void()> meanwhile = {};
};

// "column is one of values" as one bound parameter whatever the count: "column = ANY(?)" with an
// array on PostgreSQL, "column IN (SELECT value FROM json_each(?))" elsewhere. No values match no
// row. column comes from code.
orm::Expr DeletionIn(const orm::Session& s, std::string_view column,
                     std::span<const std::string> values);
orm::Expr DeletionIn(const orm::Session& s, std::string_view column,
                     std::span<const int64_t> values);

// Reads the selected rows of table into inventory.Rows[table] (replacing what was there), each a
// map from wanted column to its normalised value (times as UTC text with at most nine fractional
// digits, trailing zeros dropped, and "Z"; bytes as text), in key order. Schema gaps become codes
// in inventory.Unchecked and store nothing: "database.<table>.table_unavailable",
// "database.<table>.<column>.column_unavailable" (the first missing wanted column),
// "database.<table>.pagination_key_unavailable" (no key and a selected row, or a NULL key value);
// a row without a valid created_at is kept with "database.<table>.generation_unavailable".
// Errors: the column metadata's as it is, "inventory <table> key: <cause>",
// "inventory <table> emptiness: <cause>", "inventory <table>: <cause>"; nothing of the table is
// stored then.
Status DeletionInventoryRows(const Context& ctx, AccountDeletionInventory& inventory,
                             std::string_view table, const DeletionSelection& selection,
                             std::span<const std::string> wanted);

// The rows read per page.
inline constexpr int64_t kDeletionInventoryPageSize = 500;

}  // namespace zelnor::database
