/*
 * Moves a user risk scan task through its life in the database: queued, running under a token and
 * a lease, then succeeded, failed or cancelled. A submission inserts a queued row holding the
 * active key. A run starts it with its own token, renews the lease by heartbeats, writes progress
 * and ends it, and the end clears the active key for the next submission. Changes after the insert
 * are conditional updates whose row count tells whether the caller still had the right state. When
 * it is zero, the stored row is read again to tell a harmless repeat from a lost task. Reads meant
 * for outsiders blank the execution token.
 */
#include "zelnor/database/operations/userrisk/tasks.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/operations/userrisk/automation.h"
#include "zelnor/database/operations/userrisk/owner.h"
#include "zelnor/database/operations/userrisk/owner_internal.h"
#include "zelnor/database/operations/userrisk/scans_internal.h"
#include "zelnor/database/operations/userrisk/tasks_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// The run's live lease: its token, running, and a lease that ends after now.
constexpr const char* kUserRiskScanTaskLiveOwner =
    "task_id = ? AND status = ? AND execution_token = ? AND execution_token <> '' AND "
    "lease_expires_at > ?";

// The limit counts code points, not bytes, and is inclusive: with max 36, a text of 36 non-ASCII
// letters passes though it takes more than 36 bytes, and 37 letters fail.
bool validTaskText(std::string_view s, size_t max) { return !IsBlank(s) && CountRunes(s) <= max; }

// The states a task can still leave. The dispatch update and the cancel request use them as their
// guard, so a finished row is not rewritten by either.
std::vector<std::string> activeTaskStatuses() {
  return {std::string(kUserRiskScanTaskQueued), std::string(kUserRiskScanTaskRunning)};
}

// The live-owner condition as a query on the task.
orm::Query<UserRiskScanTaskPO> userRiskScanTaskOwnerQuery(const Database& db,
                                                          std::string_view taskID,
                                                          std::string_view token, Time now) {
  // The lease must end strictly after now, while StartUserRiskScanTask takes over a lease that
  // ends at or before now. The two tests do not overlap: with a lease ending at 12:01:00, the
  // holder still matches at 12:00:59, and at 12:01:00 the task is open to another run instead.
  return db.DB.Model<UserRiskScanTaskPO>().Where(kUserRiskScanTaskLiveOwner, std::string(taskID),
                                                 kUserRiskScanTaskRunning, std::string(token), now);
}

using UserRiskScanTaskReplay = std::function<bool(const UserRiskScanTaskPO&)>;

// Judges a guarded update: one changed row is success; otherwise the stored task passes the
// replay test or the update lost its task (the combined state-conflict and ownership error).
Status userRiskScanTaskMutationResult(const Database& db, const Context& ctx,
                                      std::string_view taskID, const Result<int64_t>& changed,
                                      const UserRiskScanTaskReplay& replay) {
  // A failed update is passed on as it is; the replay test is for updates that ran and matched
  // nothing.
  if (!changed) return Fail(changed.error());
  if (*changed == 1) return Ok();
  // Zero rows do not say why the guard failed, so the task is read again. A task that does not
  // exist surfaces here as record-not-found, not as lost state. The read goes through db, so a
  // caller inside a transaction must pass the database bound to it.
  Result<UserRiskScanTaskPO> task = requireUserRiskScanTask(db, ctx, taskID);
  if (!task) return Fail(task.error());
  // A null replay means that a repeat cannot be told from a lost task, and zero rows then end in
  // the state-lost error.
  if (replay && replay(*task)) return Ok();
  return userRiskScanTaskStateLost();
}

// Reads one task by the condition; none when nothing matches.
Result<std::optional<UserRiskScanTaskPO>> findUserRiskScanTask(const Database& db,
                                                               const Context& ctx,
                                                               const char* condition,
                                                               std::string_view value) {
  // The condition goes into the SQL as text and must hold exactly one placeholder; the value is
  // bound to it. The row comes back with its execution token, which callers strip before handing
  // it on.
  return db.DB.Model<UserRiskScanTaskPO>()
      .Where(condition, std::string(value))
      .Order("task_id")
      .FirstOrNone(ctx);
}

