/*
 * Keeps the stored pause activity of a session in step with the pause's facts, and makes unsaved
 * ones for earlier pauses that have none. The sync locks the task, reads the confirmed pause,
 * builds its approval view and picks a status from the pending counts and the task's state. It
 * then writes the activity, the older pauses it replaces and their snapshot events in the caller's
 * transaction. The synthesis builds the same kind of view for earlier sessions in savepoints and
 * writes nothing. Both use the process-wide default projector, so a pause computed before the host
 * installs one is built without it.
 */
#include "zelnor/database/native/nativeprotocol/pause_activity.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/json/canonical.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/native/generationbatches/narration.h"
#include "zelnor/database/native/nativeprotocol/approval_view_internal.h"
#include "zelnor/database/native/nativeprotocol/pause_activity_internal.h"
#include "zelnor/database/native/nativeprotocol/question_display.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/native/nativeprotocol/resume_payload.h"
#include "zelnor/database/native/nativeprotocol/resume_payload_internal.h"
#include "zelnor/database/native/nativeprotocol/resume_views_internal.h"
#include "zelnor/database/tables.h"
#include "zelnor/database/timeline/tasks/timeline.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

// The process's default projector, set once at start-up by the host and read by every pause.
struct defaultNativeProtocolSpecProjectorSlot {
  std::shared_mutex mu;
  // Read and written under mu; empty until the host installs one.
  NativeProtocolApprovalSpecProjector projector;
};
// The slot is allocated on first use, which C++ makes safe between threads, and is not freed: a
// thread still running while the process exits does not meet a destroyed mutex.
defaultNativeProtocolSpecProjectorSlot& defaultNativeProtocolSpecProjector() {
  static auto& slot = *new defaultNativeProtocolSpecProjectorSlot();
  return slot;
}

// Copies the projector out under the read lock, so the view is built without holding the lock.
// With none installed the list is empty, not a list of one empty projector that the view would
// have to test for.
std::vector<NativeProtocolApprovalSpecProjector> pauseDefaultProjectors() {
  NativeProtocolApprovalSpecProjector p = getDefaultNativeProtocolApprovalSpecProjector();
  if (!p) return {};
  return {std::move(p)};
}

// The content of a snapshot document. Fields marked kOmitEmpty are left out when they hold
// nothing, so the snapshot of a running activity has no ended_at.
struct canonicalActivitySnapshotInner {
  int64_t SchemaVersion = 1;
  std::string TaskID;
  std::string ActivityID;
  int64_t ActivitySeq = 0;
  std::string RunID;
  std::string Kind;
  std::string Status;
  int64_t Revision = 0;
  std::string SafeErrorCode;
  std::string SafeErrorMessage;
  Time StartedAt;
  std::optional<Time> EndedAt;
  // Serialised JSON that is embedded as it stands. It has to be filled before marshalling, with
  // "{}" at the least, because empty bytes are not a JSON value.
  json::RawJSON Detail;
  static const json::Record<canonicalActivitySnapshotInner>& JsonRecord() {
    using I = canonicalActivitySnapshotInner;
    static const auto& r =
        *new auto(json::Record<I>("canonicalActivitySnapshotInner")
                      .Field("schema_version", &I::SchemaVersion)
                      .Field("task_id", &I::TaskID)
                      .Field("activity_id", &I::ActivityID)
                      .Field("activity_seq", &I::ActivitySeq)
                      .Field("run_id", &I::RunID, json::kOmitEmpty)
                      .Field("kind", &I::Kind)
                      .Field("status", &I::Status)
                      .Field("revision", &I::Revision)
                      .Field("safe_error_code", &I::SafeErrorCode, json::kOmitEmpty)
                      .Field("safe_error_message", &I::SafeErrorMessage, json::kOmitEmpty)
                      .Field("started_at", &I::StartedAt)
                      .Field("ended_at", &I::EndedAt, json::kOmitEmpty)
                      .Field("detail", &I::Detail));
    return r;
  }
};

