/*
 * Drives the start command of a native run from pending through processing to succeeded or failed.
 * The claim, record, defer and cancel steps each hand a callback to withNativeMemberDispatch,
 * which loads, locks and cross-checks the rows into one lockedDispatch; the callback edits that
 * copy and stores it with saveNativeMemberDispatch. A claim persists its attempt before the worker
 * contacts the engine, and the worker then reports back with either a receipt or a deferral.
 * Whether the agent task is still live decides if a claim starts the run or closes it, and if a
 * cancellation needs a retry credential.
 */
#include "zelnor/workflow/nativeruns/start_commands.h"

#include <functional>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/conversations/adagent/retry_heads.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/native/nativeprotocol/export_stop.h"
#include "zelnor/database/native/nativeprotocol/task_binding.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/nativeruns/readback.h"
#include "zelnor/workflow/runs/run_status.h"

namespace zelnor::workflow {

namespace {

using database::AgentPlatformRunPO;
using database::AgentPlatformTaskCommandPO;
using database::AgentPlatformTaskPO;
using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using nativeprotocol::NativeProtocolBinding;
using nativeprotocol::NativeProtocolRoute;

// Wraps ErrConflict with %w so callers can match the kind of error while the text names the check
// that refused. Returned from inside a guarded step, it also rolls the transaction back.
Error dispatchConflict(std::string_view what) { return Errorf("%w: %s", ErrConflict, what); }

bool completeRoute(const NativeProtocolRoute& route) {
  return !route.APBaseURL.empty() && !route.APTenantID.empty() && !route.BackendLane.empty();
}

// What a guarded step holds under its locks.
struct lockedDispatch {
  AgentPlatformTaskPO Task;
  AgentPlatformRunPO AgentRun;
  // Filled twice: by the unlocked first read and again once the row is locked. Callbacks change
  // this copy, and nothing reaches the table until saveNativeMemberDispatch runs.
  AgentPlatformTaskCommandPO Command;
  WorkflowRunPO Run;
  // Decoded from the locked row, not from the first read, so a callback may change it and write it
  // back whole without losing a concurrent update.
  nativeMemberDispatchPayload Payload;
};

using dispatchApply = std::function<Status(const orm::Session& tx, lockedDispatch& locked)>;

Result<nativeMemberDispatchPayload> decodePayload(const orm::Json& payload) {
  nativeMemberDispatchPayload out;
  if (Status st = json::Unmarshal(payload.text, &out); !st) return Fail(st.error());
  return out;
}

// The command row by id and type, without a lock, with its decoded payload.
Status readDispatchCommand(const Context& ctx, const orm::Session& db, const std::string& commandID,
                           AgentPlatformTaskCommandPO* command,
                           nativeMemberDispatchPayload* payload) {
  // The type is part of the key, so the id of a command of another type reads as not found instead
  // of being decoded as a start payload.
  Status read = db.Model<AgentPlatformTaskCommandPO>()
                    .Where("command_id = ? AND command_type = ?", commandID,
                           std::string(kNativeMemberWorkflowStart))
                    .Take(ctx, command);
  if (!read) return Fail(read.error());
  // Decoding goes to a local first, so the caller's payload stays untouched when the JSON is bad.
  Result<nativeMemberDispatchPayload> decoded = decodePayload(command->PayloadJSON);
  if (!decoded) return Fail(decoded.error());
  *payload = std::move(*decoded);
  return Ok();
}

// The payload of the locked row, checked against the stored binding and the command's identity.
Result<nativeMemberDispatchPayload> readNativeMemberDispatch(
    const AgentPlatformTaskCommandPO& command, const NativeProtocolBinding& stored,
    const std::string& executionID) {
  Result<nativeMemberDispatchPayload> payload = decodePayload(command.PayloadJSON);
  if (!payload) return Fail(payload.error());
  // Both bindings are compared in serialized form, which covers each field their JSON record
  // writes without a field list to maintain here.
  Result<std::string> storedBytes = json::Marshal(stored);
  Result<std::string> payloadBytes = json::Marshal(payload->Binding);
  // The command id must be the hash of the execution id and double as the idempotency key, which
  // ties the row to exactly one run. A receipt without a first start time is contradictory,
  // because the claim stores that time before a receipt can be recorded.
  if (!storedBytes || !payloadBytes || *storedBytes != *payloadBytes ||
      payload->ExecutionID != executionID || command.TaskID != stored.TaskID ||
      command.CommandType != kNativeMemberWorkflowStart ||
      command.CommandID != NativeMemberDispatchID(executionID) ||
      command.IdempotencyKey != command.CommandID ||
      (!payload->TemporalRunID.empty() && !payload->FirstStartAt)) {
    return Fail(dispatchConflict("native start command"));
  }
  return payload;
}

// Writes the mutable columns of a command in one update, including a cleared next_attempt_at.
// Setting updated_at to now is also what starts the lease when the status is "processing". The
// caller must hold the row's lock, since payload and attempts are overwritten without comparing
// them to the stored values.
Status saveNativeMemberDispatch(const Context& ctx, const orm::Session& tx,
                                const AgentPlatformTaskCommandPO& command,
                                const nativeMemberDispatchPayload& payload, Time now) {
  Result<std::string> encoded = json::Marshal(payload);
  if (!encoded) return Fail(encoded.error());
  orm::ColumnMap columns{{"payload_json", orm::Json(std::move(*encoded))},
                         {"status", command.Status},
                         {"attempts", command.Attempts},
                         {"next_attempt_at", command.NextAttemptAt},
                         {"last_error_code", command.LastErrorCode},
                         {"updated_at", now}};
  Result<int64_t> n = tx.Model<AgentPlatformTaskCommandPO>()
                          .Where("command_id = ?", command.CommandID)
                          .UpdateColumns(ctx, columns);
  if (!n) return Fail(n.error());
  return Ok();
}

// Runs apply with the rows locked and proven to belong together. The command has to be read once
// before any lock, because only its payload names the task and agent run, and those must be locked
// ahead of the command; the locked second read then replaces what the first one found.
Status withNativeMemberDispatch(const Store& store, const Context& ctx,
                                const std::string& commandID, const NativeProtocolRoute& route,
                                const dispatchApply& apply) {
  return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    lockedDispatch locked;
    nativeMemberDispatchPayload first;
    if (Status st = readDispatchCommand(ctx, tx, commandID, &locked.Command, &first); !st) {
      return Fail(st.error());
    }
    // Checked before the first lock, so a worker of another route is turned away without blocking
    // the rows' real users.
    if (!completeRoute(route) || first.Binding.Route() != route) {
      return dispatchConflict("native start command route");
    }
    if (Status st = lockNativeTaskAndAgentRun(ctx, tx, first.Binding.TaskID, first.Binding.RunID,
                                              &locked.Task, &locked.AgentRun);
        !st) {
      return Fail(st.error());
    }
    // The row may have changed while this transaction waited for the task lock, so status,
    // attempts and payload are read again here.
    Status lockedCommand = tx.Model<AgentPlatformTaskCommandPO>()
                               .Where("command_id = ?", commandID)
                               .ForUpdate()
                               .Take(ctx, &locked.Command);
    if (!lockedCommand) return Fail(lockedCommand.error());
    Result<NativeProtocolBinding> binding =
        database::ReadNativeProtocolTaskBinding(ctx, tx, locked.Task.TaskID);
    if (!binding) return Fail(binding.error());
    // Passing the execution id of the first read makes a payload that was switched to another run
    // in the meantime a conflict.
    Result<nativeMemberDispatchPayload> payload =
        readNativeMemberDispatch(locked.Command, *binding, first.ExecutionID);
    if (!payload) return Fail(payload.error());
    locked.Payload = std::move(*payload);
    const AgentPlatformTaskPO& task = locked.Task;
    const AgentPlatformRunPO& agentRun = locked.AgentRun;
    // The binding is the reference: task and agent run must agree with it on user, project, thread
    // and conversation wherever they carry those fields. The route is tested again because the
    // earlier test used the payload read without a lock.
    if (binding->Route() != route || task.TaskID != binding->TaskID ||
        task.UserID != binding->UserID || task.ProjectID != binding->ProjectID ||
        task.ThreadID != binding->ThreadID || task.ConversationID != binding->ConversationID ||
        agentRun.RunID != binding->RunID || agentRun.ProjectID != binding->ProjectID ||
        agentRun.ThreadID != binding->ThreadID ||
        agentRun.ConversationID != binding->ConversationID ||
        agentRun.PlatformConversationID != binding->APConversationID ||
        agentRun.PlatformPresetID != binding->APPresetID) {
      return dispatchConflict("native task binding");
    }
    const std::string& executionID = locked.Payload.ExecutionID;
    // The run is locked last, by the execution id of the verified payload.
    Status lockedRun = tx.Model<WorkflowRunPO>()
                           .Where("workflow_run_id = ?", executionID)
                           .ForUpdate()
                           .Take(ctx, &locked.Run);
    if (!lockedRun) return Fail(lockedRun.error());
    const WorkflowRunPO& run = locked.Run;
    // The run must come from this task and agent run and carry names derived from its own id:
    // execution "abc" needs the workflow id "zelnor-workflow-abc". An empty task queue is refused
    // too, since the engine start needs one.
    if (run.SourceID != binding->TaskID || !run.InitiatorAgentRunID ||
        *run.InitiatorAgentRunID != binding->RunID ||
        run.TemporalWorkflowID != "zelnor-workflow-" + executionID ||
        run.TemporalTaskQueue.empty() ||
        run.ClientRunID != std::string(kNativeClientRunPrefix) + executionID) {
      return dispatchConflict("native run launch identity");
    }
    // OnTx keeps this read inside the transaction that holds the locks. An empty optional is not
    // an error of the read, but here it is still a conflict.
    Result<std::optional<NativeMediaSnapshot>> verified =
        ReadNativeMemberExecution(store.OnTx(tx), ctx, &locked.Run);
    if (!verified) return Fail(verified.error());
    if (!*verified) return dispatchConflict("native run execution");
    return apply(tx, locked);
  });
}

