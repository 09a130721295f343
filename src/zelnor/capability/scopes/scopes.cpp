/*
 * Keeps a fixed table of scope names and turns lists of names into sets held as one sorted,
 * space-joined text. Outside input, whether a list or JSON, ends in the string_view overload of
 * ParseScopes, which alone checks names against the table and builds the text. The set operations
 * walk that text with EachName and look rows up again when they need a domain or grant flag. Lists
 * fixed in code go through MustParse, where a failure panics instead of returning an error. The
 * JSON codec at the end shares ScopesFromValue with UnmarshalJSON, so both accept the same arrays.
 */
#include "zelnor/capability/scopes/scopes.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/panic.h"
#include "zelnor/capability/scopes/errors.h"

namespace zelnor::capabilityauth {
namespace {

// Bounds the input, not the set: with twenty defined names and no repeats allowed, a list of more
// than twenty fails anyway, but this stops a long one before the name-by-name search.
constexpr size_t kMaxScopeNames = 64;
constexpr size_t kMaxScopeJSONBytes = 8192;

// The two flags are ProjectGrant, then WorkspaceGrant: "image:read" fits only project grants,
// "project:create" only workspace grants, "project:read" both. Keep the array size equal to the
// number of rows: a missing row would be filled with empty fields, and the empty name would then
// count as defined.
constexpr std::array<ScopeDefinition, 20> kScopeDefinitions = {{
    {"image:read", "image", "Read generation", true, false},
    {"image:generate", "image", "Generate image", true, false},
    {"project:read", "project", "Read projects", true, true},
    {"project:create", "project", "Create projects", false, true},
    {"project:update", "project", "Update project metadata", false, true},
    {"project:delete", "project", "Soft-delete permitted projects", false, true},
    {"resource:read", "resource", "Read project resources", false, true},
    {"resource:download", "resource", "Download project resources", false, true},
    {"resource:write", "resource", "Upload project resources", false, true},
    {"task:read", "task", "Read delegated tasks", false, true},
    {"task:execute", "task", "Run multimodal tasks (may consume credits)", false, true},
    {"generation:read", "generation", "Read generation models and results", false, true},
    {"generation:execute", "generation", "Generate media (may consume credits)", false, true},
    {"canvas:read", "canvas", "Read canvas and timeline", false, true},
    {"canvas:write", "canvas", "Edit canvas and timeline", false, true},
    {"canvas:execute", "canvas", "Run and cancel canvas workflows (may consume credits)", false,
     true},
    {"asset:read", "asset", "Read assets", true, true},
    {"asset:download", "asset", "Download assets", true, true},
    {"asset:write", "asset", "Upload, create and rename assets", false, true},
    {"asset:delete", "asset", "Remove library entries (not source files)", false, true},
}};

// Scopes that are useful only together with the scope they depend on.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDependencies = {{
    {"resource:download", "resource:read"},
    {"task:execute", "task:read"},
    {"generation:execute", "generation:read"},
    {"canvas:write", "canvas:read"},
    {"canvas:execute", "canvas:read"},
}};

// Owns nothing: an initializer_list only refers to its elements, so copying a row does not copy
// its names. Rows must be built in place, as in CapabilityDefinitions.
struct CapabilityRow {
  std::string_view name;
  std::initializer_list<std::string_view> scopes;
};

// Calls fn(name) for each name of a canonical text.
template <class Fn>
void EachName(std::string_view canonical, Fn&& fn) {
  // For "project:read task:read" the first space is at 12, so fn gets "project:read" and 13 bytes
  // are dropped; the next search finds no space and the rest is the last name. The walk relies on
  // single spaces and none at the ends, and stops early when fn returns false.
  while (!canonical.empty()) {
    size_t space = canonical.find(' ');
    std::string_view name = canonical.substr(0, space);
    if (!fn(name)) return;
    if (space == std::string_view::npos) return;
    canonical.remove_prefix(space + 1);
  }
}

// The views point into the given text, which must stay alive and unchanged while they are used.
std::vector<std::string_view> NameViews(std::string_view canonical) {
  std::vector<std::string_view> names;
  EachName(canonical, [&](std::string_view name) {
    names.push_back(name);
    return true;
  });
  return names;
}