// The task as anyone but its running holder sees it: without the execution token, which only the
// run that chose it knows.
UserRiskScanTaskPO userRiskScanTaskForOthers(UserRiskScanTaskPO task) {
  task.ExecutionToken.clear();
  return task;
}
std::optional<UserRiskScanTaskPO> userRiskScanTaskForOthers(
    std::optional<UserRiskScanTaskPO> task) {
  if (task) task->ExecutionToken.clear();
  return task;
}

// Builds the row from the fields a submitter may choose. A status, token, lease or cancel flag set
// in the proposal is dropped, so a submission cannot create a task that already looks started or
// finished.
UserRiskScanTaskPO queuedUserRiskScanTask(const UserRiskScanTaskPO& p) {
  UserRiskScanTaskPO row;
  row.TaskID = p.TaskID;
  row.IdempotencyKey = p.IdempotencyKey;
  row.RequestHash = p.RequestHash;
  row.Mode = p.Mode;
  row.RegisteredStart = p.RegisteredStart;
  row.RegisteredEnd = p.RegisteredEnd;
  row.WindowStart = p.WindowStart;
  row.WindowEnd = p.WindowEnd;
  row.RuleVersion = p.RuleVersion;
  row.RequestedBy = p.RequestedBy;
  row.Status = std::string(kUserRiskScanTaskQueued);
  row.Phase = std::string(kUserRiskScanTaskQueued);
  // The same constant for each submitted task. It is the value GetActiveUserRiskScanTask looks up,
  // and ending the task sets it to NULL.
  row.ActiveKey = std::string(kUserRiskScanTaskActiveKey);
  return row;
}

// One submission round: the insert, then what explains its conflict. False in *retry when nothing
// does (the blocking task ended in between).
Status submitUserRiskScanTaskRound(const Database& db, const Context& ctx,
                                   const UserRiskScanTaskPO& proposed,
                                   SubmitUserRiskScanTaskResult* out, bool* retry) {
  *retry = false;
  UserRiskScanTaskPO row = queuedUserRiskScanTask(proposed);
  // With DoNothing a conflict comes back as a count of zero and not as an error. The lookups below
  // then find out which stored task caused it.
  Result<int64_t> inserted =
      db.DB.Model<UserRiskScanTaskPO>().OnConflict(orm::OnConflict::DoNothing()).Create(ctx, &row);
  if (!inserted) return Fail(Errorf("submit user risk scan task: %w", inserted.error()));
  if (*inserted == 1) {
    out->Task = std::move(row);
    out->Created = true;
    return Ok();
  }
  // The idempotency key is checked before the active task. A repeated submission whose own task is
  // still active would otherwise be answered with the running error and not with its task.
  Result<std::optional<UserRiskScanTaskPO>> byKey =
      findUserRiskScanTask(db, ctx, "idempotency_key = ?", proposed.IdempotencyKey);
  if (!byKey) return Fail(byKey.error());
  if (*byKey) {
    out->Task = userRiskScanTaskForOthers(**byKey);
    // The same key with the same hash is the same request: it succeeds with Created left false,
    // whatever state the stored task has reached. The same key with another hash is a conflict,
    // and the error carries the stored task.
    if ((*byKey)->RequestHash == proposed.RequestHash) return Ok();
    return UserRiskScanTaskIdempotencyConflictError{*out->Task}.AsError();
  }
  // Another request's task still holds the active key. It is returned both in *out and in the
  // error, so the caller can show what blocks it.
  Result<std::optional<UserRiskScanTaskPO>> active = GetActiveUserRiskScanTask(db, ctx);
  if (!active) return Fail(active.error());
  if (*active) {
    out->Task = **active;
    return UserRiskScanTaskRunningError{**active}.AsError();
  }
  // Reached when neither the key nor an active task explains the conflict. A finished task may
  // still own the proposed id, and another round could not get past that, so this is an error and
  // not a retry.
  Result<std::optional<UserRiskScanTaskPO>> byID =
      findUserRiskScanTask(db, ctx, "task_id = ?", proposed.TaskID);
  if (!byID) return Fail(byID.error());
  if (*byID) {
    out->Task = userRiskScanTaskForOthers(**byID);
    return Errorf("%w: task id already exists", ErrUserRiskScanTaskStateConflict);
  }
  *retry = true;
  // The status means nothing here: with *retry set the caller drops it and starts another round.
  return Ok();
}

