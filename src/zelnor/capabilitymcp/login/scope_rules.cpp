/*
 * Turns lists of scope names into sets of the capability vocabulary, applies a rule there and
 * hands names back, keeping no state between calls.
 */
#include "zelnor/capabilitymcp/login/scope_rules.h"

#include "zelnor/capability/scopes/scopes.h"

namespace zelnor::capabilitymcp::login {

namespace auth = zelnor::capabilityauth;

namespace {
// The set of names already known to be canonical; the empty set for anything else.
auth::ScopeSet FromCanonical(const std::vector<std::string>& canonical) {
  auto set = auth::ParseScopes(std::span<const std::string>(canonical));
  return set ? *set : auth::ScopeSet();
}
}  // namespace

std::optional<std::vector<std::string>> ParseScopeNames(std::span<const std::string_view> names) {
  auto set = auth::ParseScopes(names);
  // One bad name refuses the whole list; it is not dropped from the result.
  if (!set) return std::nullopt;
  return set->Names();
}

bool ScopeDependenciesHold(const std::vector<std::string>& canonical) {
  return FromCanonical(canonical).HasDependencies();
}

std::vector<std::string> IntersectScopes(const std::vector<std::string>& set,
                                         const std::vector<std::string>& other) {
  // A list that does not parse counts as the empty set, so the intersection is then empty and
  // never wider than either list.
  return FromCanonical(set).Intersect(FromCanonical(other)).Names();
}

bool ValidOAuthSelection(std::string_view workspace_id, std::string_view grant_id) {
  return auth::ValidOAuthSelection(workspace_id, grant_id);
}

}  // namespace zelnor::capabilitymcp::login