bool finalRun(const WorkflowRunPO& run) { return IsTerminalRunStatus(run.Status); }

// A null and an empty engine run id both count as not started.
bool hasEngineRun(const WorkflowRunPO& run) {
  return run.TemporalRunID.has_value() && !run.TemporalRunID->empty();
}

}  // namespace

const json::Record<nativeMemberDispatchPayload>& nativeMemberDispatchPayload::JsonRecord() {
  // Built once, on first use, and deliberately never freed, so it stays valid for code that runs
  // during static destruction. Field order sets the key order of the stored JSON.
  static const auto& r = *new auto(
      json::Record<nativeMemberDispatchPayload>("nativeMemberDispatchPayload")
          .Field("binding", &nativeMemberDispatchPayload::Binding)
          .Field("execution_id", &nativeMemberDispatchPayload::ExecutionID)
          .Field("first_start_at", &nativeMemberDispatchPayload::FirstStartAt, json::kOmitEmpty)
          .Field("temporal_run_id", &nativeMemberDispatchPayload::TemporalRunID, json::kOmitEmpty));
  return r;
}

// Deterministic on purpose: cancellation finds the command from the run id alone, and
// readNativeMemberDispatch recomputes the id to check the row. Changing the prefix would orphan
// the stored commands.
std::string NativeMemberDispatchID(std::string_view executionID) {
  return Sha256Hex("native-member-workflow-start:" + std::string(executionID));
}