// Ends the running task of the token in a final state and fails its running scans, in one
// transaction; a repeat by the same token in the same final state is no error.
Status finishUserRiskScanTaskExecution(const Database& db, const Context& ctx,
                                       std::string_view taskID, std::string_view executionToken,
                                       std::string_view finalStatus, std::string_view safeMsg) {
  // The guard asks for the running state and the token but not for a live lease. A run whose lease
  // has lapsed can therefore still end its task, as long as no other run has taken it over and
  // replaced the token.
  if (Status id = CheckCallerID("user risk scan task id", taskID); !id) return Fail(id.error());
  const std::string message(TruncateRunes(TrimSpace(safeMsg), kUserRiskScanTaskMessageMax));
  const std::string id(taskID);
  const std::string token(executionToken);
  const std::string status(finalStatus);
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    const Database in_tx = db.WithTx(tx);
    // One time for the whole transaction, so the task and the scans it fails carry the same
    // finished_at.
    const Time now = userRiskNow(tx);
    orm::ColumnMap set = userRiskScanTaskEndColumns(status, message, now);
    // A run may stop without a stored request; setting the flag keeps a cancelled task consistent
    // with one cancelled on request.
    if (status == kUserRiskScanTaskCancelled) set.Set("cancel_requested", true);
    Result<int64_t> n =
        tx.Model<UserRiskScanTaskPO>()
            .Where("task_id = ? AND status = ? AND execution_token = ? AND execution_token <> ''",
                   id, kUserRiskScanTaskRunning, token)
            .Updates(ctx, set);
    // Judged before the scans are touched. A run that lost its task returns here with an error,
    // which rolls the transaction back and leaves the scans of the new holder running.
    Status judged =
        userRiskScanTaskMutationResult(in_tx, ctx, id, n, [&](const UserRiskScanTaskPO& t) {
          // The empty token is excluded because a task cancelled while still queued has an empty
          // token too. Without this test, a cancel with an empty token would pass as a repeat of
          // that one.
          return !token.empty() && t.ExecutionToken == token && t.Status == status;
        });
    if (!judged) return Fail(judged.error());
    // This also runs for a recognized repeat; scans failed the first time no longer match and keep
    // their message and finish time.
    return failRunningUserRiskTaskScans(tx, ctx, id, message, now);
  });
}

}  // namespace

// The columns shared by failed and cancelled ends. Clearing active_key lets the next task in, and
// clearing the lease leaves nothing to take over. The execution token is not cleared, since the
// replay test compares it when a run repeats its ending.
orm::ColumnMap userRiskScanTaskEndColumns(std::string_view finalStatus, const std::string& message,
                                          Time now) {
  return orm::ColumnMap{
      {"active_key", nullptr},
      {"lease_expires_at", nullptr},
      {"status", std::string(finalStatus)},
      {"phase", std::string(finalStatus)},
      {"error_message", message},
      {"finished_at", now},
      {"updated_at", now},
  };
}

// Touches running scans and leaves those that already succeeded or failed. Zero changed rows is no
// error, because a task can end before it has a scan. Call it in the transaction that ends the
// task, or a failure in between leaves a running scan under a finished task.
Status failRunningUserRiskTaskScans(const orm::Session& tx, const Context& ctx,
                                    const std::string& taskID, const std::string& message,
                                    Time now) {
  Result<int64_t> scans = tx.Model<UserRiskScanPO>()
                              .Where("task_id = ? AND status = ?", taskID, kUserRiskScanRunning)
                              .Updates(ctx, orm::ColumnMap{
                                                {"status", kUserRiskScanFailed},
                                                {"error_message", message},
                                                {"finished_at", now},
                                                {"updated_at", now},
                                            });
  if (!scans) return Fail(scans.error());
  return Ok();
}