// Only for names the program itself supplies. Input from a caller must use ParseScopes, or a bad
// name would end the process.
ScopeSet MustParse(std::span<const std::string_view> names) {
  Result<ScopeSet> set = ParseScopes(names);
  if (!set) Panic(kInvalidCodeDefinedScopes);
  return std::move(*set);
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decodes an already parsed JSON value that must be an array of scope names.
Result<ScopeSet> ScopesFromValue(const json::Value& value) {
  if (!value.IsArray()) return Fail(ErrInvalidArgument);
  // Holds views, so the JSON value must outlive the ParseScopes call, which copies the names into
  // the set's own text.
  std::vector<std::string_view> names;
  names.reserve(value.Items().size());
  for (const json::Value& item : value.Items()) {
    if (item.IsNull()) {
      names.emplace_back();  // null reads as the empty string, which no scope has
    } else if (item.IsString()) {
      names.push_back(item.AsString());
    } else {
      return Fail(ErrInvalidArgument);
    }
  }
  return ParseScopes(names);
}

}  // namespace

std::span<const ScopeDefinition> ScopeDefinitions() { return kScopeDefinitions; }

// A linear search over static rows, so the returned pointer stays valid for the life of the
// program.
const ScopeDefinition* FindScopeDefinition(std::string_view name) {
  for (const ScopeDefinition& row : kScopeDefinitions) {
    if (row.Name == name) return &row;
  }
  return nullptr;
}

Result<ScopeSet> ParseScopes(std::span<const std::string_view> names) {
  if (names.size() > kMaxScopeNames) return Fail(ErrInvalidArgument);
  std::vector<std::string_view> accepted;
  accepted.reserve(names.size());
  for (std::string_view name : names) {
    if (FindScopeDefinition(name) == nullptr) return Fail(ErrInvalidArgument);
    // A repeat is refused rather than merged. Searching the accepted names is quadratic, but they
    // can never number more than twenty.
    if (std::find(accepted.begin(), accepted.end(), name) != accepted.end()) {
      return Fail(ErrInvalidArgument);
    }
    accepted.push_back(name);
  }
  // Sorting is what makes equality of texts mean equality of sets: "task:read", "project:read" and
  // the reverse order both become "project:read task:read".
  std::sort(accepted.begin(), accepted.end());
  std::string canonical;
  for (std::string_view name : accepted) {
    if (!canonical.empty()) canonical.push_back(' ');
    canonical.append(name);
  }
  return ScopeSet(std::move(canonical));
}

Result<ScopeSet> ParseScopes(std::span<const std::string> names) {
  std::vector<std::string_view> views(names.begin(), names.end());
  return ParseScopes(std::span<const std::string_view>(views));
}

Result<ScopeSet> ParseScopes(std::initializer_list<std::string_view> names) {
  // Building the span explicitly selects the string_view overload, where the checks are, instead
  // of calling this one again.
  return ParseScopes(std::span<const std::string_view>(names.begin(), names.size()));
}

std::vector<std::string> ScopeSet::Names() const {
  std::vector<std::string> names;
  EachName(canonical_, [&](std::string_view name) {
    names.emplace_back(name);
    return true;
  });
  return names;
}

bool ScopeSet::Has(std::string_view name) const {
  bool found = false;
  EachName(canonical_, [&](std::string_view member) {
    // The walk must stop at the match, since the next name would overwrite found with false. Whole
    // names are compared, so "project" is not found in "project:read".
    found = member == name;
    return !found;
  });
  return found;
}

// Walking this set keeps the kept names sorted and distinct, so the text is canonical without
// another parse.
ScopeSet ScopeSet::Intersect(const ScopeSet& other) const {
  std::string kept;
  EachName(canonical_, [&](std::string_view name) {
    if (other.Has(name)) {
      if (!kept.empty()) kept.push_back(' ');
      kept.append(name);
    }
    return true;
  });
  return ScopeSet(std::move(kept));
}

// Nothing was lost in the intersection exactly when its text equals this one.
bool ScopeSet::IsSubsetOf(const ScopeSet& other) const { return Intersect(other) == *this; }