Status lockNativeTaskAndAgentRun(const Context& ctx, const orm::Session& tx,
                                 const std::string& taskID, const std::string& agentRunID,
                                 AgentPlatformTaskPO* task, AgentPlatformRunPO* agentRun) {
  Status st =
      tx.Model<AgentPlatformTaskPO>().Where("task_id = ?", taskID).ForUpdate().Take(ctx, task);
  if (!st) return Fail(st.error());
  // Filtering by task as well makes an agent run of another task a not-found error instead of
  // locking a row that does not belong here.
  st = tx.Model<AgentPlatformRunPO>()
           .Where("run_id = ? AND task_id = ?", agentRunID, task->TaskID)
           .ForUpdate()
           .Take(ctx, agentRun);
  if (!st) return Fail(st.error());
  return Ok();
}

Result<bool> nativeMemberPreservesInFlightGeneration(const Context& ctx, const orm::Session* tx,
                                                     std::string_view taskID) {
  // Without an open transaction or a task id the answer is false, not an error, and no query is
  // sent.
  if (tx == nullptr || !tx->InTransaction() || TrimSpace(taskID).empty()) return false;
  // The oldest cancel command decides, with command_id breaking ties, so a later cancel command
  // cannot change the answer.
  ZELNOR_ASSIGN_OR_RETURN(
      std::optional<AgentPlatformTaskCommandPO> command,
      tx->Model<AgentPlatformTaskCommandPO>()
          .Where("task_id = ? AND ?", std::string(taskID),
                 database::IDIn(*tx, "command_type",
                                std::vector<std::string>{"cancel_task", "cancel_task_preserved"}))
          .Order("created_at ASC, command_id ASC")
          .Limit(1)
          .TakeOrNone(ctx));
  if (!command) return false;
  // A payload that does not parse or is not an object counts as no request to preserve, so the
  // task is treated as canceled.
  Result<json::Value> payload = json::Parse(command->PayloadJSON.text);
  if (!payload || !payload->IsObject()) return false;
  const json::Value* preserve = payload->Find("preserve_in_flight_media_generation");
  // Only the JSON boolean true counts; the string "true" or the number 1 gives false.
  return preserve != nullptr && preserve->IsBool() && preserve->AsBool();
}

