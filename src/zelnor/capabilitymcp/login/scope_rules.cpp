#include "zelnor/capabilitymcp/login/scope_rules.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zelnor::capabilitymcp::login {
namespace {

constexpr std::array<std::string_view, 20> kScopeNames = {
    "image:read",     "image:generate",  "project:read",       "project:create", "project:update",
    "project:delete", "resource:read",   "resource:download",  "resource:write", "task:read",
    "task:execute",   "generation:read", "generation:execute", "canvas:read",    "canvas:write",
    "canvas:execute", "asset:read",      "asset:download",     "asset:write",    "asset:delete",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDependencies = {{
    {"resource:download", "resource:read"},
    {"task:execute", "task:read"},
    {"generation:execute", "generation:read"},
    {"canvas:write", "canvas:read"},
    {"canvas:execute", "canvas:read"},
}};

constexpr size_t kMaxScopeNames = 64;

bool Has(const std::vector<std::string>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool ValidSelectionID(std::string_view id, size_t limit) {
  if (id.empty() || id.size() > limit) return false;
  for (unsigned char c : id) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> ParseScopeNames(std::span<const std::string_view> names) {
  if (names.size() > kMaxScopeNames) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    if (std::find(kScopeNames.begin(), kScopeNames.end(), name) == kScopeNames.end()) {
      return std::nullopt;
    }
    if (Has(out, name)) return std::nullopt;
    out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool ScopeDependenciesHold(const std::vector<std::string>& canonical) {
  for (const auto& [dependent, needed] : kDependencies) {
    if (Has(canonical, dependent) && !Has(canonical, needed)) return false;
  }
  return true;
}

std::vector<std::string> IntersectScopes(const std::vector<std::string>& set,
                                         const std::vector<std::string>& other) {
  std::vector<std::string> out;
  for (const auto& name : set) {
    if (Has(other, name)) out.push_back(name);
  }
  return out;
}

bool ValidOAuthSelection(std::string_view workspace_id, std::string_view grant_id) {
  if (workspace_id.empty() && grant_id.empty()) return true;
  return ValidSelectionID(workspace_id, 255) && ValidSelectionID(grant_id, 128);
}

}  // namespace zelnor::capabilitymcp::login
