/*
 * Continues a task after a completed run by inserting a child run with its command and making the
 * child the task's current run, all through one timeline write. The input is trimmed and checked
 * first. The write's callback then looks for a command stored under the same idempotency key, and
 * otherwise tests whether the task still waits, whether a final answer already exists and whether
 * the run limit is reached. Outcomes that create nothing fill the shared result themselves and set
 * Ignore; a created continuation takes its task and events from the write's outcome.
 */
#include "zelnor/database/timeline/taskstream/workflow_continuation.h"

#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/tasks/json.h"
#include "zelnor/database/timeline/taskstream/write_pattern.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// Whole, well-formed JSON (repeated keys allowed); empty input is not.
bool continuationValidJSON(std::string_view raw) {
  // Parsing serves only as a test here; the parsed value is dropped and the text is stored as the
  // caller gave it.
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  return !raw.empty() && json::Parse(raw, options).has_value();
}

// Ties a command to one result of one run: run "r1" with hash "abc" gives
// "workflow_result:r1:abc". It has to be built after the input is trimmed, or the same result
// could get two keys.
std::string continuationKey(const CreateAgentPlatformWorkflowResultContinuationInput& in) {
  return "workflow_result:" + in.SourceRunID + ":" + in.ResultHash;
}

// The stored rows of an earlier call must be the ones this call would have written.
bool continuationReplayMatches(const CreateAgentPlatformWorkflowResultContinuationInput& in,
                               const AgentPlatformTaskPO& task, const AgentPlatformRunPO& source,
                               const AgentPlatformRunPO& stored,
                               const AgentPlatformTaskCommandPO& command) {
  // Ids and payloads are compared with the caller's rows, and ownership with the loaded task and
  // source run. The status of the stored run and command is left out, so a replay still matches
  // after they have moved on.
  const AgentPlatformRunPO& want = in.ContinuationRun;
  const AgentPlatformTaskCommandPO& wantCommand = in.ContinuationCommand;
  return stored.ParentRunID == source.RunID &&
         stored.RunReason == kAgentPlatformWorkflowResultRunReason &&
         stored.TaskID == task.TaskID && stored.ProjectID == task.ProjectID &&
         stored.ThreadID == task.ThreadID && stored.ConversationID == task.ConversationID &&
         stored.InputVisibility == "internal" && stored.RunScope == "main" &&
         stored.ClientRunID == want.ClientRunID && stored.RequestID == want.RequestID &&
         stored.SkillID == source.SkillID && stored.PlatformPresetID == source.PlatformPresetID &&
         stored.RuntimeGenerationApproval == source.RuntimeGenerationApproval &&
         AgentPlatformJSONSemanticallyEqual(stored.ContinuationContextJSON.text,
                                            want.ContinuationContextJSON.text) &&
         command.CommandID == wantCommand.CommandID && command.TaskID == task.TaskID &&
         command.CommandType == wantCommand.CommandType &&
         AgentPlatformJSONSemanticallyEqual(command.PayloadJSON.text, wantCommand.PayloadJSON.text);
}

// The task is still where the source run left it, and the source run may be continued.
bool continuationTaskWaits(const AgentPlatformTaskPO& task, const AgentPlatformRunPO& source) {
  // A completed source run leaves the task "running" with that run still current. A requested
  // cancel, an open question or an open approval means that something else decides what happens
  // next.
  return task.Status == "running" && task.CurrentRunID == source.RunID && !task.CancelRequestedAt &&
         IsBlank(task.ActiveQuestionID) && IsBlank(task.ActiveApprovalID) &&
         IsBlank(task.ActiveApprovalBatchID) && source.Status == "completed" && source.FinishedAt &&
         !IsBlank(source.PlatformConversationID);
}

// The caller's row is inserted as it stands, so each field that ties it to the task or to the
// source run is compared here beforehand.
bool continuationRunFits(const AgentPlatformRunPO& run, const AgentPlatformTaskPO& task,
                         const AgentPlatformRunPO& source) {
  return run.TaskID == task.TaskID && run.ParentRunID == source.RunID &&
         run.RunReason == kAgentPlatformWorkflowResultRunReason &&
         run.ProjectID == task.ProjectID && run.ThreadID == task.ThreadID &&
         run.ConversationID == task.ConversationID && run.Status == "created" &&
         run.InputVisibility == "internal" && run.RunScope == "main" &&
         run.SkillID == source.SkillID && run.PlatformPresetID == source.PlatformPresetID &&
         run.RuntimeGenerationApproval == source.RuntimeGenerationApproval &&
         continuationValidJSON(run.ContinuationContextJSON.text);
}