// Decides in two stages. The task is live if it is in normal progress, or if it was canceled with
// a request to preserve in-flight generation; after that, a requested export stop overrides either
// reason. A completed agent run still counts, because its task may go on running or wait for the
// user.
Result<bool> nativeMemberTaskLive(const Context& ctx, const orm::Session& tx,
                                  const AgentPlatformTaskPO& task,
                                  const AgentPlatformRunPO& agentRun) {
  // Both the current and the root run must be this agent run, so a task that has moved on to
  // another run is not live for this one.
  const bool onRun = task.CurrentRunID == agentRun.RunID && task.RootRunID == agentRun.RunID;
  bool live =
      ((agentRun.Status == "running" && !agentRun.FinishedAt) || agentRun.Status == "completed") &&
      onRun && task.CancelRequestID.empty() && !task.CancelRequestedAt && !task.FinishedAt &&
      (task.Status == "running" || task.Status == "waiting_user");
  // Reached only when the normal test failed. A cancellation alone ends the task, but the preserve
  // flag keeps it live, so a member run that is already queued may still start.
  if (!live && onRun && task.CancelRequestedAt) {
    Result<bool> preserve = nativeMemberPreservesInFlightGeneration(ctx, &tx, task.TaskID);
    if (!preserve) return Fail(preserve.error());
    live = *preserve;
  }
  if (!live) return false;
  Result<bool> stop = database::NativeExportStopRequested(ctx, tx, task.TaskID);
  if (!stop) return Fail(stop.error());
  return !*stop;
}