// Checks a proposal before anything is written; the first failing rule decides the error.
// Surrounding blanks are not trimmed, so they count towards the length limits.
Status validateUserRiskScanTask(const UserRiskScanTaskPO* task) {
  if (task == nullptr) return Errorf("user risk scan task is required");
  if (!validTaskText(task->TaskID, 36) || !validTaskText(task->IdempotencyKey, 256) ||
      !validTaskText(task->RequestHash, 64) || !validTaskText(task->RuleVersion, 64)) {
    return Errorf("invalid user risk scan task identifier");
  }
  // The window must have a start and a strictly later end, so a window whose start equals its end
  // is refused. A requester of 0 is allowed; negative ones are not.
  if (task->WindowStart.IsZero() || !task->WindowEnd.After(task->WindowStart) ||
      task->RequestedBy < 0) {
    return Errorf("invalid user risk scan task window or requester");
  }
  if (task->Mode == kUserRiskScanTaskFull) {
    // Registration dates on a full scan are refused and not ignored, since a caller who sent them
    // would expect a narrower scan than it gets.
    if (task->RegisteredStart.has_value() || task->RegisteredEnd.has_value()) {
      return Errorf("full scan must not restrict registration dates");
    }
    return Ok();
  }
  if (task->Mode == kUserRiskScanTaskRegistration) {
    // Both bounds are needed, with the end strictly after the start. The has_value tests come
    // first because the later ones dereference the optionals.
    if (!task->RegisteredStart.has_value() || !task->RegisteredEnd.has_value() ||
        task->RegisteredStart->IsZero() || !task->RegisteredEnd->After(*task->RegisteredStart)) {
      return Errorf("registration scan requires a valid registration window");
    }
    return Ok();
  }
  return Errorf("unsupported user risk scan task mode");
}

// The lease must lie above zero and at most at kUserRiskScanTaskLeaseMax. A zero lease would be
// expired at the moment it is written. The token must not be blank because the owner conditions
// refuse an empty one.
Status validateUserRiskScanTaskLease(std::string_view executionToken, Duration lease) {
  if (IsBlank(executionToken) || CountRunes(executionToken) > 128 || lease <= Duration::zero() ||
      lease > kUserRiskScanTaskLeaseMax) {
    return Errorf("valid user risk scan task execution token and lease are required");
  }
  return Ok();
}

// Returns the stored row with its execution token, which the replay and holder tests need. Callers
// that pass the task on must blank it. A blank id is answered as not found without a query.
Result<UserRiskScanTaskPO> requireUserRiskScanTask(const Database& db, const Context& ctx,
                                                   std::string_view taskID) {
  if (BlankID(taskID)) return Fail(orm::ErrRecordNotFound);
  UserRiskScanTaskPO task;
  Status st = db.DB.Model<UserRiskScanTaskPO>()
                  .Where("task_id = ?", std::string(taskID))
                  .Order("task_id")
                  .First(ctx, &task);
  if (!st) return Fail(st.error());
  return task;
}

Result<UserRiskScanTaskPO> GetUserRiskScanTask(const Database& db, const Context& ctx,
                                               std::string_view taskID) {
  ZELNOR_ASSIGN_OR_RETURN(UserRiskScanTaskPO task, requireUserRiskScanTask(db, ctx, taskID));
  return userRiskScanTaskForOthers(std::move(task));
}

// A running task whose lease has expired is still returned: expiry alone changes no column, and
// the active key stays until something ends the task. None means that no task holds the key.
Result<std::optional<UserRiskScanTaskPO>> GetActiveUserRiskScanTask(const Database& db,
                                                                    const Context& ctx) {
  ZELNOR_ASSIGN_OR_RETURN(
      std::optional<UserRiskScanTaskPO> task,
      findUserRiskScanTask(db, ctx, "active_key = ?", kUserRiskScanTaskActiveKey));
  return userRiskScanTaskForOthers(std::move(task));
}

