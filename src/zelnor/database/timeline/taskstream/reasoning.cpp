/*
 * Applies three kinds of change to a task's reasoning activities: text for the first one, short
 * status-only segments, and closing on a steer. Each call builds a spec with reasoningSpec and
 * gives WriteAgentPlatformTimeline a callback that loads the rows, edits them in memory and then
 * either sets Ignore or records events with Snapshot or Delta. ContentSealedAt on the first
 * reasoning decides which path is live: text is taken while it is empty, segments only once it is
 * set. A steer sets it as well when that activity is still running.
 */
#include "zelnor/database/timeline/taskstream/reasoning.h"

#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle.h"
#include "zelnor/database/timeline/taskstream/write_pattern.h"
#include "zelnor/database/timeline/taskstream/write_pattern_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kReasoningKind = "reasoning";
constexpr std::string_view kReasoningStatusOnly = "status_only";

// Used alone by the steer, so a task waiting on a generation approval can still have its reasoning
// closed.
bool reasoningTaskFinal(const AgentPlatformTaskPO& task) {
  return task.Status == "failed" || task.Status == "canceled" || task.Status == "completed";
}

// The stricter test, for text chunks and status signals: a pending generation approval holds them
// back as a final status does.
bool reasoningTaskSkips(const AgentPlatformTaskPO& task) {
  return reasoningTaskFinal(task) || HasPendingAgentPlatformGenerationApproval(task);
}

// The task's first reasoning activity, locked or read plain; none is the ORM's record-not-found.
Result<AgentPlatformActivityPO> reasoningFirst(const Database& db, const Context& ctx,
                                               const std::string& taskID, bool lock) {
  // Status-only segments have the same kind, but one is opened only when a first reasoning already
  // exists, so the ascending order still yields the original.
  orm::Query<AgentPlatformActivityPO> q =
      db.DB.Model<AgentPlatformActivityPO>()
          .Where("task_id = ? AND kind = ?", taskID, std::string(kReasoningKind))
          .Order("activity_seq ASC");
  // Asked for by the text path, which rewrites the row. The status signal only looks at the seal
  // and reads without a lock.
  if (lock) q.ForUpdate();
  AgentPlatformActivityPO first;
  if (Status st = q.First(ctx, &first); !st) return Fail(st.error());
  return first;
}

AgentPlatformTimelineWriteSpec reasoningSpec(std::string taskID, std::string engine,
                                             std::string sourceEventID, Time at) {
  AgentPlatformTimelineWriteSpec spec{.TaskID = std::move(taskID),
                                      .RunID = {},
                                      .Engine = std::move(engine),
                                      .SourceEventID = std::move(sourceEventID),
                                      .OccurredAt = at,
                                      .Skip = {}};
  // Without a source event id there is nothing to recognise a replay by: the chunk "ab" sent twice
  // with an empty id is appended twice, giving "abab".
  spec.NoReplayProbe = spec.SourceEventID.empty();
  // The run id in the spec is left empty too. Where the run matters, the callbacks compare or
  // filter by it themselves.
  spec.NoRunLock = true;
  return spec;
}

}  // namespace

