// The per-thread queue of user runs (agent_platform_queued_runs): run requests sent to a busy chat
// thread wait here in a user-controlled order until the thread drains them, one claim at a time.
// Identifiers passed in are trimmed of surrounding white space. Queue order is "sort_order ASC,
// created_at ASC, queue_id ASC" everywhere. Caller text holding a NUL byte or invalid UTF-8 is
// refused before any statement: ErrAgentPlatformInvalidText from the writers of text (enqueue,
// reorder, the promote binding, mark started, preflight revert); cancel and the claims by id
// answer not found, the claim of the next drainable row none, and the pause false, as for an id
// no row holds.
//
//   Result<EnqueueAgentPlatformRunResult> queued = EnqueueAgentPlatformRun(db, ctx, input);
//   Result<std::optional<AgentPlatformQueuedRunPO>> next =
//       ClaimNextDrainableAgentPlatformQueuedRun(db, ctx, "project-1", "thread-1", "", {});
//   if (next && *next) MarkAgentPlatformQueuedRunStarted(db, ctx, (*next)->QueueID, run, task);
//
// Lock order: the thread's queue lock (a transaction advisory lock keyed on the thread id,
// PostgreSQL), then rows of that thread. Every writer that touches more than one row of a thread
// (enqueue, reorder, claim by id, claim next drainable, the promote binding, preflight revert,
// pause) takes the queue lock before any row lock, so those writers of one thread run one at a
// time: MaxPerThread
// holds strictly, no two active rows share a sort_order, and none of them deadlocks with another.
// The other writers lock one row (or are one statement) and never wait for the queue lock. Claims
// move a row to "starting" only by a compare-and-set on "pending"; mark started and preflight
// revert change only a row in "starting".
//
// The writers that lock one row or are one statement are cancel, mark started, the steer marks and
// their consumption. The claim of the next drainable row takes the queue lock too: its read locks
// rows in queue order and may keep the lock of a row it passes over, which deadlocked with the
// pause, which locks the thread's pending rows in scan order. Concurrent replays of one client
// queue id meet the stored row, never the unique index. Promote binding, mark started and preflight
// revert change only rows in the states they expect (a repeat succeeds, an unknown id is a no-op,
// another state is ErrAgentPlatformQueuedRunNotPending), and a steer mark leaves a row that a claim
// has started ("started") as it is. Replays compare payloads with json::JsonEqual after removing
// the lane member. Reads that tolerate a missing table, and the scope match's read of the latest
// run, run in a savepoint when the handle is bound to a transaction, so their failure never aborts
// the caller's transaction.
// sweep replay: exempt EnsureAgentPlatformQueuedRunsTable, a schema set-up without key or payload
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Statuses of a queued run.
inline constexpr std::string_view kQueuedRunPending = "pending";
inline constexpr std::string_view kQueuedRunStarting = "starting";
inline constexpr std::string_view kQueuedRunStarted = "started";
inline constexpr std::string_view kQueuedRunSteered = "steered";
inline constexpr std::string_view kQueuedRunCanceled = "canceled";
inline constexpr std::string_view kQueuedRunFailed = "failed";

// The PostgreSQL script of the table and its three indexes (each IF NOT EXISTS).
extern const std::string_view agentPlatformQueuedRunsSchemaSQL;

struct EnqueueAgentPlatformRunInput {
  std::string ProjectID;
  std::string ThreadID;
  std::string CanvasID;
  int64_t UserID = 0;
  std::string ClientQueueID;
  std::string RoutingBackendID;
  std::string RoutingSwimLane;
  std::string PayloadJSON;
  int MaxPerThread = 0;  // maximum number of active rows in the thread; 0 or less: no limit
  Time OccurredAt;       // zero: now
};

struct EnqueueAgentPlatformRunResult {
  AgentPlatformQueuedRunPO Row;
  bool Replayed = false;
};

struct CancelAgentPlatformQueuedRunResult {
  AgentPlatformQueuedRunPO Row;
  bool AlreadyCanceled = false;
};

// Creates the table: on PostgreSQL the script above in one call, elsewhere by migrating the
// record. Runs under no caller context.
Status EnsureAgentPlatformQueuedRunsTable(const Database& db);

// Queues a request, or answers a replay of its client queue id with the stored row (whatever its
// status) when project, user and payload (queuedRunPayloadJSONEqual) agree, else
// ErrAgentPlatformQueuedRunConflict. A new row resumes a paused queue.
Result<EnqueueAgentPlatformRunResult> EnqueueAgentPlatformRun(
    const Database& db, const Context& ctx, const EnqueueAgentPlatformRunInput& input);

// The active rows ("pending", "starting") of the project's thread in queue order.
Result<std::vector<AgentPlatformQueuedRunPO>> ListPendingAgentPlatformQueuedRuns(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID);

