/*
 * Builds the request that answers a paused session and converts it to and from JSON. BuildAPResume
 * ties the feedback to the pause of one session, passes each answer through normalizeFeedback, and
 * accepts only feedback that answers every pending call exactly once and with the right kind. The
 * codec treats the request as three records, the resume, an optional environment and a tail, which
 * share one flat JSON object: Encode splices their members in that order, and Decode reads the
 * same object once for each part.
 */
#include "zelnor/nativeprotocol/runtime_resume.h"

#include <algorithm>
#include <array>

#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/runtime_json.h"
#include "zelnor/nativeprotocol/store_internal.h"

namespace zelnor::nativeprotocol {
namespace {

// The members of APResumeRequest written after the environment.
const json::Record<APResumeRequest>& resumeRequestTail() {
  // Allocated once on first use and not destroyed, so the reference stays usable while other
  // statics are torn down at exit. The records below do the same.
  static const auto& r = *new auto(
      json::Record<APResumeRequest>("APResumeRequest")
          .Field("tenant_id", &APResumeRequest::TenantID)
          .Field("user_id", &APResumeRequest::UserID)
          .Field("idempotency_key", &APResumeRequest::IdempotencyKey)
          .Field("mode", &APResumeRequest::Mode)
          .Field("transport", &APResumeRequest::Transport)
          .Field("reuse_last_config_override", &APResumeRequest::ReuseLastConfigOverride)
          .Field("request_metadata", &APResumeRequest::RequestMetadata, json::kOmitEmpty));
  return r;
}

// Appends the members of an encoded object (without its braces) to out.
void spliceMembers(std::string& out, std::string_view object) {
  // The object must have at least its two braces. With out holding only "{", the object {"a":1}
  // gives {"a":1 and a following {"b":2} gives {"a":1,"b":2. An empty object adds nothing, not
  // even a comma.
  std::string_view body = object.substr(1, object.size() - 2);
  if (body.empty()) return;
  if (out.size() > 1) out.push_back(',');
  out.append(body);
}

}  // namespace

const json::Record<SandboxMount>& SandboxMount::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<SandboxMount>("SandboxMount")
                    .Field("server_addr", &SandboxMount::ServerAddr)
                    .Field("mount_dir", &SandboxMount::MountDir)
                    .Field("description", &SandboxMount::Description, json::kOmitEmpty));
  return r;
}

const json::Record<APResumeEnvironment>& APResumeEnvironment::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<APResumeEnvironment>("APResumeEnvironment")
                    .Field("project_ids", &APResumeEnvironment::ProjectIDs)
                    .Field("sandbox_mounts", &APResumeEnvironment::SandboxMounts)
                    .Field("environment_mode", &APResumeEnvironment::EnvironmentMode)
                    .Field("sandbox_image", &APResumeEnvironment::SandboxImage)
                    .Field("shell_env", &APResumeEnvironment::ShellEnv));
  return r;
}

Result<APResumeRequest> BuildAPResume(const APIdentity& identity, const APPause& pause,
                                      const Resume& feedback, std::string_view idempotencyKey) {
  if (!identity.complete() || !ValidWireID(idempotencyKey) ||
      idempotencyKey.size() > kMaxAPIdempotencyKeyBytes) {
    return Fail(Errorf("%w: incomplete AP identity or invalid idempotency key", ErrInvalid));
  }
  if (pause.Session != identity.Session ||
      feedback.ConversationID != identity.Session.ConversationID ||
      feedback.ResumeFrom != identity.Session.ParentSessionID) {
    return Fail(Errorf("%w: AP pause or feedback of another session", ErrConflict));
  }
  // Without this check, an empty pause with empty feedback would pass the completeness test at the
  // end.
  if (pause.Calls.empty()) return Fail(Errorf("%w: AP pause without calls", ErrInvalid));
  std::map<std::string, std::string, std::less<>> open;  // tool call id to kind
  for (const PendingCall& call : pause.Calls) {
    // emplace reports a repeated id; letting it through would allow one answer to close two calls.
    if (!call.valid() || !open.emplace(call.ToolCallID, call.Kind).second) {
      return Fail(Errorf("%w: invalid or repeated AP pending call", ErrInvalid));
    }
  }

  APResumeRequest request;
  request.Resume.ConversationID = identity.Session.ConversationID;
  request.Resume.ResumeFrom = identity.Session.ParentSessionID;
  request.TenantID = identity.TenantID;
  request.UserID = identity.UserID;
  request.IdempotencyKey = std::string(idempotencyKey);
  request.Mode = std::string(kAPResumeMode);
  request.Transport = std::string(kAPResumeTransport);
  request.ReuseLastConfigOverride = true;

  // Each accepted answer erases its entry from open, so a second answer to the same call finds
  // none and is a conflict. The kind is copied into answer before the erase invalidates the
  // iterator.
  for (const UserInteraction& interaction : feedback.UserInteractions) {
    auto it = open.find(interaction.ToolCallID);
    if (it == open.end() || it->second != kCallKindApproval) {
      return Fail(Errorf("%w: AP interaction for call %q that is not an open approval", ErrConflict,
                         interaction.ToolCallID));
    }
    Feedback answer;
    answer.Call = PendingCall{interaction.ToolCallID, it->second};
    answer.Approval = interaction.Approval;
    auto normalized = normalizeFeedback(answer);
    if (!normalized) return Fail(normalized.error());
    request.Resume.UserInteractions.push_back(
        UserInteraction{interaction.ToolCallID, *normalized->Approval});
    open.erase(it);
  }
  for (const ToolResult& result : feedback.ToolResults) {
    auto it = open.find(result.ToolCallID);
    if (it == open.end() || it->second != kCallKindCall) {
      return Fail(Errorf("%w: AP tool result for call %q that is not an open call", ErrConflict,
                         result.ToolCallID));
    }
    Feedback answer;
    answer.Call = PendingCall{result.ToolCallID, it->second};
    answer.Content = result.Content;
    auto normalized = normalizeFeedback(answer);
    if (!normalized) return Fail(normalized.error());
    request.Resume.ToolResults.push_back(ToolResult{result.ToolCallID, normalized->Content});
    open.erase(it);
  }
  // Partial feedback is refused as a whole: with c1 and c2 pending and an answer for c1 only, c2
  // is still in open here.
  if (!open.empty()) return Fail(Errorf("%w: AP pause feedback is incomplete", ErrConflict));
  // Sorting makes the request independent of the order in which the feedback arrived. No two ids
  // in a list are equal, since each was erased from open once, so the unstable sort has no ties to
  // reorder.
  std::sort(request.Resume.UserInteractions.begin(), request.Resume.UserInteractions.end(),
            [](const UserInteraction& a, const UserInteraction& b) {
              return a.ToolCallID < b.ToolCallID;
            });
  std::sort(request.Resume.ToolResults.begin(), request.Resume.ToolResults.end(),
            [](const ToolResult& a, const ToolResult& b) { return a.ToolCallID < b.ToolCallID; });
  return request;
}

}  // namespace zelnor::nativeprotocol

