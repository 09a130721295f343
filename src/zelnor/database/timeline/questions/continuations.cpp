/*
 * Checks, dispatches and records the run that resumes a task after one of its questions is
 * answered. The ownership check compares the continuation run and its command with the asking run,
 * and it first rewrites copies of both execution contexts so that only permitted differences
 * disappear. It expects a pending command, while the two database steps expect a processing one at
 * a given attempt number. Preparing a dispatch writes a marker into the command's last_error_code,
 * and persisting the start demands that same marker, so preparation has to come first. Both steps
 * lock the same three rows in a transaction and decide from what they read there.
 */
#include "zelnor/database/timeline/questions/continuations.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/common/plombilling/plombilling.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/task_binding.h"
#include "zelnor/database/timeline/questions/continuations_internal.h"
#include "zelnor/database/timeline/tasks/json.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/start_contract.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kContinuationAdAgentSurface = "ad_agent";
constexpr std::string_view kContinuationAdAgentScope = "zelnor-ad-agent";
// Either protocol makes a context eligible for the ad command type, but only the direct media one
// may carry an ad_avatar_speak section.
constexpr std::string_view kContinuationTaskProtocol = "mcp-task.v1";
constexpr std::string_view kContinuationDirectMediaProtocol = "ad-direct-media.v1";

// The members of an execution context that decide the command type.
struct continuationManagedTasks {
  std::string Protocol;
  std::string Scope;
  std::string RuntimeScope;

  static const json::Record<continuationManagedTasks>& JsonRecord() {
    // The descriptor is built on first use and deliberately never destroyed, so code running
    // during process exit can still use the reference.
    static const auto& r =
        *new auto(json::Record<continuationManagedTasks>("managedTasks")
                      .Field("protocol", &continuationManagedTasks::Protocol)
                      .Field("scope", &continuationManagedTasks::Scope)
                      .Field("runtime_scope", &continuationManagedTasks::RuntimeScope));
    return r;
  }
};

struct continuationSurface {
  std::string ExecutionSurface;
  // May be absent, in which case the context falls back to the generic continuation command type.
  std::optional<continuationManagedTasks> ManagedTasks;

  static const json::Record<continuationSurface>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<continuationSurface>("continuationSurface")
                      .Field("execution_surface", &continuationSurface::ExecutionSurface)
                      .Field("managed_tasks", &continuationSurface::ManagedTasks));
    return r;
  }
};

// The runtime conversation named by a stored context.
struct continuationStoredConversation {
  std::string PlatformConversationID;

  static const json::Record<continuationStoredConversation>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<continuationStoredConversation>("storedConversation")
                      .Field("platform_conversation_id",
                             &continuationStoredConversation::PlatformConversationID));
    return r;
  }
};

bool continuationManagedProtocol(std::string_view protocol) {
  return protocol == kContinuationTaskProtocol || protocol == kContinuationDirectMediaProtocol;
}

// The match is exact, with no trimming or case folding; a null pointer or a non-string value
// simply fails it.
bool continuationIsString(const json::Value* v, std::string_view want) {
  return v != nullptr && v->IsString() && v->AsString() == want;
}

// Returns a pointer into the map so that callers can edit the member in place; it must not be used
// after that key is erased. Null means the key is absent.
json::Value* continuationMember(AgentPlatformExecutionContext& c, std::string_view key) {
  auto it = c.find(std::string(key));
  return it == c.end() ? nullptr : &it->second;
}

// The text of a string member of an object; empty when absent or not a string.
std::string_view continuationStringOf(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  return v != nullptr && v->IsString() ? std::string_view(v->AsString()) : std::string_view();
}

void continuationRemove(json::Value& object, std::string_view key) {
  // Erases every member with this key, so a duplicated key leaves nothing behind. Pointers
  // previously obtained from Find on this object may be stale afterwards.
  std::vector<json::Member>& members = object.MutableMembers();
  std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
}

// Absent, null or an object without members.
bool continuationEmptyObservation(const json::Value* v) {
  return v == nullptr || v->IsNull() || (v->IsObject() && v->size() == 0);
}

