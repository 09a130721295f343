/*
 * Stores parse batches and their items and moves them through their states. Callers' ids and texts
 * are checked before a statement is sent, and update maps are also searched for columns that
 * belong to the store. Batches are created first and updated by id, items by batch id and index. A
 * sweep can list batches that have waited or run too long and then fail their unfinished items.
 * The update functions look at errors and not at the number of rows changed, so an update that
 * matches no row succeeds.
 */
#include "zelnor/database/operations/management/parse_batches.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/operations/management/records_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// The columns a caller's map may not name: the row's address, owner and creation time belong to
// the store. Refused before any statement, like an undeclared name.
Status refuseStoreColumns(const orm::ColumnMap& updates, std::string_view table,
                          std::initializer_list<std::string_view> refused) {
  for (const auto& [column, value] : updates.items()) {
    for (std::string_view name : refused) {
      if (column == name) {
        // Wraps the invalid-column error, so a caller can test for that kind and still read which
        // column of which table was refused.
        return Errorf("%w: %q of %q is not updatable", orm::ErrInvalidColumn, column, table);
      }
    }
  }
  return Ok();
}

}  // namespace

// Both tables are migrated in one transaction. PostgreSQL rolls back schema changes too, so a
// failure on the second leaves no half-made pair.
Status EnsureManagementParseAsyncTables(const OperationsDatabase& db) {
  return db.DB.Transaction(Context::Background(), [](orm::Session& tx) -> Status {
    return tx.AutoMigrate<ManagementParseBatchPO, ManagementParseItemPO>(Context::Background());
  });
}

// A null batch is a success without a statement. A creation time set by the caller is kept; a zero
// one is filled in on the caller's own record, which therefore shows the time that was sent.
Status CreateManagementParseBatch(const OperationsDatabase& db, const Context& ctx,
                                  ManagementParseBatchPO* batch) {
  if (batch == nullptr) return Ok();
  if (Status id = CheckCallerID("parse batch id", batch->BatchID); !id) return Fail(id.error());
  ZELNOR_RETURN_IF_ERROR(checkManagementRecordTexts(*batch));
  if (batch->CreatedAt.IsZero()) batch->CreatedAt = db.DB.Now();
  Result<int64_t> n = db.DB.Model<ManagementParseBatchPO>().Create(ctx, batch);
  if (!n) return Fail(n.error());
  return Ok();
}

Status CreateManagementParseItems(const OperationsDatabase& db, const Context& ctx,
                                  std::vector<ManagementParseItemPO>* items) {
  if (items == nullptr || items->empty()) return Ok();
  // All items are checked before the loop below changes the first one. With a bad third item, the
  // first two keep their times and nothing is sent.
  for (const ManagementParseItemPO& item : *items) {
    if (Status id = CheckCallerID("parse batch id", item.BatchID); !id) return Fail(id.error());
    ZELNOR_RETURN_IF_ERROR(checkManagementRecordTexts(item));
  }
  // Read once, so all items of the call share one update time. Creation times are filled only
  // where they are zero, while the update time is always replaced.
  const Time now = db.DB.Now();
  for (ManagementParseItemPO& item : *items) {
    if (item.CreatedAt.IsZero()) item.CreatedAt = now;
    item.UpdatedAt = now;
  }
  // One statement for all rows: either all are stored or none.
  Status st = db.DB.CreateInBatches(ctx, items, items->size());
  if (!st) return Fail(st.error());
  return Ok();
}

// Both the operator and the batch id must match in the same query, so a batch of another operator
// gives the same answer as an id that does not exist.
Result<ManagementParseBatchPO> GetManagementParseBatchForOperator(const OperationsDatabase& db,
                                                                  const Context& ctx,
                                                                  int64_t operator_id,
                                                                  std::string_view batch_id) {
  if (Status id = CheckCallerID("parse batch id", batch_id); !id) return Fail(id.error());
  ManagementParseBatchPO batch;
  Status st = db.DB.Model<ManagementParseBatchPO>()
                  .Where("operator_id = ? AND batch_id = ?", operator_id, batch_id)
                  .First(ctx, &batch);
  if (!st) return Fail(st.error());
  return batch;
}

Result<std::vector<ManagementParseItemPO>> ListManagementParseItemsByBatch(
    const OperationsDatabase& db, const Context& ctx, std::string_view batch_id) {
  std::vector<ManagementParseItemPO> items;
  // A blank id gives an empty list without a query, not an error.
  if (BlankID(batch_id)) return items;
  ZELNOR_ASSIGN_OR_RETURN(items, db.DB.Model<ManagementParseItemPO>()
                                     .Where("batch_id = ?", batch_id)
                                     .Order("item_index ASC, id ASC")
                                     .All(ctx));
  return items;
}