// The outer document of a snapshot. MessageID takes the activity's id, so successive snapshots of
// one activity carry the same id, and Replace is true because the content is the whole activity
// and not a change to it.
struct canonicalActivitySnapshotEnvelope {
  std::string Type = "ACTIVITY_SNAPSHOT";
  std::string MessageID;
  std::string ActivityType = "zelnor.workflow_agent_task_activity.v1";
  bool Replace = true;
  canonicalActivitySnapshotInner Content;
  static const json::Record<canonicalActivitySnapshotEnvelope>& JsonRecord() {
    using E = canonicalActivitySnapshotEnvelope;
    static const auto& r = *new auto(json::Record<E>("canonicalActivitySnapshotEnvelope")
                                         .Field("type", &E::Type)
                                         .Field("messageId", &E::MessageID)
                                         .Field("activityType", &E::ActivityType)
                                         .Field("replace", &E::Replace)
                                         .Field("content", &E::Content));
    return r;
  }
};

// The detail of a narration activity, members in ascending key order.
std::string pauseNarrationDetail(const AgentPlatformActivityPO& a) {
  json::Value d = json::Value::Object();
  // With status_only the text of the reasoning stays out of the detail; the branch has to come
  // before the general reasoning one, which publishes ContentText.
  if (a.Kind == "reasoning" && a.Presentation == "status_only") {
    d.Set("presentation", json::Value::String("status_only"));
    d.Set("segment_id", json::Value::String(a.SegmentID));
  } else if (a.Kind == "reasoning") {
    // The text goes into text_prefix as a whole, so chunks is empty. With LastSourceChunkSeq 7 and
    // ContentText "abc" the detail has base_chunk_seq 7, text_prefix "abc" and no chunks.
    d.Set("base_chunk_seq", json::Value::Int(a.LastSourceChunkSeq));
    d.Set("chunks", json::Value::Array());
    d.Set("presentation", json::Value::String("thinking"));
    d.Set("segment_id", json::Value::String(a.SegmentID));
    d.Set("text_prefix", json::Value::String(a.ContentText));
  } else {
    // Here the kind is assistant_text: the caller sends the two narration kinds to this function
    // and handles other kinds itself.
    d.Set("base_chunk_seq", json::Value::Int(a.LastSourceChunkSeq));
    d.Set("chunks", json::Value::Array());
    d.Set("message_id", json::Value::String(a.MessageID));
    d.Set("purpose", json::Value::String(a.TextPurpose));
    d.Set("text_burst_id", json::Value::String(a.TextBurstID));
    d.Set("text_prefix", json::Value::String(a.ContentText));
  }
  return json::Write(d);
}

bool pauseNotFound(const Error& err) { return err.Is(orm::ErrRecordNotFound); }

// The payloads of two pause activities say the same (jsonb renders stored documents anew).
bool pausePayloadEqual(std::string_view stored, std::string_view fresh) {
  // Compares parsed values, so spacing and key order do not count: {"a":1,"b":2} equals {"b": 2,
  // "a": 1}. If either side fails to parse the answer is false, and the sync then treats the
  // activity as changed and writes a new payload.
  Result<json::Value> a = json::Parse(stored);
  Result<json::Value> b = json::Parse(fresh);
  return a && b && json::JsonEqual(*a, *b);
}

// The engine name is fixed, so the event id has to tell one change from another. The callers build
// it from the activity id and its revision, or, for narration closed by a pause, from the session
// and the closed activity.
AgentPlatformEventSource pauseEventSource(std::string eventID, Time now) {
  return AgentPlatformEventSource{std::string(kNativePauseEventEngine), std::move(eventID), now,
                                  ""};
}

// The activity must already hold its new status, revision, number and payload, because the
// document is rendered from it here. The task is passed by reference since events take their
// numbers from it: the order of these calls is the order of the events.
Result<AgentPlatformActivityEventPO> pauseSnapshotEvent(AgentPlatformTaskPO& task,
                                                        const AgentPlatformActivityPO& activity,
                                                        std::string eventID, Time now) {
  return NextAgentPlatformActivitySnapshotEvent(
      task, activity, pauseEventSource(std::move(eventID), now),
      [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO& a) {
        return marshalCanonicalActivitySnapshot(a);
      });
}

