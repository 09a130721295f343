/*
 * Stores storyboard exports as rows and moves each one through rendering and canvas delivery. A
 * worker takes a row by writing its id and an expiry into it, and the later steps run as single
 * UPDATEs whose WHERE clause repeats the state they rely on, so a stale caller changes nothing and
 * gets false instead of an error. Submission goes from "pending" to "submitting" to "accepted";
 * completion or failure then clears the owner, which lets a completed row be claimed afresh for
 * delivery. Lease expiry is computed and tested on the database clock, so workers' clocks need not
 * agree. SQL that differs between SQLite and PostgreSQL is chosen by dialect in small helpers
 * shared by the scans and the guards.
 */
#include "zelnor/database/publishing/storyboards/exports.h"

#include <string>
#include <utility>

#include "zelnor/base/error.h"
#include "zelnor/base/ids.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/publishing/storyboards/exports_internal.h"
#include "zelnor/database/publishing/storyboards/records_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

using ExportRow = StoryboardExportPO;

// Key in export_params that holds the manifest digest while a row is at recovery version 7.
// PostgreSQL is given the bare key and SQLite the JSON path below, so the two constants must keep
// naming the same key.
constexpr std::string_view kFixedSubmitKey = "_rendererFixedSubmit";
constexpr std::string_view kFixedSubmitPath = "$._rendererFixedSubmit";
// The six ASCII spaces an output path is trimmed of before it counts as present.
constexpr std::string_view kOutputPathSpaces = " \t\n\r\v\f";
// Upper bounds on the rows one scan returns. Both scans sort before they cut, so rows beyond the
// bound are the later ones and come up once earlier rows leave the filter.
constexpr int kRecoverableExportsLimit = 100;
constexpr int kPendingDeliveriesLimit = 8;

// Each dialect branch treats whatever is not SQLite as PostgreSQL, so another dialect would be
// sent PostgreSQL text.
bool onSqlite(const Database& db) { return db.DB.Dialect() == orm::kSqlite; }

// A blank id names no export: refused before any statement.
Status refuseBlankExportID(std::string_view what, std::string_view id) {
  // Only a blank id goes to CheckCallerID, which supplies the error naming the argument; a
  // nonblank id passes here without further checks.
  if (BlankID(id)) return CheckCallerID(what, id);
  return Ok();
}

// Starts a query on the session it is given. Inside a transaction pass the transaction's session,
// or the statement runs outside it.
orm::Query<ExportRow> exports(const orm::Session& s) { return s.Model<ExportRow>(); }

// The export is not finished: its status is one of the non-terminal ones, bound as one list.
orm::Expr nonTerminalStatus(const orm::Session& s) {
  // Takes the statuses from the same function that GetRecoverableExports writes into its text, so
  // the recovery scan and the write guards agree on what is unfinished.
  return IDIn(s, "status", storyboardExportNonTerminalStatuses());
}

// The row's recovery protocol is one this worker speaks, bound as one list.
orm::Expr supportedRecoveryVersion(const orm::Session& s) {
  return IDIn(s, "recovery_protocol_version", storyboardExportSupportedRecoveryVersions());
}

// One guarded UPDATE; whether it changed exactly one row.
Result<bool> updateOne(const orm::Query<ExportRow>& guarded, const Context& ctx,
                       const orm::ColumnMap& columns) {
  // False is an ordinary answer, not a failure: the row is missing, finished, or held by someone
  // else, and the guard does not tell which. Only a failed statement becomes an error.
  Result<int64_t> n = guarded.UpdateColumns(ctx, columns);
  if (!n) return Fail(n.error());
  return *n == 1;
}

// The owner's live lease: its token and an expiry after the database time.
std::string ownedLiveSQL(const Database& db) {
  // Holds one placeholder, the owner id, so callers that put this after "export_id = ?" bind the
  // export id, then the owner, then the rest.
  return "worker_owner_id = ? AND " + storyboardExportLeaseIsLiveSQL(db);
}

// On SQLite julianday keeps fractions of a second, while the lease tests use datetime, which works
// in whole seconds. A NULL next time compares as NULL, so such a row is never due.
std::string deliveryDueSQL(const Database& db) {
  return onSqlite(db) ? "julianday(canvas_delivery_next_at) <= julianday('now')"
                      : "canvas_delivery_next_at <= CURRENT_TIMESTAMP";
}

// The guard shared by the delivery scan and the delivery claim. The two statuses are written into
// the text, not bound: the planner matches them to the predicate of
// idx_storyboard_exports_pending_delivery whatever plan it caches.
std::string deliveryReadySQL(const Database& db) {
  // The only placeholder is the runtime environment; the due and lease parts bind nothing. Scan
  // and claim must keep using this one text, or the scan would offer rows that the claim refuses.
  return "runtime_env = ? AND runtime_env <> '' AND status = 'completed' AND "
         "canvas_delivery_status = 'pending' AND " +
         deliveryDueSQL(db) + " AND " + storyboardExportLeaseIsClaimableSQL(db);
}

// "renderer_task_id is neither NULL nor ''", the test of a stored renderer task.
constexpr std::string_view kHasRendererTask =
    "renderer_task_id IS NOT NULL AND renderer_task_id <> ''";

