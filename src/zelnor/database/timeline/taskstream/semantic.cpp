/*
 * Applies one reported phase of an agent's activity to its stored row and appends the matching
 * snapshot events. Input is trimmed and checked first; then WriteAgentPlatformTimeline runs a skip
 * test on the task, followed by a body that locks the stored activity and updates it, creates it
 * or ignores the report. The body changes the write object rather than returning data, and a
 * separate record carries out what an ignored report had read. Order matters inside the body:
 * ownership and finality are settled before a field changes, and a snapshot is taken after the
 * state it should show has been set.
 */
#include "zelnor/database/timeline/taskstream/semantic.h"

#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle.h"
#include "zelnor/database/timeline/tasks/json.h"
#include "zelnor/database/timeline/taskstream/semantic_internal.h"
#include "zelnor/database/timeline/taskstream/write_pattern.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// Compared with a stored SafeErrorCode. On a generation of a canceled task this value keeps the
// row open to later phases even though its status may already be final.
constexpr std::string_view kSemanticPreservedCode = "preserving_in_flight_generation";

// Final words for an activity. A task ends with "completed" where an activity ends with
// "succeeded", so this test and semanticTaskFinal can't stand in for each other.
bool semanticFinalStatus(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "canceled";
}

bool semanticTaskFinal(std::string_view status) {
  return status == "failed" || status == "canceled" || status == "completed";
}

Error semanticError(std::string_view reason) {
  return Errorf("apply agent platform semantic activity: %s", std::string(reason));
}

// A JSON object with at least one member.
bool semanticDetailObject(std::string_view payload) {
  if (payload.empty()) return false;
  json::ReadOptions options;
  // A repeated member name doesn't fail the parse. semanticDecodeIdentity reads with the same
  // setting, so a payload accepted here is read the same way there.
  options.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> v = json::Parse(payload, options);
  return v && v->IsObject() && v->size() > 0;
}

// Trims the listed fields in place, so the lookup, the activity id and the replay key built later
// use the trimmed text. Phase and DisplayPayloadJSON aren't trimmed: " start" is an invalid phase.
Status semanticValidate(ApplyAgentPlatformSemanticActivityInput& in,
                        const AgentPlatformActivitySnapshotBuilder& snapshot) {
  for (std::string* field :
       {&in.TaskID, &in.RunID, &in.SourceEngine, &in.SourceEventID, &in.SourceType, &in.SourceID,
        &in.Kind, &in.Status, &in.SafeErrorCode, &in.SafeErrorMessage}) {
    *field = std::string(TrimSpace(*field));
  }
  if (in.TaskID.empty() || in.RunID.empty() || in.SourceEngine.empty() ||
      in.SourceEventID.empty() || in.SourceType.empty() || in.SourceID.empty()) {
    return semanticError("task, run and source identity are required");
  }
  // Run "r1" accepts "r1:card-1" and refuses "r2:card-1" and "r1card-1". The colon keeps run "r1"
  // from matching a source of run "r10".
  if (!in.SourceID.starts_with(in.RunID + ":")) {
    return semanticError("source id must be namespaced by run");
  }
  if (in.Kind != "skill" && in.Kind != "generation" && in.Kind != "canvas_operation") {
    return Errorf("apply agent platform semantic activity: unsupported kind %q", in.Kind);
  }
  if (in.Phase == AgentPlatformSemanticActivityPhase::kStart) {
    if (!in.Status.empty() && in.Status != "running") {
      return semanticError("start status must be running");
    }
  } else if (in.Phase == AgentPlatformSemanticActivityPhase::kComplete ||
             in.Phase == AgentPlatformSemanticActivityPhase::kEnd) {
    if (!semanticFinalStatus(in.Status)) return semanticError("terminal status is required");
  } else {
    return semanticError("invalid phase");
  }
  // An end may come without a payload and then keeps the stored one, so the check here covers
  // start and complete.
  if (in.Phase != AgentPlatformSemanticActivityPhase::kEnd &&
      !semanticDetailObject(in.DisplayPayloadJSON)) {
    return semanticError("non-empty safe detail object is required");
  }
  if (!snapshot) return semanticError("payload builder is required");
  return Ok();
}