// Optional reads of the sync, each in a savepoint so that a failure leaves tx usable: the resume
// delivery of the session and its timeline anchor.
void pauseAttachDelivery(const Context& ctx, const orm::Session& tx,
                         const nativeprotocol::NativeProtocolBinding& binding,
                         NativeProtocolApprovalView& view) {
  std::optional<NativeProtocolResumeDeliveryView> delivery;
  // The result leaves the savepoint through the captured variable. If the read fails, the lambda's
  // error rolls back to the savepoint and delivery stays empty.
  Status st = tx.Transaction(ctx, [&](orm::Session& sp) -> Status {
    Result<std::optional<NativeProtocolResumeDeliveryView>> d =
        nativeProtocolResumeDeliveryView(ctx, sp, binding, view.APSessionID);
    if (!d) return Fail(d.error());
    delivery = *d;
    return Ok();
  });
  // A failed read and a missing delivery end alike: the anchor is looked up from the delivery, so
  // without one there is nothing to look for.
  if (!st || !delivery) return;
  view.ResumeDelivery = delivery;
  std::optional<NativeProtocolTimelineAnchor> anchor;
  st = tx.Transaction(ctx, [&](orm::Session& sp) -> Status {
    Result<std::optional<NativeProtocolTimelineAnchor>> a =
        nativeProtocolTimelineAnchor(ctx, sp, binding, delivery);
    if (!a) return Fail(a.error());
    anchor = *a;
    return Ok();
  });
  // If the anchor read fails, the view still keeps the delivery set above.
  if (st && anchor) view.TimelineAnchor = anchor;
}

// Asks for the tables first, because in PostgreSQL a statement on a missing table would abort the
// caller's transaction. Both must exist, since an activity is written together with its event.
Result<bool> pauseTablesExist(const Context& ctx, const orm::Session& tx) {
  Result<bool> activities = tx.HasTable(ctx, TableOf<AgentPlatformActivityPO>::kTable);
  if (!activities) return Fail(activities.error());
  if (!*activities) return false;
  return tx.HasTable(ctx, TableOf<AgentPlatformActivityEventPO>::kTable);
}

// A requested cancel counts as the end even while the status still says otherwise, so that a
// synthesised pause is not shown as open on a task that is being stopped. Either the request's
// time or a request id that is not blank is enough.
bool pauseTaskTerminal(const AgentPlatformTaskPO& task) {
  return task.Status == "failed" || task.Status == "canceled" || task.Status == "completed" ||
         task.CancelRequestedAt.has_value() || !IsBlank(task.CancelRequestID);
}

}  // namespace

// The id is a pure function of its two inputs, so sync and synthesis arrive at the same one
// without a lookup, and a synthesised activity has the id that a stored one would have. Trimming
// keeps a padded session id from yielding a second activity.
std::string NativeProtocolPauseActivityID(std::string_view taskID,
                                          std::string_view parentSessionID) {
  std::string name = "native_protocol_pause:";
  name.append(TrimSpace(taskID));
  name.push_back(':');
  name.append(TrimSpace(parentSessionID));
  return "activity_" + UUIDv5(kNamespaceOID, name);
}

NativeProtocolApprovalSpecProjector getDefaultNativeProtocolApprovalSpecProjector() {
  std::shared_lock lock(defaultNativeProtocolSpecProjector().mu);
  return defaultNativeProtocolSpecProjector().projector;
}

// A pause that is being computed keeps the copy it took; the new projector takes effect with the
// next one.
void SetDefaultNativeProtocolApprovalSpecProjector(NativeProtocolApprovalSpecProjector projector) {
  std::unique_lock lock(defaultNativeProtocolSpecProjector().mu);
  defaultNativeProtocolSpecProjector().projector = std::move(projector);
}

// Input that cannot be sealed comes back as it was, not as an error, so a stale pause with an
// unreadable payload can still be canceled. For example {"b":1,"a":2} becomes
// {"a":2,"b":1,"read_only":true}.
std::string SealNativePauseDisplayPayloadReadOnly(std::string_view payload) {
  if (payload.empty()) return std::string(payload);
  Result<json::Value> v = json::Parse(payload);
  if (!v || !v->IsObject()) return std::string(payload);
  v->Set("read_only", json::Value::Bool(true));
  return json::CanonicalWrite(*v);
}

