// Workspace identity: every workspace has a legacy id (column workspace_id of table workspaces) and
// a public id issued by the Ostrande platform (column ostrande_workspace_id of the same row), and
// the service reasons in public ids. This package holds the selection of a request's workspace
// and its resolution to one public id, the request scope and admission carried in the context, the
// lookups between legacy and public ids, and a batch resolver of the public workspace that owns a
// resource row (directly or through its project).
//
// The lookups read through the caller's ORM session, which may be absent (a null pointer), and
// never write. Every outside value is a bound parameter. Validation failures never reach the
// database. A mapping lookup that fails is ErrMappingUnavailable without the database's text; a
// public id shared by two legacy workspaces, a legacy id with two rows, or a row without a public
// id is a conflict, never a guess.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/args.h"

namespace zelnor::orm {
class Session;
}  // namespace zelnor::orm

namespace zelnor::workspaceownership {

// ---- sentinels

extern const Error ErrWorkspaceSelectionInvalid;
extern const Error ErrWorkspaceSelectionConflict;
extern const Error ErrWorkspaceAliasUnavailable;
extern const Error ErrMappingConflict;
extern const Error ErrMappingNotFound;
extern const Error ErrMappingUnavailable;
extern const Error ErrConflict;
extern const Error ErrProjectMissing;

// ---- selections and context values

using WorkspaceIDNamespace = std::string;
inline constexpr std::string_view kNamespaceLegacy = "legacy";
inline constexpr std::string_view kNamespacePublic = "public";

struct WorkspaceSelection {
  std::string ID;
  WorkspaceIDNamespace Namespace;  // "legacy" or "public"
  friend bool operator==(const WorkspaceSelection&, const WorkspaceSelection&) = default;
};

struct RequestScope {
  std::string WorkspaceID;  // public id
  int64_t UserID = 0;
  WorkspaceSelection Source;  // how the request named the workspace
  friend bool operator==(const RequestScope&, const RequestScope&) = default;
};

// A time-limited statement that the user was admitted to the workspace with the role.
struct Admission {
  std::string WorkspaceID;
  int64_t UserID = 0;
  std::string GlobalUID;
  std::string Role;
  Time ExpiresAt;
  friend bool operator==(const Admission&, const Admission&) = default;
};

// The host's resolver of legacy workspace ids; nothing in this system implements one.
class LegacyWorkspaceResolver {
 public:
  virtual ~LegacyWorkspaceResolver() = default;
  virtual Result<std::string> ResolveLegacyWorkspace(const Context& ctx,
                                                     std::string_view legacy_id) = 0;
};

// The one public id that all selections name; "" for no selections. resolver may be null.
Result<std::string> ResolveWorkspaceSelection(const Context& ctx, LegacyWorkspaceResolver* resolver,
                                              std::span<const WorkspaceSelection> selections);

Context WithRequestScope(const Context& ctx, RequestScope scope);
struct RequestScopeLookup {
  RequestScope Scope;
  bool Usable = false;  // stored, UserID > 0 and WorkspaceID not empty
};
RequestScopeLookup RequestScopeFromContext(const Context& ctx);

Context WithAdmission(const Context& ctx, Admission admission);
struct AdmissionLookup {
  workspaceownership::Admission Admission;  // the stored one, or a zero one
  bool Admits = false;  // same user, same workspace byte for byte, not yet expired
};
AdmissionLookup AdmissionFromContext(const Context& ctx, int64_t user_id,
                                     std::string_view workspace_id);

// ---- identifier rules

// 1 to 255 bytes, each printable ASCII other than the space.
bool ValidLegacyID(std::string_view id);
// Passes both the scope rule and the governance rule.
bool ValidPublicID(std::string_view id);

// ---- legacy mapping (session may be null)

// A valid non-empty public id wins unchanged; both empty gives ""; else the legacy id's mapping.
Result<std::string> Resolve(const Context& ctx, const orm::Session* session,
                            std::string_view legacy_id, std::string_view public_id);
// Every distinct legacy id to its public id, asked in one statement (the ids as one parameter).
Result<std::map<std::string, std::string>> ResolveLegacyBatch(const Context& ctx,
                                                              const orm::Session* session,
                                                              std::span<const std::string> ids);
// The legacy ids recorded for a public id: none or one.
Result<std::vector<std::string>> LegacyIDs(const Context& ctx, const orm::Session* session,
                                           std::string_view public_id);

// ---- conditions on rows that carry both workspace columns

// The condition that a row (columns prefixed with prefix: "projects.", "p." or "") belongs to the
// workspace: "1 = 0" for an empty public id; "<prefix>ostrande_workspace_id = ?" without legacy
// ids; with them, a row with the public id or, having no public id, one of the legacy ids:
//   (p.ostrande_workspace_id = ? OR ((p.ostrande_workspace_id IS NULL OR
//   p.ostrande_workspace_id = '') AND p.workspace_id IN (?)))
// with a placeholder per legacy id (a public id records none or one).
// The text and its values, for Where("?", Predicate(...)).
orm::Expr Predicate(std::string_view prefix, std::string_view public_id,
                    std::span<const std::string> legacy_ids);
// The condition that a row has neither workspace id:
//   ((ostrande_workspace_id IS NULL OR ostrande_workspace_id = '') AND
//   (workspace_id IS NULL OR workspace_id = ''))
std::string Unscoped(std::string_view prefix);

// ---- resource ownership

// The deterministic id of a source project or canvas of the legacy trending catalogue: the
// version-5 UUID in the OID name space of "legacy_trending_workflow_apps_v1:<kind>:<slug>".
std::string LegacyTrendingSourceID(std::string_view kind, std::string_view slug);

// The ownership columns of a resource or project row.
struct Columns {
  std::string ProjectID;
  std::string WorkspaceID;          // legacy id
  std::string OstrandeWorkspaceID;  // public id
};

// Finds the public workspace that owns resource rows, for one batch of rows, caching projects and
// legacy workspaces as it goes. Used by one caller at a time.
class Resolver {
 public:
  // session may be null; it must outlive the resolver.
  explicit Resolver(const orm::Session* session) : session_(session) {}

  // Reads every project and legacy workspace the rows name, one statement for each kind (the ids
  // as one parameter).
  Status Prime(const Context& ctx, std::span<const Columns> rows);
  // The public workspace that owns the row ("" for a frozen legacy source with allowFrozenSource).
  Result<std::string> resolve(const Context& ctx, const Columns& row, bool allowFrozenSource);

 private:
  Result<std::string> resolveWorkspace(const Context& ctx, std::string_view legacy,
                                       std::string_view public_id);
  Result<std::string> projectWorkspace(const Context& ctx, const std::string& project_id,
                                       bool allowFrozenSource);
  Status loadLegacyTrendingSources(const Context& ctx, std::span<const std::string> project_ids);

  const orm::Session* session_;
  std::unordered_map<std::string, std::string> projects_;  // "" marks a frozen source
  std::unordered_map<std::string, std::string> legacy_;
};

}  // namespace zelnor::workspaceownership