// The identity a managed generation keeps from start to completion.
struct semanticManagedIdentity {
  std::string CardID, Source, TaskID, NodeID, NodeInterface;
  bool operator==(const semanticManagedIdentity&) const = default;
};

// Returns nullopt for text that doesn't parse, for a value that is neither object nor null, and
// for a member that isn't a string. Missing and null members stay empty, as does the whole
// identity for JSON null; semanticCheckManagedIdentity refuses those blanks afterwards.
std::optional<semanticManagedIdentity> semanticDecodeIdentity(std::string_view payload) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> v = json::Parse(payload, options);
  if (!v || (!v->IsObject() && !v->IsNull())) return std::nullopt;
  semanticManagedIdentity id;
  if (v->IsNull()) return id;
  for (auto [key, out] : {std::pair{"card_id", &id.CardID}, std::pair{"source", &id.Source},
                          std::pair{"task_id", &id.TaskID}, std::pair{"node_id", &id.NodeID},
                          std::pair{"node_interface", &id.NodeInterface}}) {
    const json::Value* member = v->Find(key);
    if (member == nullptr || member->IsNull()) continue;
    if (!member->IsString()) return std::nullopt;
    *out = member->AsString();
  }
  return id;
}

// Once both identities are known to be equal, the remaining tests on the stored one hold for the
// reported one too. Equality alone isn't enough, because two payloads lacking the same member
// would also match.
Status semanticCheckManagedIdentity(const AgentPlatformActivityPO& stored,
                                    const ApplyAgentPlatformSemanticActivityInput& in) {
  const Error mismatch = semanticError("managed generation identity mismatch");
  std::optional<semanticManagedIdentity> before =
      semanticDecodeIdentity(stored.DisplayPayloadJSON.text);
  std::optional<semanticManagedIdentity> after = semanticDecodeIdentity(in.DisplayPayloadJSON);
  if (!before || !after || !(*before == *after)) return mismatch;
  for (const std::string* part :
       {&before->CardID, &before->TaskID, &before->NodeID, &before->NodeInterface}) {
    if (TrimSpace(*part).empty()) return mismatch;
  }
  if (before->Source != "mcp") return mismatch;
  // Ties the card to the row's key: card "card-1" in run "run-t1" must be stored under
  // "run-t1:card-1".
  if (stored.SourceID != in.RunID + ":" + before->CardID) return mismatch;
  return Ok();
}

// What an ignored report still carries.
struct semanticSeen {
  // Both stay empty when the write is skipped before semanticBody runs, which is how a caller sees
  // a replay or a finished task.
  std::optional<AgentPlatformTaskPO> Task;
  std::optional<AgentPlatformActivityPO> Activity;
};

