/*
 * Runs an app write under the account-deletion guard by reading the app twice: once on the store's
 * own session to collect the scopes, and again inside the guarded transaction to prove that they
 * still hold. Both passes use the same queries and the same workspace resolution, so their results
 * can be compared directly. The write runs last, in that same transaction, while the app row is
 * still locked.
 */
#include "zelnor/workflow/catalog/scope.h"

#include <span>
#include <tuple>
#include <utility>

#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/catalog/scope_internal.h"

namespace zelnor::workflow {

namespace {

constexpr std::string_view kMappingSQL =
    "SELECT id, owner_user_id, workspace_id, ostrande_workspace_id FROM workflow_apps "
    "WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
// Apart from FOR UPDATE this must stay the same as kMappingSQL: one tuple reads both by column
// position, and the two results are compared.
constexpr std::string_view kMappingForUpdateSQL =
    "SELECT id, owner_user_id, workspace_id, ostrande_workspace_id FROM workflow_apps "
    "WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1 FOR UPDATE";
// The fixed order is needed because two reads are compared as vectors, element by element; the
// same rows in another order would count as a change.
constexpr std::string_view kSourcesSQL =
    "SELECT id, source_project_id FROM workflow_app_versions WHERE app_id = ? ORDER BY id ASC";

Result<std::string> resolveMappingWorkspace(const orm::Session& s, const Context& ctx,
                                            const workflowAppDeletionMapping& m) {
  // A null ostrande_workspace_id resolves like an empty one, although the comparison of mappings
  // still tells the two apart.
  return workspaceownership::Resolve(ctx, &s, m.LegacyWorkspaceID,
                                     m.OstrandeWorkspaceID.value_or(""));
}

}  // namespace

Result<workflowAppDeletionMapping> workflowAppDeletionMappingQuery(const orm::Session& s,
                                                                   const Context& ctx,
                                                                   int64_t app_id, bool lock) {
  std::tuple<int64_t, int64_t, std::string, std::optional<std::string>> row;
  Result<bool> found = s.ScanRow(ctx, &row, lock ? kMappingForUpdateSQL : kMappingSQL, app_id);
  if (!found) return Fail(found.error());
  // A missing row comes back as a successful read holding false, so it is turned into an error
  // here.
  if (!*found) return Fail(orm::ErrRecordNotFound);
  return workflowAppDeletionMapping{std::get<0>(row), std::get<1>(row), std::move(std::get<2>(row)),
                                    std::move(std::get<3>(row))};
}

Result<std::vector<workflowAppDeletionSource>> workflowAppDeletionSourcesQuery(
    const orm::Session& s, const Context& ctx, int64_t app_id) {
  std::vector<std::tuple<int64_t, std::string>> rows;
  if (Status st = s.Scan(ctx, &rows, kSourcesSQL, app_id); !st) return Fail(st.error());
  std::vector<workflowAppDeletionSource> out;
  out.reserve(rows.size());
  for (auto& [id, project] : rows) out.push_back({id, std::move(project)});
  return out;
}

Status withWorkflowAppAccountDeletionWrite(const Store& store, const Context& ctx,
                                           int64_t actor_user_id, int64_t app_id,
                                           const database::WorkflowAppPO* target,
                                           const database::WorkflowAppVersionPO* version,
                                           const WorkflowAppWriteFunc& write) {
  const std::optional<database::Database>& deletion = store.accountDeletionDB();
  if (!deletion.has_value() || !deletion->AccountDeletionGuardsEnabled()) {
    return store.db().Transaction(ctx, [&](orm::Session& tx) { return write(tx); });
  }
  const database::Database guarded = deletion->WithTx(store.db());

  std::vector<database::AccountDeletionWriteScope> scopes;
  // Each scope is filled as user, source project, workspace, with 0 or an empty string for a part
  // that does not apply. The actor is in scope even for a creation.
  scopes.push_back({actor_user_id, "", ""});
  workflowAppDeletionMapping mapping;
  std::string workspace;
  std::vector<workflowAppDeletionSource> sources;
  if (app_id > 0) {
    Result<workflowAppDeletionMapping> m = workflowAppDeletionMappingQuery(store.db(), ctx, app_id);
    if (!m) return Fail(m.error());
    mapping = std::move(*m);
    Result<std::vector<workflowAppDeletionSource>> src =
        workflowAppDeletionSourcesQuery(store.db(), ctx, app_id);
    if (!src) return Fail(src.error());
    sources = std::move(*src);
    Result<std::string> ws = resolveMappingWorkspace(store.db(), ctx, mapping);
    if (!ws) return Fail(ws.error());
    workspace = std::move(*ws);
    scopes.push_back({mapping.OwnerUserID, "", workspace});
    for (const workflowAppDeletionSource& s : sources) scopes.push_back({0, s.SourceProjectID, ""});
  }
  if (target != nullptr) {
    // The target's owner counts only for a creation. With owner 9, app_id 0 gives user 9, while
    // app_id 5 gives user 0 and leaves just the workspace.
    scopes.push_back(
        {app_id > 0 ? 0 : target->OwnerUserID, "", target->OstrandeWorkspaceID.value_or("")});
  }
  if (version != nullptr) scopes.push_back({version->CreatedBy, version->SourceProjectID, ""});

  return database::WithAccountDeletionScopesWrite(
      guarded, ctx, scopes, [&](const database::Database& in_tx) -> Status {
        const orm::Session& tx = in_tx.DB;
        // A creation has no row to lock, and nothing was read earlier to compare with.
        if (app_id <= 0) return write(tx);
        Result<workflowAppDeletionMapping> locked =
            workflowAppDeletionMappingQuery(tx, ctx, app_id, /*lock=*/true);
        if (!locked) return Fail(locked.error());
        Result<std::string> ws = resolveMappingWorkspace(tx, ctx, *locked);
        if (!ws) return Fail(ws.error());
        // The resolved workspace is compared too, so a resolution that now gives another answer is
        // caught even when the row itself is unchanged.
        if (*locked != mapping || *ws != workspace) {
          return database::ErrAccountDeletionScopeChanged;
        }
        // Read only once the app row is locked, so a rival write through this function, which
        // needs the same lock, cannot add a version between this check and the write.
        Result<std::vector<workflowAppDeletionSource>> now =
            workflowAppDeletionSourcesQuery(tx, ctx, app_id);
        if (!now) return Fail(now.error());
        if (*now != sources) return database::ErrAccountDeletionScopeChanged;
        return write(tx);
      });
}

}  // namespace zelnor::workflow