// Accepts exactly 64 lowercase hex digits. An uppercase "A" is refused, so a digest has a single
// spelling in the row.
bool validManifestDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Both callers encode before their first statement, so a failure that cannot be marshalled leaves
// the row untouched.
Result<orm::Json> encodeFailure(const StoryboardExportFailure& failure) {
  Result<std::string> text = json::Marshal(failure);
  if (!text) return Fail(text.error());
  return orm::Json(std::move(*text));
}

}  // namespace

// ---- lease SQL

std::string storyboardExportLeaseIsLiveSQL(const Database& db) {
  // On SQLite the comparison is between texts. datetime() brings the stored value to the layout of
  // CURRENT_TIMESTAMP; without it a value with "T" between day and time would sort after one with
  // a space, whatever the hour. A NULL expiry is not live.
  return onSqlite(db) ? "datetime(worker_lease_until) > CURRENT_TIMESTAMP"
                      : "worker_lease_until > CURRENT_TIMESTAMP";
}

// The counterpart of the live test: a lease that expires exactly now is claimable and no longer
// live, so no instant counts as both. The outer parentheses keep the ORs together when callers
// join this with AND.
std::string storyboardExportLeaseIsClaimableSQL(const Database& db) {
  return onSqlite(db) ? "(worker_owner_id = '' OR worker_owner_id IS NULL OR worker_lease_until IS "
                        "NULL OR datetime(worker_lease_until) <= CURRENT_TIMESTAMP)"
                      : "(worker_owner_id = '' OR worker_owner_id IS NULL OR worker_lease_until IS "
                        "NULL OR worker_lease_until <= CURRENT_TIMESTAMP)";
}

// Turns a lease into whole seconds, rounded up so that a short lease never becomes zero and
// expires at once.
int64_t storyboardExportLeaseSeconds(Duration lease) {
  // The ceiling of the nanoseconds in seconds, written so that it cannot overflow near the largest
  // duration; every duration of zero or less is one second.
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  const int64_t ns = lease.count();
  if (ns <= 0) return 1;
  // 1'500'000'000 ns gives 1 + 1 = 2 seconds, 2'000'000'000 ns gives 2 + 0 = 2, and a single
  // nanosecond gives 0 + 1 = 1.
  return ns / kNanosPerSecond + (ns % kNanosPerSecond > 0 ? 1 : 0);
}

// The expiry is an expression the database evaluates, not a time sent by the worker. Inside a
// PostgreSQL transaction it counts from the start of the transaction, which matters when earlier
// steps were slow.
orm::Expr storyboardExportLeaseDeadlineValue(const Database& db, Duration lease) {
  const int64_t seconds = storyboardExportLeaseSeconds(lease);
  if (onSqlite(db)) {
    // SQLite takes the offset as one modifier text, so a lease of 90 seconds is bound as "+90
    // seconds".
    return orm::Expr("datetime(CURRENT_TIMESTAMP, ?)", Sprintf("+%d seconds", seconds));
  }
  return orm::Expr("CURRENT_TIMESTAMP + (? * INTERVAL '1 second')", seconds);
}

// ---- creation

Status CreateExport(const Database& db, const Context&, StoryboardExportPO* record) {
  // Inserts a row without setting up a lease. The insert runs on a background context, so
  // canceling the caller's context does not stop it.
  if (record == nullptr) return Error::New("export is required");
  // Only a truly empty id is replaced, and the new id is written into the caller's record. An id
  // made of spaces is kept and then refused below.
  if (record->ExportID.empty()) record->ExportID = NewUUIDv4();
  if (Status st = refuseBlankExportID("export id", record->ExportID); !st) {
    return Fail(st.error());
  }
  ZELNOR_RETURN_IF_ERROR(checkStoryboardRecordTexts(StoryboardExportPO::OrmSchema(), record));
  return db.DB.Create(Context::Background(), record);
}

// The form without an extra step: the null step makes the transaction end after the first lease is
// written.
Status CreateStoryboardExportWithLease(const Database& db, const Context& ctx,
                                       StoryboardExportPO* record, Duration lease) {
  return createStoryboardExportWithLease(db, ctx, record, lease, nullptr);
}