Result<bool> closeNativeMemberBeforeLaunch(const Context& ctx, const orm::Session& tx,
                                           WorkflowRunPO* run, Time now) {
  // False tells the caller that nothing was changed and the run is past the point where it can be
  // closed here.
  if (run->Status != "queued") return false;
  // A queued run should have only pending node runs and no jobs. Evidence of either kind of
  // progress refuses the close, since canceling would contradict work already under way.
  Result<int64_t> started =
      tx.Model<WorkflowNodeRunPO>()
          .Where("workflow_run_id = ? AND status <> ?", run->WorkflowRunID, std::string("pending"))
          .Count(ctx);
  if (!started) return Fail(started.error());
  Result<int64_t> jobs =
      tx.Table("node_execution_jobs").Where("workflow_run_id = ?", run->WorkflowRunID).Count(ctx);
  if (!jobs) return Fail(jobs.error());
  if (*started > 0 || *jobs > 0) return Fail(dispatchConflict("native run already made progress"));
  Result<int64_t> canceled =
      tx.Model<WorkflowRunPO>()
          .Where("id = ?", run->ID)
          .UpdateColumns(ctx, orm::ColumnMap{{"status", std::string("canceled")},
                                             {"completed_at", now},
                                             {"updated_at", now}});
  if (!canceled) return Fail(canceled.error());
  // Only pending node runs are touched, and the check above has shown there are no others. A run
  // without node runs passes with zero rows updated.
  Result<int64_t> nodes =
      tx.Model<WorkflowNodeRunPO>()
          .Where("workflow_run_id = ? AND status = ?", run->WorkflowRunID, std::string("pending"))
          .UpdateColumns(ctx, orm::ColumnMap{{"status", std::string("canceled")},
                                             {"completed_at", now},
                                             {"updated_at", now}});
  if (!nodes) return Fail(nodes.error());
  // The caller's copy follows the table, so later code in the same step sees the run as canceled.
  run->Status = "canceled";
  run->CompletedAt = now;
  run->UpdatedAt = now;
  return true;
}

Result<std::vector<std::string>> ListNativeMemberDispatch(const Store& store, const Context& ctx,
                                                          const NativeProtocolRoute& route,
                                                          Time now, int limit,
                                                          std::span<const std::string> taskIDs) {
  if (!completeRoute(route) || now.IsZero()) {
    return Fail(Errorf("%w: native start command list", ErrInvalid));
  }
  // Out-of-range limits become the maximum and are not rejected: 0 and 50 both give 32.
  if (limit < 1 || limit > kNativeMemberDispatchMaxList) limit = kNativeMemberDispatchMaxList;
  // With now at 12:05:00 this is 12:03:00; a processing command last updated at or before that has
  // lost its lease.
  const Time leaseOver = now.Add(-kNativeMemberDispatchLease);
  auto query = store.db()
                   .Model<AgentPlatformTaskCommandPO>()
                   .Select("command_id")
                   .Where("command_type = ?", std::string(kNativeMemberWorkflowStart));
  // An empty list means no narrowing, so the filter is added only when ids were given.
  if (!taskIDs.empty()) {
    query.Where("?", database::IDIn(store.db(), "task_id", taskIDs));
  }
  // The route is matched inside the stored payload. Rows sort by when they became due; a command
  // without next_attempt_at, such as a claimed one, falls back to updated_at.
  query.Where("payload_json->'binding'->>'ap_base_url' = ?", route.APBaseURL)
      .Where("payload_json->'binding'->>'ap_tenant_id' = ?", route.APTenantID)
      .Where("payload_json->'binding'->>'backend_lane' = ?", route.BackendLane)
      .Where(
          "((status = 'pending' AND (next_attempt_at IS NULL OR next_attempt_at <= ?)) OR "
          "(status = 'processing' AND updated_at <= ?))",
          now, leaseOver)
      .Order("COALESCE(next_attempt_at, updated_at) ASC, command_id ASC")
      .Limit(limit);
  // No lock is taken, so another worker may claim a listed id first. ClaimNativeMemberDispatch
  // therefore judges status, lease and due time again.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<AgentPlatformTaskCommandPO> rows, query.All(ctx));
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (AgentPlatformTaskCommandPO& row : rows) ids.push_back(std::move(row.CommandID));
  return ids;
}