// A queued batch is aged from its creation, a running one from its start, or from its creation if
// no start was recorded. With stale_before at 12:00, a running batch created at 11:00 and started
// at 12:05 is left out, but with a NULL start it is listed. A time equal to stale_before counts as
// stale.
Result<std::vector<ManagementParseBatchPO>> ListStaleManagementParseBatches(
    const OperationsDatabase& db, const Context& ctx, Time stale_before, int limit) {
  orm::Query<ManagementParseBatchPO> q =
      db.DB.Model<ManagementParseBatchPO>()
          .Where(
              "(status = ? AND created_at <= ?) OR "
              "(status = ? AND COALESCE(started_at, created_at) <= ?)",
              kManagementParseQueued, stale_before, kManagementParseRunning, stale_before)
          .Order("created_at ASC");
  // Zero or a negative limit means no limit, so the whole list comes back, oldest first.
  if (limit > 0) q.Limit(limit);
  ZELNOR_ASSIGN_OR_RETURN(std::vector<ManagementParseBatchPO> batches, q.All(ctx));
  return batches;
}

Status UpdateManagementParseBatch(const OperationsDatabase& db, const Context& ctx,
                                  std::string_view batch_id, const orm::ColumnMap* updates) {
  // Tested before the id, so a call with nothing to write succeeds whatever the id is.
  if (updates == nullptr || updates->empty()) return Ok();
  if (Status id = CheckCallerID("parse batch id", batch_id); !id) return Fail(id.error());
  ZELNOR_RETURN_IF_ERROR(refuseStoreColumns(*updates, "management_parse_batches",
                                            {"batch_id", "operator_id", "created_at"}));
  ZELNOR_RETURN_IF_ERROR(checkManagementColumnTexts(*updates));
  // Updates checks every key against the record's columns (the primary key refused) before it
  // builds the statement, so a name from outside never reaches the SQL text.
  Result<int64_t> n =
      db.DB.Model<ManagementParseBatchPO>().Where("batch_id = ?", batch_id).Updates(ctx, *updates);
  if (!n) return Fail(n.error());
  return Ok();
}

Status UpdateManagementParseItem(const OperationsDatabase& db, const Context& ctx,
                                 std::string_view batch_id, int item_index,
                                 orm::ColumnMap* updates) {
  if (updates == nullptr || updates->empty()) return Ok();
  if (Status id = CheckCallerID("parse batch id", batch_id); !id) return Fail(id.error());
  ZELNOR_RETURN_IF_ERROR(refuseStoreColumns(*updates, "management_parse_items",
                                            {"id", "batch_id", "item_index", "created_at"}));
  ZELNOR_RETURN_IF_ERROR(checkManagementColumnTexts(*updates));
  // Written into the caller's map, which is why this function takes a mutable one. It must stay
  // behind the empty check, or a call without changes would still touch the row's update time.
  updates->Set("updated_at", db.DB.Now());
  Result<int64_t> n = db.DB.Model<ManagementParseItemPO>()
                          .Where("batch_id = ? AND item_index = ?", batch_id, item_index)
                          .Updates(ctx, *updates);
  if (!n) return Fail(n.error());
  return Ok();
}

// Items that already reached another status keep their result. A second call finds the items it
// failed before no longer matching, so their first message and finish time stay.
Status FailNonTerminalManagementParseItems(const OperationsDatabase& db, const Context& ctx,
                                           std::string_view batch_id, Time finished_at,
                                           std::string_view error_message) {
  if (Status id = CheckCallerID("parse batch id", batch_id); !id) return Fail(id.error());
  ZELNOR_RETURN_IF_ERROR(checkManagementTexts({error_message}));
  // NULL needs its own test, because comparing NULL with the array yields NULL and would skip the
  // row. The update time is the given finish time, not the session's clock, so both columns agree.
  Result<int64_t> n =
      db.DB.Model<ManagementParseItemPO>()
          .Where("batch_id = ? AND (status = ANY(?) OR status = '' OR status IS NULL)", batch_id,
                 orm::Array(std::vector<std::string>{std::string(kManagementParseQueued),
                                                     std::string(kManagementParseRunning)}))
          .UpdateColumns(ctx, orm::ColumnMap{{"status", kManagementParseFailed},
                                             {"error_message", error_message},
                                             {"updated_at", finished_at},
                                             {"finished_at", finished_at}});
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database
