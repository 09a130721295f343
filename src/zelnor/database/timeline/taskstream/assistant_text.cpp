/*
 * Turns streamed assistant text frames into one activity row and one message row per burst, with
 * their events. A frame is validated, then handed to WriteAgentPlatformTimeline, whose callback
 * picks the start path or the shared content and end path. Both paths fill one
 * AgentPlatformTimelineWrite with the changed rows and add the events through its Snapshot and
 * Delta. A start must come first, because later frames carry no burst lookup of their own: they
 * attach to the open burst of their run. The checkpoint entry point wraps the same call in a
 * cursor transaction and merges the frames not yet applied.
 */
#include "zelnor/database/timeline/taskstream/assistant_text.h"

#include <algorithm>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle.h"
#include "zelnor/database/timeline/taskstream/assistant_text_internal.h"
#include "zelnor/database/timeline/taskstream/write_pattern.h"
#include "zelnor/database/timeline/taskstream/write_pattern_internal.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kAssistantTextKind = "assistant_text";

std::string assistantTextTrim(std::string_view s) { return std::string(TrimSpace(s)); }

// Normalizes the input in place, so the trimmed ids are the ones later stored and used in lookups.
// Phase is compared as given, so " start" is rejected.
Status assistantTextValidate(ApplyAgentPlatformAssistantTextInput& in,
                             const AgentPlatformActivitySnapshotBuilder& snapshot,
                             const AgentPlatformActivityDeltaBuilder& delta) {
  // Text is left out of the trimming because blanks at the edge of a chunk are content: "Hello"
  // followed by " world" must not become "Helloworld".
  for (std::string* field : {&in.TaskID, &in.RunID, &in.SourceEventID, &in.PlatformSSEID,
                             &in.MessageID, &in.TextBurstID, &in.PlatformMessageID}) {
    *field = assistantTextTrim(*field);
  }
  if (in.TaskID.empty() || in.RunID.empty() || in.SourceEventID.empty()) {
    return Errorf("apply agent platform assistant text: task, run and source event are required");
  }
  if (in.Phase != AgentPlatformAssistantTextPhase::kStart &&
      in.Phase != AgentPlatformAssistantTextPhase::kContent &&
      in.Phase != AgentPlatformAssistantTextPhase::kEnd) {
    return Errorf("apply agent platform assistant text: invalid phase");
  }
  // Only a start needs these ids, since it creates the rows that carry them. Content and end
  // frames read the message id from the open burst.
  if (in.Phase == AgentPlatformAssistantTextPhase::kStart &&
      (in.MessageID.empty() || in.TextBurstID.empty())) {
    return Errorf(
        "apply agent platform assistant text: start requires local message and burst ids");
  }
  if (!snapshot || !delta) {
    return Errorf("apply agent platform assistant text: payload builders are required");
  }
  // Text is checked here along with the ids. For the task and burst ids, refusing NUL also keeps
  // the zero byte that separates them in the activity id unambiguous.
  for (const std::string* field :
       {&in.TaskID, &in.RunID, &in.SourceEventID, &in.PlatformSSEID, &in.MessageID, &in.TextBurstID,
        &in.PlatformMessageID, &in.Text}) {
    if (!agentPlatformStreamTextStorable(*field)) {
      return Errorf("apply agent platform assistant text: text must be UTF-8 without NUL bytes");
    }
  }
  return Ok();
}

// Passed to the timeline write as its Skip test. Frames that arrive late for a finished task, or
// while a generation approval is pending, then end as Ignored instead of as an error.
bool assistantTextSkips(const AgentPlatformTaskPO& task) {
  return task.Status == "failed" || task.Status == "canceled" || task.Status == "completed" ||
         HasPendingAgentPlatformGenerationApproval(task);
}

// Closes a running activity at the time (sealing its content when still open).
void assistantTextSeal(AgentPlatformActivityPO& activity, Time at) {
  activity.Status = "succeeded";
  activity.Revision += 1;
  activity.EndedAt = at;
  // A content seal set earlier is kept. An activity sealed at 10:00 and closed here at 10:05 has
  // ContentSealedAt 10:00 and EndedAt 10:05.
  if (!activity.ContentSealedAt) activity.ContentSealedAt = at;
  activity.UpdatedAt = at;
}