// The row; ErrAgentPlatformQueuedRunNotFound when there is none.
Result<AgentPlatformQueuedRunPO> GetAgentPlatformQueuedRunByID(const Database& db,
                                                               const Context& ctx,
                                                               std::string_view queueID);

// The owner's cancel of a pending row.
Result<CancelAgentPlatformQueuedRunResult> CancelAgentPlatformQueuedRun(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    std::string_view queueID, int64_t userID);

// sweep idlist: exempt ReorderAgentPlatformQueuedRuns, the ids never reach a statement: they order
// the thread's active rows, read whole in one statement, and a repeated id
// (ErrAgentPlatformQueuedRunConflict) or an id not among them (ErrAgentPlatformQueuedRunNotFound)
// is refused
// Puts the named rows first, in the given order, and the other active rows after them; writes
// only rows whose sort_order changes. Returns the active rows in their new order.
Result<std::vector<AgentPlatformQueuedRunPO>> ReorderAgentPlatformQueuedRuns(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    int64_t userID, const std::vector<std::string>& queueIDs);

// The owner's explicit start of one pending row (to "starting"; lifts the thread's pause).
Result<AgentPlatformQueuedRunPO> ClaimAgentPlatformQueuedRunByID(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    std::string_view queueID, int64_t userID);

// Claims the first drainable row of the thread (the row bound to promotedTaskID when one is
// given), when it matches the scope (the first of allowedScopes); none otherwise.
Result<std::optional<AgentPlatformQueuedRunPO>> ClaimNextDrainableAgentPlatformQueuedRun(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    std::string_view promotedTaskID, const std::vector<std::string>& allowedScopes);

// Whether a pending row of the thread waits for the task's cancellation; false when the queue
// table does not exist.
Result<bool> HasPromotedAgentPlatformQueuedRun(const Database& db, const Context& ctx,
                                               std::string_view projectID,
                                               std::string_view threadID,
                                               std::string_view promotedTaskID);

// The first such row in queue order, or none (also when the queue table does not exist).
Result<std::optional<AgentPlatformQueuedRunPO>> GetPromotedAgentPlatformQueuedRun(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    std::string_view promotedTaskID);

// Binds the thread's row (pending or starting) to wait for the task's cancellation, unbinding
// every other row of the thread from that task. A row in another state is
// ErrAgentPlatformQueuedRunNotPending; an unknown id changes nothing.
Status BindAgentPlatformQueuedRunPromoteAfterCancel(const Database& db, const Context& ctx,
                                                    std::string_view threadID,
                                                    std::string_view queueID,
                                                    std::string_view taskID);
// The same, also writing the routing values given (an empty value too) and a non-empty payload.
Status BindAgentPlatformQueuedRunPromoteAfterCancelWithRouting(
    const Database& db, const Context& ctx, std::string_view threadID, std::string_view queueID,
    std::string_view taskID, std::optional<std::string_view> routingBackendID,
    std::optional<std::string_view> routingSwimLane, std::string_view payloadJSON);

// A claimed ("starting") row became a run. Repeating the mark with the same run and task ids, or
// an unknown id, changes nothing and succeeds; a row in any other state is
// ErrAgentPlatformQueuedRunNotPending.
Status MarkAgentPlatformQueuedRunStarted(const Database& db, const Context& ctx,
                                         std::string_view queueID, std::string_view runID,
                                         std::string_view taskID);

// Starting a claimed row failed its preflight: the row returns to "pending" with the error and
// every pending row of the thread is paused. Only a "starting" row is reverted: a repeat of the
// same revert and an unknown id change nothing and succeed; another state is
// ErrAgentPlatformQueuedRunNotPending.
Status RevertAgentPlatformQueuedRunOnPreflightError(const Database& db, const Context& ctx,
                                                    std::string_view threadID,
                                                    std::string_view queueID,
                                                    std::string_view errorCode,
                                                    std::string_view errorMessage);

// Pauses automatic draining of the thread's pending rows; true when any row changed.
Result<bool> PauseAgentPlatformQueuedRunsForThread(const Database& db, const Context& ctx,
                                                   std::string_view projectID,
                                                   std::string_view threadID);

// The payload's metadata.queue_backend_lane, trimmed; empty when absent or not a string.
std::string ExtractQueuedRunBackendLane(std::string_view raw);
// The payload without metadata.queue_backend_lane (and without metadata when that leaves it
// empty), re-encoded compact with sorted keys; the input unchanged when it holds no lane.
std::string StripQueuedRunBackendLane(std::string_view raw);

// A missing queue table: the error's text, lower-cased, contains "no such table" or "does not
// exist".
bool IsMissingQueuedRunsTableError(const Error& err);

}  // namespace zelnor::database