Result<std::string> marshalCanonicalActivitySnapshot(const AgentPlatformActivityPO& a) {
  canonicalActivitySnapshotEnvelope env;
  env.MessageID = a.ActivityID;
  canonicalActivitySnapshotInner& c = env.Content;
  c.TaskID = a.TaskID;
  c.ActivityID = a.ActivityID;
  c.ActivitySeq = a.ActivitySeq;
  c.RunID = a.RunID;
  c.Kind = a.Kind;
  c.Status = a.Status;
  c.Revision = a.Revision;
  c.SafeErrorCode = a.SafeErrorCode;
  c.SafeErrorMessage = a.SafeErrorMessage;
  c.StartedAt = a.StartedAt;
  c.EndedAt = a.EndedAt;
  // Narration keeps its text in columns of the activity, so its detail is put together from them;
  // other kinds carry theirs in the display payload.
  if (a.Kind == "reasoning" || a.Kind == "assistant_text") {
    c.Detail.bytes = pauseNarrationDetail(a);
  } else {
    Result<std::string> detail = json::Canonicalize(a.DisplayPayloadJSON.text);
    // An empty or unreadable payload becomes an empty object, so one bad stored payload does not
    // make the snapshot, and with it the whole sync, fail.
    c.Detail.bytes = detail && !a.DisplayPayloadJSON.text.empty() ? *detail : "{}";
  }
  return json::Marshal(env);
}