Result<std::optional<NativeMemberDispatchClaim>> ClaimNativeMemberDispatch(
    const Store& store, const Context& ctx, const std::string& commandID,
    const NativeProtocolRoute& route, Time now) {
  // Both results live outside the callback. Exhausted attempts must be committed as "failed", so
  // the callback returns success and only sets attention; returning the error from inside would
  // roll the failure back.
  std::optional<NativeMemberDispatchClaim> claim;
  bool attention = false;
  Status st = withNativeMemberDispatch(
      store, ctx, commandID, route, [&](const orm::Session& tx, lockedDispatch& l) -> Status {
        AgentPlatformTaskCommandPO& command = l.Command;
        if (command.Status == "succeeded" || command.Status == "failed") return Ok();
        if (command.Status != "pending" && command.Status != "processing") {
          return dispatchConflict("native start command status");
        }
        // Strictly after: an update exactly 120 s old can be claimed, matching the <= of the list
        // query.
        if (command.Status == "processing" &&
            command.UpdatedAt.After(now.Add(-kNativeMemberDispatchLease))) {
          return Ok();
        }
        if (command.NextAttemptAt && command.NextAttemptAt->After(now)) return Ok();
        Result<bool> live = nativeMemberTaskLive(ctx, tx, l.Task, l.AgentRun);
        if (!live) return Fail(live.error());
        // The due time has been used up, and each outcome below stores the command without one.
        command.NextAttemptAt.reset();
        if (*live) {
          // A start is needed only if neither the payload nor the run knows an engine run and the
          // run has not ended. Otherwise the live branch just settles the command as succeeded.
          if (l.Payload.TemporalRunID.empty() && !hasEngineRun(l.Run) && !finalRun(l.Run)) {
            // Attempts 0 to 5 pass and become 1 to 6. At 6 the command fails, because six starts
            // were tried and none left a known outcome.
            if (command.Attempts >= kNativeMemberDispatchMaxAttempts) {
              command.Status = "failed";
              command.LastErrorCode = std::string(kNativeStartAcceptanceUnknown);
              attention = true;
              return saveNativeMemberDispatch(ctx, tx, command, l.Payload, now);
            }
            // Taken before FirstStartAt is set, so the worker learns whether an earlier claim may
            // already have reached the engine.
            const bool had = l.Payload.FirstStartAt.has_value();
            command.Status = "processing";
            command.Attempts += 1;
            // Stored before the worker calls the engine, so a crash in between still leaves a
            // trace of the possible start. Later attempts keep the first time.
            if (!had) l.Payload.FirstStartAt = now;
            if (Status saved = saveNativeMemberDispatch(ctx, tx, command, l.Payload, now); !saved) {
              return Fail(saved.error());
            }
            claim = NativeMemberDispatchClaim{had, command.CommandID, command.Attempts, l.Run};
            return Ok();
          }
          command.Status = "succeeded";
          command.LastErrorCode.clear();
          return saveNativeMemberDispatch(ctx, tx, command, l.Payload, now);
        }
        // The task is no longer live, so the run is closed instead of started. If it had already
        // left "queued", the command fails with the reconcile code, as the engine may hold a
        // workflow for it.
        Result<bool> closed = closeNativeMemberBeforeLaunch(ctx, tx, &l.Run, now);
        if (!closed) return Fail(closed.error());
        command.Status = *closed ? "succeeded" : "failed";
        command.LastErrorCode =
            std::string(*closed ? kNativeCanceledBeforeLaunch : kNativeStartCanceledReconcile);
        return saveNativeMemberDispatch(ctx, tx, command, l.Payload, now);
      });
  // Tested before the claim is returned, so a failed commit never hands out a claim that was not
  // stored.
  if (!st) return Fail(st.error());
  if (attention) return Fail(ErrNativeMemberDispatchAttention);
  return claim;
}

