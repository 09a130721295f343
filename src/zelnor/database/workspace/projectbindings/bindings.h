// Bindings between projects of this system and projects of the sibling service Skelt.
//
// A binding is reserved by a client request ("pending", no Skelt project yet), activated with the
// Skelt project id once Skelt has one, and may later be marked unavailable or soft-deleted. A
// project has at most one live share binding (relation "share_project", pending or active, not
// deleted), and a client request id is used once per project and relation. No operation takes a
// row lock: races are settled by the three unique indexes and by conditional updates, and every
// write recognises its own earlier effect:
//
//   ProjectSkeltProjectBindingPO row;
//   row.OstrandeWorkspaceID = workspace;
//   row.ZelnorProjectID = project;
//   row.RelationType = std::string(kSkeltRelationShareProject);
//   row.ClientRequestID = request;
//   Result<ReserveProjectSkeltBindingResult> r = ReserveProjectSkeltBinding(db, ctx, &row);
//   ... Skelt creates its project ...
//   Status st = ActivateProjectSkeltBinding(db, ctx, r->Binding.ID, skeltProjectID);
//
// Text PostgreSQL cannot store (a NUL byte, invalid UTF-8) in what a write stores or names (the
// binding's fields, the project made with one, the ids of a soft delete or the Skelt project id of
// an activation) fails with ErrProjectSkeltBindingTextNotStorable before any statement.
//
// Reads return std::nullopt for a missing row. The effective workspace of a binding is its public
// id, or the public id its legacy id maps to (workspaceownership::Resolve).
//
// Lock order: CreateProjectWithSkeltBinding takes the account-deletion fence keys of the project's
// owner and workspace (shared, ascending, in the guard), then inserts the project and then its
// binding; every other write is one statement on binding rows and takes no row lock first.
// sweep lockorder: group workspace/projects
// sweep replay: exempt EnsureSkeltGalleryIntegrationSchema, a schema set-up with no request key;
// running it again changes nothing (its atomicity sweep row runs it over a table without indexes)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/projectbindings/records.h"
#include "zelnor/database/workspace/projects/records.h"

namespace zelnor::database {

// Creates or migrates the tables of InternalGalleryProjectCreatePO and
// ProjectSkeltProjectBindingPO, then creates the bindings' six indexes in order; the first failure
// is returned. Runs whatever the handle's autoMigrate flag says. "database is required" without a
// handle or session.
Status EnsureSkeltGalleryIntegrationSchema(const Database* db);

struct ReserveProjectSkeltBindingResult {
  ProjectSkeltProjectBindingPO Binding;
  bool Created = false;  // this call inserted it
};

// Reserves a binding for the row's project, relation and client request id: the row (changed in
// place: no legacy id, "pending", no Skelt project) is inserted unless a unique index already holds
// one. Then the binding of the same request (a soft-deleted one fails with
// ErrProjectSkeltBindingRequestDeleted) or, for a share, the project's current share binding is
// returned with Created false, after checking that it belongs to the row's public workspace
// (ErrProjectSkeltBindingWorkspaceMismatch otherwise).
Result<ReserveProjectSkeltBindingResult> ReserveProjectSkeltBinding(
    const Database& db, const Context& ctx, ProjectSkeltProjectBindingPO* row);

// Moves a pending binding to "active" with the (trimmed) Skelt project id; activating it again with
// the same id succeeds. A deleted or missing binding fails with the ORM's record-not-found error.
Status ActivateProjectSkeltBinding(const Database& db, const Context& ctx, int64_t id,
                                   std::string_view skeltProjectID);

struct SoftDeleteProjectSkeltBindingResult {
  std::optional<ProjectSkeltProjectBindingPO> Binding;  // none: no binding of that workspace
  bool AlreadyDeleted = false;
};

// Soft-deletes the binding of the project and Skelt project in the workspace (its public id). A
// binding of another workspace is treated as none; a binding deleted before this call is returned
// with AlreadyDeleted.
Result<SoftDeleteProjectSkeltBindingResult> SoftDeleteProjectSkeltBinding(
    const Database& db, const Context& ctx, std::string_view workspaceID,
    std::string_view zelnorProjectID, std::string_view skeltProjectID);

// Sets the pending and active bindings among ids to "unavailable" in one update, the ids bound as
// one parameter on PostgreSQL however many there are; nothing for no ids.
Status MarkProjectSkeltBindingsUnavailable(const Database& db, const Context& ctx,
                                           const std::vector<int64_t>& ids);

// Inserts a new project together with its active share binding, in one transaction. With the
// handle's account-deletion guard on, the transaction runs inside the guard of the project's user
// and public workspace (ErrAccountDeleting while either is being deleted, nothing written).
Status CreateProjectWithSkeltBinding(const Database& db, const Context& ctx, ProjectPO* project,
                                     ProjectSkeltProjectBindingPO* binding);

// ---- reads (std::nullopt when there is no row)

// Deleted bindings included.
Result<std::optional<ProjectSkeltProjectBindingPO>> GetProjectSkeltBindingBySkeltProjectID(
    const Database& db, const Context& ctx, std::string_view skeltProjectID);
Result<std::optional<ProjectSkeltProjectBindingPO>> GetProjectSkeltBindingByRequest(
    const Database& db, const Context& ctx, std::string_view zelnorProjectID,
    std::string_view relationType, std::string_view clientRequestID);
Result<std::optional<ProjectSkeltProjectBindingPO>> GetProjectSkeltBindingByRequestIncludingDeleted(
    const Database& db, const Context& ctx, std::string_view zelnorProjectID,
    std::string_view relationType, std::string_view clientRequestID);
// The project's oldest pending or active share binding.
Result<std::optional<ProjectSkeltProjectBindingPO>> GetCurrentShareProjectBinding(
    const Database& db, const Context& ctx, std::string_view zelnorProjectID);
// The newest binding of the relation, any state.
Result<std::optional<ProjectSkeltProjectBindingPO>> GetLatestProjectSkeltBinding(
    const Database& db, const Context& ctx, std::string_view zelnorProjectID,
    std::string_view relationType);
// The oldest active binding of the relation, of the Skelt project when skeltProjectID is not blank.
Result<std::optional<ProjectSkeltProjectBindingPO>> GetActiveProjectSkeltBinding(
    const Database& db, const Context& ctx, std::string_view zelnorProjectID,
    std::string_view relationType, std::string_view skeltProjectID);
// The active binding of the two projects when it belongs to workspaceID (else none).
Result<std::optional<ProjectSkeltProjectBindingPO>> GetActiveProjectSkeltBindingByIDs(
    const Database& db, const Context& ctx, std::string_view workspaceID,
    std::string_view zelnorProjectID, std::string_view skeltProjectID);

// ---- workspaces

// Ok when publicID is not empty and is the binding's effective workspace; a resolution failure as
// it came; otherwise ErrProjectSkeltBindingWorkspaceMismatch.
Status CheckProjectSkeltBindingWorkspace(const Database& db, const Context& ctx,
                                         const ProjectSkeltProjectBindingPO& binding,
                                         std::string_view publicID);
// The active bindings of the workspace (public id, or no public id and one of its legacy ids),
// newest first, after offset rows, at most size (negative: all).
Result<std::vector<ProjectSkeltProjectBindingPO>> ListActiveProjectSkeltBindingsByWorkspace(
    const Database& db, const Context& ctx, std::string_view publicID, int offset, int size);
Result<int64_t> CountActiveProjectSkeltBindingsByWorkspace(const Database& db, const Context& ctx,
                                                           std::string_view publicID);

}  // namespace zelnor::database