// The task's state is tested inside the callback, after the activity is loaded, and not through
// Skip. A final task without any reasoning activity therefore ends in record-not-found, not in
// Ignored.
Result<ApplyAgentPlatformFirstReasoningResult> ApplyAgentPlatformFirstReasoning(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view sourceEventID, std::string_view text, bool seal, Time occurredAt,
    const AgentPlatformActivitySnapshotBuilder& buildSnapshotPayload,
    const AgentPlatformActivityDeltaBuilder& buildDeltaPayload) {
  if (!buildSnapshotPayload || !buildDeltaPayload) {
    return Fail(Errorf("apply agent platform first reasoning: payload builders are required"));
  }
  for (std::string_view field : {taskID, runID, sourceEventID, text}) {
    if (!agentPlatformStreamTextStorable(field)) {
      return Fail(
          Errorf("apply agent platform first reasoning: text must be UTF-8 without NUL bytes"));
    }
  }
  const std::string task(taskID);
  const std::string run(runID);
  const std::string chunk(text);
  Result<AgentPlatformTimelineWriteOutcome> out = WriteAgentPlatformTimeline(
      db, ctx,
      reasoningSpec(task, std::string(kAgentPlatformSourceEngine), std::string(sourceEventID),
                    occurredAt),
      [&](AgentPlatformTimelineWrite& w) -> Status {
        // The row is locked before its text is extended, because the append reads the old content
        // and writes back the whole.
        Result<AgentPlatformActivityPO> first = reasoningFirst(w.DB, ctx, task, true);
        if (!first) return Fail(first.error());
        if (first->RunID != run || first->ContentSealedAt || reasoningTaskSkips(w.Task)) {
          w.Ignore = true;
          return Ok();
        }
        // LastSourceChunkSeq counts only chunks with text, while Revision below rises on every
        // applied call. A bare seal after 4 chunks leaves the chunk count at 4 and still adds a
        // revision.
        if (!chunk.empty()) {
          first->ContentText += chunk;
          first->LastSourceChunkSeq += 1;
        }
        if (seal) first->ContentSealedAt = w.OccurredAt;
        first->Revision += 1;
        first->UpdatedAt = w.OccurredAt;
        // The activity is moved out here, so the code below must go through w.Activity.
        // InsertActivity is false because the row already exists.
        w.Activity = std::move(*first);
        w.InsertActivity = false;
        // A delta carries just the chunk, so it fits only when nothing but text was added. "x"
        // without seal gives a delta; "x" with seal, or an empty text, gives a snapshot.
        if (chunk.empty() || seal) {
          return w.Snapshot(*w.Activity, w.SourceEventID, buildSnapshotPayload);
        }
        return w.Delta(*w.Activity, chunk, w.SourceEventID, buildDeltaPayload);
      });
  if (!out) return Fail(out.error());
  ApplyAgentPlatformFirstReasoningResult result;
  result.Ignored = out->Ignored;
  if (out->Ignored) return result;
  result.Task = std::move(out->Task);
  result.Activity = std::move(out->Activity);
  // front() relies on the Ignored return above: a callback that did not ignore the call recorded
  // exactly one event.
  result.Event = std::move(out->Events.front());
  return result;
}

// Whether the run has an open segment decides what the flags mean. With one open, seal closes it,
// even if start is set too. With none open, start creates one, and seal only decides whether it is
// born sealed. With neither flag the call is ignored.
Result<ApplyAgentPlatformReasoningStatusSignalResult> ApplyAgentPlatformReasoningStatusSignal(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view sourceEventID, bool start, bool seal, Time occurredAt,
    const AgentPlatformActivitySnapshotBuilder& buildPayload) {
  if (!buildPayload) {
    return Fail(
        Errorf("apply agent platform reasoning status signal: payload builder is required"));
  }
  const std::string task(taskID);
  const std::string run(runID);
  AgentPlatformTimelineWriteSpec spec = reasoningSpec(task, std::string(kAgentPlatformSourceEngine),
                                                      std::string(sourceEventID), occurredAt);
  spec.Skip = [](const AgentPlatformTaskPO& t) -> Result<bool> { return reasoningTaskSkips(t); };
  Result<AgentPlatformTimelineWriteOutcome> out =
      WriteAgentPlatformTimeline(db, ctx, spec, [&](AgentPlatformTimelineWrite& w) -> Status {
        // While the first reasoning takes text, the runtime's thinking shows there.
        Result<AgentPlatformActivityPO> first = reasoningFirst(w.DB, ctx, task, false);
        if (!first) return Fail(first.error());
        if (!first->ContentSealedAt) {
          w.Ignore = true;
          return Ok();
        }
        // The presentation filter keeps the text-bearing reasoning out, and the run filter leaves
        // segments of other runs alone.
        Result<std::vector<AgentPlatformActivityPO>> open = LockAgentPlatformActivities(
            w.DB, ctx, true, 1,
            "task_id = ? AND run_id = ? AND kind = ? AND presentation = ? AND "
            "content_sealed_at IS NULL",
            task, run, std::string(kReasoningKind), std::string(kReasoningStatusOnly));
        if (!open) return Fail(open.error());
        const Time at = w.OccurredAt;
        if (!open->empty()) {
          if (!seal) {
            w.Ignore = true;
            return Ok();
          }
          AgentPlatformActivityPO segment = std::move(open->front());
          // Sealing does not touch Status. The segment stays "running", so a later steer still
          // finds it and ends it.
          segment.ContentSealedAt = at;
          segment.Revision += 1;
          segment.UpdatedAt = at;
          w.Activity = std::move(segment);
          w.InsertActivity = false;
        } else {
          if (!start) {
            w.Ignore = true;
            return Ok();
          }
          // Counts over all runs of the task and includes the first reasoning, so segment numbers
          // are shared by the runs.
          Result<int64_t> before =
              w.DB.DB.Model<AgentPlatformActivityPO>()
                  .Where("task_id = ? AND kind = ?", task, std::string(kReasoningKind))
                  .Count(ctx);
          if (!before) return Fail(before.error());
          AgentPlatformActivityPO segment;
          segment.ActivityID = "activity_" + NewUUIDv4();
          segment.TaskID = task;
          segment.RunID = run;
          segment.Kind = std::string(kReasoningKind);
          segment.Status = "running";
          segment.Revision = 1;
          segment.SourceType = "reasoning_status";
          segment.SourceID = "segment:" + w.SourceEventID;
          segment.UpstreamSourceID = w.SourceEventID;
          segment.Presentation = std::string(kReasoningStatusOnly);
          // With only the first reasoning present the count is 1 and the new segment is
          // "segment-2"; there is no "segment-1".
          segment.SegmentID = Sprintf("segment-%d", *before + 1);
          segment.StartedAt = at;
          segment.CreatedAt = at;
          segment.UpdatedAt = at;
          if (seal) segment.ContentSealedAt = at;
          w.NewActivity(std::move(segment));
        }
        // Both branches leave the changed or new segment in w.Activity, so one snapshot call
        // serves them.
        return w.Snapshot(*w.Activity, w.SourceEventID, buildPayload);
      });
  if (!out) return Fail(out.error());
  ApplyAgentPlatformReasoningStatusSignalResult result;
  result.Ignored = out->Ignored;
  if (out->Ignored) return result;
  result.Activity = std::move(out->Activity);
  result.Event = std::move(out->Events.front());
  return result;
}

