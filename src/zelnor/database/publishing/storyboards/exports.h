// The storyboard export queue (storyboard_exports): each export is one row, and the row is the only
// coordination between the host's export workers. A worker owns a row while worker_owner_id holds
// its token; the lease is live while worker_lease_until lies after the database's
// CURRENT_TIMESTAMP. Expiry is always computed and compared on the database clock, never the
// worker's, so workers with skewed clocks agree on it. A row is claimable when it has no owner (''
// or NULL), no expiry, or an expiry at or before the database time.
//
// Every transition is one UPDATE whose WHERE holds every precondition (a compare-and-set on the
// row): a flag result is true exactly when it changed one row, and false with no error when the
// guard matched nothing (missing row, another owner, an expired lease, another state). Database
// errors are returned unchanged. Operations documented as running without the caller's context use
// Context::Background() and still take ctx.
//
// Ids from callers are compared as given (untrimmed), except where an operation says otherwise; a
// blank id (empty or white space) sends no statement: reads answer none, writes refuse.
//
// Render submission (recovery protocol versions): 0 is a legacy row that only promotion touches;
// 4 and above may complete from a cached output without a renderer task; 6 may start a fixed
// submission, whose manifest digest is kept in export_params under "_rendererFixedSubmit" while the
// row is at 7; accepting, failing or cancelling a non-terminal export ends it (key removed, back to
// 6), with every column expression reading the row as it was before the statement.
//
// Lock order: every operation touches one row. Only CancelStoryboardExport holds a row lock across
// statements (FOR UPDATE, then its guarded updates, in one transaction); a transition racing it
// either commits first or waits and then fails its guard.
//
// The export queue (exports.h, storyboard_exports) is the export workers' only coordination: a
// lease is worker_owner_id plus worker_lease_until, always computed and compared on the database
// clock (CURRENT_TIMESTAMP; SQLite datetime()/julianday() forms chosen by the dialect name), the
// caller's times only giving a duration. Every transition is one guarded UPDATE (compare-and-set on
// the row; the non-terminal and supported-version lists of records.h are the one set every guard
// binds); a fixed submission's end is two CASE column expressions reading the row as it was. Only
// CancelStoryboardExport holds a row lock across statements (FOR UPDATE, then its updates). The
// canvas delivery sub-queue reuses the same lease columns on completed rows. UpdateExport and
// MarkExportFailedIfIncomplete have no owner or lease guard and are not for workers; acceptance has
// no owner guard by design. bench/export_queue_bench races 16 workers through claim, renew,
// processing and completion and scans recoveries and deliveries against raw libpq, with both scans'
// plans (shared PrintPlan of bench/store_vs_raw.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/storyboards/records.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// ---- lease SQL (the dialect name "sqlite" selects the datetime() forms; any other the first)

// ---- creation

// Gives the record a new UUID when its export id is empty and inserts it (no lease is set). Runs
// without the caller's context.
Status CreateExport(const Database& db, const Context& ctx, StoryboardExportPO* record);

// Leased creation without an extra step (see createStoryboardExportWithLease).
Status CreateStoryboardExportWithLease(const Database& db, const Context& ctx,
                                       StoryboardExportPO* record, Duration lease);

// Work done inside the creation's transaction, on a handle bound to it.
using StoryboardExportCreationStep = std::function<Status(const Database& tx)>;

// ---- reads

// The export with that id; orm::ErrRecordNotFound when none.
Result<StoryboardExportPO> GetExport(const Database& db, const Context& ctx,
                                     std::string_view exportID);
// The "completed" export of the storyboard with the latest completed_at (ties: smaller export id);
// orm::ErrRecordNotFound when none. Runs without the caller's context.
Result<StoryboardExportPO> GetLatestExport(const Database& db, const Context& ctx,
                                           std::string_view storyboardID);
// The storyboard's exports, newest created_at first; at most limit when limit > 0. Runs without the
// caller's context.
Result<std::vector<StoryboardExportPO>> GetExportsByStoryboard(const Database& db,
                                                               const Context& ctx,
                                                               std::string_view storyboardID,
                                                               int limit);
// The latest (completed_at, then export id) completed export of the storyboard with that content
// hash whose output path, trimmed of the six ASCII spaces, is not empty; orm::ErrRecordNotFound
// when none.
Result<StoryboardExportPO> GetExportByContentHash(const Database& db, const Context& ctx,
                                                  std::string_view storyboardID,
                                                  std::string_view contentHash);