// The message of a burst takes the burst's text in both its columns.
Status assistantTextFillMessage(AgentPlatformMessagePO& message,
                                const AgentPlatformActivityPO& burst, Time at) {
  // The JSON is built from the burst row, so the burst's ContentText must be final before this
  // call. Building it first also leaves the message untouched when it fails.
  Result<std::string> agui =
      MarshalCanonicalAssistantMessage(burst.MessageID, burst.PlatformMessageID, burst.ContentText);
  if (!agui) return Fail(agui.error());
  message.ContentText = burst.ContentText;
  message.AGUIMessageJSON = orm::Json(std::move(*agui));
  message.UpdatedAt = at;
  return Ok();
}

// Opens a new burst after closing what still runs in the task: the open text burst, if there is
// one, and the running reasoning activities. The closed rows, the new activity and the new message
// all go into the same write.
Status assistantTextStart(AgentPlatformTimelineWrite& w, const Context& ctx,
                          const ApplyAgentPlatformAssistantTextInput& in,
                          const AgentPlatformActivitySnapshotBuilder& snapshot) {
  const Time at = w.OccurredAt;
  // The search covers the whole task and not just the run, so a burst left open by an earlier run
  // is closed too.
  Result<std::vector<AgentPlatformActivityPO>> open = LockAgentPlatformActivities(
      w.DB, ctx, false, -1, "task_id = ? AND kind = ? AND status = ? AND content_sealed_at IS NULL",
      in.TaskID, std::string(kAssistantTextKind), std::string("running"));
  if (!open) return Fail(open.error());
  // A task has at most one open burst. Two or more mean the stored state is already inconsistent,
  // so the start fails rather than choosing one to close.
  if (open->size() > 1) {
    return Errorf(
        "apply agent platform assistant text: multiple open bursts violate task invariant");
  }
  Result<std::vector<AgentPlatformActivityPO>> reasoning =
      LockAgentPlatformActivities(w.DB, ctx, false, -1, "task_id = ? AND kind = ? AND status = ?",
                                  in.TaskID, std::string("reasoning"), std::string("running"));
  if (!reasoning) return Fail(reasoning.error());

  std::vector<AgentPlatformActivityPO> sealed = std::move(*reasoning);
  for (AgentPlatformActivityPO& burst : *open) {
    assistantTextSeal(burst, at);
    // The burst's own RunID is used because it can differ from the run of the incoming frame.
    Result<AgentPlatformMessagePO> message =
        LockAgentPlatformTimelineMessage(w.DB, ctx, w.Task.ThreadID, burst.MessageID, burst.RunID);
    if (!message) {
      return Errorf("apply agent platform assistant text: prior canonical message missing: %w",
                    message.error());
    }
    if (Status st = assistantTextFillMessage(*message, burst, at); !st) return Fail(st.error());
    message->Status = "completed";
    w.ChangedMessages.push_back(std::move(*message));
    sealed.push_back(std::move(burst));
  }
  for (AgentPlatformActivityPO& activity : sealed) {
    // The text burst in this list was sealed in the loop above. Without the kind check its
    // Revision would rise twice for one close.
    if (activity.Kind != kAssistantTextKind) assistantTextSeal(activity, at);
  }
  // Ascending ActivitySeq gives the close events and ChangedActivities a fixed order, whichever of
  // the two queries a row came from.
  std::sort(sealed.begin(), sealed.end(),
            [](const AgentPlatformActivityPO& a, const AgentPlatformActivityPO& b) {
              return a.ActivitySeq < b.ActivitySeq;
            });

  AgentPlatformActivityPO activity;
  // The id is derived from the task and burst ids, so the same burst always maps to the same
  // activity id.
  activity.ActivityID = agentPlatformAssistantTextActivityID(in.TaskID, in.TextBurstID);
  activity.TaskID = in.TaskID;
  activity.RunID = in.RunID;
  activity.Kind = std::string(kAssistantTextKind);
  activity.Status = "running";
  activity.Revision = 1;
  activity.SourceType = std::string(kAssistantTextKind);
  activity.SourceID = "burst:" + in.TextBurstID;
  activity.UpstreamSourceID = in.SourceEventID;
  activity.MessageID = in.MessageID;
  activity.TextBurstID = in.TextBurstID;
  activity.PlatformMessageID = in.PlatformMessageID;
  activity.ContentText = in.Text;
  // Counts the content frames applied after the start, so text that came with the start itself is
  // not counted.
  activity.LastSourceChunkSeq = 0;
  activity.TextPurpose = "undetermined";
  activity.StartedAt = at;
  activity.CreatedAt = at;
  activity.UpdatedAt = at;
  w.NewActivity(std::move(activity));

  Result<std::string> agui =
      MarshalCanonicalAssistantMessage(in.MessageID, in.PlatformMessageID, in.Text);
  if (!agui) return Fail(agui.error());
  AgentPlatformMessagePO message;
  message.MessageID = in.MessageID;
  message.ConversationID = w.Task.ConversationID;
  message.RunID = in.RunID;
  message.ProjectID = w.Task.ProjectID;
  message.ThreadID = w.Task.ThreadID;
  message.ServerSeq = 0;
  message.PlatformSSEID = in.PlatformSSEID;
  message.PlatformMessageID = in.MessageID;
  message.Role = "assistant";
  message.ContentText = in.Text;
  message.AGUIMessageJSON = orm::Json(std::move(*agui));
  message.Visibility = "visible";
  message.Status = "running";
  message.IdempotencyKey = in.RunID + ":assistant_burst:" + in.TextBurstID;
  message.CreatedAt = at;
  message.UpdatedAt = at;
  w.Message = std::move(message);
  w.InsertMessage = true;

  // Close events come before the new burst's event. Each gets its own source id, such as
  // "e1:close:" plus the activity id, while the new burst keeps plain "e1". The loop has to run
  // before the list is moved into ChangedActivities.
  for (const AgentPlatformActivityPO& closed : sealed) {
    Status st = w.Snapshot(closed, in.SourceEventID + ":close:" + closed.ActivityID, snapshot);
    if (!st) return Fail(st.error());
  }
  w.ChangedActivities = std::move(sealed);
  return w.Snapshot(*w.Activity, in.SourceEventID, snapshot);
}