// Inserts the row, gives it a lease, runs the optional step and renews the lease, all in one
// transaction. The record must already name its worker, because both lease updates find the row by
// export id and owner; the lease expiry itself comes from the database, not from the record.
Status createStoryboardExportWithLease(const Database& db, const Context& ctx,
                                       StoryboardExportPO* record, Duration lease,
                                       const StoryboardExportCreationStep& extra) {
  if (record == nullptr) return Error::New("export is required");
  if (TrimSpace(record->WorkerOwnerID).empty()) {
    return Error::New("export worker owner id is required");
  }
  if (record->ExportID.empty()) record->ExportID = NewUUIDv4();
  if (Status st = refuseBlankExportID("export id", record->ExportID); !st) {
    return Fail(st.error());
  }
  ZELNOR_RETURN_IF_ERROR(checkStoryboardRecordTexts(StoryboardExportPO::OrmSchema(), record));
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status st = tx.Create(ctx, record); !st) return Fail(st.error());
    // The step receives a Database tied to this transaction, so what it writes through that handle
    // belongs to the same unit as the new row.
    const Database bound = db.WithTx(tx);
    // The lease is taken on the transaction's clock, so no reader sees the row without it.
    Result<bool> leased = updateOne(
        exports(tx).Where("export_id = ? AND worker_owner_id = ? AND ?", record->ExportID,
                          record->WorkerOwnerID, supportedRecoveryVersion(tx)),
        ctx,
        orm::ColumnMap{{"worker_lease_until", storyboardExportLeaseDeadlineValue(bound, lease)}});
    if (!leased) return Fail(leased.error());
    // The guard also tests the recovery version, so a row whose stored version is not in the
    // supported list ends here with the same error.
    if (!*leased) return Error::New("initialize export worker lease: ownership was lost");
    if (!extra) return Ok();
    if (Status st = extra(bound); !st) return Fail(st.error());
    // The step may have outlasted the lease: the lease runs again from its end, on the statement's
    // clock (PostgreSQL's CURRENT_TIMESTAMP is still the transaction's start; SQLite's is the
    // statement's), so the row never commits with a lease that has already run out.
    const int64_t seconds = storyboardExportLeaseSeconds(lease);
    // Written out here because storyboardExportLeaseDeadlineValue would count from the
    // transaction's start on PostgreSQL. With a lease of 30 seconds and a step that took 40, that
    // expiry would lie 10 seconds in the past, while statement_timestamp() puts it at about second
    // 70.
    orm::Expr deadline =
        onSqlite(bound)
            ? orm::Expr("datetime(CURRENT_TIMESTAMP, ?)", Sprintf("+%d seconds", seconds))
            : orm::Expr("statement_timestamp() + (? * INTERVAL '1 second')", seconds);
    Result<bool> renewed =
        updateOne(exports(tx).Where("export_id = ? AND worker_owner_id = ?", record->ExportID,
                                    record->WorkerOwnerID),
                  ctx, orm::ColumnMap{{"worker_lease_until", std::move(deadline)}});
    if (!renewed) return Fail(renewed.error());
    if (!*renewed) return Error::New("initialize export worker lease: ownership was lost");
    return Ok();
  });
}

// ---- reads

Result<StoryboardExportPO> GetExport(const Database& db, const Context& ctx,
                                     std::string_view exportID) {
  // A blank id gives the same result as an unknown one, so callers handle a single not-found case
  // and no statement is sent.
  if (BlankID(exportID)) return Fail(orm::ErrRecordNotFound);
  ExportRow row;
  if (Status st = exports(db.DB).Where("export_id = ?", exportID).Take(ctx, &row); !st) {
    return Fail(st.error());
  }
  return row;
}

// Latest means last completed, not last created, and unfinished or failed exports are ignored.
// Equal completion times are settled by the smaller export id, so repeated calls pick the same
// row. The caller's context is not used.
Result<StoryboardExportPO> GetLatestExport(const Database& db, const Context&,
                                           std::string_view storyboardID) {
  if (BlankID(storyboardID)) return Fail(orm::ErrRecordNotFound);
  ExportRow row;
  if (Status st = exports(db.DB)
                      .Where("storyboard_id = ? AND status = ?", storyboardID, "completed")
                      .Order("completed_at DESC, export_id ASC")
                      .First(Context::Background(), &row);
      !st) {
    return Fail(st.error());
  }
  return row;
}

Result<std::vector<StoryboardExportPO>> GetExportsByStoryboard(const Database& db, const Context&,
                                                               std::string_view storyboardID,
                                                               int limit) {
  std::vector<ExportRow> rows;
  // For a list, a blank storyboard id gives an empty result, not the not-found error of the
  // single-row reads.
  if (BlankID(storyboardID)) return rows;
  orm::Query<ExportRow> q =
      exports(db.DB).Where("storyboard_id = ?", storyboardID).Order("created_at DESC");
  // A limit of zero or less means no limit, so the whole history of the storyboard is returned.
  if (limit > 0) q.Limit(limit);
  if (Status st = q.Find(Context::Background(), &rows); !st) return Fail(st.error());
  return rows;
}

// Finds the last completed export of this storyboard with the same content hash, provided it has
// an output path. Rows whose path is NULL or only whitespace are passed over, so an older export
// with a usable path can still be found.
Result<StoryboardExportPO> GetExportByContentHash(const Database& db, const Context& ctx,
                                                  std::string_view storyboardID,
                                                  std::string_view contentHash) {
  if (BlankID(storyboardID) || BlankID(contentHash)) return Fail(orm::ErrRecordNotFound);
  // The two dialects name the trimming function differently. The set of spaces is bound, and since
  // this fragment stands last in the WHERE text, its value must stay last in the argument list.
  const std::string present =
      onSqlite(db) ? "trim(output_path, ?) <> ''" : "btrim(output_path, ?) <> ''";
  ExportRow row;
  if (Status st = exports(db.DB)
                      .Where("storyboard_id = ? AND content_hash = ? AND status = ? AND " + present,
                             storyboardID, contentHash, "completed", kOutputPathSpaces)
                      .Order("completed_at DESC, export_id ASC")
                      .First(ctx, &row);
      !st) {
    return Fail(st.error());
  }
  return row;
}

// Tells whether the storyboard has another export created strictly later, whatever its status. Two
// exports with the same creation time do not count as newer than each other. Blank ids or a zero
// time give false without a statement.
Result<bool> HasNewerStoryboardExport(const Database& db, const Context& ctx,
                                      std::string_view storyboardID, std::string_view exportID,
                                      Time createdAt) {
  const std::string_view storyboard = TrimSpace(storyboardID);
  const std::string_view id = TrimSpace(exportID);
  if (storyboard.empty() || id.empty() || createdAt.IsZero()) return false;
  Result<int64_t> n = exports(db.DB)
                          .Where("storyboard_id = ? AND export_id <> ? AND created_at > ?",
                                 storyboard, id, createdAt)
                          .Count(ctx);
  if (!n) return Fail(n.error());
  return *n > 0;
}

