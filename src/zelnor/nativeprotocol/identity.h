// Identities of the native protocol's facts: prepared requests and their member attempts, the
// paused runtime session, and the fact keys computed from them.
//
// Every key is a digest (canonical.h) of a small JSON document built from the scope key:
//
//   factKey(S, "call", {C, P, T})  = SHA-256 of {"Scope":"S","Kind":"call","Identity":["C","P","T"]}
//   pauseKey(S, session)           = SHA-256 of {"Scope":"S","Kind":"pause",
//                                     "Identity":{"conversation_id":"C","parent_session_id":"P"}}
//   request id                     = SHA-256 of {"Scope":"S","Request":{"id":"","members":[...],
//                                     "options":O}}
//
// These are stored formats: changing an encoding changes every key already written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/canonical_internal.h"
#include "zelnor/nativeprotocol/scope.h"

namespace zelnor::nativeprotocol {

// One attempt of one member of a prepared generation request. Produced here, each field is a
// 64-digit digest; accepted from elsewhere, each must follow the identifier rule.
struct MemberRef {
  std::string MemberID;
  std::string AttemptID;
  std::string ConfigHash;

  static const json::Record<MemberRef>& JsonRecord();
  friend bool operator==(const MemberRef&, const MemberRef&) = default;
  bool valid() const { return ValidProtocolIDs({MemberID, AttemptID, ConfigHash}); }
};

// A prepared generation request. From NewRequest: members sorted by member id (bytes), no member
// id twice, options canonical and an object.
struct Request {
  std::string ID;
  std::vector<MemberRef> Members;
  json::RawJSON Options;

  static const json::Record<Request>& JsonRecord();
  friend bool operator==(const Request&, const Request&) = default;
};

// The paused runtime session the facts are about. Its encoding is the session object of the
// session, pause and resume keys.
struct Session {
  std::string ConversationID;   // conversation of the agent runtime
  std::string ParentSessionID;  // the runtime session that paused; a resume continues from it

  static const json::Record<Session>& JsonRecord();
  friend bool operator==(const Session&, const Session&) = default;
  bool valid() const { return ValidProtocolIDs({ConversationID, ParentSessionID}); }
};

// The member reference of the first attempt of a prepared member. ErrInvalid for an invalid scope,
// a blank operation, handle or slot, or a config that is not a JSON object; a config that is not
// JSON fails with CanonicalJSON's error.
Result<MemberRef> InitialMember(const Scope& scope, std::string_view operation,
                                std::string_view handle, std::string_view slot,
                                std::string_view config);

// The request over members (any order; the caller's list is not changed) and options (a JSON
// object), with its id. ErrInvalid for an invalid scope, no members, a member with a blank field,
// two members with one member id, or options that are not an object; options that are not JSON
// fail with CanonicalJSON's error.
Result<Request> NewRequest(const Scope& scope, const std::vector<MemberRef>& members,
                           std::string_view options);

// ---- fact keys

namespace internal {
// The anonymous object {"Scope":..., "Kind":..., "Identity":...} of a fact key.
template <class I>
struct FactIdentity {
  std::string Scope;
  std::string Kind;
  I Identity;
  static const json::Record<FactIdentity>& JsonRecord() {
    static const auto& r = *new auto(json::Record<FactIdentity>("FactIdentity")
                                         .Field("Scope", &FactIdentity::Scope)
                                         .Field("Kind", &FactIdentity::Kind)
                                         .Field("Identity", &FactIdentity::Identity));
    return r;
  }
};
}  // namespace internal

std::string ResumeFactKey(std::string_view scopeKey, const Session& session);
std::string AdmissionFactKey(std::string_view scopeKey, const MemberRef& member);
std::string MemberExecutionID(std::string_view scopeKey, const MemberRef& member);

// The parts of InitialMember: the member id of (operation, handle, slot), the id of its first
// attempt and the hash of a canonical config.
std::string NativeMemberID(std::string_view scopeKey, std::string_view operation,
                           std::string_view handle, std::string_view slot);
std::string MemberConfigHash(std::string_view canonicalConfig);

// The request id of r (its ID is not looked at) in the scope with key scopeKey.
std::string ScopedRequestID(std::string_view scopeKey, const Request& r);

}  // namespace zelnor::nativeprotocol