Status RecordNativeMemberDispatch(const Store& store, const Context& ctx,
                                  const NativeMemberDispatchClaim& claim,
                                  const NativeProtocolRoute& route, const std::string& receipt,
                                  Time now) {
  // Refused before the transaction begins; a padded receipt is rejected, not trimmed, because it
  // is later compared byte for byte.
  if (receipt.empty() || TrimSpace(receipt) != receipt ||
      receipt.size() > kNativeMemberReceiptMaxBytes || !StorableText(receipt)) {
    return Errorf("%w: native start receipt", ErrInvalid);
  }
  return withNativeMemberDispatch(
      store, ctx, claim.CommandID, route, [&](const orm::Session& tx, lockedDispatch& l) -> Status {
        AgentPlatformTaskCommandPO& command = l.Command;
        // An older attempt is accepted: a worker with attempt 2 may still report after another
        // claim raised the count to 3. Only a number beyond the current count, a run never claimed
        // or a different run is refused.
        if (!l.Payload.FirstStartAt || claim.Attempt <= 0 || claim.Attempt > command.Attempts ||
            claim.Run.WorkflowRunID != l.Run.WorkflowRunID) {
          return dispatchConflict("native start record claim");
        }
        // Payload and run may each hold an engine run id already, and the receipt must equal
        // whichever is set. The same receipt again passes, which makes a repeated report harmless.
        if ((!l.Payload.TemporalRunID.empty() && l.Payload.TemporalRunID != receipt) ||
            (hasEngineRun(l.Run) && *l.Run.TemporalRunID != receipt)) {
          return dispatchConflict("native start receipt");
        }
        l.Payload.TemporalRunID = receipt;
        // Uses the same transaction, so the run and the command learn the engine run id together
        // or not at all.
        if (Status st =
                UpdateWorkflowRunTemporalRunID(store.OnTx(tx), ctx, l.Run.WorkflowRunID, receipt);
            !st) {
          return Fail(st.error());
        }
        command.Status = "succeeded";
        // A report can arrive after the run was canceled. The cancellation code is kept because
        // CancelNativeMemberBeforeLaunch relies on it to recognize an earlier cancellation.
        if (command.LastErrorCode != kNativeCanceledBeforeLaunch) command.LastErrorCode.clear();
        command.NextAttemptAt.reset();
        return saveNativeMemberDispatch(ctx, tx, command, l.Payload, now);
      });
}

Status DeferNativeMemberDispatch(const Store& store, const Context& ctx,
                                 const NativeMemberDispatchClaim& claim,
                                 const NativeProtocolRoute& route, Time now) {
  return withNativeMemberDispatch(
      store, ctx, claim.CommandID, route, [&](const orm::Session& tx, lockedDispatch& l) -> Status {
        // Another holder has already recorded the start, so there is nothing left to retry.
        if (!l.Payload.TemporalRunID.empty()) return Ok();
        AgentPlatformTaskCommandPO& command = l.Command;
        // The attempt number is the fence: once another worker has claimed the command, this late
        // deferral must not release that worker's lease.
        if (command.Status != "processing" || command.Attempts != claim.Attempt) {
          return dispatchConflict("native start defer");
        }
        command.Status = "pending";
        command.LastErrorCode = std::string(kNativeStartAcceptanceUnknown);
        // The wait grows with the count: 30 s after attempt 1, 90 s after attempt 3, 180 s after
        // attempt 6. The attempt stays counted, as the engine may have accepted the start.
        command.NextAttemptAt = now.Add(kNativeMemberDispatchBackoff * command.Attempts);
        return saveNativeMemberDispatch(ctx, tx, command, l.Payload, now);
      });
}