// Whether another export of the storyboard was created strictly after createdAt. Both ids are
// trimmed; blank ids or a zero time answer false without a statement.
Result<bool> HasNewerStoryboardExport(const Database& db, const Context& ctx,
                                      std::string_view storyboardID, std::string_view exportID,
                                      Time createdAt);
// Up to 100 non-terminal, supported-version, claimable exports of the runtime environment, oldest
// (created_at, export id) first. Read through idx_storyboard_exports_recoverable (runtime_env,
// created_at, export_id where the status is non-terminal), declared on the record so that the
// host's migration and EnsureStoryboardTables build it; the statuses are written into the
// statement as literals so the planner matches them to the index predicate, and a poll reads the
// page, not the finished exports.
Result<std::vector<StoryboardExportPO>> GetRecoverableExports(const Database& db,
                                                              const Context& ctx,
                                                              std::string_view runtimeEnv);

// ---- unguarded writes: not for workers

// Stores every column of the record by its export id, inserting the row when none has it. It has
// no owner or lease guard and overwrites the lease columns with the record's: a worker must not
// use it on a row that may be leased. "export is required" for a null record. Runs without the
// caller's context.
Status UpdateExport(const Database& db, const Context& ctx, StoryboardExportPO* record);

// Sets "failed" and the message on the export unless it is "completed" (an export that already
// failed gets the new message). It has no owner or lease guard: it fails an export that another
// worker holds and leaves its lease columns as they were. A missing export is no error.
Status MarkExportFailedIfIncomplete(const Database& db, const Context& ctx,
                                    std::string_view exportID, std::string_view message);

// ---- leases

// Takes the lease of a claimable, non-terminal, supported-version export of the runtime
// environment for owner. Blank ids or env fail with "export id and worker owner id are required"
// before any statement. Only leaseUntil - now is used: the expiry is that many whole seconds (at
// least one) after the database time. Status, submission state and renderer task survive.
Result<bool> ClaimStoryboardExport(const Database& db, const Context& ctx,
                                   std::string_view exportID, std::string_view ownerID,
                                   std::string_view runtimeEnv, Time now, Time leaseUntil);
// Extends the owner's lease of a non-terminal export to the deadline of lease; also an expired
// lease that nobody claimed meanwhile.
Result<bool> RenewStoryboardExportLease(const Database& db, const Context& ctx,
                                        std::string_view exportID, std::string_view ownerID,
                                        Duration lease);
// Gives up the owner's lease of a non-terminal export (owner '', expiry NULL).
Result<bool> ReleaseStoryboardExportLeaseIfOwned(const Database& db, const Context& ctx,
                                                 std::string_view exportID,
                                                 std::string_view ownerID);
// Moves a non-terminal export under the owner's live lease to "renderer_processing" when a renderer
// task is stored, else "processing" (decided inside the statement). The time is ignored.
Result<bool> MarkStoryboardExportProcessingIfOwned(const Database& db, const Context& ctx,
                                                   std::string_view exportID,
                                                   std::string_view ownerID, Time at);

// ---- render submission and terminal transitions

// The owner begins a submission of a non-terminal export with no renderer task ('' exactly) in
// state "pending": "submitting" and renderer_submit_started_at = now. With a digest (exactly 64 of
// 0-9a-f, untrimmed; otherwise "invalid renderer manifest digest" and nothing sent) the row must be
// at version 6 and moves to 7 with the digest under "_rendererFixedSubmit" (NULL or JSON null
// params read as {}).
Result<bool> MarkStoryboardExportSubmitStartedIfOwned(const Database& db, const Context& ctx,
                                                      std::string_view exportID,
                                                      std::string_view ownerID, Time now,
                                                      std::string_view digest);
// Renews the owner's lease of a fixed submission in flight (task '', "submitting", version 7): true
// tells the owner it may submit the same manifest again.
Result<bool> ClaimStoryboardExportReplayIfOwned(const Database& db, const Context& ctx,
                                                std::string_view exportID, std::string_view ownerID,
                                                Duration lease);
