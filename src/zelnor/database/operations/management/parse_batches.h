// Asynchronous parse batches of the management tools on the operations database: a batch of an
// operator and one item per input, which the host's workers take through extraction and rewriting.
//
// Every operation is one statement. The two map updates write the caller's map through the
// session's checked Updates: a name that is not a column of the table, or a primary key, is refused
// (orm::ErrInvalidColumn) before any statement and nothing is written. So is a column that places
// or dates the row: a batch's batch_id, operator_id and created_at; an item's id, batch_id,
// item_index and created_at. Every other column is updatable.
//
//   Status st = CreateManagementParseBatch(ops, ctx, &batch);
//   st = CreateManagementParseItems(ops, ctx, &items);
//   orm::ColumnMap running{{"status", "running"}, {"started_at", now}};
//   st = UpdateManagementParseBatch(ops, ctx, batch.BatchID, &running);
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/management/records.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// Creates or amends both tables from their records, the batch table first (adds only), in one
// transaction: a failed set-up leaves nothing of its own.
Status EnsureManagementParseAsyncTables(const OperationsDatabase& db);

// Inserts the batch (created_at = now when zero). An absent batch: success, nothing sent. A blank
// or padded batch id is refused before any statement; a repeated one is the unique violation.
Status CreateManagementParseBatch(const OperationsDatabase& db, const Context& ctx,
                                  ManagementParseBatchPO* batch);

// Inserts all items in one multi-row statement: one current time, as created_at of those that hold
// none and as updated_at of all. No items: success, nothing sent. An item with a blank or padded
// batch id refuses the whole call before any statement.
Status CreateManagementParseItems(const OperationsDatabase& db, const Context& ctx,
                                  std::vector<ManagementParseItemPO>* items);

// The operator's batch; orm::ErrRecordNotFound for a batch of another operator, a missing one and a
// blank id (the last without a statement).
Result<ManagementParseBatchPO> GetManagementParseBatchForOperator(const OperationsDatabase& db,
                                                                  const Context& ctx,
                                                                  int64_t operator_id,
                                                                  std::string_view batch_id);

// Every item of the batch by item_index, then id; none for a blank id without a statement.
Result<std::vector<ManagementParseItemPO>> ListManagementParseItemsByBatch(
    const OperationsDatabase& db, const Context& ctx, std::string_view batch_id);

// The batches still "queued" and created at or before stale_before, or "running" and started (or,
// without a start, created) at or before it; oldest first; LIMIT only when limit > 0.
Result<std::vector<ManagementParseBatchPO>> ListStaleManagementParseBatches(
    const OperationsDatabase& db, const Context& ctx, Time stale_before, int limit);

// Writes the map's columns on the batch (no column of the store's own). An absent or empty map:
// success, nothing sent. batch_id, operator_id and created_at are refused (orm::ErrInvalidColumn).
// A batch that does not exist changes nothing and is no error.
Status UpdateManagementParseBatch(const OperationsDatabase& db, const Context& ctx,
                                  std::string_view batch_id, const orm::ColumnMap* updates);

// Writes the map's columns, and updated_at = now (put into the caller's map, replacing an entry of
// that name), on every item of the batch with that index. An absent or empty map: success, nothing
// sent. id, batch_id, item_index and created_at are refused (orm::ErrInvalidColumn).
Status UpdateManagementParseItem(const OperationsDatabase& db, const Context& ctx,
                                 std::string_view batch_id, int item_index,
                                 orm::ColumnMap* updates);

// Fails every item of the batch whose status is "queued", "running", empty or NULL: status
// "failed", the message, updated_at and finished_at = finished_at. Other items and the batch row
// are left as they are.
Status FailNonTerminalManagementParseItems(const OperationsDatabase& db, const Context& ctx,
                                           std::string_view batch_id, Time finished_at,
                                           std::string_view error_message);

}  // namespace zelnor::database