// Lists unfinished exports of one environment whose lease is free, oldest first. Nothing is
// reserved by this read: two workers may get the same row, and ClaimStoryboardExport tests the
// conditions again to decide which of them has it.
Result<std::vector<StoryboardExportPO>> GetRecoverableExports(const Database& db,
                                                              const Context& ctx,
                                                              std::string_view runtimeEnv) {
  if (BlankID(runtimeEnv)) return std::vector<ExportRow>();
  // The statuses are written into the text, not bound: the planner matches them to the predicate
  // of idx_storyboard_exports_recoverable whatever plan it caches.
  static const std::string& nonTerminal = *new std::string([] {
    // Built on the first call and kept for the life of the process. Statuses a and b would give
    // status IN ('a', 'b').
    std::string list;
    for (const std::string& status : storyboardExportNonTerminalStatuses()) {
      if (!list.empty()) list += ", ";
      list += "'" + status + "'";
    }
    return "status IN (" + list + ")";
  }());
  return exports(db.DB)
      .Where(nonTerminal +
                 " AND ? AND "
                 "runtime_env = ? AND runtime_env <> '' AND " +
                 storyboardExportLeaseIsClaimableSQL(db),
             supportedRecoveryVersion(db.DB), runtimeEnv)
      .Order("created_at ASC, export_id ASC")
      .Limit(kRecoverableExportsLimit)
      .All(ctx);
}

// ---- unguarded writes

Status UpdateExport(const Database& db, const Context&, StoryboardExportPO* record) {
  // Saves the record as the caller holds it, with no condition on status or owner. The caller
  // needs a current copy, since values changed by a worker in the meantime would be overwritten.
  if (record == nullptr) return Error::New("export is required");
  if (Status st = refuseBlankExportID("export id", record->ExportID); !st) {
    return Fail(st.error());
  }
  ZELNOR_RETURN_IF_ERROR(checkStoryboardRecordTexts(StoryboardExportPO::OrmSchema(), record));
  return db.DB.Save(Context::Background(), record);
}

// Fails an export without owning it. Every status except "completed" matches, so an already failed
// row gets the new message. The number of changed rows is not reported: a missing or completed
// export also returns Ok. Owner and lease columns stay as they are.
Status MarkExportFailedIfIncomplete(const Database& db, const Context& ctx,
                                    std::string_view exportID, std::string_view message) {
  if (Status st = refuseBlankExportID("export id", exportID); !st) return Fail(st.error());
  ZELNOR_RETURN_IF_ERROR(checkStoryboardTexts({exportID, message}));
  Result<int64_t> n =
      exports(db.DB)
          .Where("export_id = ? AND status <> ?", exportID, "completed")
          .UpdateColumns(ctx, orm::ColumnMap{{"status", "failed"}, {"error_message", message}});
  if (!n) return Fail(n.error());
  return Ok();
}

// ---- leases

Result<bool> ClaimStoryboardExport(const Database& db, const Context& ctx,
                                   std::string_view exportID, std::string_view ownerID,
                                   std::string_view runtimeEnv, Time now, Time leaseUntil) {
  if (BlankID(exportID) || BlankID(ownerID) || BlankID(runtimeEnv)) {
    return Fail(Error::New("export id and worker owner id are required"));
  }
  // The test for a free lease and the writing of the new owner are one statement, so of two
  // workers claiming the same row only one gets true. The caller's two times matter only by their
  // difference: now at second 100 and leaseUntil at second 130 add 30 seconds to the database
  // time.
  return updateOne(exports(db.DB).Where("export_id = ? AND ? AND ? AND "
                                        "runtime_env = ? AND " +
                                            storyboardExportLeaseIsClaimableSQL(db),
                                        exportID, nonTerminalStatus(db.DB),
                                        supportedRecoveryVersion(db.DB), runtimeEnv),
                   ctx,
                   orm::ColumnMap{{"worker_owner_id", ownerID},
                                  {"worker_lease_until",
                                   storyboardExportLeaseDeadlineValue(db, leaseUntil.Sub(now))}});
}

// Sets the expiry anew from the present instead of adding to the time left. The lease need not be
// live: an owner that let it lapse can still renew, as long as no other worker has claimed the row
// and changed the owner id.
Result<bool> RenewStoryboardExportLease(const Database& db, const Context& ctx,
                                        std::string_view exportID, std::string_view ownerID,
                                        Duration lease) {
  if (Status st = refuseBlankExportID("export id", exportID); !st) return Fail(st.error());
  if (Status st = refuseBlankExportID("worker owner id", ownerID); !st) return Fail(st.error());
  return updateOne(
      exports(db.DB).Where("export_id = ? AND worker_owner_id = ? AND ?", exportID, ownerID,
                           nonTerminalStatus(db.DB)),
      ctx, orm::ColumnMap{{"worker_lease_until", storyboardExportLeaseDeadlineValue(db, lease)}});
}

// Gives an unfinished export back without changing its status, so another worker can claim it at
// once instead of waiting for the expiry. Like renewal, it asks only for the same owner and not
// for a live lease.
Result<bool> ReleaseStoryboardExportLeaseIfOwned(const Database& db, const Context& ctx,
                                                 std::string_view exportID,
                                                 std::string_view ownerID) {
  if (Status st = refuseBlankExportID("export id", exportID); !st) return Fail(st.error());
  if (Status st = refuseBlankExportID("worker owner id", ownerID); !st) return Fail(st.error());
  return updateOne(exports(db.DB).Where("export_id = ? AND worker_owner_id = ? AND ?", exportID,
                                        ownerID, nonTerminalStatus(db.DB)),
                   ctx, orm::ColumnMap{{"worker_lease_until", nullptr}, {"worker_owner_id", ""}});
}