// Records the renderer's acceptance of a submission in flight (non-terminal, task '',
// "submitting"), with no owner or lease test by design: whoever reports it first writes the task
// (untrimmed), "accepted" and "renderer_processing", and ends a fixed submission. A blank task id
// fails with "renderer task id is required".
Result<bool> PersistStoryboardExportAccepted(const Database& db, const Context& ctx,
                                             std::string_view exportID,
                                             std::string_view rendererTaskID);
// Completes the owner's non-terminal export from the record: the renderer path (record and stored
// row both carry a task) or the cached path (no task, version 4 or more, resource and output given
// and equal to the stored ones, same version, stored task ''); anything else fails with "cached
// export requires a frozen resource and output". Writes thirteen columns, the delivery columns
// among them; version and export_params stay. The time is ignored.
Result<bool> CompleteStoryboardExportIfOwned(const Database& db, const Context& ctx,
                                             const StoryboardExportPO* record,
                                             std::string_view ownerID, Time at);
// Fails the owner's non-terminal export: message, the first failure (others ignored; none keeps
// failure_json), a non-blank submit state untrimmed, and the end of a fixed submission. With submit
// state exactly "indeterminate" or "rejected" the stored task must be ''/NULL and the state
// "submitting" or "indeterminate", so such a failure never overwrites an accepted submission.
Result<bool> FailStoryboardExportIfOwned(const Database& db, const Context& ctx,
                                         std::string_view exportID, std::string_view ownerID,
                                         std::string_view message, std::string_view submitState,
                                         Time at,
                                         const std::vector<StoryboardExportFailure>& failures = {});

// What a cancellation did.
struct StoryboardExportCancelOutcome {
  StoryboardExportPO Record;        // the row read back
  bool StatusTransitioned = false;  // a non-terminal export was moved to "failed"
  bool DeliveryCanceled = false;    // the pending delivery of a completed export was canceled
};

// Cancels an export whatever its owner: the id is trimmed ("export id is required" when empty), a
// blank message becomes "Export canceled". One transaction locks the row (FOR UPDATE; a missing
// row is orm::ErrRecordNotFound), fails it when still non-terminal, or else cancels the pending
// delivery of a completed export, and reads it back.
Result<StoryboardExportCancelOutcome> CancelStoryboardExport(
    const Database& db, const Context& ctx, std::string_view exportID, std::string_view message,
    const StoryboardExportFailure& failure);
// The storyboard's exports a cancellation may affect (non-terminal, or completed with a pending
// delivery), newest first, without the excluded one. A blank storyboard id answers none without a
// statement.
Result<std::vector<StoryboardExportPO>> ListCancelableStoryboardExports(
    const Database& db, const Context& ctx, std::string_view storyboardID,
    std::string_view excludeExportID);
// Moves the legacy (version 0 or NULL) non-terminal exports of the runtime environment created at
// or before the cutoff to version 1 in one UPDATE; a row with a renderer task becomes "accepted"
// and "renderer_processing", one without a submit state "indeterminate". Returns the count.
Result<int64_t> PromoteExpiredLegacyStoryboardExports(const Database& db, const Context& ctx,
                                                      Time cutoff, std::string_view runtimeEnv);

// ---- canvas delivery (completed exports whose result is still to reach a canvas)

// Up to 8 due, claimable pending deliveries of completed exports of the runtime environment,
// earliest due (then export id) first. A pending delivery with no due time is never due. Read
// through idx_storyboard_exports_pending_delivery (runtime_env, canvas_delivery_next_at,
// export_id where the export is completed and its delivery pending), declared on the record like
// the recovery scan's index, the two statuses written into the statement as literals.
Result<std::vector<StoryboardExportPO>> GetPendingStoryboardExportDeliveries(
    const Database& db, const Context& ctx, std::string_view runtimeEnv);
// Takes the lease of one such delivery for owner.
Result<bool> ClaimStoryboardExportDelivery(const Database& db, const Context& ctx,
                                           std::string_view exportID, std::string_view runtimeEnv,
                                           std::string_view ownerID, Duration lease);
// Ends the owner's attempt under a live lease: with a next time the delivery stays "pending" until
// then (the caller's clock); without one it is "completed". The lease is cleared either way.
Result<bool> FinishStoryboardExportDelivery(const Database& db, const Context& ctx,
                                            std::string_view exportID, std::string_view ownerID,
                                            std::optional<Time> nextAttemptAt);

}  // namespace zelnor::database