// Applies a content or end frame to the open burst of the run. Content appends and emits a delta;
// end seals the burst and emits a snapshot.
Status assistantTextContinue(AgentPlatformTimelineWrite& w, const Context& ctx,
                             const ApplyAgentPlatformAssistantTextInput& in,
                             const AgentPlatformActivitySnapshotBuilder& snapshot,
                             const AgentPlatformActivityDeltaBuilder& delta) {
  const Time at = w.OccurredAt;
  Result<std::vector<AgentPlatformActivityPO>> open = LockAgentPlatformActivities(
      w.DB, ctx, true, 1,
      "task_id = ? AND run_id = ? AND kind = ? AND status = ? AND content_sealed_at IS NULL",
      in.TaskID, in.RunID, std::string(kAssistantTextKind), std::string("running"));
  if (!open) return Fail(open.error());
  // Reached when no start was applied for this run or its burst is already closed. The error is
  // returned unwrapped.
  if (open->empty()) return ErrAgentPlatformTextBurstNotOpen;
  AgentPlatformActivityPO activity = std::move(open->front());
  Result<AgentPlatformMessagePO> message =
      LockAgentPlatformTimelineMessage(w.DB, ctx, w.Task.ThreadID, activity.MessageID, in.RunID);
  if (!message) {
    return Errorf("apply agent platform assistant text: canonical message missing: %w",
                  message.error());
  }

  const bool end = in.Phase == AgentPlatformAssistantTextPhase::kEnd;
  if (end) {
    // The end frame's text is only a fallback for a burst that has none. After "Hel" and "lo", an
    // end carrying "Hello" leaves "Hello" and does not double it.
    if (activity.ContentText.empty() && !in.Text.empty()) activity.ContentText = in.Text;
    activity.Status = "succeeded";
    activity.ContentSealedAt = at;
    activity.EndedAt = at;
  } else {
    activity.ContentText += in.Text;
    // A merged batch counts as one step, however many frames it joined.
    activity.LastSourceChunkSeq += 1;
  }
  // Every applied frame raises the revision by one: a start gives 1, two content frames give 3,
  // and the end gives 4.
  activity.Revision += 1;
  activity.UpdatedAt = at;
  // Must follow the text update above and precede the move of the activity below, since the
  // message is rebuilt from the burst's full text.
  if (Status st = assistantTextFillMessage(*message, activity, at); !st) return Fail(st.error());
  if (end) message->Status = "completed";

  w.Activity = std::move(activity);
  w.InsertActivity = false;
  w.Message = std::move(*message);
  w.InsertMessage = false;
  if (end) return w.Snapshot(*w.Activity, in.SourceEventID, snapshot);
  // The delta carries just this frame's text, while the activity row holds the whole text so far.
  return w.Delta(*w.Activity, in.Text, in.SourceEventID, delta);
}

}  // namespace