// Runs inside the timeline write. Setting w.Ignore ends a report quietly, an error makes the whole
// write fail, and otherwise w.Activity and the snapshots describe the change.
Status semanticBody(AgentPlatformTimelineWrite& w, const Context& ctx,
                    const ApplyAgentPlatformSemanticActivityInput& in,
                    const AgentPlatformActivitySnapshotBuilder& snapshot, semanticSeen& seen) {
  const Time at = w.OccurredAt;
  auto ignore = [&](const AgentPlatformActivityPO* activity) -> Status {
    seen.Task = w.Task;
    if (activity != nullptr) seen.Activity = *activity;
    w.Ignore = true;
    return Ok();
  };
  // Tested before the activity is read, so a report from an old run returns the task alone.
  if (w.Task.CurrentRunID != in.RunID) return ignore(nullptr);

  Result<std::vector<AgentPlatformActivityPO>> found = LockAgentPlatformActivities(
      w.DB, ctx, false, 1, "task_id = ? AND source_type = ? AND source_id = ?", in.TaskID,
      in.SourceType, in.SourceID);
  if (!found) return Fail(found.error());
  const bool start = in.Phase == AgentPlatformSemanticActivityPhase::kStart;
  const bool complete = in.Phase == AgentPlatformSemanticActivityPhase::kComplete;

  if (!found->empty()) {
    AgentPlatformActivityPO stored = std::move(found->front());
    // The lookup uses task, source type and source id but neither run nor kind, so a row found
    // under that key may belong to something else.
    if (stored.RunID != in.RunID || stored.Kind != in.Kind) {
      return semanticError("persisted source ownership mismatch");
    }
    const bool preserved = w.Task.Status == "canceled" && in.Kind == "generation" &&
                           stored.SafeErrorCode == kSemanticPreservedCode;
    // A preserved row passes although its status is final. Completing it overwrites SafeErrorCode
    // below, so unless the report carries the same code, the row is closed to the next phase.
    if (semanticFinalStatus(stored.Status) && !preserved) return ignore(&stored);
    // Stored jsonb is rendered anew by PostgreSQL (member order, spacing, escapes and number
    // literals: 1e2 comes back as 100), so payloads are compared as jsonb stores them.
    const bool payloadChanged =
        !in.DisplayPayloadJSON.empty() &&
        !AgentPlatformJSONStoredEqual(in.DisplayPayloadJSON, stored.DisplayPayloadJSON.text);
    if (preserved && start) {
      // Saved directly, with no new revision and no snapshot, and the report still counts as
      // ignored. UpdatedAt moves only when the payload really differs.
      if (payloadChanged) {
        stored.DisplayPayloadJSON = orm::Json(in.DisplayPayloadJSON);
        stored.UpdatedAt = at;
        if (Status st = w.DB.DB.Save(ctx, &stored); !st) return Fail(st.error());
      }
      return ignore(&stored);
    }
    if (start) {
      // A repeated start can change a generation alone; for the other kinds a new payload is
      // dropped.
      if (in.Kind != "generation" || !payloadChanged) return ignore(&stored);
      stored.DisplayPayloadJSON = orm::Json(in.DisplayPayloadJSON);
      stored.Revision += 1;
      stored.UpdatedAt = at;
      w.Activity = std::move(stored);
      w.InsertActivity = false;
      return w.Snapshot(*w.Activity, in.SourceEventID, snapshot);
    }
    // Must run before the stored payload is replaced, since the identity to compare with is held
    // in it.
    if (complete && in.SourceEngine == "mcp" && in.SourceType == "managed_generation" &&
        in.Kind == "generation") {
      if (Status st = semanticCheckManagedIdentity(stored, in); !st) return Fail(st.error());
      stored.DisplayPayloadJSON = orm::Json(in.DisplayPayloadJSON);
    }
    w.Activity = std::move(stored);
    w.InsertActivity = false;
  } else {
    if (!start && !complete) return ignore(nullptr);  // an end never creates an activity
    Result<std::vector<AgentPlatformActivityPO>> reasoning =
        LockAgentPlatformActivities(w.DB, ctx, false, -1, "task_id = ? AND kind = ? AND status = ?",
                                    in.TaskID, std::string("reasoning"), std::string("running"));
    if (!reasoning) return Fail(reasoning.error());
    for (AgentPlatformActivityPO& r : *reasoning) {
      r.Status = "succeeded";
      r.Revision += 1;
      r.EndedAt = at;
      // Keeps an earlier seal time if the reasoning was already sealed.
      if (!r.ContentSealedAt) r.ContentSealedAt = at;
      r.UpdatedAt = at;
    }
    AgentPlatformActivityPO activity;
    activity.ActivityID = agentPlatformSemanticActivityID(in.TaskID, in.SourceType, in.SourceID);
    activity.TaskID = in.TaskID;
    activity.RunID = in.RunID;
    activity.Kind = in.Kind;
    // Written as running even for a first complete, so that the first snapshot shows the running
    // state before the code below makes it final.
    activity.Status = "running";
    activity.Revision = 1;
    activity.SourceType = in.SourceType;
    activity.SourceID = in.SourceID;
    activity.UpstreamSourceID = in.SourceEventID;
    activity.DisplayPayloadJSON = orm::Json(in.DisplayPayloadJSON);
    activity.StartedAt = at;
    activity.CreatedAt = at;
    activity.UpdatedAt = at;
    w.NewActivity(std::move(activity));
    // Derived ids such as "e1:close:reason-a" keep these events apart from the report's own "e1".
    // The loop has to come before the rows are moved into w.ChangedActivities.
    for (const AgentPlatformActivityPO& closed : *reasoning) {
      Status st = w.Snapshot(closed, in.SourceEventID + ":close:" + closed.ActivityID, snapshot);
      if (!st) return Fail(st.error());
    }
    w.ChangedActivities = std::move(*reasoning);
    Status st = w.Snapshot(*w.Activity, complete ? in.SourceEventID + ":start" : in.SourceEventID,
                           snapshot);
    if (!st) return Fail(st.error());
    if (start) return Ok();
  }

  // Completion or end of the write's activity.
  AgentPlatformActivityPO& activity = *w.Activity;
  // Empty is possible only for an end. The object test inside matters for an end as well, because
  // start and complete payloads were already tested.
  if (!in.DisplayPayloadJSON.empty()) {
    if (!semanticDetailObject(in.DisplayPayloadJSON)) {
      return semanticError("non-empty safe detail object is required");
    }
    activity.DisplayPayloadJSON = orm::Json(in.DisplayPayloadJSON);
  }
  activity.Status = in.Status;
  activity.Revision += 1;
  activity.SafeErrorCode = in.SafeErrorCode;
  activity.SafeErrorMessage = in.SafeErrorMessage;
  activity.EndedAt = at;
  activity.UpdatedAt = at;
  return w.Snapshot(activity, in.SourceEventID, snapshot);
}

}  // namespace

