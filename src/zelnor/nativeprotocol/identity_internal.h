// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// identity.h.
#pragma once

#include "zelnor/nativeprotocol/identity.h"

namespace zelnor::nativeprotocol {

// NewRequest over options already canonical (CanonicalJSON's own output, which it gives back
// unchanged): the same request, without reading the options again.
Result<Request> newRequestOfCanonical(const Scope& scope, const std::vector<MemberRef>& members,
                                      std::string canonicalOptions);

// The key of a fact of kind `kind` about `identity` in the scope with key scopeKey.
template <class I>
std::string factKey(std::string_view scopeKey, std::string_view kind, const I& identity) {
  return FactDigest(internal::FactIdentity<I>{std::string(scopeKey), std::string(kind), identity});
}

// factKey with the identity [member id, attempt id].
std::string memberAttemptKey(std::string_view scopeKey, std::string_view kind,
                             const MemberRef& member);

// The session-scoped keys.
std::string sessionKey(std::string_view scopeKey, const Session& session);

std::string pauseKey(std::string_view scopeKey, const Session& session);

std::string callKey(std::string_view scopeKey, const Session& session, std::string_view toolCallID);

// The member-attempt keys of the member configuration, decision and admission facts, and the
// execution id an admitted member attempt carries.
std::string memberConfigKey(std::string_view scopeKey, const MemberRef& member);

std::string decisionKey(std::string_view scopeKey, const MemberRef& member);

std::string initialAttemptID(std::string_view memberID);

}  // namespace zelnor::nativeprotocol