// A blank or unknown key gives an empty optional, unlike GetUserRiskScanTask, which fails with
// record-not-found.
Result<std::optional<UserRiskScanTaskPO>> GetUserRiskScanTaskByIdempotencyKey(
    const Database& db, const Context& ctx, std::string_view key) {
  if (BlankID(key)) return std::optional<UserRiskScanTaskPO>();
  ZELNOR_ASSIGN_OR_RETURN(std::optional<UserRiskScanTaskPO> task,
                          findUserRiskScanTask(db, ctx, "idempotency_key = ?", key));
  return userRiskScanTaskForOthers(std::move(task));
}

// The total and the page come from two statements, so a task submitted in between can make them
// disagree. The task id breaks ties between equal creation times, which keeps the page order
// fixed; a negative offset counts as 0.
Result<UserRiskPage<UserRiskScanTaskPO>> ListUserRiskScanTasks(const Database& db,
                                                               const Context& ctx, int offset,
                                                               int limit) {
  UserRiskPage<UserRiskScanTaskPO> page;
  Result<int64_t> total = db.DB.Model<UserRiskScanTaskPO>().Count(ctx);
  if (!total) return Fail(total.error());
  page.Total = *total;
  ZELNOR_ASSIGN_OR_RETURN(page.Items, db.DB.Model<UserRiskScanTaskPO>()
                                          .Order("created_at DESC, task_id DESC")
                                          .Offset(std::max(offset, 0))
                                          .Limit(userRiskPageLimit(limit, 20))
                                          .All(ctx));
  for (UserRiskScanTaskPO& task : page.Items) task.ExecutionToken.clear();
  return page;
}

// Lists queued tasks, oldest first, without claiming them. Two callers can get the same task, and
// StartUserRiskScanTask then decides which of them runs it.
Result<std::vector<UserRiskScanTaskPO>> ListPendingUserRiskScanTasks(const Database& db,
                                                                     const Context& ctx,
                                                                     int limit) {
  ZELNOR_ASSIGN_OR_RETURN(std::vector<UserRiskScanTaskPO> tasks,
                          db.DB.Model<UserRiskScanTaskPO>()
                              .Where("status = ?", kUserRiskScanTaskQueued)
                              .Order("created_at ASC, task_id ASC")
                              .Limit(userRiskPageLimit(limit, 20))
                              .All(ctx));
  for (UserRiskScanTaskPO& task : tasks) task.ExecutionToken.clear();
  return tasks;
}

// Clears *out first, so a refused proposal leaves no old result in it. On an idempotency, running
// or task-id conflict, *out still holds the task that was in the way, although the status is an
// error.
Status SubmitUserRiskScanTask(const Database& db, const Context& ctx,
                              const UserRiskScanTaskPO* proposed,
                              SubmitUserRiskScanTaskResult* out) {
  *out = SubmitUserRiskScanTaskResult{};
  if (Status valid = validateUserRiskScanTask(proposed); !valid) return Fail(valid.error());
  // A round asks for another when its insert met a conflict but the blocker was gone by the time
  // of the lookups, for instance because it finished between the two. The next insert may then
  // succeed; the bound keeps a steady stream of short tasks from holding the caller forever.
  for (int attempt = 0; attempt < kUserRiskScanTaskSubmitAttempts; ++attempt) {
    bool retry = false;
    Status st = submitUserRiskScanTaskRound(db, ctx, *proposed, out, &retry);
    if (!retry) return st;
  }
  *out = SubmitUserRiskScanTaskResult{};
  return Errorf("%w: active task changed during submission", ErrUserRiskScanTaskStateConflict);
}

