/*
 * Reads a runtime session snapshot and, when the session awaits tool results, turns its deferred
 * calls into an APPause. ReadAPPause bounds and canonicalizes the text, decodes it into private
 * records, checks identity and then status, and walks the calls once. Each call goes into
 * pause.Calls, and depending on its tool and kind it may also add a question binding, an approval
 * binding or an execution failure. One bad call fails the whole read, so a caller never gets a
 * partial pause.
 */
#include "zelnor/nativeprotocol/runtime_pause.h"

#include <algorithm>
#include <array>
#include <set>

#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/runtime_json.h"
#include "zelnor/nativeprotocol/runtime_json_internal.h"
#include "zelnor/nativeprotocol/runtime_session_internal.h"
#include "zelnor/nativeprotocol/store_internal.h"

namespace zelnor::nativeprotocol {
namespace {

// The deferred call of a runtime snapshot.
struct apDeferredCall {
  std::string ToolCallID;
  std::string ToolName;
  // Mapped to a call kind by apPendingKind; an unsupported value fails the read.
  std::string Type;
  json::RawJSON Metadata;  // absent: empty; null: "null"

  static const json::Record<apDeferredCall>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<apDeferredCall>("apDeferredCall")
                      .Field("tool_call_id", &apDeferredCall::ToolCallID)
                      .Field("tool_name", &apDeferredCall::ToolName)
                      .Field("type", &apDeferredCall::Type)
                      .Field("metadata", &apDeferredCall::Metadata, json::kOmitEmpty));
    return r;
  }
};

struct apDeferredTools {
  std::vector<apDeferredCall> Calls;
  static const json::Record<apDeferredTools>& JsonRecord() {
    static const auto& r = *new auto(
        json::Record<apDeferredTools>("apDeferredTools").Field("calls", &apDeferredTools::Calls));
    return r;
  }
};

struct apSessionSnapshot {
  std::string SessionID;
  std::string ConversationID;
  std::string TenantID;
  std::string UserID;
  std::string PresetID;
  std::string Status;
  // Required, with at least one call, only when the status awaits tool results.
  std::optional<apDeferredTools> DeferredTools;

  static const json::Record<apSessionSnapshot>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<apSessionSnapshot>("apSessionSnapshot")
                      .Field("session_id", &apSessionSnapshot::SessionID)
                      .Field("conversation_id", &apSessionSnapshot::ConversationID)
                      .Field("tenant_id", &apSessionSnapshot::TenantID)
                      .Field("user_id", &apSessionSnapshot::UserID)
                      .Field("preset_id", &apSessionSnapshot::PresetID)
                      .Field("status", &apSessionSnapshot::Status)
                      .Field("deferred_tools", &apSessionSnapshot::DeferredTools));
    return r;
  }
};

// The metadata of a call that is not a question: only its arguments are read.
struct apCallMetadata {
  json::RawJSON Args;  // absent: empty; null: "null"
  static const json::Record<apCallMetadata>& JsonRecord() {
    static const auto& r = *new auto(json::Record<apCallMetadata>("apCallMetadata")
                                         .Field("args", &apCallMetadata::Args, json::kOmitEmpty));
    return r;
  }
};

// The arguments of an approval call: exactly the prepared request it is about.
struct apApprovalArgs {
  // Becomes the RequestID of the approval binding once it passes ValidWireID.
  std::string RequestID;
  static const json::Record<apApprovalArgs>& JsonRecord() {
    static const auto& r = *new auto(json::Record<apApprovalArgs>("apApprovalArgs")
                                         .Field("request_id", &apApprovalArgs::RequestID));
    return r;
  }
};

// The call kind of a deferred call's type, or nothing for an unsupported type.
std::optional<std::string_view> apPendingKind(std::string_view type) {
  if (type == "call") return kCallKindCall;
  // Two wire types share one kind, so a tool bound to kCallKindApproval may arrive as either.
  if (type == "hitl" || type == "approval") return kCallKindApproval;
  return std::nullopt;
}

// Plain byte order, so "call-10" comes before "call-2".
bool byToolCallID(const PendingCall& a, const PendingCall& b) {
  return a.ToolCallID < b.ToolCallID;
}

}  // namespace