ScopeSet ScopeSet::With(std::string_view name) const {
  // Needed before the parse: adding a name already present would be a duplicate, which MustParse
  // turns into a panic.
  if (Has(name)) return *this;
  std::vector<std::string_view> names = NameViews(canonical_);
  names.push_back(name);
  return MustParse(names);
}

ScopeSet ScopeSet::Without(std::string_view name) const {
  std::vector<std::string_view> names = NameViews(canonical_);
  // A name that is not in the set erases nothing, and the result equals this set.
  std::erase(names, name);
  return MustParse(names);
}

bool ScopeSet::HasDependencies() const {
  for (const auto& [dependent, base] : kDependencies) {
    // A base scope without its dependent is fine; only the reverse fails. "asset:download" has no
    // pair, so it passes alone.
    if (Has(dependent) && !Has(base)) return false;
  }
  return true;
}

bool ScopeSet::AllowsTarget(std::string_view kind) const {
  const bool project = kind == kGrantKindProject;
  // Checked before the walk, because an empty set never enters it and would otherwise allow any
  // kind.
  if (!project && kind != kGrantKindWorkspace) return false;
  bool allowed = true;
  EachName(canonical_, [&](std::string_view name) {
    const ScopeDefinition* row = FindScopeDefinition(name);
    allowed = row != nullptr && (project ? row->ProjectGrant : row->WorkspaceGrant);
    return allowed;
  });
  return allowed;
}

bool ScopeSet::InDomain(std::string_view domain) const {
  // The walk over an empty set would leave inside true, so emptiness is ruled out first.
  if (Empty()) return false;
  bool inside = true;
  EachName(canonical_, [&](std::string_view name) {
    const ScopeDefinition* row = FindScopeDefinition(name);
    inside = row != nullptr && row->Domain == domain;
    return inside;
  });
  return inside;
}

std::vector<std::string> ScopeSet::AssetNames() const {
  std::vector<std::string> names;
  EachName(canonical_, [&](std::string_view name) {
    const ScopeDefinition* row = FindScopeDefinition(name);
    if (row != nullptr && row->Domain == "asset") names.emplace_back(name);
    return true;
  });
  return names;
}

std::string ScopeSet::MarshalJSON() const {
  std::string out;
  // Uses the codec so that a set written alone and one written as a record field look the same.
  Status s = json::Codec<ScopeSet>::Encode(out, *this, json::WriteOptions{});
  (void)s;  // encoding a set of defined names cannot fail
  return out;
}

Status ScopeSet::UnmarshalJSON(std::string_view data) {
  // Cleared before any check, so each early return leaves the set empty instead of holding its old
  // scopes.
  canonical_.clear();
  if (data.size() > kMaxScopeJSONBytes) return ErrInvalidArgument;
  std::string_view trimmed = data;
  while (!trimmed.empty() && IsJSONSpace(trimmed.front())) trimmed.remove_prefix(1);
  // Refuses null, strings and objects before parsing. The trimmed view serves only this check; the
  // parser gets the full data.
  if (trimmed.empty() || trimmed.front() != '[') return ErrInvalidArgument;
  json::ReadOptions read;
  // Concerns repeated object keys. A name repeated in the array is still refused, by ParseScopes.
  read.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> parsed = json::Parse(data, read);
  if (!parsed) return ErrInvalidArgument;
  Result<ScopeSet> set = ScopesFromValue(*parsed);
  if (!set) return Fail(set.error());
  *this = std::move(*set);
  return Ok();
}

ScopeSet PublicProductScopes() {
  // A name added here must also be in the scope table, or the first call panics.
  static constexpr std::array<std::string_view, 14> kNames = {
      "project:read",       "project:create", "project:update", "project:delete", "resource:read",
      "resource:download",  "resource:write", "task:read",      "task:execute",   "generation:read",
      "generation:execute", "canvas:read",    "canvas:write",   "canvas:execute",
  };
  return MustParse(kNames);
}

