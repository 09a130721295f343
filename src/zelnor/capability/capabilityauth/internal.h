// Helpers shared by the files of the authentication service; not for other packages.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/capability/capabilityauth/records.h"
#include "zelnor/capability/scopes/scopes.h"

namespace zelnor::capabilityauth {

// The longest OAuth access token accepted, in bytes.
inline constexpr size_t kMaxOAuthTokenBytes = 16384;
// The longest lifetime of a capability credential.
inline constexpr Duration kMaxCredentialLifetime = std::chrono::hours(24);
// How far in the future an OAuth token may say it was issued.
inline constexpr Duration kMaxIssuedAtSkew = std::chrono::seconds(30);
// The longest invocation id looked up.
inline constexpr size_t kMaxInvocationIDBytes = 128;

// The request's workspace selection; empty when there is none.
std::string workspaceSelection(const Context& ctx);

// Lower-case hex SHA-256 of the token's bytes.
std::string tokenDigest(std::string_view token);
// The digest of a well-formed capability-credential header, else ErrUnauthenticated.
Result<std::string> bearerDigest(const std::vector<std::string>& authorization);
// Whether the header is exactly one value "<scheme> <token>" with the scheme "Bearer" in any case;
// sets token to everything after the first space.
bool splitBearer(const std::vector<std::string>& authorization, std::string_view& token);

Status validateState(const CredentialState& state, const Time& now);
Status validateGrant(const GrantState& state, const Time& now);
Identity identityFromState(const CredentialState& state, std::string trace_id);

// Collapses a collaborator's answer for the caller: nil stays nil; an error that is or wraps
// ErrPermissionDenied or ErrNotFound becomes ErrPermissionDenied; anything else ErrUnavailable.
Error safeAccessError(const Error& err);

// A personal-key service error for the caller: is or wraps personalkey::ErrUnauthorized ->
// ErrUnauthenticated, personalkey::ErrForbidden -> ErrPermissionDenied, anything else
// ErrUnavailable.
Error personalKeyError(const Error& err);

// The same image target, its policy revision aside.
bool sameTarget(const Target& a, const Target& b);

// The required scopes of a capability of the code-defined table; a missing name ends the process
// ("unregistered code-defined capability").
ScopeSet capabilityScopes(std::string_view name);
// A scope list fixed in code; names that do not parse end the process ("invalid code-defined
// capability scopes").
ScopeSet codeScopes(std::initializer_list<std::string_view> names);
// All twenty scopes: what a personal key holds.
ScopeSet plomScopes();

// Calls a collaborator. A collaborator that throws has failed: the exception becomes an error with
// no text of its own, which the caller maps like any other failure.
Error collaboratorFailure();
template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    using R = decltype(f());
    if constexpr (std::is_same_v<R, Status>) {
      return Status(collaboratorFailure());
    } else {
      return R(Fail(collaboratorFailure()));
    }
  }
}

}  // namespace zelnor::capabilityauth
