// The capability scope rules the sign-in client needs: which names exist, their canonical order,
// the dependencies between them, and the shape of a workspace and grant selection.
//
// Thin calls into the capability scope vocabulary (capabilityauth), in the shapes the sign-in code
// uses.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelnor::capabilitymcp::login {

// The names as a canonical set: each a defined scope, at most once, sorted by bytes. nullopt for an
// undefined name (the empty string included), a repeated name or more than 64 names. An empty list
// gives an empty set.
std::optional<std::vector<std::string>> ParseScopeNames(std::span<const std::string_view> names);

// True when every dependent scope of the canonical set comes with the scope it depends on.
bool ScopeDependenciesHold(const std::vector<std::string>& canonical);

// The names of `set` (canonical) that `other` has, in canonical order.
std::vector<std::string> IntersectScopes(const std::vector<std::string>& set,
                                         const std::vector<std::string>& other);

// Both identifiers empty, or a workspace of 1-255 and a grant of 1-128 printable ASCII characters
// other than the space.
bool ValidOAuthSelection(std::string_view workspace_id, std::string_view grant_id);

}  // namespace zelnor::capabilitymcp::login