// The text is passed as an argument rather than as the format, so a percent sign in it stays
// literal.
Error continuationRefusal(std::string_view text) { return Errorf("%s", text); }

// A snapshot taken when the rows were locked. Later column updates in the same transaction do not
// change these copies.
struct continuationLockedRows {
  AgentPlatformTaskPO task;
  AgentPlatformRunPO run;
  AgentPlatformTaskCommandPO command;
};

// Task, then run, then command, each FOR UPDATE; a missing row is the ORM's not-found error.
Result<continuationLockedRows> continuationLock(const Context& ctx, const orm::Session& tx,
                                                std::string_view taskID, std::string_view runID,
                                                std::string_view commandID) {
  // Both transactions in this file take the locks through here, so they share one order and cannot
  // deadlock each other on these rows. The run and command are also filtered by task, so an ID
  // belonging to another task is reported as not found.
  continuationLockedRows rows;
  if (Status st = tx.Model<AgentPlatformTaskPO>()
                      .Where("task_id = ?", taskID)
                      .ForUpdate()
                      .First(ctx, &rows.task);
      !st) {
    return Fail(st.error());
  }
  if (Status st = tx.Model<AgentPlatformRunPO>()
                      .Where("run_id = ? AND task_id = ?", runID, taskID)
                      .ForUpdate()
                      .First(ctx, &rows.run);
      !st) {
    return Fail(st.error());
  }
  if (Status st = tx.Model<AgentPlatformTaskCommandPO>()
                      .Where("command_id = ? AND task_id = ?", commandID, taskID)
                      .ForUpdate()
                      .First(ctx, &rows.command);
      !st) {
    return Fail(st.error());
  }
  return rows;
}

// A recorded cancel request counts as stopped even while the status still says running; either the
// time or the request ID is enough.
bool continuationTaskStopped(const AgentPlatformTaskPO& task) {
  return task.CancelRequestedAt.has_value() || !task.CancelRequestID.empty() ||
         task.Status == "completed" || task.Status == "canceled" || task.Status == "failed";
}

// The runtime conversation of a stored context; empty for an empty context.
Result<std::string> continuationStoredConversationID(std::string_view stored) {
  if (TrimSpace(stored).empty()) return std::string();
  continuationStoredConversation decoded;
  if (Status st = json::Unmarshal(stored, &decoded); !st) return Fail(st.error());
  return std::move(decoded.PlatformConversationID);
}

}  // namespace

std::string AgentPlatformAdQuestionCommandType(std::string_view runtimeScope) {
  // The hash gives the type a fixed length whatever the scope contains. The scope is hashed as it
  // stands, so a difference of one space yields a different type.
  return std::string(kAgentPlatformAdQuestionCommandTypePrefix) + Sha256Hex(runtimeScope);
}

// Chooses the command type from the context alone. The ad type needs the ad surface, a managed
// protocol, the ad scope and a non-empty runtime scope together; anything less, including JSON
// that does not decode, yields the generic type. checkAgentPlatformQuestionContinuation recomputes
// this value, so a change here also changes which commands it accepts.
std::string AgentPlatformQuestionContinuationCommandType(std::string_view rawContext) {
  continuationSurface surface;
  if (Status st = json::Unmarshal(rawContext, &surface); !st) {
    return std::string(kAgentPlatformStartContinuationCommandType);
  }
  if (surface.ExecutionSurface == kContinuationAdAgentSurface && surface.ManagedTasks &&
      continuationManagedProtocol(surface.ManagedTasks->Protocol) &&
      surface.ManagedTasks->Scope == kContinuationAdAgentScope &&
      !surface.ManagedTasks->RuntimeScope.empty()) {
    return AgentPlatformAdQuestionCommandType(surface.ManagedTasks->RuntimeScope);
  }
  return std::string(kAgentPlatformStartContinuationCommandType);
}