// The zero byte keeps the two ids apart: without it, task "a" with burst "bc" and task "ab" with
// burst "c" would give the same name and so the same UUID.
std::string agentPlatformAssistantTextActivityID(std::string_view taskID,
                                                 std::string_view textBurstID) {
  std::string name;
  name.reserve(taskID.size() + textBurstID.size() + 1);
  name.append(taskID).push_back('\0');
  name.append(textBurstID);
  return "activity_" + UUIDv5(kNamespaceOID, name);
}

// Written by hand to fix the key order, with json::Quote escaping each value.
Result<std::string> MarshalCanonicalAssistantMessage(std::string_view messageID,
                                                     std::string_view platformMessageID,
                                                     std::string_view content) {
  std::string out = "{\"content\":";
  out += json::Quote(content);
  out += ",\"id\":";
  out += json::Quote(messageID);
  out += ",\"platformMessageId\":";
  out += json::Quote(platformMessageID);
  out += ",\"role\":\"assistant\"}";
  return out;
}

Result<ApplyAgentPlatformAssistantTextResult> ApplyAgentPlatformAssistantText(
    const Database& db, const Context& ctx, ApplyAgentPlatformAssistantTextInput input,
    const AgentPlatformActivitySnapshotBuilder& buildSnapshotPayload,
    const AgentPlatformActivityDeltaBuilder& buildDeltaPayload) {
  if (Status st = assistantTextValidate(input, buildSnapshotPayload, buildDeltaPayload); !st) {
    return Fail(st.error());
  }
  // Resolved once, so every row and event of this write shares one time. A time already set by the
  // checkpoint path is kept.
  if (input.OccurredAt == Time{}) input.OccurredAt = db.DB.Now();

  Result<AgentPlatformTimelineWriteOutcome> out = WriteAgentPlatformTimeline(
      db, ctx,
      AgentPlatformTimelineWriteSpec{.TaskID = input.TaskID,
                                     .RunID = input.RunID,
                                     .Engine = std::string(kAgentPlatformSourceEngine),
                                     .SourceEventID = input.SourceEventID,
                                     .OccurredAt = input.OccurredAt,
                                     .Skip = assistantTextSkips},
      [&](AgentPlatformTimelineWrite& w) -> Status {
        if (input.Phase == AgentPlatformAssistantTextPhase::kStart) {
          return assistantTextStart(w, ctx, input, buildSnapshotPayload);
        }
        return assistantTextContinue(w, ctx, input, buildSnapshotPayload, buildDeltaPayload);
      });
  if (!out) return Fail(out.error());
  ApplyAgentPlatformAssistantTextResult result;
  result.Ignored = out->Ignored;
  // Returns before the activity is dereferenced, because an ignored write need not have one.
  if (out->Ignored) return result;
  result.Task = std::move(out->Task);
  result.Activity = std::move(*out->Activity);
  result.Events = std::move(out->Events);
  return result;
}