Result<std::optional<NativeProtocolApprovalView>> syncNativeProtocolPauseActivity(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, const nativeprotocol::Session& paused) {
  using NoView = std::optional<NativeProtocolApprovalView>;
  // The trimmed id is the key of the activity row, while the view below gets the session id as it
  // was passed in.
  const std::string sessionID(TrimSpace(paused.ParentSessionID));
  // Without a transaction a row lock would end with its own statement, and two syncs could both
  // find no activity and both create one.
  if (!tx.InTransaction() || IsBlank(binding.TaskID) || sessionID.empty()) return NoView();
  // The caller holds this lock already, so the statement does not wait. It brings the row's
  // current status, cancel marks and counters, on which the steps below decide and from which they
  // number.
  AgentPlatformTaskPO task;
  if (Status st = tx.Model<AgentPlatformTaskPO>()
                      .Where("task_id = ?", binding.TaskID)
                      .ForUpdate()
                      .First(ctx, &task);
      !st) {
    if (pauseNotFound(st.error())) return NoView();
    return Fail(st.error());
  }
  if (task.ActivitySchemaVersion != 1) return NoView();
  Result<bool> tables = pauseTablesExist(ctx, tx);
  if (!tables) return Fail(tables.error());
  if (!*tables) return NoView();
  const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
  Result<std::optional<nativeprotocol::APPause>> pause =
      store.ReadPause(ctx, binding.Scope(), paused);
  if (!pause) return Fail(pause.error());
  if (!*pause) return NoView();

  NativeProtocolApprovalView view;
  view.APSessionID = paused.ParentSessionID;
  if (Status st =
          populateNativeProtocolPauseView(ctx, tx, binding, view, false, pauseDefaultProjectors());
      !st) {
    return Fail(st.error());
  }
  if (Status st = FormatNativeProtocolApprovalViewQuestions(&view); !st) return Fail(st.error());
  // The history is not part of the activity's payload. Left in, a change in it alone would make
  // the payload differ and raise the revision.
  view.History.clear();
  view.HistoryTruncated = false;
  // Has to come before the view is marshalled, or the stored payload would lack the delivery and
  // its anchor.
  pauseAttachDelivery(ctx, tx, binding, view);

  std::string target;
  // With nothing to show the pause ends as canceled. This test comes before the ones on the task,
  // so an empty pause of a failed task is canceled too, not failed.
  if (view.Approvals.empty() && view.Questions.empty()) {
    view.ReadOnly = true;
    // While a count is still open Paused keeps the value the view gave it; one pending result is
    // enough for that.
    if (view.PendingDecisions == 0 && view.PendingBindings == 0 && view.PendingResults == 0) {
      view.Paused = false;
    }
    target = "canceled";
  } else if (task.Status == "canceled" || task.CancelRequestedAt.has_value() ||
             !IsBlank(task.CancelRequestID)) {
    // A cancel wins over a failure: a failed task that also has a cancel request gives canceled
    // here.
    target = "canceled";
    view.ReadOnly = true;
  } else if (task.Status == "failed") {
    target = "failed";
    view.ReadOnly = true;
  } else if (view.PendingDecisions > 0 || view.PendingBindings > 0) {
    // Pending results do not keep the pause running. With 0 decisions, 0 bindings and 2 results
    // outstanding the target is already succeeded and the view read-only.
    target = "running";
  } else {
    target = "succeeded";
    view.ReadOnly = true;
  }

  AgentPlatformActivityPO activity;
  bool exists = true;
  if (Status st = tx.Model<AgentPlatformActivityPO>()
                      .Where("task_id = ? AND source_type = ? AND source_id = ?", task.TaskID,
                             kNativePauseSourceType, sessionID)
                      .ForUpdate()
                      .First(ctx, &activity);
      !st) {
    if (!pauseNotFound(st.error())) return Fail(st.error());
    exists = false;
  }
  if (!exists) {
    // A first activity needs something to show: a question, whatever the counts say, or approvals
    // with a decision or binding still open. Approvals that are settled already get no activity,
    // but one that exists is still updated when they settle.
    const bool shows =
        !view.Questions.empty() ||
        (!view.Approvals.empty() && (view.PendingDecisions > 0 || view.PendingBindings > 0));
    if (!shows) return NoView(view);
  }
  Result<std::string> payload = json::Marshal(view);
  if (!payload) return Fail(payload.error());
  // One time for the whole sync, so that the rows and events of one change agree.
  const Time now = tx.Now().UTC();

  // Running pauses of other sessions are superseded by this one. They are locked in activity_seq
  // order, so that two syncs take them in the same order, and read before the test below, because
  // they have to be closed even when this pause has not changed.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<AgentPlatformActivityPO> stale,
                          tx.Model<AgentPlatformActivityPO>()
                              .Where("task_id = ? AND kind = ? AND status = ? AND source_id <> ?",
                                     task.TaskID, kNativePauseActivityKind, "running", sessionID)
                              .Order("activity_seq ASC")
                              .ForUpdate()
                              .All(ctx));
  const bool unchanged = exists && activity.Status == target &&
                         pausePayloadEqual(activity.DisplayPayloadJSON.text, *payload);
  // This makes a repeated report free of writes: revision, times and events stay as they are.
  if (unchanged && stale.empty()) return NoView(view);

  // Filled in the order in which the events are numbered: superseded pauses, closed narration,
  // then this pause.
  std::vector<AgentPlatformActivityEventPO> events;
  for (AgentPlatformActivityPO& s : stale) {
    s.Status = "canceled";
    // Raised before the event id is built from it: a stale pause at revision 1 gets an event
    // ending in "rev:2".
    s.Revision += 1;
    s.EndedAt = now;
    s.UpdatedAt = now;
    s.DisplayPayloadJSON =
        orm::Json(SealNativePauseDisplayPayloadReadOnly(s.DisplayPayloadJSON.text));
    Result<AgentPlatformActivityEventPO> ev = pauseSnapshotEvent(
        task, s, Sprintf("native_protocol_pause_superseded:%s:rev:%d", s.ActivityID, s.Revision),
        now);
    if (!ev) return Fail(ev.error());
    events.push_back(std::move(*ev));
  }
  // Wraps the same transaction, so what the helpers write is committed or rolled back with this
  // sync.
  const Database in_tx(tx, false);
  // The first activity of this session. Running narration is closed before the pause gets its
  // number, so a reader sees the text end and then the pause begin.
  if (!exists) {
    Result<AgentPlatformNarrationSeal> seal =
        CloseAgentPlatformNarrationForGenerationApproval(in_tx, ctx, task, now);
    if (!seal) return Fail(seal.error());
    // The seal returns the closed rows and messages for this method to save, which it does further
    // down, once the events are built.
    for (const AgentPlatformActivityPO& closed : seal->Activities) {
      Result<AgentPlatformActivityEventPO> ev = pauseSnapshotEvent(
          task, closed,
          Sprintf("native_protocol_pause_barrier:%s:%s", sessionID, closed.ActivityID), now);
      if (!ev) return Fail(ev.error());
      events.push_back(std::move(*ev));
    }
    activity = AgentPlatformActivityPO{};
    activity.ActivityID = NativeProtocolPauseActivityID(task.TaskID, sessionID);
    activity.TaskID = task.TaskID;
    activity.RunID = binding.RunID;
    activity.Kind = std::string(kNativePauseActivityKind);
    activity.Status = target;
    activity.Revision = 1;
    activity.SourceType = std::string(kNativePauseSourceType);
    activity.SourceID = sessionID;
    activity.DisplayPayloadJSON = orm::Json(*payload);
    activity.StartedAt = now;
    activity.CreatedAt = now;
    activity.UpdatedAt = now;
    // A pause can be created in a finished state, for example when its question is already
    // answered; it then starts and ends at the same time.
    if (target != "running") activity.EndedAt = now;
    // Has to come before the event, whose document carries the number. With the task's counter at
    // 1 the pause gets activity_seq 2.
    NumberAgentPlatformActivity(task, activity);
    Result<AgentPlatformActivityEventPO> ev = pauseSnapshotEvent(
        task, activity, Sprintf("native_protocol_pause:%s:rev:%d", activity.ActivityID, 1), now);
    if (!ev) return Fail(ev.error());
    events.push_back(std::move(*ev));
    for (AgentPlatformActivityPO& s : stale) {
      if (Status st = tx.Save(ctx, &s); !st) return Fail(st.error());
    }
    for (AgentPlatformActivityPO& a : seal->Activities) {
      if (Status st = tx.Save(ctx, &a); !st) return Fail(st.error());
    }
    for (AgentPlatformMessagePO& m : seal->Messages) {
      if (Status st = tx.Save(ctx, &m); !st) return Fail(st.error());
    }
    if (Status st = tx.Create(ctx, &activity); !st) return Fail(st.error());
  } else {
    // The activity itself may be unchanged at this point, when a stale pause is what brought the
    // sync here; then just the stale rows are saved.
    if (!unchanged) {
      activity.Status = target;
      activity.Revision += 1;
      activity.DisplayPayloadJSON = orm::Json(*payload);
      activity.UpdatedAt = now;
      // An end time that is already set is kept, so a later change of the payload does not move
      // the end of the pause.
      if (target != "running" && !activity.EndedAt) activity.EndedAt = now;
      Result<AgentPlatformActivityEventPO> ev = pauseSnapshotEvent(
          task, activity,
          Sprintf("native_protocol_pause:%s:rev:%d", activity.ActivityID, activity.Revision), now);
      if (!ev) return Fail(ev.error());
      events.push_back(std::move(*ev));
      if (Status st = tx.Save(ctx, &activity); !st) return Fail(st.error());
    }
    for (AgentPlatformActivityPO& s : stale) {
      if (Status st = tx.Save(ctx, &s); !st) return Fail(st.error());
    }
  }
  // The events go into the same transaction as the rows, so a reader finds a new revision together
  // with its event or finds neither. The task goes along because the events were numbered from it.
  if (Status st = WriteAgentPlatformTimelineEvents(in_tx, ctx, task, std::move(events), now); !st) {
    return Fail(st.error());
  }
  return NoView(view);
}