namespace zelnor::json {

using nativeprotocol::APResumeEnvironment;
using nativeprotocol::APResumeRequest;
using nativeprotocol::Resume;

Status Codec<APResumeRequest>::Encode(std::string& out, const APResumeRequest& v,
                                      const WriteOptions& o) {
  // The object is joined in a local string, so out stays untouched if a part fails. It also keeps
  // the comma test of spliceMembers correct when out already holds other text.
  std::string part;
  std::string joined = "{";
  if (Status s = Codec<Resume>::Encode(part, v.Resume, o); !s) return Fail(s.error());
  nativeprotocol::spliceMembers(joined, part);
  if (v.Environment) {
    part.clear();
    if (Status s = Codec<APResumeEnvironment>::Encode(part, *v.Environment, o); !s) {
      return Fail(s.error());
    }
    nativeprotocol::spliceMembers(joined, part);
  }
  part.clear();
  if (Status s = nativeprotocol::resumeRequestTail().Encode(&v, part, o); !s) {
    return Fail(s.error());
  }
  nativeprotocol::spliceMembers(joined, part);
  joined.push_back('}');
  out.append(joined);
  return Ok();
}

Status Codec<APResumeRequest>::Decode(const Value& v, APResumeRequest& out, DecodeState& st) {
  if (!v.IsObject()) return st.TypeError(KindName(v.kind()), GoType());
  const bool refuse_unknown = st.options.refuse_unknown;
  st.options.refuse_unknown = false;  // each part sees the others' keys
  Status decoded = Codec<Resume>::Decode(v, out.Resume, st);
  // The environment is optional, so it is decoded only if at least one of its keys is present;
  // otherwise out.Environment keeps what it had.
  bool has_environment = false;
  for (const Member& m : v.Members()) {
    if (APResumeEnvironment::JsonRecord().Match(m.key, st.options.fold_keys))
      has_environment = true;
  }
  if (decoded && has_environment) {
    // Decoding starts from a copy of the current environment and is stored only on success.
    APResumeEnvironment environment = out.Environment.value_or(APResumeEnvironment{});
    decoded = Codec<APResumeEnvironment>::Decode(v, environment, st);
    if (decoded) out.Environment = std::move(environment);
  }
  if (decoded) decoded = nativeprotocol::resumeRequestTail().Decode(v, &out, st);
  // The state is shared with the caller, so the option is put back before any return, on failure
  // too.
  st.options.refuse_unknown = refuse_unknown;
  if (!decoded) return Fail(decoded.error());
  // With the check switched off for the parts, it is made here for the whole object: a key is
  // unknown only if none of the three records matches it.
  if (refuse_unknown) {
    for (const Member& m : v.Members()) {
      const bool fold = st.options.fold_keys;
      if (!Resume::JsonRecord().Match(m.key, fold) &&
          !APResumeEnvironment::JsonRecord().Match(m.key, fold) &&
          !nativeprotocol::resumeRequestTail().Match(m.key, fold)) {
        return Errorf("json: unknown field %q", m.key);
      }
    }
  }
  return Ok();
}

}  // namespace zelnor::json