// Submits a task on behalf of a stored policy revision. If the caller read revision 7 and the row
// now says 8, or scanning is switched off, the call ends in a policy conflict and inserts nothing.
Status SubmitConfiguredUserRiskScanTask(const Database& db, const Context& ctx, int64_t revision,
                                        const UserRiskScanTaskPO& task) {
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The row lock lasts until the transaction ends, so the policy cannot be disabled or revised
    // between this check and the commit of the task. Without it, a task could be queued under
    // settings that were just withdrawn.
    UserRiskAutomationPolicyPO policy;
    Status st = tx.Model<UserRiskAutomationPolicyPO>()
                    .Where("id = ?", kRiskPolicyID)
                    .Order("id")
                    .ForUpdate()
                    .First(ctx, &policy);
    if (!st) return Fail(st.error());
    if (!policy.ScanEnabled || policy.Revision != revision) return ErrRiskPolicyConflict;
    SubmitUserRiskScanTaskResult submitted;
    // The submission must use the transaction that holds the lock. Its result is dropped: an
    // existing task with the same key and hash counts as success, just as a new one does.
    return SubmitUserRiskScanTask(db.WithTx(tx), ctx, &task, &submitted);
  });
}

// Records which workflow run carries the task. It asks for no execution token, only for a queued
// or running task. The workflow id is required, while the run id may be empty.
Status UpdateUserRiskScanTaskDispatch(const Database& db, const Context& ctx,
                                      std::string_view taskID, std::string_view workflowID,
                                      std::string_view runID) {
  if (Status id = CheckCallerID("user risk scan task id", taskID); !id) return Fail(id.error());
  const std::string workflow(TrimSpace(workflowID));
  const std::string run(TrimSpace(runID));
  if (workflow.empty() || CountRunes(workflow) > 256 || CountRunes(run) > 64) {
    return Errorf("invalid user risk scan task dispatch metadata");
  }
  const Time now = userRiskNow(db.DB);
  // A repeated dispatch overwrites both ids but keeps the first dispatched_at through COALESCE. No
  // replay test is needed, because a repeat matches the guard again while the task is active.
  Result<int64_t> n =
      db.DB.Model<UserRiskScanTaskPO>()
          .Where("task_id = ? AND ?", std::string(taskID),
                 IDIn(db.DB, "status", activeTaskStatuses()))
          .Updates(ctx, orm::ColumnMap{
                            {"workflow_id", workflow},
                            {"run_id", run},
                            {"dispatched_at", orm::Expr("COALESCE(dispatched_at, ?)", now)},
                            {"updated_at", now},
                        });
  return userRiskScanTaskMutationResult(db, ctx, taskID, n, nullptr);
}

// Gives the task to the run that brings the token, if it is queued or its lease has run out. With
// a 60 second lease taken at 12:00:00, another token gets the running error at 12:00:30 and takes
// the task over at 12:01:00. *task is filled even when the start is refused, then without the
// token.
Status StartUserRiskScanTask(const Database& db, const Context& ctx, std::string_view taskID,
                             std::string_view executionToken, Duration lease,
                             std::optional<UserRiskScanTaskPO>* task) {
  task->reset();
  if (Status id = CheckCallerID("user risk scan task id", taskID); !id) return Fail(id.error());
  if (Status valid = validateUserRiskScanTaskLease(executionToken, lease); !valid) {
    return Fail(valid.error());
  }
  const std::string id(taskID);
  const std::string token(executionToken);
  const Time now = userRiskNow(db.DB);
  // The start commits with its read-back: a start whose answer was lost is not kept.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Writing the new token is what shuts out the former run: its later heartbeats, progress and
    // ending no longer match. started_at keeps the time of the first start, and a stored cancel
    // request is left in place for the new holder to see.
    Result<int64_t> n =
        tx.Model<UserRiskScanTaskPO>()
            .Where("task_id = ? AND (status = ? OR (status = ? AND lease_expires_at <= ?))", id,
                   kUserRiskScanTaskQueued, kUserRiskScanTaskRunning, now)
            .Updates(ctx, orm::ColumnMap{
                              {"status", kUserRiskScanTaskRunning},
                              {"phase", kUserRiskScanTaskRunning},
                              {"execution_token", token},
                              {"started_at", orm::Expr("COALESCE(started_at, ?)", now)},
                              {"heartbeat_at", now},
                              {"lease_expires_at", now.Add(lease)},
                              {"updated_at", now},
                          });
    if (!n) return Fail(n.error());
    // Read through the transaction, so it sees the update just made. It is needed after zero rows
    // too, to tell why the start did not match.
    Result<UserRiskScanTaskPO> stored = requireUserRiskScanTask(db.WithTx(tx), ctx, id);
    if (!stored) return Fail(stored.error());
    // A start repeated with the same token while its lease is live changes no row but still holds
    // the task, so it succeeds. That repeat does not extend the lease; a heartbeat does.
    const bool holder =
        stored->Status == kUserRiskScanTaskRunning && stored->ExecutionToken == token;
    *task = holder ? *stored : userRiskScanTaskForOthers(*stored);
    if (*n == 1 || holder) return Ok();
    // Running under another token is reported with the task in the error. What remains is a task
    // that has already ended, which is a plain state conflict.
    if (stored->Status == kUserRiskScanTaskRunning) {
      return UserRiskScanTaskRunningError{**task}.AsError();
    }
    return ErrUserRiskScanTaskStateConflict;
  });
}