std::vector<AgentPlatformActivityPO> SynthesizeHistoricalNativePauseActivities(
    const Context& ctx, const orm::Session& tx, const AgentPlatformTaskPO* task,
    const std::vector<AgentPlatformRunPO>& runs, std::vector<AgentPlatformActivityPO> activities) {
  if (!tx.InTransaction() || task == nullptr || task->ActivitySchemaVersion != 1) return activities;
  // Every read runs in a savepoint of tx: a failed statement must not abort the caller's
  // (read-only) transaction.
  auto guarded = [&](const std::function<Status(orm::Session&)>& fn) -> bool {
    // Turns an error into false: the caller goes on without the data, and the rollback to the
    // savepoint keeps tx usable.
    return tx.Transaction(ctx, fn).ok();
  };
  nativeprotocol::NativeProtocolBinding binding;
  bool bound = guarded([&](orm::Session& sp) -> Status {
    Result<bool> has = sp.HasTable(ctx, TableOf<AgentPlatformNativeProtocolBindingPO>::kTable);
    if (!has) return Fail(has.error());
    // Serves as a plain sign that there is no binding; guarded reduces it to false, and the
    // activities go back as they came.
    if (!*has) return orm::ErrRecordNotFound;
    AgentPlatformNativeProtocolBindingPO row;
    if (Status st = sp.Model<AgentPlatformNativeProtocolBindingPO>()
                        .Where("task_id = ?", task->TaskID)
                        .First(ctx, &row);
        !st) {
      return Fail(st.error());
    }
    return json::Unmarshal(row.PayloadJSON.text, &binding);
  });
  if (!bound || IsBlank(binding.APConversationID)) return activities;

  std::set<std::string> known;
  // Numbering goes on from the larger of the task's counter and the highest number in the list.
  // With the counter at 4 and an activity numbered 6, the first addition gets 7.
  int64_t seq = task->NextActivitySeq;
  std::optional<AgentPlatformActivityPO> lastOfRun;
  for (const AgentPlatformActivityPO& a : activities) {
    if (a.Kind == kNativePauseActivityKind && !IsBlank(a.SourceID)) {
      known.insert(std::string(TrimSpace(a.SourceID)));
    }
    seq = std::max(seq, a.ActivitySeq);
    // The last match in list order stays: an activity of the bound run that is not a pause. Its
    // times date the pause of the current session below.
    if (a.RunID == binding.RunID && a.Kind != kNativePauseActivityKind) lastOfRun = a;
  }

  // A session that may need an activity. Delivery is set when a resume of the session is known,
  // which makes it a finished pause.
  struct pauseCandidate {
    std::string SessionID;
    std::optional<NativeProtocolResumeDeliveryView> Delivery;
  };
  std::vector<pauseCandidate> candidates;
  std::set<std::string> taken;
  guarded([&](orm::Session& sp) -> Status {
    Result<bool> has = sp.HasTable(ctx, TableOf<AgentPlatformTaskCommandPO>::kTable);
    if (!has) return Fail(has.error());
    if (!*has) return Ok();
    ZELNOR_ASSIGN_OR_RETURN(std::vector<AgentPlatformTaskCommandPO> commands,
                            sp.Model<AgentPlatformTaskCommandPO>()
                                .Where("task_id = ? AND command_type = ?", task->TaskID,
                                       nativeprotocol::kResumeCommandType)
                                .Order("created_at ASC, command_id ASC")
                                .Limit(kApprovalViewHistory)
                                .All(ctx));
    for (const AgentPlatformTaskCommandPO& cmd : commands) {
      NativeProtocolResumePayload p;
      // A payload that does not decode is passed over, so that one bad command does not hide the
      // other pauses.
      if (!decodeNativeProtocolResumePayload(cmd.PayloadJSON.text, &p)) continue;
      // Without an accepted delivery the session does not count as resumed here; if it is the
      // current run's session, the loop over the runs still picks it up.
      if (p.Delivery.Certainty() != kDeliveryAccepted) continue;
      std::string session(TrimSpace(p.Request.Resume.ResumeFrom));
      // The first insert of a session wins. The commands come oldest first, so of two accepted
      // resumes of one session the older one dates the pause.
      if (session.empty() || !taken.insert(session).second) continue;
      candidates.push_back(
          {session, NativeProtocolResumeDeliveryView{
                        cmd.CommandID, cmd.Status,
                        p.Delivery.Receipt ? p.Delivery.Receipt->SessionID : "", cmd.CreatedAt}});
    }
    return Ok();
  });
  // The current run's session comes last, as it may be the pause that is still open. A session
  // already taken from a resume command is not added again.
  for (const AgentPlatformRunPO& run : runs) {
    if (run.RunID != task->CurrentRunID || IsBlank(run.PlatformSessionID)) continue;
    std::string session(TrimSpace(run.PlatformSessionID));
    if (taken.insert(session).second) {
      std::optional<NativeProtocolResumeDeliveryView> delivery;
      guarded([&](orm::Session& sp) -> Status {
        Result<std::optional<NativeProtocolResumeDeliveryView>> d =
            nativeProtocolResumeDeliveryView(ctx, sp, binding, session);
        if (!d) return Fail(d.error());
        delivery = *d;
        return Ok();
      });
      candidates.push_back({session, delivery});
    }
    // The current run has been found, so the search ends here even when its session was taken
    // before.
    break;
  }

  const std::vector<NativeProtocolApprovalSpecProjector> projectors = pauseDefaultProjectors();
  for (const pauseCandidate& c : candidates) {
    // A stored activity goes before a synthesised one; adding both would put two activities with
    // the same id in the list.
    if (known.contains(c.SessionID)) continue;
    NativeProtocolApprovalView view;
    view.APSessionID = c.SessionID;
    std::optional<NativeProtocolTimelineAnchor> anchor;
    // Without a command id and a creation time the delivery cannot date the pause, which is then
    // handled as not resumed.
    const bool resumed =
        c.Delivery && !IsBlank(c.Delivery->CommandID) && c.Delivery->CreatedAt != Time();
    bool ok = guarded([&](orm::Session& sp) -> Status {
      if (Status st = populateNativeProtocolPauseView(ctx, sp, binding, view, false, projectors);
          !st) {
        return Fail(st.error());
      }
      if (Status st = FormatNativeProtocolApprovalViewQuestions(&view); !st)
        return Fail(st.error());
      if (resumed) {
        Result<std::optional<NativeProtocolTimelineAnchor>> a =
            nativeProtocolTimelineAnchor(ctx, sp, binding, c.Delivery);
        if (a) anchor = *a;
      }
      return Ok();
    });
    if (!ok || (view.Approvals.empty() && view.Questions.empty())) continue;
    view.History.clear();
    view.HistoryTruncated = false;
    Time start = task->StartedAt;
    std::optional<Time> end;
    std::string status;
    // A resumed pause is over. It ends when its resume command was created and starts at the
    // anchor's pause time. If that is unknown, start and end are both the creation time.
    if (resumed) {
      view.ReadOnly = true;
      view.ResumeDelivery = c.Delivery;
      start = c.Delivery->CreatedAt;
      end = c.Delivery->CreatedAt;
      if (anchor) {
        view.TimelineAnchor = anchor;
        if (anchor->PausedAt && *anchor->PausedAt != Time()) start = *anchor->PausedAt;
      }
      status = "succeeded";
    } else {
      // The pause began where the run's narration stopped, so the last activity's end is
      // preferred, then the time its content was sealed, then its start. A zero time counts as
      // missing, and the task's start remains as the fallback.
      if (lastOfRun) {
        if (lastOfRun->EndedAt && *lastOfRun->EndedAt != Time()) {
          start = *lastOfRun->EndedAt;
        } else if (lastOfRun->ContentSealedAt && *lastOfRun->ContentSealedAt != Time()) {
          start = *lastOfRun->ContentSealedAt;
        } else if (lastOfRun->StartedAt != Time()) {
          start = lastOfRun->StartedAt;
        }
      }
      const bool pending = view.PendingDecisions > 0 || view.PendingBindings > 0;
      if (pauseTaskTerminal(*task)) {
        view.ReadOnly = true;
        // Failed goes first, whatever is pending. For a completed or canceled task an open
        // decision or binding gives canceled, and nothing open gives succeeded.
        status = task->Status == "failed" ? "failed" : pending ? "canceled" : "succeeded";
        end = task->FinishedAt && *task->FinishedAt != Time() ? *task->FinishedAt : task->UpdatedAt;
      } else if (pending) {
        view.ReadOnly = false;
        status = "running";
      } else {
        view.ReadOnly = true;
        status = "succeeded";
        // The task goes on and the pause has no recorded end, so the task's last update is taken
        // for it.
        end = task->UpdatedAt;
      }
    }
    Result<std::string> payload = json::Marshal(view);
    if (!payload) continue;
    AgentPlatformActivityPO a;
    a.ActivityID = NativeProtocolPauseActivityID(task->TaskID, c.SessionID);
    a.TaskID = task->TaskID;
    a.RunID = binding.RunID;
    // Numbers are taken after the checks that drop a candidate, so a dropped one leaves no gap.
    a.ActivitySeq = ++seq;
    a.Kind = std::string(kNativePauseActivityKind);
    a.Status = status;
    a.Revision = 1;
    a.SourceType = std::string(kNativePauseSourceType);
    a.SourceID = c.SessionID;
    a.DisplayPayloadJSON = orm::Json(*payload);
    a.StartedAt = start;
    a.CreatedAt = start;
    a.EndedAt = end;
    a.UpdatedAt = end ? *end : start;
    activities.push_back(std::move(a));
  }
  return activities;
}

}  // namespace zelnor::database
