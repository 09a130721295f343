/*
 * Turns runtime JSON into checked results: the answer to a resume post becomes an APAcceptance,
 * and a child session snapshot becomes that child's status. Both readers check their arguments,
 * bound and canonicalize the text, decode it into a private record and then compare the record
 * with the paused parent. VerifyAPChild first checks a received acceptance, then hands the
 * snapshot on to VerifyAPChildLineage. Text that does not decode is ErrInvalid, while a decoded
 * record that names another session is ErrConflict.
 */
#include "zelnor/nativeprotocol/runtime_child.h"

#include <algorithm>
#include <array>

#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/runtime_json.h"
#include "zelnor/nativeprotocol/runtime_json_internal.h"

namespace zelnor::nativeprotocol {
namespace {

// The runtime's answer to a resume post.
struct apAcceptanceResponse {
  // Embedded, so its three members sit at the top level of the answer, beside outcome.
  APAcceptance Acceptance;
  std::string Outcome;
  // A missing member leaves this empty, just as an explicit empty string does.
  std::string QueueItemID;
  static const json::Record<apAcceptanceResponse>& JsonRecord() {
    // Built on first use and never destroyed, so references to the record stay valid until the
    // program exits.
    static const auto& r =
        *new auto(json::Record<apAcceptanceResponse>("apAcceptanceResponse")
                      .Embed(&apAcceptanceResponse::Acceptance)
                      .Field("outcome", &apAcceptanceResponse::Outcome)
                      .Field("queue_item_id", &apAcceptanceResponse::QueueItemID));
    return r;
  }
};

// A session snapshot as the child lineage reads it.
struct apChildSnapshot {
  std::string SessionID;
  std::string ParentSessionID;
  std::string ConversationID;
  std::string TenantID;
  std::string UserID;
  std::string PresetID;
  std::string Status;
  static const json::Record<apChildSnapshot>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<apChildSnapshot>("apChildSnapshot")
                      .Field("session_id", &apChildSnapshot::SessionID)
                      .Field("parent_session_id", &apChildSnapshot::ParentSessionID)
                      .Field("conversation_id", &apChildSnapshot::ConversationID)
                      .Field("tenant_id", &apChildSnapshot::TenantID)
                      .Field("user_id", &apChildSnapshot::UserID)
                      .Field("preset_id", &apChildSnapshot::PresetID)
                      .Field("status", &apChildSnapshot::Status));
    return r;
  }
};

}  // namespace

// The match is exact, so "Running" is unknown. ReadAPPause relies on this list too, to tell a
// session that is not paused from a status it cannot interpret.
bool knownAPSessionStatus(std::string_view status) {
  static constexpr std::array<std::string_view, 11> kStatuses = {"awaiting_tool_results",
                                                                 "failed",
                                                                 "killed",
                                                                 "paused",
                                                                 "crashed",
                                                                 "created",
                                                                 "running",
                                                                 "archived",
                                                                 "draining",
                                                                 "committed",
                                                                 "interrupted"};
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

const json::Record<APAcceptance>& APAcceptance::JsonRecord() {
  static const auto& r = *new auto(json::Record<APAcceptance>("APAcceptance")
                                       .Field("conversation_id", &APAcceptance::ConversationID)
                                       .Field("session_id", &APAcceptance::SessionID)
                                       .Field("stream_key", &APAcceptance::StreamKey));
  return r;
}

Result<APAcceptance> ReadAPAcceptance(int httpStatus, std::string_view body,
                                      const Session& parent) {
  // Nothing in the body is looked at until the status and the parent's ids pass; the comparisons
  // below need usable parent ids.
  if (httpStatus != 202 || !ValidWireIDs({parent.ConversationID, parent.ParentSessionID})) {
    return Fail(Errorf("%w: AP resume answered with status %d", ErrInvalid, httpStatus));
  }
  auto canonical = canonicalRuntimeJSON("AP acceptance", body);
  if (!canonical) return Fail(canonical.error());
  apAcceptanceResponse response;
  if (Status decoded = json::Unmarshal(*canonical, &response); !decoded) {
    return Fail(Errorf("%w: AP acceptance: %v", ErrInvalid, decoded.error()));
  }
  const APAcceptance& a = response.Acceptance;
  // Ids in the answer that are blank, padded or over 512 bytes count as a conflict here, not as
  // invalid input. With parent sess-1, an answer naming sess-2 can pass, but one naming sess-1
  // cannot, since a resume has to start a new session.
  if (response.Outcome != "started" || !response.QueueItemID.empty() ||
      a.ConversationID != parent.ConversationID || !ValidWireIDs({a.SessionID, a.StreamKey}) ||
      a.SessionID == parent.ParentSessionID) {
    return Fail(Errorf("%w: AP resume was not started as a new child session", ErrConflict));
  }
  // Returned as a copy, because a refers into the local response.
  return a;
}

Result<std::string> VerifyAPChild(std::string_view snapshot, const APIdentity& parent,
                                  const APAcceptance& acceptance) {
  // The acceptance is an argument here, so malformed ids in it are ErrInvalid, unlike in
  // ReadAPAcceptance.
  if (!parent.complete() || !ValidWireIDs({acceptance.SessionID, acceptance.StreamKey})) {
    return Fail(Errorf("%w: incomplete AP identity or acceptance", ErrInvalid));
  }
  if (acceptance.ConversationID != parent.Session.ConversationID ||
      acceptance.SessionID == parent.Session.ParentSessionID) {
    return Fail(Errorf("%w: AP acceptance of another conversation or session", ErrConflict));
  }
  // The snapshot's own session id is compared there: an acceptance of sess-3 with a snapshot of
  // sess-2 passes the checks above and ends as ErrConflict.
  return VerifyAPChildLineage(snapshot, parent, acceptance.SessionID);
}

Result<std::string> VerifyAPChildLineage(std::string_view snapshot, const APIdentity& parent,
                                         std::string_view childID) {
  if (!parent.complete() || !ValidWireID(childID)) {
    return Fail(Errorf("%w: incomplete AP identity or child id", ErrInvalid));
  }
  // Decided before the snapshot is parsed, so asking about the paused session gives ErrConflict
  // whatever the snapshot holds.
  if (childID == parent.Session.ParentSessionID) {
    return Fail(Errorf("%w: AP child is the paused session itself", ErrConflict));
  }
  auto canonical = canonicalRuntimeJSON("AP child snapshot", snapshot);
  if (!canonical) return Fail(canonical.error());
  apChildSnapshot child;
  if (Status decoded = json::Unmarshal(*canonical, &child); !decoded) {
    return Fail(Errorf("%w: AP child snapshot: %v", ErrInvalid, decoded.error()));
  }
  // The identity's ParentSessionID is the paused session itself, so it is compared with the
  // child's parent_session_id, not with its session_id.
  if (child.SessionID != childID || child.ParentSessionID != parent.Session.ParentSessionID ||
      child.ConversationID != parent.Session.ConversationID || child.TenantID != parent.TenantID ||
      child.UserID != parent.UserID || child.PresetID != parent.PresetID) {
    return Fail(
        Errorf("%w: AP child snapshot does not descend from the paused session", ErrConflict));
  }
  // Checked after the lineage, so a foreign snapshot with an unknown status is reported as
  // ErrConflict.
  if (!knownAPSessionStatus(child.Status)) {
    return Fail(Errorf("%w: unknown AP child status %q", ErrInvalid, child.Status));
  }
  return child.Status;
}

}  // namespace zelnor::nativeprotocol