Result<std::vector<AgentPlatformActivityEventPO>> CloseRunningReasoningActivitiesForSteer(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view sourceEventID,
    Time occurredAt, const AgentPlatformActivitySnapshotBuilder& buildSnapshotPayload) {
  // The trimmed source also goes into the event ids, so "steer-3 " and "steer-3" produce the same
  // ones.
  const std::string task(TrimSpace(taskID));
  const std::string source(TrimSpace(sourceEventID));
  if (task.empty() || source.empty() || !buildSnapshotPayload) {
    return std::vector<AgentPlatformActivityEventPO>{};
  }
  // Resolved before the spec is built, so all activities closed by one steer get the same time.
  if (occurredAt == Time{}) occurredAt = db.DB.Now().UTC();

  AgentPlatformTimelineWriteSpec spec =
      reasoningSpec(task, std::string(kAgentPlatformSteerSourceEngine), source, occurredAt);
  // A steer has no replay key of its own: a second steer finds nothing running.
  spec.NoReplayProbe = true;
  // Set as soon as Skip sees the task. It separates a missing task, which closes nothing, from a
  // record-not-found raised later, which must reach the caller as an error.
  bool taskLocked = false;
  spec.Skip = [&taskLocked](const AgentPlatformTaskPO& t) -> Result<bool> {
    taskLocked = true;
    return reasoningTaskFinal(t);
  };
  Result<AgentPlatformTimelineWriteOutcome> out =
      WriteAgentPlatformTimeline(db, ctx, spec, [&](AgentPlatformTimelineWrite& w) -> Status {
        // Selects by status and not by seal, so segments that are sealed but never ended are
        // picked up too.
        Result<std::vector<AgentPlatformActivityPO>> running = LockAgentPlatformActivities(
            w.DB, ctx, false, -1, "task_id = ? AND kind = ? AND status = ?", task,
            std::string(kReasoningKind), std::string("running"));
        if (!running) return Fail(running.error());
        if (running->empty()) {
          w.Ignore = true;
          return Ok();
        }
        const Time at = w.OccurredAt;
        for (AgentPlatformActivityPO& activity : *running) {
          activity.Status = "succeeded";
          activity.Revision += 1;
          activity.EndedAt = at;
          // An earlier seal time is kept: a segment sealed at 10:00 and steered at 10:05 keeps
          // 10:00 here and gets 10:05 as its end.
          if (!activity.ContentSealedAt) activity.ContentSealedAt = at;
          activity.UpdatedAt = at;
          // One steer can write several events, so the activity id is added to keep their source
          // ids apart, as in "steer-3:close:first-t1".
          Status st =
              w.Snapshot(activity, source + ":close:" + activity.ActivityID, buildSnapshotPayload);
          if (!st) return Fail(st.error());
        }
        // Handed over only after the loop, because the snapshots are built from these elements.
        w.ChangedActivities = std::move(*running);
        return Ok();
      });
  if (!out) {
    // The task lock is the only statement before Skip: a task that is not there closes nothing.
    if (!taskLocked && out.error().Is(orm::ErrRecordNotFound)) {
      return std::vector<AgentPlatformActivityEventPO>{};
    }
    return Fail(out.error());
  }
  return std::move(out->Events);
}

}  // namespace zelnor::database