// The NUL separators keep field boundaries in the hashed name: types and ids "ab","c" and "a","bc"
// would otherwise give one id. Changing the layout changes the id of the same source.
std::string agentPlatformSemanticActivityID(std::string_view taskID, std::string_view sourceType,
                                            std::string_view sourceID) {
  std::string name;
  name.reserve(taskID.size() + sourceType.size() + sourceID.size() + 2);
  name.append(taskID).push_back('\0');
  name.append(sourceType).push_back('\0');
  name.append(sourceID);
  return "activity_" + UUIDv5(kNamespaceOID, name);
}

Result<ApplyAgentPlatformSemanticActivityResult> ApplyAgentPlatformSemanticActivity(
    const Database& db, const Context& ctx, ApplyAgentPlatformSemanticActivityInput input,
    const AgentPlatformActivitySnapshotBuilder& buildSnapshotPayload) {
  if (Status st = semanticValidate(input, buildSnapshotPayload); !st) return Fail(st.error());
  // Filled in once, so the start, end and seal times set by this write are equal.
  if (input.OccurredAt == Time{}) input.OccurredAt = db.DB.Now();

  semanticSeen seen;
  Result<AgentPlatformTimelineWriteOutcome> out = WriteAgentPlatformTimeline(
      db, ctx,
      AgentPlatformTimelineWriteSpec{
          .TaskID = input.TaskID,
          .RunID = input.RunID,
          .Engine = input.SourceEngine,
          .SourceEventID = input.SourceEventID,
          .OccurredAt = input.OccurredAt,
          .Skip = [&](const AgentPlatformTaskPO& task) -> Result<bool> {
            // A canceled task with a skill is skipped here, while a canceled task with a
            // generation goes on to the approval check.
            if (semanticTaskFinal(task.Status) &&
                !(task.Status == "canceled" && input.Kind == "generation")) {
              return true;
            }
            return HasPendingAgentPlatformGenerationApproval(task);
          }},
      [&](AgentPlatformTimelineWrite& w) -> Status {
        return semanticBody(w, ctx, input, buildSnapshotPayload, seen);
      });
  if (!out) return Fail(out.error());
  ApplyAgentPlatformSemanticActivityResult result;
  result.Ignored = out->Ignored;
  // An ignored write takes its task and activity from seen, not from the outcome, and returns no
  // events.
  if (out->Ignored) {
    result.Task = std::move(seen.Task);
    result.Activity = std::move(seen.Activity);
    return result;
  }
  result.Task = std::move(out->Task);
  result.Activity = std::move(out->Activity);
  result.Events = std::move(out->Events);
  return result;
}

}  // namespace zelnor::database