// Marks work as under way, on a live lease only. The new status depends on the stored row: with a
// renderer task it becomes "renderer_processing", otherwise "processing", so a worker that takes
// over a submitted export does not set it back. The time argument is unused.
Result<bool> MarkStoryboardExportProcessingIfOwned(const Database& db, const Context& ctx,
                                                   std::string_view exportID,
                                                   std::string_view ownerID, Time) {
  if (Status st = refuseBlankExportID("export id", exportID); !st) return Fail(st.error());
  if (Status st = refuseBlankExportID("worker owner id", ownerID); !st) return Fail(st.error());
  return updateOne(
      exports(db.DB).Where("export_id = ? AND " + ownedLiveSQL(db) + " AND ?", exportID, ownerID,
                           nonTerminalStatus(db.DB)),
      ctx,
      orm::ColumnMap{
          {"status", orm::Expr("CASE WHEN " + std::string(kHasRendererTask) + " THEN ? ELSE ? END",
                               "renderer_processing", "processing")}});
}

// ---- render submission and terminal transitions

// The update map with the end of a fixed submission added: at version 7 export_params loses
// "_rendererFixedSubmit" and the version becomes 6; otherwise both stay.
orm::ColumnMap finishFixedSubmission(const Database& db, orm::ColumnMap updates) {
  // Both expressions read the row as it was before the statement, so the stored version decides
  // the key removal and the version change alike.
  orm::Expr params = onSqlite(db)
                         ? orm::Expr(
                               "CASE WHEN recovery_protocol_version = 7 THEN "
                               "json_remove(export_params, ?) ELSE export_params END",
                               kFixedSubmitPath)
                         : orm::Expr(
                               "CASE WHEN recovery_protocol_version = 7 THEN export_params - "
                               "CAST(? AS text) ELSE export_params END",
                               kFixedSubmitKey);
  // A version 7 row with params {"a": 1, "_rendererFixedSubmit": "..."} ends as {"a": 1} at
  // version 6, while a version 4 row keeps its params and its version.
  updates.Set("export_params", std::move(params));
  updates.Set("recovery_protocol_version",
              orm::Expr("CASE WHEN recovery_protocol_version = 7 THEN 6 ELSE "
                        "recovery_protocol_version END"));
  // The caller's own columns travel in the same map, so one UPDATE accepts, fails or cancels the
  // export and ends the fixed submission with it.
  return updates;
}

// Moves the submission from "pending" to "submitting", which PersistStoryboardExportAccepted later
// requires. With a digest it also stores that digest and raises the version from 6 to 7, the state
// that ClaimStoryboardExportReplayIfOwned looks for. A second call finds "submitting" and returns
// false, so a submission is started once.
Result<bool> MarkStoryboardExportSubmitStartedIfOwned(const Database& db, const Context& ctx,
                                                      std::string_view exportID,
                                                      std::string_view ownerID, Time now,
                                                      std::string_view digest) {
  // An empty digest is allowed and selects the plain submission; only a digest that is present
  // must have the right form.
  if (!digest.empty() && !validManifestDigest(digest)) {
    return Fail(Error::New("invalid renderer manifest digest"));
  }
  if (Status st = refuseBlankExportID("export id", exportID); !st) return Fail(st.error());
  if (Status st = refuseBlankExportID("worker owner id", ownerID); !st) return Fail(st.error());
  std::string guard = "export_id = ? AND " + ownedLiveSQL(db) +
                      " AND ? AND renderer_task_id = '' AND renderer_submit_state = ?";
  // The start time comes from the caller's clock and is only recorded; the lease in the guard is
  // still judged by the database time.
  orm::ColumnMap columns{{"renderer_submit_state", "submitting"},
                         {"renderer_submit_started_at", now}};
  if (digest.empty()) {
    return updateOne(exports(db.DB).Where(std::move(guard), exportID, ownerID,
                                          nonTerminalStatus(db.DB), "pending"),
                     ctx, columns);
  }
  columns.Set("recovery_protocol_version", int64_t{7});
  // COALESCE turns SQL NULL, and NULLIF a JSON null, into an empty object before the key is added;
  // on PostgreSQL, joining a JSON null and an object would give an array. The casts give the bound
  // values a type, which jsonb_build_object cannot infer for them.
  columns.Set("export_params",
              onSqlite(db)
                  ? orm::Expr("json_set(COALESCE(NULLIF(export_params, 'null'), '{}'), ?, ?)",
                              kFixedSubmitPath, digest)
                  : orm::Expr("COALESCE(NULLIF(export_params, 'null'::jsonb), '{}'::jsonb) || "
                              "jsonb_build_object(CAST(? AS text), CAST(? AS text))",
                              kFixedSubmitKey, digest));
  // Only version 6 can be raised to 7, which matches finishFixedSubmission bringing 7 back to 6. A
  // row at another version is left alone and the caller gets false.
  return updateOne(exports(db.DB).Where(guard + " AND recovery_protocol_version = ?", exportID,
                                        ownerID, nonTerminalStatus(db.DB), "pending", int64_t{6}),
                   ctx, columns);
}