Status DeferNativeMemberProjection(const Store& store, const Context& ctx,
                                   const NativeMemberDispatchClaim& claim,
                                   const NativeProtocolRoute& route, Time now) {
  return withNativeMemberDispatch(
      store, ctx, claim.CommandID, route, [&](const orm::Session& tx, lockedDispatch& l) -> Status {
        AgentPlatformTaskCommandPO& command = l.Command;
        // Giving an attempt back is right only if nothing was started, so a known engine run id on
        // either row refuses it.
        if (command.Status != "processing" || command.Attempts != claim.Attempt ||
            !l.Payload.TemporalRunID.empty() || hasEngineRun(l.Run)) {
          return dispatchConflict("native start projection defer");
        }
        command.Status = "pending";
        // Undoes the claim's increment, so waiting for the projection does not use up the six
        // attempts.
        command.Attempts -= 1;
        // Clears the time only if this very claim set it. An earlier attempt may have reached the
        // engine, and that trace has to stay.
        if (!claim.HadStartAttempt) l.Payload.FirstStartAt.reset();
        command.NextAttemptAt = now.Add(kNativeMemberDispatchBackoff);
        command.LastErrorCode = std::string(kNativeCanvasProjectionPending);
        return saveNativeMemberDispatch(ctx, tx, command, l.Payload, now);
      });
}

GuardedStepResult CancelNativeMemberBeforeLaunch(const Store& store, const Context& ctx,
                                                 const WorkflowRunPO* run, int64_t userID,
                                                 std::span<const std::string> retryCredentials) {
  if (!IsNativeWorkflowRun(run)) return {};
  if (userID != run->UserID) return {true, dispatchConflict("native run of another user")};
  const std::string commandID = NativeMemberDispatchID(run->WorkflowRunID);
  AgentPlatformTaskCommandPO first;
  nativeMemberDispatchPayload payload;
  // The caller passes no route, so this read outside the transaction supplies it. The guarded step
  // reads and checks the command again.
  if (Status st = readDispatchCommand(ctx, store.db(), commandID, &first, &payload); !st) {
    return {true, st.error()};
  }
  // canceled means the cancellation holds; closedNow means this call closed the run, and it picks
  // the Handled value if a later write or the commit fails.
  bool canceled = false;
  bool closedNow = false;
  Status st = withNativeMemberDispatch(
      store, ctx, commandID, payload.Binding.Route(),
      [&](const orm::Session& tx, lockedDispatch& l) -> Status {
        Result<bool> live = nativeMemberTaskLive(ctx, tx, l.Task, l.AgentRun);
        if (!live) return Fail(live.error());
        // A live task could still start this run, so canceling it needs exactly one credential,
        // authorized for this run and user. When the task is not live, the credentials are not
        // looked at.
        if (*live) {
          if (retryCredentials.size() != 1) {
            return dispatchConflict("native cancellation needs one retry credential");
          }
          Status authorized = database::AdGenerationRetryCancellationAuthorized(
              ctx, tx, l.Payload.Binding, l.Run.WorkflowRunID, userID, retryCredentials.front());
          if (!authorized) return Fail(authorized.error());
        }
        // A repeated cancellation succeeds without writing. It sits after the credential check, so
        // a repeat on a live task must be authorized as well.
        if (l.Run.Status == "canceled" && l.Command.LastErrorCode == kNativeCanceledBeforeLaunch) {
          canceled = true;
          return Ok();
        }
        const Time now = tx.Now().UTC();
        Result<bool> closed = closeNativeMemberBeforeLaunch(ctx, tx, &l.Run, now);
        if (!closed) return Fail(closed.error());
        // The run was no longer queued: the step ends without an error and the caller gets Handled
        // false.
        if (!*closed) return Ok();
        closedNow = true;
        // Settled as succeeded, which takes the command out of the poll and makes later claims
        // return none.
        l.Command.Status = "succeeded";
        l.Command.LastErrorCode = std::string(kNativeCanceledBeforeLaunch);
        l.Command.NextAttemptAt.reset();
        if (Status saved = saveNativeMemberDispatch(ctx, tx, l.Command, l.Payload, now); !saved) {
          return Fail(saved.error());
        }
        canceled = true;
        return Ok();
      });
  if (!st) return {closedNow, st.error()};
  return {canceled, Error()};
}

}  // namespace zelnor::workflow
