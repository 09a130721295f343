// The scan task queue: at most one task is active (queued or running) at any time, submissions
// are idempotent by key and request hash, and a run of the host carries a task out under an
// execution token and a lease that it renews by heartbeats. The token is known only to the run
// that chose it: every task the store returns (reads, listings, submissions, the running error of
// a rival start, the stop request) carries ExecutionToken '', except the start of the holder.
//
// Every time written or compared ("now") is the session clock in UTC. One grant of the lease (a
// start or a heartbeat) is at most kUserRiskScanTaskLeaseMax, so a run that died holds the only
// active slot for an hour at most before another run may take the task over; a run that ended
// without finishing its task is closed by ReconcileClosedUserRiskScanTask.
//
// Lock order: the task row (update or owner lock) before the scan rows and case rows; the
// scheduler's submission locks the policy row before it inserts the task.
//
// One active task: the unique active_key ("zelnor" while queued or running) lets one submission
// insert (ON CONFLICT DO NOTHING); the others read the key's task (replay or idempotency conflict),
// the active task (UserRiskScanTaskRunningError) or a finished task of the same id, and try again,
// three rounds at most, when the blocker ended in between. Heartbeat, progress and the task's
// success are compare-and-sets on the token's live lease, fail and cancel on the token alone, and a
// guarded update that changed nothing is judged by re-reading the task (replay, or the combined
// state-conflict and ownership-lost error). A task has one scan (task_scans.h), claimed and
// completed under the task row lock.
//
// Lock order of a task completion: the task row, the current-cases lock (when it publishes a
// current set), the previous rows of its findings FOR UPDATE in ascending ticket-key order,
// then the retire, key release, inserts (100 rows a statement), the scan and the task; a task
// completion always inserts new case rows (reviews carried over by ticket key) and overwrites the
// caller's records only after its commit.
//
// Benchmark: bench/risk_task_completion_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/scans.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The longest failure message kept, in code points.
inline constexpr size_t kUserRiskScanTaskMessageMax = 500;
// The message of a task cancelled by its run.
inline constexpr std::string_view kUserRiskScanTaskCancelledMessage = "扫描任务已取消";
// Submission rounds before the queue is reported as changing under the submitter.
inline constexpr int kUserRiskScanTaskSubmitAttempts = 3;
// The longest lease one start or heartbeat grants.
inline constexpr Duration kUserRiskScanTaskLeaseMax = std::chrono::hours(1);

struct SubmitUserRiskScanTaskResult {
  std::optional<UserRiskScanTaskPO> Task;  // the new task, or the one that explains a refusal
  bool Created = false;
};

// Submits a task idempotently. From *proposed the store takes the id, key, hash, mode, registration
// and scan windows, rule version and requester. A replay of the same key and hash returns the
// first task (Created false, no error); the key under another hash gives
// UserRiskScanTaskIdempotencyConflictError, another active task UserRiskScanTaskRunningError, a
// finished task of the same id "<state conflict>: task id already exists", all with that task in
// *out; three rounds whose conflict went away give "<state conflict>: active task changed during
// submission" with no task.
Status SubmitUserRiskScanTask(const Database& db, const Context& ctx,
                              const UserRiskScanTaskPO* proposed,
                              SubmitUserRiskScanTaskResult* out);

// The scheduler's submission: in one transaction, the policy row FOR UPDATE (not-found returned),
// then, while scheduled scans are enabled at that revision, the submission (a replay is no error);
// otherwise ErrRiskPolicyConflict.
Status SubmitConfiguredUserRiskScanTask(const Database& db, const Context& ctx, int64_t revision,
                                        const UserRiskScanTaskPO& task);

// The task by id; the ORM's not-found error when there is none (also for a blank id, unsent).
Result<UserRiskScanTaskPO> GetUserRiskScanTask(const Database& db, const Context& ctx,
                                               std::string_view taskID);
// The active task; none (no error) when the queue is free.
Result<std::optional<UserRiskScanTaskPO>> GetActiveUserRiskScanTask(const Database& db,
                                                                    const Context& ctx);
// The task holding the idempotency key; none (no error) when there is none.
Result<std::optional<UserRiskScanTaskPO>> GetUserRiskScanTaskByIdempotencyKey(const Database& db,
                                                                              const Context& ctx,
                                                                              std::string_view key);
// A page of every task, newest first; offset below 0 counts as 0, limit outside 1 to 100 is 20.
Result<UserRiskPage<UserRiskScanTaskPO>> ListUserRiskScanTasks(const Database& db,
                                                               const Context& ctx, int offset,
                                                               int limit);
// The queued tasks, oldest first; limit outside 1 to 100 is 20.
Result<std::vector<UserRiskScanTaskPO>> ListPendingUserRiskScanTasks(const Database& db,
                                                                     const Context& ctx, int limit);

// Records the host workflow of an active task (trimmed ids; the first dispatch time kept).
Status UpdateUserRiskScanTaskDispatch(const Database& db, const Context& ctx,
                                      std::string_view taskID, std::string_view workflowID,
                                      std::string_view runID);

// Starts a queued task, or takes over a running one whose lease ended at or before now; the first
// start time is kept. A repeated start under the same token returns the task without extending
// its lease; a live lease of another token gives UserRiskScanTaskRunningError, a finished task
// ErrUserRiskScanTaskStateConflict, both with the task in *task. The start and its read-back run in
// one transaction.
Status StartUserRiskScanTask(const Database& db, const Context& ctx, std::string_view taskID,
                             std::string_view executionToken, Duration lease,
                             std::optional<UserRiskScanTaskPO>* task);

// Renews the live lease of the token; a lapsed lease cannot be renewed.
Status HeartbeatUserRiskScanTask(const Database& db, const Context& ctx, std::string_view taskID,
                                 std::string_view executionToken, Duration lease);

// Records the phase (1 to 64 code points, trimmed) and progress under the token's live lease.
Status UpdateUserRiskScanTaskProgress(const Database& db, const Context& ctx,
                                      std::string_view taskID, std::string_view executionToken,
                                      std::string_view phase, const UserRiskJSONMap& progress);

// Ends the running task of the token as "failed" with the message (trimmed, first 500 code
// points) and fails its running scans; the lease is not checked. A repeat is no error.
Status FailUserRiskScanTask(const Database& db, const Context& ctx, std::string_view taskID,
                            std::string_view executionToken, std::string_view safeMsg);
// The same as "cancelled" with the message "扫描任务已取消".
Status CancelUserRiskScanTask(const Database& db, const Context& ctx, std::string_view taskID,
                              std::string_view executionToken);

// The operator's stop request: a queued task is cancelled at once, a running one flagged; a
// finished task is returned unchanged without error. The request and its read-back run in one
// transaction.
Result<UserRiskScanTaskPO> RequestCancelUserRiskScanTask(const Database& db, const Context& ctx,
                                                         std::string_view taskID);

// ---- inside the store

}  // namespace zelnor::database