// Confirms that the owner may send a fixed submission again, and extends its lease for that. The
// row must still be "submitting" at version 7 with no task stored. Unlike a plain renewal it needs
// a live lease; apart from the expiry the row is unchanged, so it can be repeated.
Result<bool> ClaimStoryboardExportReplayIfOwned(const Database& db, const Context& ctx,
                                                std::string_view exportID, std::string_view ownerID,
                                                Duration lease) {
  if (Status st = refuseBlankExportID("export id", exportID); !st) return Fail(st.error());
  if (Status st = refuseBlankExportID("worker owner id", ownerID); !st) return Fail(st.error());
  return updateOne(
      exports(db.DB).Where("export_id = ? AND " + ownedLiveSQL(db) +
                               " AND ? AND renderer_task_id = '' AND "
                               "renderer_submit_state = ? AND recovery_protocol_version = ?",
                           exportID, ownerID, nonTerminalStatus(db.DB), "submitting", int64_t{7}),
      ctx, orm::ColumnMap{{"worker_lease_until", storyboardExportLeaseDeadlineValue(db, lease)}});
}

// Stores the renderer's task id and ends the fixed submission. The guard names no owner and no
// lease, so the id is kept even when the lease ran out during the call. The empty task id and the
// "submitting" state let it succeed once; a row that was canceled meanwhile is no longer
// unfinished and gives false.
Result<bool> PersistStoryboardExportAccepted(const Database& db, const Context& ctx,
                                             std::string_view exportID,
                                             std::string_view rendererTaskID) {
  if (TrimSpace(rendererTaskID).empty()) return Fail(Error::New("renderer task id is required"));
  if (Status st = refuseBlankExportID("export id", exportID); !st) return Fail(st.error());
  return updateOne(
      exports(db.DB).Where(
          "export_id = ? AND ? AND renderer_task_id = '' AND renderer_submit_state = ?", exportID,
          nonTerminalStatus(db.DB), "submitting"),
      ctx,
      finishFixedSubmission(db, orm::ColumnMap{{"renderer_task_id", rendererTaskID},
                                               {"renderer_submit_state", "accepted"},
                                               {"status", "renderer_processing"}}));
}

// Finishes an export held on a live lease, by one of two routes: a rendered one, whose row already
// has a renderer task, or a cached one, whose resource and output were stored in the row earlier.
Result<bool> CompleteStoryboardExportIfOwned(const Database& db, const Context& ctx,
                                             const StoryboardExportPO* record,
                                             std::string_view ownerID, Time) {
  if (record == nullptr) return Fail(Error::New("export is required"));
  if (Status st = refuseBlankExportID("export id", record->ExportID); !st) {
    return Fail(st.error());
  }
  if (Status st = refuseBlankExportID("worker owner id", ownerID); !st) return Fail(st.error());
  orm::Query<ExportRow> guarded =
      exports(db.DB).Where("export_id = ? AND " + ownedLiveSQL(db) + " AND ?", record->ExportID,
                           ownerID, nonTerminalStatus(db.DB));
  // The choice follows the caller's record, but the added condition tests the stored row, so a
  // record that claims a task cannot complete a row that has none.
  if (!record->RendererTaskID.empty()) {
    guarded.Where("renderer_task_id <> ''");
  } else if (record->RecoveryProtocolVersion >= 4 && !record->ResourceID.empty() &&
             !record->OutputPath.empty()) {
    // A cached output completes only what was frozen in the row before.
    guarded.Where(
        "recovery_protocol_version = ? AND renderer_task_id = '' AND resource_id = ? AND "
        "output_path = ?",
        record->RecoveryProtocolVersion, record->ResourceID, record->OutputPath);
  } else {
    // With no task, and with a version below 4 or no resource or output path, nothing ties the
    // result to the row, so no statement is sent.
    return Fail(Error::New("cached export requires a frozen resource and output"));
  }
  // Clearing owner and lease in the same statement frees the row for the delivery claim. If the
  // record sets delivery to "pending" with a time already due,
  // GetPendingStoryboardExportDeliveries can list the export right away.
  return updateOne(guarded, ctx,
                   orm::ColumnMap{{"worker_lease_until", nullptr},
                                  {"status", "completed"},
                                  {"renderer_task_id", record->RendererTaskID},
                                  {"renderer_submit_state", "accepted"},
                                  {"output_path", record->OutputPath},
                                  {"resource_id", record->ResourceID},
                                  {"file_size", record->FileSize},
                                  {"duration", record->Duration},
                                  {"completed_at", record->CompletedAt},
                                  {"canvas_delivery_status", record->CanvasDeliveryStatus},
                                  {"canvas_delivery_next_at", record->CanvasDeliveryNextAt},
                                  {"error_message", ""},
                                  {"worker_owner_id", ""}});
}