// Extends the lease from now, not from its old end: with 60 seconds, a heartbeat at 12:00:40 moves
// an end of 12:01:00 to 12:01:40. It cannot revive an expired lease, even if no other run has
// taken the task; the run has to start it again.
Status HeartbeatUserRiskScanTask(const Database& db, const Context& ctx, std::string_view taskID,
                                 std::string_view executionToken, Duration lease) {
  if (Status id = CheckCallerID("user risk scan task id", taskID); !id) return Fail(id.error());
  if (Status valid = validateUserRiskScanTaskLease(executionToken, lease); !valid) {
    return Fail(valid.error());
  }
  const Time now = userRiskNow(db.DB);
  Result<int64_t> n = userRiskScanTaskOwnerQuery(db, taskID, executionToken, now)
                          .Updates(ctx, orm::ColumnMap{
                                            {"heartbeat_at", now},
                                            {"lease_expires_at", now.Add(lease)},
                                            {"updated_at", now},
                                        });
  return userRiskScanTaskMutationResult(db, ctx, taskID, n, nullptr);
}

// Stores the phase, trimmed and 1 to 64 code points long, and replaces the stored progress with
// the given map. The lease is not extended, so a run that reports progress must still send
// heartbeats.
Status UpdateUserRiskScanTaskProgress(const Database& db, const Context& ctx,
                                      std::string_view taskID, std::string_view executionToken,
                                      std::string_view phase, const UserRiskJSONMap& progress) {
  if (Status id = CheckCallerID("user risk scan task id", taskID); !id) return Fail(id.error());
  const std::string trimmed(TrimSpace(phase));
  if (trimmed.empty() || CountRunes(trimmed) > 64) {
    return Errorf("invalid user risk scan task phase");
  }
  const Time now = userRiskNow(db.DB);
  Result<int64_t> n = userRiskScanTaskOwnerQuery(db, taskID, executionToken, now)
                          .Updates(ctx, orm::ColumnMap{
                                            {"phase", trimmed},
                                            {"progress", progress},
                                            {"updated_at", now},
                                        });
  return userRiskScanTaskMutationResult(db, ctx, taskID, n, nullptr);
}

Status FailUserRiskScanTask(const Database& db, const Context& ctx, std::string_view taskID,
                            std::string_view executionToken, std::string_view safeMsg) {
  return finishUserRiskScanTaskExecution(db, ctx, taskID, executionToken, kUserRiskScanTaskFailed,
                                         safeMsg);
}

// The running holder's own stop, which also fails its running scans. A queued task has no holder
// and is cancelled through RequestCancelUserRiskScanTask instead.
Status CancelUserRiskScanTask(const Database& db, const Context& ctx, std::string_view taskID,
                              std::string_view executionToken) {
  return finishUserRiskScanTaskExecution(db, ctx, taskID, executionToken,
                                         kUserRiskScanTaskCancelled,
                                         kUserRiskScanTaskCancelledMessage);
}