// Lists the derived type first and the generic one second. For an ad context that is two entries;
// when the derived type is already the generic one, it is listed once.
std::vector<std::string> AgentPlatformQuestionContinuationCommandTypes(
    std::string_view rawContext) {
  std::string derived = AgentPlatformQuestionContinuationCommandType(rawContext);
  if (derived == kAgentPlatformStartContinuationCommandType) return {std::move(derived)};
  return {std::move(derived), std::string(kAgentPlatformStartContinuationCommandType)};
}

// Decodes a context and drops the four top-level keys that identify a single question and answer,
// so that a parent and its continuation can be compared. For example,
// {"task_id":"t1","question_id":"q1"} becomes {"task_id":"t1"}. Nested members are untouched, a
// repeated key keeps its last value, and JSON that is not an object is an error.
Result<AgentPlatformExecutionContext> agentPlatformQuestionContinuationExecutionContext(
    std::string_view raw) {
  Result<json::Value> decoded = json::Parse(raw, {json::Duplicates::kLastWins});
  if (!decoded) return Fail(decoded.error());
  if (!decoded->IsObject()) return Fail(Errorf("continuation context must be an object"));
  AgentPlatformExecutionContext context;
  for (json::Member& m : decoded->MutableMembers()) {
    context.insert_or_assign(std::move(m.key), std::move(m.value));
  }
  for (std::string_view key :
       {"question_id", "asked_run_id", "continuation_run_id", "client_answer_id"}) {
    context.erase(std::string(key));
  }
  return context;
}

std::string agentPlatformExecutionContextJSON(const AgentPlatformExecutionContext& context) {
  std::vector<json::Member> members;
  members.reserve(context.size());
  for (const auto& [key, value] : context) members.push_back(json::Member{key, value});
  return json::Write(json::Value::Object(std::move(members)));
}