Result<ApplyAgentPlatformAssistantTextCheckpointResult> ApplyAgentPlatformAssistantTextCheckpoint(
    const Database& db, const Context& ctx, const AgentPlatformRunPO& expected,
    ApplyAgentPlatformAssistantTextInput input, std::vector<AgentPlatformContentFrame> frames,
    const AgentPlatformActivitySnapshotBuilder& buildSnapshot,
    const AgentPlatformActivityDeltaBuilder& buildDelta) {
  // The ids are compared before any trimming, so they must match the expected run exactly.
  if (input.TaskID != expected.TaskID || input.RunID != expected.RunID || !buildSnapshot ||
      !buildDelta) {
    return Fail(Errorf("invalid assistant text checkpoint"));
  }
  std::string eventType;
  if (input.Phase == AgentPlatformAssistantTextPhase::kStart) {
    eventType = "TEXT_MESSAGE_START";
  } else if (input.Phase == AgentPlatformAssistantTextPhase::kContent) {
    eventType = "TEXT_MESSAGE_CONTENT";
  } else if (input.Phase == AgentPlatformAssistantTextPhase::kEnd) {
    eventType = "TEXT_MESSAGE_END";
  } else {
    return Fail(Errorf("invalid assistant text checkpoint phase"));
  }
  if (frames.empty()) frames.push_back({input.PlatformSSEID, input.Text});
  // The input must describe the end of the batch: with frames c1, c2 and c3, its PlatformSSEID has
  // to be c3.
  if (frames.back().Cursor != input.PlatformSSEID) {
    return Fail(Errorf("assistant text checkpoint envelope cursor mismatch"));
  }
  if (input.OccurredAt == Time{}) input.OccurredAt = db.DB.Now();

  ApplyAgentPlatformAssistantTextCheckpointResult result;
  // Start and end frames are marked as boundaries, content frames are not. The callback works on
  // the transaction's handle, so the rows and the cursor are written together.
  Result<std::string> cursor = WithAgentPlatformContentCheckpoint(
      db, ctx,
      agentPlatformContentCheckpoint{
          .Run = expected,
          .EventType = eventType,
          .Frames = std::move(frames),
          .Boundary = input.Phase != AgentPlatformAssistantTextPhase::kContent,
          .OccurredAt = input.OccurredAt},
      [&](const Database& tx, const AgentPlatformRunPO& run,
          const std::vector<AgentPlatformContentFrame>& pending) -> Status {
        Result<std::vector<AgentPlatformContentFrame>> left =
            UnappliedAgentPlatformContentFrames(tx, ctx, run, eventType, pending);
        if (!left) return Fail(left.error());
        // Everything was applied before. Applied stays empty, and the accepted cursor is still
        // returned.
        if (left->empty()) return Ok();
        ApplyAgentPlatformAssistantTextInput merged = input;
        merged.Text.clear();
        // If c1 "Hel" is already applied and c2 "lo" and c3 "!" are left, the merged text is "lo!"
        // with cursor c3.
        for (const AgentPlatformContentFrame& frame : *left) merged.Text += frame.Text;
        merged.PlatformSSEID = left->back().Cursor;
        // Replaces the caller's source event id with a receipt made from the run, the last cursor
        // and the event type, so replay detection depends on the stream position.
        merged.SourceEventID =
            AgentPlatformContentFrameReceipt(run.RunID, merged.PlatformSSEID, eventType);
        Result<ApplyAgentPlatformAssistantTextResult> applied =
            ApplyAgentPlatformAssistantText(tx, ctx, std::move(merged), buildSnapshot, buildDelta);
        if (!applied) return Fail(applied.error());
        // Applied can hold a result whose Ignored is true, so its presence alone does not mean
        // that rows changed.
        result.Applied = std::move(*applied);
        return Ok();
      });
  if (!cursor) return Fail(cursor.error());
  result.Cursor = std::move(*cursor);
  return result;
}

}  // namespace zelnor::database