// Ends an export held on a live lease as "failed" and frees it. A fixed submission ends with it,
// so a version 7 row loses its digest and goes back to version 6.
Result<bool> FailStoryboardExportIfOwned(const Database& db, const Context& ctx,
                                         std::string_view exportID, std::string_view ownerID,
                                         std::string_view message, std::string_view submitState,
                                         Time,
                                         const std::vector<StoryboardExportFailure>& failures) {
  ZELNOR_RETURN_IF_ERROR(checkStoryboardTexts({exportID, ownerID, message, submitState}));
  orm::ColumnMap columns{{"worker_lease_until", nullptr},
                         {"status", "failed"},
                         {"error_message", message},
                         {"worker_owner_id", ""}};
  // Only the first failure is stored. With an empty list failure_json keeps what it held.
  if (!failures.empty()) {
    Result<orm::Json> failure = encodeFailure(failures.front());
    if (!failure) return Fail(failure.error());
    columns.Set("failure_json", *failure);
  }
  if (Status st = refuseBlankExportID("export id", exportID); !st) return Fail(st.error());
  if (Status st = refuseBlankExportID("worker owner id", ownerID); !st) return Fail(st.error());
  // A blank submit state leaves the stored one as it is, so a failure unrelated to submission does
  // not alter it.
  if (!TrimSpace(submitState).empty()) columns.Set("renderer_submit_state", submitState);
  orm::Query<ExportRow> guarded =
      exports(db.DB).Where("export_id = ? AND " + ownedLiveSQL(db) + " AND ?", exportID, ownerID,
                           nonTerminalStatus(db.DB));
  // For example, a worker reports "indeterminate" while the row has already been accepted with a
  // task: the condition finds no match, the result is false and the export goes on. Other submit
  // states do not get this extra condition.
  if (submitState == "indeterminate" || submitState == "rejected") {
    // Saying the renderer did not take the job must never overwrite an accepted submission.
    guarded.Where(
        "(renderer_task_id = '' OR renderer_task_id IS NULL) AND renderer_submit_state IN (?, ?)",
        std::string("submitting"), std::string("indeterminate"));
  }
  return updateOne(guarded, ctx, finishFixedSubmission(db, std::move(columns)));
}

// Cancels an export whoever holds it. An unfinished one becomes "failed" with its delivery
// canceled; a completed one keeps its status and only loses a pending delivery. The outcome tells
// which of the two happened and carries the row as it stands afterwards.
Result<StoryboardExportCancelOutcome> CancelStoryboardExport(
    const Database& db, const Context& ctx, std::string_view exportID, std::string_view message,
    const StoryboardExportFailure& failure) {
  const std::string_view id = TrimSpace(exportID);
  if (id.empty()) return Fail(Error::New("export id is required"));
  ZELNOR_RETURN_IF_ERROR(checkStoryboardTexts({id, message}));
  // A blank message is replaced by the default text; any other is stored as given, with its outer
  // spaces.
  const std::string_view text = TrimSpace(message).empty() ? "Export canceled" : message;
  Result<orm::Json> encoded = encodeFailure(failure);
  if (!encoded) return Fail(encoded.error());
  return db.DB.Transaction<StoryboardExportCancelOutcome>(
      ctx, [&](orm::Session& tx) -> Result<StoryboardExportCancelOutcome> {
        StoryboardExportCancelOutcome outcome;
        ExportRow locked;
        // The row is read with a lock, so the status seen here still holds when the second update
        // below is chosen. An unknown id ends here with the read's error.
        if (Status read = exports(tx).Where("export_id = ?", id).ForUpdate().Take(ctx, &locked);
            !read) {
          return Fail(read.error());
        }
        // Clearing the owner stops the worker at its next guarded write: its id no longer matches
        // and the status is no longer unfinished, so it gets false and can tell that the export
        // was taken away.
        Result<bool> failed = updateOne(
            exports(tx).Where("export_id = ? AND ?", id, nonTerminalStatus(tx)), ctx,
            finishFixedSubmission(db, orm::ColumnMap{{"worker_lease_until", nullptr},
                                                     {"canvas_delivery_next_at", nullptr},
                                                     {"status", "failed"},
                                                     {"error_message", text},
                                                     {"failure_json", *encoded},
                                                     {"worker_owner_id", ""},
                                                     {"canvas_delivery_status", "canceled"}}));
        if (!failed) return Fail(failed.error());
        outcome.StatusTransitioned = *failed;
        // Reached only when the first update changed nothing. An export that had already failed,
        // or whose delivery is no longer pending, matches neither update and is returned
        // unchanged.
        if (!*failed && locked.Status == "completed" && locked.CanvasDeliveryStatus == "pending") {
          Result<bool> canceled = updateOne(
              exports(tx).Where("export_id = ? AND status = ? AND canvas_delivery_status = ?", id,
                                "completed", "pending"),
              ctx,
              orm::ColumnMap{{"canvas_delivery_next_at", nullptr},
                             {"worker_lease_until", nullptr},
                             {"canvas_delivery_status", "canceled"},
                             {"worker_owner_id", ""}});
          if (!canceled) return Fail(canceled.error());
          outcome.DeliveryCanceled = *canceled;
        }
        // Read again because the locked copy shows the row before the updates.
        if (Status read = exports(tx).Where("export_id = ?", id).Take(ctx, &outcome.Record);
            !read) {
          return Fail(read.error());
        }
        return outcome;
      });
}

// Lists what CancelStoryboardExport can act on: unfinished exports and completed ones whose
// delivery is pending. The rows are not locked, so one of them may have moved on by the time it is
// canceled.
Result<std::vector<StoryboardExportPO>> ListCancelableStoryboardExports(
    const Database& db, const Context& ctx, std::string_view storyboardID,
    std::string_view excludeExportID) {
  const std::string_view storyboard = TrimSpace(storyboardID);
  if (storyboard.empty()) return std::vector<ExportRow>();
  // The parentheses keep the storyboard condition over both cases; without them the OR would let
  // in completed exports of other storyboards.
  orm::Query<ExportRow> q = exports(db.DB).Where(
      "storyboard_id = ? AND (? OR (status = ? AND canvas_delivery_status = ?))", storyboard,
      nonTerminalStatus(db.DB), "completed", "pending");
  const std::string_view exclude = TrimSpace(excludeExportID);
  // A blank id to exclude means that nothing is left out.
  if (!exclude.empty()) q.Where("export_id <> ?", exclude);
  return q.Order("created_at DESC").All(ctx);
}