// The key must equal the derived one, because a later replay is found by that key; a row stored
// under another key would not be recognised.
bool continuationCommandFits(const AgentPlatformTaskCommandPO& command,
                             const AgentPlatformTaskPO& task,
                             const CreateAgentPlatformWorkflowResultContinuationInput& in) {
  return command.TaskID == task.TaskID &&
         command.CommandType == kAgentPlatformWorkflowResultCommandType &&
         command.Status == "pending" && command.IdempotencyKey == continuationKey(in) &&
         continuationValidJSON(command.PayloadJSON.text);
}

}  // namespace

// Takes the input by value, so the trimming and the default time do not reach the caller's copy.
// Creating the child, a replay, an existing final answer and an exhausted limit all return a
// result without an error; its flags and filled rows tell them apart.
Result<CreateAgentPlatformWorkflowResultContinuationResult>
CreateAgentPlatformWorkflowResultContinuation(
    const Database& db, const Context& ctx,
    CreateAgentPlatformWorkflowResultContinuationInput input,
    const AgentPlatformTaskBuilder& buildTaskPayload) {
  // Comes before the empty checks and before the key is built, so " r1 " and "r1" count as the
  // same run. The command's idempotency key is not trimmed and has to match exactly.
  for (std::string* field : {&input.TaskID, &input.SourceRunID, &input.ResultHash,
                             &input.ContinuationRun.RunID, &input.ContinuationCommand.CommandID}) {
    *field = std::string(TrimSpace(*field));
  }
  // A limit below 1 could not admit even the first child, as a count of 0 would already reach it.
  if (input.TaskID.empty() || input.SourceRunID.empty() || input.ResultHash.empty() ||
      input.ContinuationRun.RunID.empty() || input.ContinuationCommand.CommandID.empty() ||
      input.MaxWorkflowResultRuns < 1 || !buildTaskPayload) {
    return Fail(Errorf(
        "create workflow result continuation: complete identity and payload builder are required"));
  }
  if (input.FinalAssistantAfterActivitySeq < 0 ||
      !continuationValidJSON(input.ContinuationRun.ContinuationContextJSON.text) ||
      !continuationValidJSON(input.ContinuationCommand.PayloadJSON.text)) {
    return Fail(Errorf("create workflow result continuation: invalid persisted payload"));
  }
  // Settled before the spec copies it, so the write gets the resolved time.
  if (input.OccurredAt == Time{}) input.OccurredAt = db.DB.Now().UTC();

  CreateAgentPlatformWorkflowResultContinuationResult result;
  // The write is opened on the source run, so w.Run is the run being continued and not the child.
  // The ":task" suffix gives the task event an id of its own beside the command's key.
  AgentPlatformTimelineWriteSpec spec{.TaskID = input.TaskID,
                                      .RunID = input.SourceRunID,
                                      .Engine = "gateway",
                                      .SourceEventID = continuationKey(input) + ":task",
                                      .OccurredAt = input.OccurredAt,
                                      .Skip = {}};
  // The command's idempotency key recognises a replay, and a replay returns the stored rows.
  spec.NoReplayProbe = true;
  Result<AgentPlatformTimelineWriteOutcome> out =
      WriteAgentPlatformTimeline(db, ctx, spec, [&](AgentPlatformTimelineWrite& w) -> Status {
        // Both are references into the write. Once w.Task is changed further down, task shows the
        // new values, so the checks have to come before those changes.
        const AgentPlatformTaskPO& task = w.Task;
        const AgentPlatformRunPO& source = w.Run;
        const std::string taskID = task.TaskID;
        // The replay lookup comes before the test of the task. After a first success the task's
        // current run is the child, and that test would refuse a genuine replay as a conflict.
        ZELNOR_ASSIGN_OR_RETURN(
            std::optional<AgentPlatformTaskCommandPO> stored,
            w.DB.DB.Model<AgentPlatformTaskCommandPO>()
                .Where("idempotency_key = ?", input.ContinuationCommand.IdempotencyKey)
                .ForUpdate()
                .FirstOrNone(ctx));
        if (stored) {
          // A stored command whose run cannot be found under this task ends in the read's error,
          // not in a conflict.
          AgentPlatformRunPO run;
          Status read =
              w.DB.DB.Model<AgentPlatformRunPO>()
                  .Where("run_id = ? AND task_id = ?", input.ContinuationRun.RunID, taskID)
                  .First(ctx, &run);
          if (!read) return Fail(read.error());
          if (!continuationReplayMatches(input, task, source, run, *stored)) {
            return ErrAgentPlatformWorkflowResultContinuationConflict;
          }
          result.Idempotent = true;
          result.Task = task;
          result.Run = std::move(run);
          result.Command = std::move(*stored);
          // With Ignore set, the code after the write returns the result as filled here, so task,
          // run and command have to be copied before leaving.
          w.Ignore = true;
          return Ok();
        }

        if (!continuationTaskWaits(task, source)) {
          return ErrAgentPlatformWorkflowResultContinuationConflict;
        }
        // Counts approval batches of the source run that are linked to an activity.
        Result<int64_t> batches =
            w.DB.DB.Model<AgentPlatformGenerationApprovalBatchPO>()
                .Where("task_id = ? AND agent_run_id = ? AND activity_id <> ?", taskID,
                       source.RunID, std::string())
                .Count(ctx);
        if (!batches) return Fail(batches.error());
        // A source run without such a batch can be continued only if it is itself a
        // workflow-result run, which lets one continuation follow another.
        if (*batches == 0 && source.RunReason != kAgentPlatformWorkflowResultRunReason) {
          return ErrAgentPlatformWorkflowResultContinuationConflict;
        }
        // Looks at the whole task, whichever run wrote the text. The bound is exclusive: with 12
        // given, an activity at 12 does not count and one at 13 does.
        Result<int64_t> finals =
            w.DB.DB.Model<AgentPlatformActivityPO>()
                .Where(
                    "task_id = ? AND kind = ? AND status = ? AND text_purpose = ? AND "
                    "activity_seq > ? AND content_text <> ?",
                    taskID, std::string("assistant_text"), std::string("succeeded"),
                    std::string("final"), input.FinalAssistantAfterActivitySeq, std::string())
                .Count(ctx);
        if (!finals) return Fail(finals.error());
        if (*finals > 0) {
          result.HasPostApprovalFinal = true;
          result.Task = task;
          w.Ignore = true;
          return Ok();
        }
        // Counts workflow-result runs of the task in any status. With a limit of 3, counts of 0 to
        // 2 go on and 3 stops, so a fourth is not created. A replay returned earlier and is not
        // held to the limit.
        Result<int64_t> depth = w.DB.DB.Model<AgentPlatformRunPO>()
                                    .Where("task_id = ? AND run_reason = ?", taskID,
                                           std::string(kAgentPlatformWorkflowResultRunReason))
                                    .Count(ctx);
        if (!depth) return Fail(depth.error());
        if (*depth >= input.MaxWorkflowResultRuns) {
          result.DepthExhausted = true;
          result.Task = task;
          w.Ignore = true;
          return Ok();
        }
        // The caller's rows are judged only when they are about to be written. A mismatch gives a
        // plain error, distinct from the conflict that reports a changed task.
        if (!continuationRunFits(input.ContinuationRun, task, source)) {
          return Errorf("child Run ownership is invalid");
        }
        if (!continuationCommandFits(input.ContinuationCommand, task, input)) {
          return Errorf("command ownership is invalid");
        }

        // Copied first, because the inserts below work on these very objects, which are then
        // returned to the caller.
        result.Run = input.ContinuationRun;
        result.Command = input.ContinuationCommand;
        // Hands the inserts to the write, the run ahead of its command. The reference to result
        // holds because result is declared outside the callback and outlives the write.
        w.WriteOther = [&result](const Database& tx, const Context& c) -> Status {
          if (Status st = tx.DB.Create(c, &*result.Run); !st) return Fail(st.error());
          if (Status st = tx.DB.Create(c, &*result.Command); !st) return Fail(st.error());
          return Ok();
        };
        // From here on the source run is no longer current, so another continuation of it under a
        // different key fails the waiting test.
        w.Task.CurrentRunID = input.ContinuationRun.RunID;
        w.Task.Status = "running";
        w.Task.Revision += 1;
        w.Task.UpdatedAt = w.OccurredAt;
        w.SaveTask = true;
        // Comes after the task fields are set, so the event is requested for the task as it will
        // be saved.
        return w.TaskUpdated(w.SourceEventID, buildTaskPayload);
      });
  // Wraps the cause with %w, so a caller can still recognise the conflict error beneath the added
  // text.
  if (!out) return Fail(Errorf("create workflow result continuation: %w", out.error()));
  // The outcomes that wrote nothing have already set their task and carry no events.
  if (out->Ignored) return result;
  result.Task = std::move(out->Task);
  result.Events = std::move(out->Events);
  return result;
}

}  // namespace zelnor::database
