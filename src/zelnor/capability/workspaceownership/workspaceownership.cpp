/*
 * Turns the workspace ids that a request or a row carries into one public id, and builds the SQL
 * conditions that select rows by it. Selections go through ResolveWorkspaceSelection, which asks
 * the resolver it is handed, while Resolve and ResolveLegacyBatch read the workspaces table and
 * LegacyIDs reads it in the opposite direction. Ids are checked before a null session is reported
 * or a query is sent, so bad input gives the same error with or without a database. The request
 * scope and the admission travel in the context under two keys private to this code.
 */
#include "zelnor/capability/workspaceownership/workspaceownership.h"

#include <unordered_set>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/orm/lists.h"
#include "zelnor/orm/session.h"

namespace zelnor::workspaceownership {

namespace {

const ContextKey<RequestScope> requestScopeKey;
const ContextKey<Admission> admissionKey;

// The range 33 to 126 shuts out the space, control bytes, DEL and every byte of a multi-byte UTF-8
// character, so max counts bytes and characters alike.
bool printableNoSpace(std::string_view id, size_t max) {
  if (id.empty() || id.size() > max) return false;
  for (unsigned char c : id) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

bool validScopeID(std::string_view id) { return printableNoSpace(id, 256); }

bool alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first byte must be a letter or digit; later ones may also be one of six punctuation marks,
// so "a_b" passes and "_a" does not. The empty test has to come before id[0] is read.
bool validGovernanceID(std::string_view id) {
  if (id.empty() || id.size() > 255 || !alnum(static_cast<unsigned char>(id[0]))) return false;
  for (unsigned char c : id.substr(1)) {
    if (!alnum(c) &&
        std::string_view("-.:@_|").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// One mapping row: workspace_id, ostrande_workspace_id, conflicting_public_id.
struct legacyMapping {
  std::string LegacyID;
  std::string PublicID;
  bool Conflict = false;
};

// Cells are read by position, so both queries below must keep the order legacy id, public id,
// conflict flag.
std::vector<legacyMapping> mappings(const orm::ResultSet& rows) {
  std::vector<legacyMapping> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    out.push_back({rows.At(i, 0).text(), rows.At(i, 1).text(), rows.At(i, 2).bool_value()});
  }
  return out;
}

// The flag is true when another legacy id holds the same public id. The lone ? takes a whole
// condition, the IDIn expression from ResolveLegacyBatch, not a single value.
constexpr std::string_view kByLegacy =
    "SELECT mapping.workspace_id, mapping.ostrande_workspace_id, "
    "EXISTS (SELECT 1 FROM workspaces other "
    "WHERE other.ostrande_workspace_id = mapping.ostrande_workspace_id "
    "AND other.workspace_id <> mapping.workspace_id) AS conflicting_public_id "
    "FROM workspaces mapping WHERE ?";

// Here the flag is true when the same legacy id has another row with a different public id or
// none. The IS NULL arm is needed because <> against NULL is never true in SQL. Two rows are
// enough to tell a unique mapping from a shared one, hence the limit.
constexpr std::string_view kByPublic =
    "SELECT mapping.workspace_id, mapping.ostrande_workspace_id, "
    "EXISTS (SELECT 1 FROM workspaces other WHERE other.workspace_id = mapping.workspace_id "
    "AND (other.ostrande_workspace_id IS NULL "
    "OR other.ostrande_workspace_id <> mapping.ostrande_workspace_id)) AS conflicting_public_id "
    "FROM workspaces mapping WHERE mapping.ostrande_workspace_id = ? LIMIT 2";

}  // namespace

bool ValidLegacyID(std::string_view id) { return printableNoSpace(id, 255); }

// The governance rule stops at 255 bytes, so the 256 of the scope rule is never the deciding limit
// here.
bool ValidPublicID(std::string_view id) { return validScopeID(id) && validGovernanceID(id); }

namespace {

// "(<column> IS NULL OR <column> = '')".
std::string missingValue(const std::string& column) {
  return "(" + column + " IS NULL OR " + column + " = '')";
}

}  // namespace

orm::Expr Predicate(std::string_view prefix, std::string_view public_id,
                    std::span<const std::string> legacy_ids) {
  // Without a public id the condition matches no row, instead of matching rows whose public id is
  // the empty string.
  if (public_id.empty()) return orm::Expr("1 = 0");
  const std::string ostrande = std::string(prefix) + "ostrande_workspace_id";
  if (legacy_ids.empty()) return orm::Expr(ostrande + " = ?", std::string(public_id));
  // The legacy ids of a public id are none or one (LegacyIDs): a placeholder each.
  std::string placeholders;
  // The public id goes first because its placeholder comes first in the text; the legacy ids
  // follow in the order of theirs.
  std::vector<orm::Arg> args{std::string(public_id)};
  for (const std::string& id : legacy_ids) {
    placeholders += placeholders.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  // The legacy ids count only for rows without a public id: a row with ws-1 and pub-2 is not
  // selected for pub-1 with legacy id ws-1. The outer parentheses keep the OR whole when a caller
  // joins the condition with AND.
  return orm::Expr::FromParts("(" + ostrande + " = ? OR (" + missingValue(ostrande) + " AND " +
                                  std::string(prefix) + "workspace_id IN (" + placeholders + ")))",
                              std::move(args));
}

std::string Unscoped(std::string_view prefix) {
  return "(" + missingValue(std::string(prefix) + "ostrande_workspace_id") + " AND " +
         missingValue(std::string(prefix) + "workspace_id") + ")";
}

Result<std::string> ResolveWorkspaceSelection(const Context& ctx, LegacyWorkspaceResolver* resolver,
                                              std::span<const WorkspaceSelection> selections) {
  // Holds accepted answers for this call only; a failed or invalid answer returns at once and is
  // never stored.
  std::unordered_map<std::string, std::string> cache;
  std::string current;
  for (const WorkspaceSelection& s : selections) {
    if (!validScopeID(s.ID)) return Fail(ErrWorkspaceSelectionInvalid);
    std::string public_id;
    if (s.Namespace == kNamespaceLegacy) {
      if (auto it = cache.find(s.ID); it != cache.end()) {
        public_id = it->second;
      } else {
        if (resolver == nullptr) return Fail(ErrWorkspaceAliasUnavailable);
        Result<std::string> answer = resolver->ResolveLegacyWorkspace(ctx, s.ID);
        if (!answer) return Fail(Errorf("resolve legacy workspace: %w", answer.error()));
        if (!validGovernanceID(*answer)) {
          return Fail(Errorf("%w: invalid alias response", ErrWorkspaceSelectionInvalid));
        }
        public_id = *answer;
        cache.emplace(s.ID, public_id);
      }
    } else if (s.Namespace == kNamespacePublic) {
      if (!validGovernanceID(s.ID)) return Fail(ErrWorkspaceSelectionInvalid);
      public_id = s.ID;
    } else {
      return Fail(ErrWorkspaceSelectionInvalid);
    }
    // Ids that reach this point are not empty, so an empty current means the first selection.
    // Comparing with the previous id is enough, since all earlier ones were equal.
    if (!current.empty() && current != public_id) {
      return Fail(ErrWorkspaceSelectionConflict);
    }
    current = std::move(public_id);
  }
  return current;
}

Context WithRequestScope(const Context& ctx, RequestScope scope) {
  return WithValue(ctx, requestScopeKey, std::move(scope));
}

RequestScopeLookup RequestScopeFromContext(const Context& ctx) {
  const RequestScope* s = ctx.Value(requestScopeKey);
  if (s == nullptr) return {};
  // The stored scope is returned even when it is not usable, so callers must look at Usable first.
  return {*s, s->UserID > 0 && !s->WorkspaceID.empty()};
}

Context WithAdmission(const Context& ctx, Admission admission) {
  return WithValue(ctx, admissionKey, std::move(admission));
}

AdmissionLookup AdmissionFromContext(const Context& ctx, int64_t user_id,
                                     std::string_view workspace_id) {
  const Admission* a = ctx.Value(admissionKey);
  if (a == nullptr) return {};
  // The comparison is strict: at the instant of ExpiresAt the admission no longer admits.
  const bool admits =
      a->UserID == user_id && a->WorkspaceID == workspace_id && a->ExpiresAt.After(Time::Now());
  return {*a, admits};
}

Result<std::string> Resolve(const Context& ctx, const orm::Session* session,
                            std::string_view legacy_id, std::string_view public_id) {
  // Once a public id is given, the legacy id is neither checked nor looked up.
  if (!public_id.empty()) {
    if (!ValidPublicID(public_id)) return Fail(ErrWorkspaceSelectionInvalid);
    return std::string(public_id);
  }
  if (legacy_id.empty()) return std::string();
  const std::string id(legacy_id);
  Result<std::map<std::string, std::string>> batch =
      ResolveLegacyBatch(ctx, session, std::span<const std::string>(&id, 1));
  if (!batch) return Fail(batch.error());
  // A successful batch has an entry for every id asked, so operator[] finds one and does not
  // insert an empty string.
  return (*batch)[id];
}

Result<std::map<std::string, std::string>> ResolveLegacyBatch(const Context& ctx,
                                                              const orm::Session* session,
                                                              std::span<const std::string> ids) {
  for (const std::string& id : ids) {
    if (!ValidLegacyID(id)) return Fail(ErrWorkspaceSelectionInvalid);
  }
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) distinct.push_back(id);
  }
  std::map<std::string, std::string> resolved;
  // An empty batch succeeds even without a session, so this test precedes the null check.
  if (distinct.empty()) return resolved;
  if (session == nullptr) return Fail(ErrMappingUnavailable);

  // One statement, the distinct ids as one parameter.
  Result<orm::ResultSet> rows =
      session->Query(ctx, kByLegacy, orm::IDIn(*session, "mapping.workspace_id", distinct));
  if (!rows) return Fail(ErrMappingUnavailable);
  for (const legacyMapping& m : mappings(*rows)) {
    // One bad row fails the whole batch. An id already in resolved means a second row for it,
    // which is a conflict even if both rows name the same public id.
    if (!seen.contains(m.LegacyID) || resolved.contains(m.LegacyID) || m.Conflict ||
        !ValidPublicID(m.PublicID)) {
      return Fail(ErrMappingConflict);
    }
    resolved.emplace(m.LegacyID, m.PublicID);
  }
  // Absent ids are looked for after all rows have passed, so a conflict outranks a missing
  // mapping.
  for (const std::string& id : distinct) {
    if (!resolved.contains(id)) return Fail(ErrMappingNotFound);
  }
  return resolved;
}

Result<std::vector<std::string>> LegacyIDs(const Context& ctx, const orm::Session* session,
                                           std::string_view public_id) {
  if (!ValidPublicID(public_id)) return Fail(ErrWorkspaceSelectionInvalid);
  if (session == nullptr) return Fail(ErrMappingUnavailable);
  Result<orm::ResultSet> rows = session->Query(ctx, kByPublic, public_id);
  if (!rows) return Fail(ErrMappingUnavailable);
  const std::vector<legacyMapping> found = mappings(*rows);
  // A public id without a row is a normal answer, not an error.
  if (found.empty()) return std::vector<std::string>();
  if (found.size() == 1 && !found[0].Conflict && found[0].PublicID == public_id &&
      ValidLegacyID(found[0].LegacyID)) {
    return std::vector<std::string>{found[0].LegacyID};
  }
  return Fail(ErrMappingConflict);
}

std::string LegacyTrendingSourceID(std::string_view kind, std::string_view slug) {
  std::string name = "legacy_trending_workflow_apps_v1:";
  // Kind and slug are appended byte for byte; changing the prefix or a separator would change
  // every id derived from it.
  name.append(kind).append(":").append(slug);
  return UUIDv5(kNamespaceOID, name);
}

}  // namespace zelnor::workspaceownership