// Removes from two stripped contexts the differences an ad continuation is allowed to have, after
// verifying each one. Both maps are edited in place and may be partly changed when a refusal is
// returned, so pass copies and discard them on error.
Status normalizeAdQuestionContinuationRebinding(AgentPlatformExecutionContext& parent,
                                                AgentPlatformExecutionContext& child,
                                                std::string_view askedRunID,
                                                std::string_view nextRunID) {
  json::Value* parentBinding = continuationMember(parent, "managed_tasks");
  // The parent alone decides whether these rules apply. A parent without an ad binding leaves both
  // maps unchanged, so any difference in the child then has to survive the caller's equality
  // comparison.
  if (parentBinding == nullptr || !parentBinding->IsObject() ||
      !continuationIsString(continuationMember(parent, "execution_surface"),
                            kContinuationAdAgentSurface)) {
    return Ok();
  }

  json::Value* childBinding = continuationMember(child, "managed_tasks");
  const json::Value* protocol = parentBinding->Find("protocol");
  const json::Value* runtimeScope = parentBinding->Find("runtime_scope");
  // The protocol, scope and runtime scope are validated only on the parent; the child's values are
  // held to them by the equality comparison that follows in the caller.
  if (childBinding == nullptr || !childBinding->IsObject() ||
      !continuationIsString(continuationMember(child, "execution_surface"),
                            kContinuationAdAgentSurface) ||
      protocol == nullptr || !protocol->IsString() ||
      !continuationManagedProtocol(protocol->AsString()) ||
      !continuationIsString(parentBinding->Find("scope"), kContinuationAdAgentScope) ||
      runtimeScope == nullptr || !runtimeScope->IsString() || IsBlank(runtimeScope->AsString())) {
    return continuationRefusal(kAdQuestionContinuationIdentityInvalid);
  }
  // Has to be read before the removals below, because protocol points into the parent binding
  // whose members are about to be erased.
  const bool directMedia = protocol->AsString() == kContinuationDirectMediaProtocol;

  json::Value* parentAds = continuationMember(parent, "ads_tools");
  json::Value* childAds = continuationMember(child, "ads_tools");
  // The empty ID tests matter because a missing run_id reads as empty text and would otherwise
  // match an empty ID. Passing this check also proves that both run_id members exist as strings,
  // which the dereference further down relies on.
  if (parentAds == nullptr || !parentAds->IsObject() || childAds == nullptr ||
      !childAds->IsObject() || askedRunID.empty() || nextRunID.empty() ||
      TrimSpace(continuationStringOf(*parentAds, "run_id")) != askedRunID ||
      TrimSpace(continuationStringOf(*childAds, "run_id")) != nextRunID) {
    return continuationRefusal(kAdQuestionContinuationAdsRunInvalid);
  }

  // Only the child must be free of observations; whatever the parent gathered is dropped without
  // inspection. A child with "sessions": {} passes, while "sessions": [] is refused because only
  // null or an empty object counts as empty.
  for (std::string_view observation : {"sessions", "task_statuses"}) {
    if (!continuationEmptyObservation(childBinding->Find(observation))) {
      return continuationRefusal(kAdQuestionContinuationObservationsCrossed);
    }
    continuationRemove(*parentBinding, observation);
    continuationRemove(*childBinding, observation);
  }

  // The child may omit the flag or hold null or false. Any other value is refused, including 0 or
  // a string, and the parent's value is discarded unchecked.
  const json::Value* waiting = childBinding->Find("waiting_user");
  if (waiting != nullptr && !waiting->IsNull() && !(waiting->IsBool() && !waiting->AsBool())) {
    return continuationRefusal(kAdQuestionContinuationWaitingInvalid);
  }
  continuationRemove(*parentBinding, "waiting_user");
  continuationRemove(*childBinding, "waiting_user");

  // Copies the parent's stored value rather than askedRunID. The check above trimmed spaces, so if
  // the parent holds " r1 " and the child "r2", the child must become " r1 " for the two to
  // compare equal.
  childAds->Set("run_id", *parentAds->Find("run_id"));

  json::Value* parentAvatar = continuationMember(parent, "ad_avatar_speak");
  json::Value* childAvatar = continuationMember(child, "ad_avatar_speak");
  const bool parentHasAvatar = parentAvatar != nullptr && !parentAvatar->IsNull();
  const bool childHasAvatar = childAvatar != nullptr && !childAvatar->IsNull();
  if (!parentHasAvatar && !childHasAvatar) return Ok();
  // The avatar section must be on both sides or on neither, and only under the direct media
  // protocol. Its run IDs are matched without trimming, unlike those of ads_tools.
  if (!directMedia || !parentHasAvatar || !childHasAvatar || !parentAvatar->IsObject() ||
      !childAvatar->IsObject() || !continuationIsString(parentAvatar->Find("run_id"), askedRunID) ||
      !continuationIsString(childAvatar->Find("run_id"), nextRunID)) {
    return continuationRefusal(kAdQuestionContinuationAvatarRunInvalid);
  }
  childAvatar->Set("run_id", *parentAvatar->Find("run_id"));
  return Ok();
}