std::vector<CapabilityDefinition> CapabilityDefinitions() {
  // Scopes may be listed in any order, since parsing sorts them. List a dependent scope together
  // with its base, as the rows here do.
  static const CapabilityRow kRows[] = {
      {"image.context", {"image:read"}},
      {"image.generate", {"image:generate", "image:read"}},
      {"image.result", {"image:read"}},
      {"project.get", {"project:read"}},
      {"asset.list", {"asset:read"}},
      {"asset.get", {"asset:read"}},
      {"project.list", {"project:read"}},
      {"project.create", {"project:create"}},
      {"project.update", {"project:update"}},
      {"project.delete", {"project:delete"}},
      {"resource.get", {"resource:read"}},
      {"resource.list", {"resource:read"}},
      {"resource.download", {"resource:download", "resource:read"}},
      {"resource.upload.begin", {"resource:write"}},
      {"resource.upload.complete", {"resource:write"}},
      {"generation.models", {"generation:read"}},
      {"generation.get", {"generation:read"}},
      {"generation.quote", {"generation:read"}},
      {"generation.start", {"generation:execute", "generation:read"}},
      {"generation.respond", {"generation:execute", "generation:read"}},
      {"generation.cancel", {"generation:execute", "generation:read"}},
      {"canvas.read", {"canvas:read"}},
      {"canvas.commit", {"canvas:read", "canvas:write"}},
      {"canvas.timeline.read", {"canvas:read"}},
      {"canvas.timeline.commit", {"canvas:read", "canvas:write"}},
      {"canvas.run", {"canvas:execute", "canvas:read"}},
      {"canvas.run.cancel", {"canvas:execute", "canvas:read"}},
      {"asset.download", {"asset:download", "asset:read"}},
      {"asset.upload.begin", {"asset:write"}},
      {"asset.upload.complete", {"asset:write"}},
      {"asset.create", {"asset:write"}},
      {"asset.rename", {"asset:write"}},
      {"asset.remove", {"asset:delete"}},
  };
  std::vector<CapabilityDefinition> definitions;
  definitions.reserve(std::size(kRows));
  for (const CapabilityRow& row : kRows) {
    definitions.push_back(CapabilityDefinition{
        std::string(row.name),
        MustParse(std::span<const std::string_view>(row.scopes.begin(), row.scopes.size()))});
  }
  return definitions;
}

bool ValidOAuthSelection(std::string_view workspace_id, std::string_view grant_id) {
  if (workspace_id.empty() && grant_id.empty()) return true;
  // Reached when at least one identifier is set, so "ws_1" with an empty grant passes here and
  // fails on the next line.
  if (workspace_id.empty() || workspace_id.size() > 255) return false;
  if (grant_id.empty() || grant_id.size() > 128) return false;
  auto printable = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      // Runs from '!' (33) to '~' (126), which leaves out space (32), delete (127), control bytes
      // and every byte of a non-ASCII character.
      return b >= 33 && b <= 126;
    });
  };
  return printable(workspace_id) && printable(grant_id);
}

}  // namespace zelnor::capabilityauth

namespace zelnor::json {

Status Codec<capabilityauth::ScopeSet>::Encode(std::string& out, const capabilityauth::ScopeSet& v,
                                               const WriteOptions& o) {
  out.push_back('[');
  bool first = true;
  for (const std::string& name : v.Names()) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, name, o.escape_html);
  }
  out.push_back(']');
  return Ok();
}

Status Codec<capabilityauth::ScopeSet>::Decode(const Value& v, capabilityauth::ScopeSet& out,
                                               DecodeState&) {
  // Reset first, so a failed decode does not leave earlier scopes in the field.
  out = capabilityauth::ScopeSet();
  // The original text is gone by now, so the limit is applied to the value written out again.
  // UnmarshalJSON measures the raw input instead, white space included.
  if (Write(v, WriteOptions{.escape_html = false, .sort_keys = false}).size() >
      capabilityauth::kMaxScopeJSONBytes) {
    return capabilityauth::ErrInvalidArgument;
  }
  Result<capabilityauth::ScopeSet> set = capabilityauth::ScopesFromValue(v);
  if (!set) return Fail(set.error());
  out = std::move(*set);
  return Ok();
}

}  // namespace zelnor::json
