/*
 * Derives the ids and storage keys of members, requests, sessions and calls from their contents,
 * so equal input gives equal ids without any counter or random value. Fact keys combine the scope
 * key, a kind word and the identifying parts; the kind keeps facts about the same session or
 * member apart. InitialMember builds the MemberRefs that NewRequest takes, and NewRequest
 * canonicalises the options before newRequestOfCanonical sorts the members and hashes them with
 * the scope.
 */
#include "zelnor/nativeprotocol/identity.h"

#include <algorithm>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/identity_internal.h"

namespace zelnor::nativeprotocol {

namespace {

// The object {"Scope":..., "Request":...} of a request id.
struct requestIdentity {
  std::string Scope;
  Request Req;
  // Request has to be written last, after Scope: newRequestOfCanonical cuts a fixed tail off the
  // written text.
  static const json::Record<requestIdentity>& JsonRecord() {
    static const auto& r = *new auto(json::Record<requestIdentity>("requestIdentity")
                                         .Field("Scope", &requestIdentity::Scope)
                                         .Field("Request", &requestIdentity::Req));
    return r;
  }
};

using idList = std::vector<std::string>;

}  // namespace

// The record is built on first use and never deleted, so it stays usable while other static
// objects are being destroyed.
const json::Record<MemberRef>& MemberRef::JsonRecord() {
  static const auto& r = *new auto(json::Record<MemberRef>("MemberRef")
                                       .Field("member_id", &MemberRef::MemberID)
                                       .Field("attempt_id", &MemberRef::AttemptID)
                                       .Field("config_hash", &MemberRef::ConfigHash));
  return r;
}

// The options must be the last member written, because newRequestOfCanonical replaces them at the
// end of the text.
const json::Record<Request>& Request::JsonRecord() {
  static const auto& r = *new auto(json::Record<Request>("Request")
                                       .Field("id", &Request::ID)
                                       .Field("members", &Request::Members)
                                       .Field("options", &Request::Options));
  return r;
}

const json::Record<Session>& Session::JsonRecord() {
  static const auto& r = *new auto(json::Record<Session>("Session")
                                       .Field("conversation_id", &Session::ConversationID)
                                       .Field("parent_session_id", &Session::ParentSessionID));
  return r;
}

// ConfigHash is left out, so one attempt keeps its key whatever its config; two configs for the
// same attempt meet at the same fact.
std::string memberAttemptKey(std::string_view scopeKey, std::string_view kind,
                             const MemberRef& member) {
  return factKey(scopeKey, kind, idList{member.MemberID, member.AttemptID});
}

std::string sessionKey(std::string_view scopeKey, const Session& session) {
  return factKey(scopeKey, "session", session);
}
std::string pauseKey(std::string_view scopeKey, const Session& session) {
  return factKey(scopeKey, "pause", session);
}
// The parts go in as separate list elements, so "ab","c" and "a","bc" remain different lists.
std::string callKey(std::string_view scopeKey, const Session& session,
                    std::string_view toolCallID) {
  return factKey(scopeKey, "call",
                 idList{session.ConversationID, session.ParentSessionID, std::string(toolCallID)});
}
// The key TryResume hands to its enqueue function.
std::string ResumeFactKey(std::string_view scopeKey, const Session& session) {
  return factKey(scopeKey, "resume-command", session);
}
std::string memberConfigKey(std::string_view scopeKey, const MemberRef& member) {
  return memberAttemptKey(scopeKey, "member-attempt", member);
}
std::string decisionKey(std::string_view scopeKey, const MemberRef& member) {
  return memberAttemptKey(scopeKey, "decision", member);
}
std::string AdmissionFactKey(std::string_view scopeKey, const MemberRef& member) {
  return memberAttemptKey(scopeKey, "admission", member);
}
std::string MemberExecutionID(std::string_view scopeKey, const MemberRef& member) {
  return memberAttemptKey(scopeKey, "execution", member);
}

// The leading "member" marks the kind of id, as "initial-attempt" does below, so lists made for
// different purposes do not coincide.
std::string NativeMemberID(std::string_view scopeKey, std::string_view operation,
                           std::string_view handle, std::string_view slot) {
  return FactDigest(idList{"member", std::string(scopeKey), std::string(operation),
                           std::string(handle), std::string(slot)});
}
// Depends on the member id alone, so a changed config does not change the first attempt's id.
std::string initialAttemptID(std::string_view memberID) {
  return FactDigest(idList{"initial-attempt", std::string(memberID)});
}
// Hashes the bytes as given. The caller must canonicalise first, or { "a":1 } and {"a":1} would
// get different hashes.
std::string MemberConfigHash(std::string_view canonicalConfig) {
  return Sha256Hex(canonicalConfig);
}

// The id is blanked because it is the value being computed. Members are taken in the order given,
// so they should already be sorted, as newRequestOfCanonical leaves them.
std::string ScopedRequestID(std::string_view scopeKey, const Request& r) {
  requestIdentity identity{std::string(scopeKey), Request{"", r.Members, r.Options}};
  return FactDigest(identity);
}

Result<MemberRef> InitialMember(const Scope& scope, std::string_view operation,
                                std::string_view handle, std::string_view slot,
                                std::string_view config) {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  // Checked before hashing, since a digest would hide an empty or malformed part.
  if (!ValidProtocolIDs({operation, handle, slot})) {
    return Fail(Errorf("%w: member operation, handle and slot are required", ErrInvalid));
  }
  Result<std::string> canonical = CanonicalJSON(config);
  if (!canonical) return Fail(canonical.error());
  if (canonical->empty() || (*canonical)[0] != '{') {
    return Fail(Errorf("%w: member config must be a JSON object", ErrInvalid));
  }
  MemberRef member;
  // The attempt id is derived from the member id, so that has to be set first.
  member.MemberID = NativeMemberID(*scopeKey, operation, handle, slot);
  member.AttemptID = initialAttemptID(member.MemberID);
  member.ConfigHash = MemberConfigHash(*canonical);
  return member;
}

Result<Request> NewRequest(const Scope& scope, const std::vector<MemberRef>& members,
                           std::string_view options) {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  // Tested here as well as in newRequestOfCanonical, so that an empty member list is reported
  // ahead of bad options.
  if (members.empty()) return Fail(Errorf("%w: request has no members", ErrInvalid));
  Result<std::string> canonical = CanonicalJSON(options);
  if (!canonical) return Fail(canonical.error());
  return newRequestOfCanonical(scope, members, std::move(*canonical));
}

// Takes options that are already canonical: only the first byte is checked, and the text is hashed
// and stored as it is. Other spellings of the same options would yield another request id.
Result<Request> newRequestOfCanonical(const Scope& scope, const std::vector<MemberRef>& members,
                                      std::string canonical) {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  if (members.empty()) return Fail(Errorf("%w: request has no members", ErrInvalid));
  if (canonical.empty() || canonical[0] != '{') {
    return Fail(Errorf("%w: request options must be a JSON object", ErrInvalid));
  }
  requestIdentity identity{std::move(*scopeKey), Request{}};
  Request& r = identity.Req;
  r.Members = members;
  // Sorting makes the id independent of the order in which members were passed. It also brings
  // duplicates together, so the loop need only look at the previous one: b, a, b becomes a, b, b
  // and fails at index 2.
  std::sort(r.Members.begin(), r.Members.end(),
            [](const MemberRef& a, const MemberRef& b) { return a.MemberID < b.MemberID; });
  for (size_t i = 0; i < r.Members.size(); ++i) {
    if (!r.Members[i].valid()) return Fail(Errorf("%w: request member", ErrInvalid));
    if (i > 0 && r.Members[i].MemberID == r.Members[i - 1].MemberID) {
      return Fail(Errorf("%w: request member listed twice", ErrInvalid));
    }
  }
  // The identity's text is its text with "{}" for options and the options in their place (it ends
  // `"options":{}}}`; canonical bytes are written as they are): hashed in pieces, so the options
  // are neither copied nor scanned again.
  r.Options.bytes = "{}";
  // r.ID is still empty here and is set only on the result, so the id never enters its own hash. A
  // failure to write the identity aborts instead of returning an error.
  Result<std::string> shell = json::Marshal(identity);
  if (!shell) internal::AbortNonJSONIdentity(shell.error());
  constexpr std::string_view kOptionsTail = "{}}}";
  Sha256Hasher hasher;
  // Removes the four bytes {}}} and so ends right after "options":. With options {"n":1} the
  // hasher then gets {"n":1} and, from substr(2), the two braces that close Request and the
  // identity.
  hasher.Update(std::string_view(*shell).substr(0, shell->size() - kOptionsTail.size()));
  hasher.Update(canonical);
  hasher.Update(kOptionsTail.substr(2));
  // Moved only after hashing, since Update reads canonical.
  r.Options.bytes = std::move(canonical);
  Request out = std::move(identity.Req);
  out.ID = hasher.HexDigest();
  return out;
}

}  // namespace zelnor::nativeprotocol