// Verifies, without writing anything, that a continuation run and its command belong to this task,
// question, asking run and answer. The first mismatch is returned, so the order of the blocks
// decides which error a caller sees.
Status checkAgentPlatformQuestionContinuation(const AgentPlatformTaskPO& task,
                                              std::string_view questionID,
                                              const AgentPlatformRunPO& askingRun,
                                              const AgentPlatformRunPO& continuationRun,
                                              const AgentPlatformTaskCommandPO& command,
                                              std::string_view clientAnswerID) {
  const AgentPlatformRunPO& run = continuationRun;
  const std::string& context = run.ContinuationContextJSON.text;
  // A continuation may have no cursor or inherit the asking run's. With "e5" on the asking run, an
  // empty value or "e5" passes and "e6" is a state conflict.
  if (!run.LastPlatformSSEID.empty() && run.LastPlatformSSEID != askingRun.LastPlatformSSEID) {
    return Errorf("%w: continuation run %s carries another stream cursor",
                  ErrAgentPlatformQuestionStateConflict, run.RunID);
  }
  // Requiring the created status means this check no longer passes once the start has been
  // persisted, since that sets the run to running.
  if (run.TaskID != task.TaskID || run.ParentRunID != askingRun.RunID ||
      run.SourceQuestionID != questionID || run.ProjectID != task.ProjectID ||
      run.ThreadID != task.ThreadID || run.ConversationID != task.ConversationID ||
      run.Status != "created" || run.RunReason != "question_answer" ||
      run.InputVisibility != "internal" || run.RunScope != "main" ||
      run.SkillID != askingRun.SkillID || run.PlatformPresetID != askingRun.PlatformPresetID ||
      context.empty() || !json::Parse(context, {json::Duplicates::kLastWins})) {
    return continuationRefusal(kQuestionContinuationRunOwnershipInvalid);
  }

  // The type is derived again from the run's context, so a generic command is refused for an ad
  // context. The key ties the command to one answer: client answer "a1" requires
  // "question_answer:a1".
  if (command.TaskID != task.TaskID ||
      command.CommandType != AgentPlatformQuestionContinuationCommandType(context) ||
      command.IdempotencyKey != "question_answer:" + std::string(clientAnswerID) ||
      command.Status != "pending") {
    return continuationRefusal(kQuestionContinuationCommandOwnershipInvalid);
  }

  Result<json::Value> decoded = AgentPlatformDecodeJSON(context);
  if (!decoded) return continuationRefusal(kQuestionContinuationContextInvalid);
  // A missing or non-string member reads as empty text and therefore matches an empty expected
  // value. An absent skill_id is accepted when the asking run has no skill.
  auto names = [&](const json::Value& object, std::string_view key, std::string_view want) {
    return TrimSpace(continuationStringOf(object, key)) == want;
  };
  // The closing blank test is needed because of that leniency: without it, a missing
  // platform_conversation_id would match an asking run that has no runtime conversation.
  if (!decoded->IsObject() || !names(*decoded, "project_id", task.ProjectID) ||
      !names(*decoded, "thread_id", task.ThreadID) || !names(*decoded, "task_id", task.TaskID) ||
      !names(*decoded, "question_id", questionID) ||
      !names(*decoded, "asked_run_id", askingRun.RunID) ||
      !names(*decoded, "continuation_run_id", run.RunID) ||
      !names(*decoded, "client_answer_id", clientAnswerID) ||
      !names(*decoded, "conversation_id", task.ConversationID) ||
      !names(*decoded, "platform_preset_id", askingRun.PlatformPresetID) ||
      !names(*decoded, "skill_id", askingRun.SkillID) ||
      !names(*decoded, "platform_conversation_id", askingRun.PlatformConversationID) ||
      IsBlank(askingRun.PlatformConversationID)) {
    return continuationRefusal(kQuestionContinuationContextOwnershipInvalid);
  }

  Result<AgentPlatformExecutionContext> parent =
      agentPlatformQuestionContinuationExecutionContext(askingRun.ContinuationContextJSON.text);
  if (!parent) return continuationRefusal(kQuestionContinuationParentContextInvalid);
  Result<AgentPlatformExecutionContext> child =
      agentPlatformQuestionContinuationExecutionContext(context);
  if (!child) return continuationRefusal(kQuestionContinuationChildContextInvalid);
  // Must come before the comparison below, which would otherwise reject an ad continuation for its
  // own run IDs.
  if (Status st =
          normalizeAdQuestionContinuationRebinding(*parent, *child, askingRun.RunID, run.RunID);
      !st) {
    return Fail(st.error());
  }
  // Beyond the stripped identity keys and the ad differences just normalized, the child must keep
  // the parent's context. A changed model setting or an extra member is enough to refuse it.
  if (!AgentPlatformJSONSemanticallyEqual(agentPlatformExecutionContextJSON(*parent),
                                          agentPlatformExecutionContextJSON(*child))) {
    return continuationRefusal(kQuestionContinuationExecutionContextDiffers);
  }

  Result<json::Value> payload = AgentPlatformDecodeJSON(command.PayloadJSON.text);
  if (!payload) return continuationRefusal(kQuestionContinuationCommandPayloadInvalid);
  // Stricter than the context check above: the member must be present as a string even when the
  // expected value is empty. It may only be called once payload is known to be an object, which a
  // non-null carried establishes.
  auto namesString = [&](std::string_view key, std::string_view want) {
    const json::Value* v = payload->Find(key);
    return v != nullptr && v->IsString() && TrimSpace(v->AsString()) == want;
  };
  const json::Value* carried =
      payload->IsObject() ? payload->Find("continuation_context") : nullptr;
  if (carried == nullptr || !namesString("task_id", task.TaskID) ||
      !namesString("question_id", questionID) || !namesString("asked_run_id", askingRun.RunID) ||
      !namesString("run_id", run.RunID) || !namesString("client_answer_id", clientAnswerID) ||
      !AgentPlatformJSONSemanticallyEqual(json::Write(*carried), context)) {
    return continuationRefusal(kQuestionContinuationCommandContextInvalid);
  }
  return Ok();
}