// Asks for a stop without needing the token. A running task keeps its status and its holder; the
// flag blocks its successful completion, and the run or a later reconciliation has to end it.
Result<UserRiskScanTaskPO> RequestCancelUserRiskScanTask(const Database& db, const Context& ctx,
                                                         std::string_view taskID) {
  if (Status id = CheckCallerID("user risk scan task id", taskID); !id) return Fail(id.error());
  const Time now = userRiskNow(db.DB);
  // Every CASE reads the row's old status: a queued task ends here, a running one is flagged. The
  // request commits with its read-back.
  ZELNOR_ASSIGN_OR_RETURN(
      UserRiskScanTaskPO task,
      db.DB.Transaction<UserRiskScanTaskPO>(
          ctx, [&](orm::Session& tx) -> Result<UserRiskScanTaskPO> {
            UserRiskScanTaskPO task;
            // The count is checked for an error but not for zero. A task that has already finished
            // matches nothing and is returned unchanged by the read-back, and an unknown id fails
            // there as not found.
            Result<int64_t> n =
                tx.Model<UserRiskScanTaskPO>()
                    .Where("task_id = ? AND ?", std::string(taskID),
                           IDIn(tx, "status", activeTaskStatuses()))
                    .Updates(
                        ctx,
                        orm::ColumnMap{
                            {"cancel_requested", true},
                            {"status", orm::Expr("CASE WHEN status = 'queued' THEN 'cancelled' "
                                                 "ELSE status END")},
                            {"phase", orm::Expr("CASE WHEN status = 'queued' THEN 'cancelled' "
                                                "ELSE phase END")},
                            {"active_key", orm::Expr("CASE WHEN status = 'queued' THEN NULL "
                                                     "ELSE active_key END")},
                            {"finished_at", orm::Expr("CASE WHEN status = 'queued' THEN ? "
                                                      "ELSE finished_at END",
                                                      now)},
                            {"updated_at", now},
                        });
            if (!n) return Fail(n.error());
            ZELNOR_ASSIGN_OR_RETURN(task, requireUserRiskScanTask(db.WithTx(tx), ctx, taskID));
            return task;
          }));
  return userRiskScanTaskForOthers(std::move(task));
}

// Marks the task succeeded with its scan. The scan must already be stored as succeeded, in the
// same transaction or earlier, because the update tests for it; called before the scan update,
// this would match nothing.
Status completeUserRiskScanTask(const Database& db, const Context& ctx, std::string_view taskID,
                                std::string_view executionToken, std::string_view scanID) {
  if (IsBlank(scanID)) return Errorf("completed user risk scan id is required");
  if (Status id = CheckCallerID("user risk scan task id", taskID); !id) return Fail(id.error());
  const std::string id(taskID);
  const std::string token(executionToken);
  const std::string scan(scanID);
  const Time now = userRiskNow(db.DB);
  // The conditions are joined by AND in a single statement, so no cancel request or takeover can
  // slip in between test and write. A cancel flag set before it leaves zero rows and ends in the
  // state-lost error. The EXISTS test also keeps the task from being closed with a scan of another
  // task.
  Result<int64_t> n =
      userRiskScanTaskOwnerQuery(db, id, token, now)
          .Where("cancel_requested = ?", false)
          .Where(
              "EXISTS (SELECT 1 FROM user_risk_scans WHERE scan_id = ? AND task_id = ? AND "
              "status = ?)",
              scan, id, kUserRiskScanSucceeded)
          .Updates(ctx, orm::ColumnMap{
                            {"active_key", nullptr},
                            {"lease_expires_at", nullptr},
                            {"status", kUserRiskScanTaskSucceeded},
                            {"phase", kUserRiskScanTaskSucceeded},
                            {"scan_id", scan},
                            {"finished_at", now},
                            {"updated_at", now},
                        });
  // Success cleared the lease, so a repeated completion no longer matches the owner query and is
  // recognized here. It must name the same scan as well as the same token: a repeat with a
  // different scan id is an error, since the stored result would not be the one the caller means.
  return userRiskScanTaskMutationResult(db, ctx, id, n, [&](const UserRiskScanTaskPO& t) {
    return !token.empty() && t.ExecutionToken == token && t.Status == kUserRiskScanTaskSucceeded &&
           t.ScanID.has_value() && *t.ScanID == scan;
  });
}

}  // namespace zelnor::database