// Lifts unfinished rows at version 0 or NULL, created up to the cutoff, to version 1, and returns
// how many it changed. A lifted row no longer matches, so repeated runs do not touch it again.
Result<int64_t> PromoteExpiredLegacyStoryboardExports(const Database& db, const Context& ctx,
                                                      Time cutoff, std::string_view runtimeEnv) {
  if (BlankID(runtimeEnv)) return int64_t{0};
  const std::string task(kHasRendererTask);
  // All the CASE expressions read the old row. One with task "t1" becomes "accepted" and
  // "renderer_processing"; one with no task and no submit state becomes "indeterminate" and keeps
  // its status; one with no task but a submit state keeps both.
  return exports(db.DB)
      .Where(
          "? AND (recovery_protocol_version = 0 OR recovery_protocol_version IS NULL) "
          "AND created_at <= ? AND runtime_env = ? AND runtime_env <> ''",
          nonTerminalStatus(db.DB), cutoff, runtimeEnv)
      .UpdateColumns(
          ctx,
          orm::ColumnMap{
              {"recovery_protocol_version", int64_t{1}},
              {"renderer_submit_state",
               orm::Expr("CASE WHEN " + task +
                             " THEN ? WHEN renderer_submit_state IS NULL OR "
                             "renderer_submit_state = '' THEN ? ELSE renderer_submit_state END",
                         "accepted", "indeterminate")},
              {"status",
               orm::Expr("CASE WHEN " + task + " THEN ? ELSE status END", "renderer_processing")}});
}

// ---- canvas delivery

Result<std::vector<StoryboardExportPO>> GetPendingStoryboardExportDeliveries(
    const Database& db, const Context& ctx, std::string_view runtimeEnv) {
  if (BlankID(runtimeEnv)) return std::vector<ExportRow>();
  // Rows due longest come first, with the id settling ties. This only reads; a worker must still
  // win ClaimStoryboardExportDelivery before it delivers.
  return exports(db.DB)
      .Where(deliveryReadySQL(db), runtimeEnv)
      .Order("canvas_delivery_next_at ASC, export_id ASC")
      .Limit(kPendingDeliveriesLimit)
      .All(ctx);
}

// Takes a completed export for delivery, reusing the owner and lease columns that completion
// cleared. RenewStoryboardExportLease accepts only unfinished exports, so the lease given here has
// to cover the whole delivery attempt.
Result<bool> ClaimStoryboardExportDelivery(const Database& db, const Context& ctx,
                                           std::string_view exportID, std::string_view runtimeEnv,
                                           std::string_view ownerID, Duration lease) {
  if (Status st = refuseBlankExportID("export id", exportID); !st) return Fail(st.error());
  // A blank owner would hold a lease that every claimant sees as free.
  if (Status st = refuseBlankExportID("worker owner id", ownerID); !st) return Fail(st.error());
  // No export matches a blank environment, so this is a lost claim and not an error, unlike the
  // blank ids above.
  if (BlankID(runtimeEnv)) return false;
  // Repeats the scan's conditions, since another worker may have claimed the row, or a cancel may
  // have ended its delivery, after it was listed.
  return updateOne(
      exports(db.DB).Where("export_id = ? AND " + deliveryReadySQL(db), exportID, runtimeEnv), ctx,
      orm::ColumnMap{{"worker_owner_id", ownerID},
                     {"worker_lease_until", storyboardExportLeaseDeadlineValue(db, lease)}});
}

// Ends one delivery attempt and frees the row. The lease must still be live: if it ran out, the
// result is false and the delivery stays pending, so another worker can claim and deliver it
// again. The receiving side may therefore see the same export twice.
Result<bool> FinishStoryboardExportDelivery(const Database& db, const Context& ctx,
                                            std::string_view exportID, std::string_view ownerID,
                                            std::optional<Time> nextAttemptAt) {
  if (Status st = refuseBlankExportID("export id", exportID); !st) return Fail(st.error());
  if (Status st = refuseBlankExportID("worker owner id", ownerID); !st) return Fail(st.error());
  orm::ColumnMap columns{{"worker_lease_until", nullptr}, {"worker_owner_id", ""}};
  // A given time means the attempt is to be repeated: the status stays "pending" and the scan
  // offers the row again once that time has come. Without one the delivery is done and its next
  // time is cleared.
  if (nextAttemptAt) {
    columns.Set("canvas_delivery_next_at", *nextAttemptAt);
  } else {
    columns.Set("canvas_delivery_status", "completed");
    columns.Set("canvas_delivery_next_at", nullptr);
  }
  // A cancel during the attempt clears the owner and sets the delivery to "canceled", so this
  // update then matches nothing and cannot turn it into "completed".
  return updateOne(exports(db.DB).Where("export_id = ? AND " + ownedLiveSQL(db) +
                                            " AND status = ? AND canvas_delivery_status = ?",
                                        exportID, ownerID, "completed", "pending"),
                   ctx, columns);
}

}  // namespace zelnor::database