// Claims the right to dispatch a command for one attempt. False means the rows no longer permit it
// and nothing was written; true means the marker is stored for
// PersistAgentPlatformContinuationStart to match.
Result<bool> PrepareAgentPlatformContinuationDispatch(const Database& db, const Context& ctx,
                                                      std::string_view taskID,
                                                      std::string_view runID,
                                                      std::string_view commandID, int64_t attempt,
                                                      std::string_view dispatchMarker, Time now) {
  return db.DB.Transaction<bool>(ctx, [&](orm::Session& tx) -> Result<bool> {
    Result<continuationLockedRows> rows = continuationLock(ctx, tx, taskID, runID, commandID);
    if (!rows) return Fail(rows.error());
    // A cancel request stops a new dispatch but not one already marked. If the command already
    // holds this marker, the call can be repeated and still succeeds after cancellation.
    const bool blocked =
        rows->task.CancelRequestedAt.has_value() && rows->command.LastErrorCode != dispatchMarker;
    // The attempt number fences off stale workers: a caller holding attempt 1 gets false once the
    // row has reached attempt 2.
    if (rows->task.Status != "running" || rows->task.CurrentRunID != runID || blocked ||
        rows->run.Status != "created" || rows->command.Status != "processing" ||
        rows->command.Attempts != attempt) {
      return false;
    }
    // The last_error_code column doubles as the dispatch marker, so anything that overwrites it
    // between the two steps makes the persist step fail.
    Result<int64_t> n = tx.Model<AgentPlatformTaskCommandPO>()
                            .Where("command_id = ?", commandID)
                            .UpdateColumns(ctx, orm::ColumnMap{{"last_error_code", dispatchMarker},
                                                               {"updated_at", now}});
    if (!n) return Fail(n.error());
    return true;
  });
}