// There are three results: a pause, an empty optional for a session in another known status, and
// an error. Callers have to tell the empty optional from a failure.
Result<std::optional<APPause>> ReadAPPause(std::string_view raw, const APIdentity& expected,
                                           const AllowedTools& allowed) {
  // With no allowed tools every call would be unbound, so this is refused up front, whatever the
  // snapshot's status.
  if (!expected.complete() || allowed.empty()) {
    return Fail(Errorf("%w: incomplete AP identity or no allowed tools", ErrInvalid));
  }
  auto canonical = canonicalRuntimeJSON("AP snapshot", raw);
  if (!canonical) return Fail(canonical.error());
  apSessionSnapshot snapshot;
  if (Status decoded = json::Unmarshal(*canonical, &snapshot); !decoded) {
    return Fail(Errorf("%w: AP snapshot: %v", ErrInvalid, decoded.error()));
  }

  // Comes before the status check, so a foreign snapshot is a conflict and is never reported as a
  // session that is merely not paused.
  if (snapshot.SessionID != expected.Session.ParentSessionID ||
      snapshot.ConversationID != expected.Session.ConversationID ||
      snapshot.TenantID != expected.TenantID || snapshot.UserID != expected.UserID ||
      snapshot.PresetID != expected.PresetID) {
    return Fail(Errorf("%w: AP snapshot belongs to another session", ErrConflict));
  }
  if (snapshot.Status != kAPStatusAwaitingToolResults) {
    // Only a known status may mean "not paused"; an unrecognized one is an error, so it cannot
    // pass silently for a session without pending calls.
    if (knownAPSessionStatus(snapshot.Status)) return std::optional<APPause>();
    return Fail(Errorf("%w: unknown AP status %q", ErrInvalid, snapshot.Status));
  }
  if (!snapshot.DeferredTools || snapshot.DeferredTools->Calls.empty()) {
    return Fail(Errorf("%w: AP snapshot awaits tool results without deferred calls", ErrInvalid));
  }

  APPause pause;
  pause.Session = expected.Session;
  std::set<std::string, std::less<>> seen;
  for (const apDeferredCall& deferred : snapshot.DeferredTools->Calls) {
    if (!ValidWireIDs({deferred.ToolCallID, deferred.ToolName})) {
      return Fail(Errorf("%w: blank or padded AP tool call id or tool name", ErrInvalid));
    }
    // Results are matched to calls by this id, and unique ids also leave the sorts below no ties.
    if (!seen.insert(deferred.ToolCallID).second) {
      return Fail(Errorf("%w: repeated AP tool call id %q", ErrInvalid, deferred.ToolCallID));
    }
    auto kind = apPendingKind(deferred.Type);
    if (!kind) return Fail(Errorf("%w: unsupported AP pending type %q", ErrInvalid, deferred.Type));
    auto bound = allowed.find(deferred.ToolName);
    // The tool must be bound to the same kind it arrives with: one allowed as kCallKindCall but
    // deferred as "hitl" is refused just like a tool that is missing from the map.
    if (bound == allowed.end() || bound->second != *kind) {
      return Fail(Errorf("%w: unbound AP tool %q", ErrConflict, deferred.ToolName));
    }
    PendingCall call{deferred.ToolCallID, std::string(*kind)};
    // Added before the tool-specific branches, so failed executions and questions are listed in
    // Calls as well.
    pause.Calls.push_back(call);
    // The metadata as the snapshot's canonical text holds it (the decoded raw member is written
    // back without HTML escapes, which would change its length for the question limits).
    std::string metadata;
    // Absent metadata leaves the string empty, while an explicit null goes on as the text "null".
    if (!deferred.Metadata.empty()) {
      auto canonicalMetadata = CanonicalJSON(deferred.Metadata.bytes);
      if (!canonicalMetadata) return Fail(canonicalMetadata.error());
      metadata = std::move(*canonicalMetadata);
    }

    if (deferred.ToolName == kExecuteGenerationTool && *kind == kCallKindCall) {
      auto [text, failed] = observedExecuteDispatchFailure(metadata);
      if (failed) {
        // A failure without text is classified as empty text; whatever is not a rejection counts
        // as unavailable.
        if (classifyObservedExecuteFailure(text.value_or("")) == ExecuteFailure::kRejection) {
          pause.ExecutionRejections.push_back(call);
        } else {
          pause.ExecutionUnavailable.push_back(call);
        }
      }
      // Reached without a failure too: metadata of an execute call is not decoded as
      // apCallMetadata below.
      continue;
    }
    if (deferred.ToolName == kAskUserQuestionTool) {
      // Runs before the empty-metadata skip, so a question without metadata is still judged by
      // newQuestionCall.
      auto question =
          newQuestionCall(expected.Session, call, metadata, expected.UnrestrictedQuestions);
      if (!question) return Fail(question.error());
      CallBinding binding;
      binding.Call = call;
      binding.Question = std::move(*question);
      pause.QuestionBindings.push_back(std::move(binding));
      continue;
    }
    // A call without metadata stays in Calls but gets no binding.
    if (metadata.empty()) continue;
    apCallMetadata decodedMetadata;
    if (Status decoded = json::Unmarshal(metadata, &decodedMetadata); !decoded) {
      return Fail(Errorf("%w: AP call metadata: %v", ErrInvalid, decoded.error()));
    }
    // Metadata of plain calls is decoded above as well, so a malformed one fails the read even
    // though its arguments go unused. An approval without args gets no binding, whereas null args
    // are not empty and fail below for lack of a request id.
    if (*kind != kCallKindApproval || decodedMetadata.Args.empty()) continue;
    apApprovalArgs args;
    json::ReadOptions first_value;
    // Text after the first value is tolerated; that value must decode under kStrict.
    first_value.allow_trailing = true;
    if (Status decoded =
            json::Unmarshal(decodedMetadata.Args.bytes, &args, json::kStrict, first_value);
        !decoded || !ValidWireID(args.RequestID)) {
      return Fail(Errorf("%w: invalid native approval request metadata", ErrInvalid));
    }
    CallBinding binding;
    binding.Call = call;
    binding.RequestID = args.RequestID;
    pause.ApprovalBindings.push_back(std::move(binding));
  }
  // Makes Calls and ApprovalBindings independent of the order in which the runtime lists its
  // calls: call-b, call-a becomes call-a, call-b. The other lists keep the snapshot's order.
  std::sort(pause.Calls.begin(), pause.Calls.end(), byToolCallID);
  std::sort(pause.ApprovalBindings.begin(), pause.ApprovalBindings.end(),
            [](const CallBinding& a, const CallBinding& b) {
              return a.Call.ToolCallID < b.Call.ToolCallID;
            });
  return std::optional<APPause>(std::move(pause));
}

}  // namespace zelnor::nativeprotocol
