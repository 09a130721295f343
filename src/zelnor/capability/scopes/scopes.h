// The closed vocabulary of capability scopes, the canonical ScopeSet, and the capability table with
// the scopes each capability requires.
//
//   Result<ScopeSet> set = ParseScopes(std::vector<std::string>{"task:read", "project:read"});
//   set->String()                        // "project:read task:read"
//   set->HasDependencies()               // every dependent scope comes with its base scope
//   required.IsSubsetOf(principal_scopes)
//
// Outside input fails only with ErrInvalidArgument ("INVALID_ARGUMENT"). Names fixed in code that
// do not parse are a programming error that ends the process ("invalid code-defined capability
// scopes").
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"

namespace zelnor::capabilityauth {

// Grant kinds a scope may appear in.
inline constexpr std::string_view kGrantKindProject = "project";
inline constexpr std::string_view kGrantKindWorkspace = "workspace";

// Fatal texts for names fixed in code.
inline constexpr std::string_view kInvalidCodeDefinedScopes =
    "invalid code-defined capability scopes";
inline constexpr std::string_view kUnregisteredCapability = "unregistered code-defined capability";

// One row of the scope vocabulary.
struct ScopeDefinition {
  std::string_view Name;
  std::string_view Domain;  // the part of the name before the colon
  std::string_view Title;
  bool ProjectGrant;    // may appear in a grant bound to one project
  bool WorkspaceGrant;  // may appear in a workspace-wide grant
};

// The twenty defined scopes, in table order.
std::span<const ScopeDefinition> ScopeDefinitions();
// The row of a defined name; nullptr for any other name (names compare exactly).
const ScopeDefinition* FindScopeDefinition(std::string_view name);

// A set of defined scopes held in one canonical text: distinct names in ascending byte order joined
// by single spaces. The empty set (the empty text) is the zero value. Two sets hold the same scopes
// exactly when they compare equal. Immutable: operations return new sets.
class ScopeSet;
Result<ScopeSet> ParseScopes(std::span<const std::string_view> names);

class ScopeSet {
 public:
  ScopeSet() = default;

  // The names in canonical order; empty for the empty set.
  std::vector<std::string> Names() const;
  bool Has(std::string_view name) const;
  bool Empty() const { return canonical_.empty(); }
  // The names of this set that `other` has.
  ScopeSet Intersect(const ScopeSet& other) const;
  // Whether every name of this set is in `other` (the empty set is a subset of every set).
  bool IsSubsetOf(const ScopeSet& other) const;
  // This set plus / less one name fixed in code; an undefined name ends the process.
  ScopeSet With(std::string_view name) const;
  ScopeSet Without(std::string_view name) const;
  // Whether every dependent scope comes with the scope it depends on ("resource:download" needs
  // "resource:read", "task:execute" "task:read", "generation:execute" "generation:read",
  // "canvas:write" and "canvas:execute" "canvas:read").
  bool HasDependencies() const;
  // Whether every scope may appear in a grant of this kind ("project" or "workspace"; any other
  // kind is never allowed). The empty set allows both kinds.
  bool AllowsTarget(std::string_view kind) const;
  // Whether the set is non-empty and every scope belongs to `domain`.
  bool InDomain(std::string_view domain) const;
  // The names whose domain is "asset", in canonical order.
  std::vector<std::string> AssetNames() const;

  // The canonical text.
  const std::string& String() const { return canonical_; }

  // A JSON array of the names in canonical order ("[]" for the empty set, never null).
  std::string MarshalJSON() const;
  // Replaces the content with the set written as `data`: at most 8192 bytes, a JSON array of
  // defined, distinct names (white space around it allowed). Any failure is ErrInvalidArgument and
  // leaves the set empty.
  Status UnmarshalJSON(std::string_view data);

  friend bool operator==(const ScopeSet&, const ScopeSet&) = default;

 private:
  friend Result<ScopeSet> ParseScopes(std::span<const std::string_view> names);
  explicit ScopeSet(std::string canonical) : canonical_(std::move(canonical)) {}
  std::string canonical_;
};

// The canonical set of `names`: at most 64 names, each defined, none repeated. Anything else fails
// with ErrInvalidArgument. An empty list gives the empty set.
Result<ScopeSet> ParseScopes(std::span<const std::string> names);
Result<ScopeSet> ParseScopes(std::span<const std::string_view> names);
Result<ScopeSet> ParseScopes(std::initializer_list<std::string_view> names);

// The fourteen scopes the public product offers to OAuth clients: the project, resource, task,
// generation and canvas scopes.
ScopeSet PublicProductScopes();

// One operation of the capability surface and every scope a caller must hold for it.
struct CapabilityDefinition {
  std::string Name;
  ScopeSet RequiredScopes;
  friend bool operator==(const CapabilityDefinition&, const CapabilityDefinition&) = default;
};

// The thirty-three capabilities, in table order. Each call builds a fresh list.
std::vector<CapabilityDefinition> CapabilityDefinitions();

// Whether a workspace and grant identifier form a valid OAuth selection: both empty, or a
// workspace of 1-255 and a grant of 1-128 bytes, every byte printable ASCII other than space.
bool ValidOAuthSelection(std::string_view workspace_id, std::string_view grant_id);

}  // namespace zelnor::capabilityauth

namespace zelnor::json {

// A ScopeSet field encodes as its JSON array and decodes through ParseScopes; a value that is not
// an array of defined, distinct names fails with ErrInvalidArgument.
template <>
struct Codec<capabilityauth::ScopeSet> {
  static Status Encode(std::string& out, const capabilityauth::ScopeSet& v, const WriteOptions& o);
  static Status Decode(const Value& v, capabilityauth::ScopeSet& out, DecodeState& st);
  static bool IsEmpty(const capabilityauth::ScopeSet&) { return false; }
  static std::string GoType() { return "capabilityauth.ScopeSet"; }
};

}  // namespace zelnor::json