// Records the runtime identity of an accepted start and moves the run from created to running. The
// result says whether the task has stopped: true means the start was recorded but the native
// binding was skipped, false means the binding step also succeeded. Repeating the call with the
// same identity is accepted while the command still holds the marker.
Result<bool> PersistAgentPlatformContinuationStart(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view commandID, int64_t attempt, std::string_view dispatchMarker,
    std::string_view platformConversationID, std::string_view platformSessionID,
    std::string_view platformStreamKey, std::string_view acceptedContinuationContextJSON,
    Time now) {
  return db.DB.Transaction<bool>(ctx, [&](orm::Session& tx) -> Result<bool> {
    Result<continuationLockedRows> rows = continuationLock(ctx, tx, taskID, runID, commandID);
    if (!rows) return Fail(rows.error());
    const AgentPlatformTaskPO& task = rows->task;
    const AgentPlatformRunPO& run = rows->run;
    const AgentPlatformTaskCommandPO& command = rows->command;
    // Unlike preparation, a mismatch here is an error rather than false, because the caller claims
    // a dispatch that this row does not show.
    if (command.Status != "processing" || command.Attempts != attempt ||
        command.LastErrorCode != dispatchMarker) {
      return Fail(Errorf("%w: command %s is not the prepared dispatch",
                         ErrAgentPlatformQuestionStateConflict, command.CommandID));
    }

    const std::string& stored = run.ContinuationContextJSON.text;
    // Everything below uses this combined result, not the raw argument, both for deriving the
    // contract and for the stored column.
    Result<std::string> accepted =
        common::plombilling::PreserveJSON(stored, acceptedContinuationContextJSON);
    if (!accepted) return Fail(accepted.error());

    Result<std::optional<nativeprotocol::NativeProtocolStartContract>> contract =
        nativeprotocol::NativeProtocolAcceptedStartContract(stored, *accepted);
    if (!contract) return Fail(contract.error());
    if (*contract) {
      if (command.CommandType != kAgentPlatformStartInitialCommandType) {
        return Fail(Errorf("%w: a native protocol start needs a %s command",
                           ErrAgentPlatformQuestionStateConflict,
                           kAgentPlatformStartInitialCommandType));
      }
      // A cursor is tied to its conversation, so a native start that already has one may not move
      // to another. Other starts handle this further down by clearing the cursor.
      if (!run.LastPlatformSSEID.empty() && platformConversationID != run.PlatformConversationID) {
        return Fail(Errorf("%w: run %s has a stream cursor on another runtime conversation",
                           ErrAgentPlatformQuestionStateConflict, run.RunID));
      }
    }

    // Recognizes a repeated call by conversation and session only. The stream key and context are
    // not compared, and the values already stored for them stay as they are.
    const bool alreadyStarted = run.Status == "running" &&
                                run.PlatformConversationID == platformConversationID &&
                                run.PlatformSessionID == platformSessionID;
    if (!alreadyStarted) {
      // A run that is neither freshly created nor already started with this identity cannot be
      // started, nor can one the task has since moved on from.
      if (run.Status != "created" || task.CurrentRunID != run.RunID) {
        return Fail(
            Errorf("%w: run %s cannot start", ErrAgentPlatformQuestionStateConflict, run.RunID));
      }
      if (IsBlank(platformConversationID) || IsBlank(platformSessionID)) {
        return Fail(Errorf("persist continuation start: complete platform identity is required"));
      }
      if (accepted->empty() || !json::Parse(*accepted, {json::Duplicates::kLastWins})) {
        return Fail(
            Errorf("persist continuation start: accepted continuation context is required"));
      }
      orm::ColumnMap update{{"status", "running"},
                            {"platform_conversation_id", platformConversationID},
                            {"platform_session_id", platformSessionID},
                            {"platform_stream_key", platformStreamKey},
                            {"platform_status", ""},
                            {"continuation_context_json", orm::Json(*accepted)},
                            {"updated_at", now}};
      // Keeps the cursor only if the previously stored context names the conversation now started.
      // With "c1" stored, starting on "c1" keeps it and "c2" clears it; an empty stored context
      // also clears it, since the new ID is never blank here.
      if (!*contract && !run.LastPlatformSSEID.empty()) {
        Result<std::string> storedConversation = continuationStoredConversationID(stored);
        if (!storedConversation) return Fail(storedConversation.error());
        if (*storedConversation != platformConversationID) update.Set("last_platform_sse_id", "");
      }
      Result<int64_t> n =
          tx.Model<AgentPlatformRunPO>().Where("run_id = ?", run.RunID).UpdateColumns(ctx, update);
      if (!n) return Fail(n.error());
    }

    // Tested after the run update, so a task cancelled during the dispatch still has its runtime
    // identity on record.
    if (continuationTaskStopped(task)) return true;
    // Also reached on a repeated call, so the binding step has to tolerate running again. The run
    // passed in still holds the values read under the lock, which is why the new conversation ID
    // is given separately.
    ZELNOR_RETURN_IF_ERROR(
        BindNativeProtocolAcceptedStart(db, ctx, tx, task, run, *contract, platformConversationID));
    return false;
  });
}

}  // namespace zelnor::database
