/*
 * Ties rows of projects and resource_versions_v2 to hub assets through two text columns, and
 * reads, sets and clears that tie. Writes check their text first, then run one UPDATE whose
 * matched-row count decides between success and not found. Single-version reads hand a prepared
 * query to firstResolvedHubVersion, which replaces the row's WorkspaceID with the resolver's
 * answer. Functions taking a list of asset ids reduce it to distinct non-blank ids and return
 * early when none remain. The clear spans both tables, so it runs inside one transaction.
 */
#include "zelnor/database/workspace/assethub/pointers.h"

#include <string_view>
#include <tuple>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

// Without COALESCE a NULL status would compare as NULL, which WHERE does not accept as true, and
// the row would vanish from live reads.
constexpr std::string_view kHubLiveVersion = "COALESCE(status, '') <> 'deleted'";
// The ownership columns must stay in this list: firstResolvedHubVersion passes them to the
// resolver, and a column left out would reach it as an unset field.
constexpr std::string_view kHubPointerColumns =
    "resource_id, version_id, project_id, workspace_id, ostrande_workspace_id, "
    "asset_hub_asset_id, asset_hub_asset_urn";

using OptionalHubVersion = std::optional<ResourceVersionAssetHubPO>;

// The first row of the query with its owning workspace resolved; absent when there is none.
Result<OptionalHubVersion> firstResolvedHubVersion(const Database& db, const Context& ctx,
                                                   const orm::Query<ResourceVersionAssetHubPO>& q) {
  ZELNOR_ASSIGN_OR_RETURN(OptionalHubVersion v, q.FirstOrNone(ctx));
  // Returns before the resolver runs, since there are no ownership columns to resolve without a
  // row.
  if (!v) return v;
  workspaceownership::Resolver resolver(&db.DB);
  Result<std::string> owner = resolver.resolve(
      ctx, workspaceownership::Columns{v->ProjectID, v->LegacyWorkspaceID, v->OstrandeWorkspaceID},
      /*allowFrozenSource=*/true);
  if (!owner) return Fail(owner.error());
  // Overwrites whatever the query loaded, so callers see the resolved owner and not the stored
  // value.
  v->WorkspaceID = std::move(*owner);
  return v;
}

// Text a column can store: no NUL byte, valid UTF-8. Anything else is refused before a statement.
Status checkHubText(std::string_view what, std::string_view text) {
  if (StorableText(text)) return Ok();
  return Fail(Errorf("asset hub %s holds a NUL byte or is not valid UTF-8", what));
}

// The id is checked first, so when both texts are bad the error names the asset id.
Status checkHubPointer(std::string_view asset_id, std::string_view asset_urn) {
  if (Status st = checkHubText("asset id", asset_id); !st) return st;
  return checkHubText("asset urn", asset_urn);
}

const orm::ColumnMap& clearedHubPointer() {
  // Built on first use, which C++ makes thread-safe, and deliberately never deleted, so no
  // destructor runs at exit while a late caller still holds the reference.
  static const orm::ColumnMap& columns =
      *new orm::ColumnMap{{"asset_hub_asset_id", ""}, {"asset_hub_asset_urn", ""}};
  return columns;
}

}  // namespace

Result<std::optional<ProjectAssetHubPointerPO>> GetProjectAssetHubPointer(
    const Database& db, const Context& ctx, const std::string& project_id) {
  return db.DB.Model<ProjectAssetHubPointerPO>()
      .Where("project_id = ?", project_id)
      .FirstOrNone(ctx);
}

Status UpdateProjectAssetHubPointer(const Database& db, const Context& ctx,
                                    const std::string& project_id, const std::string& asset_id,
                                    const std::string& asset_urn) {
  if (Status st = checkHubPointer(asset_id, asset_urn); !st) return st;
  Result<int64_t> n = db.DB.Model<ProjectAssetHubPointerPO>()
                          .Where("project_id = ?", project_id)
                          .UpdateColumns(ctx, {{"asset_hub_asset_id", asset_id},
                                               {"asset_hub_asset_urn", asset_urn}});
  if (!n) return Fail(n.error());
  // PostgreSQL counts the rows the WHERE matched, changed or not, so zero means that no such
  // project exists.
  if (*n == 0) return Fail(orm::ErrRecordNotFound);
  return Ok();
}

Status UpdateResourceVersionAssetHubPointer(const Database& db, const Context& ctx,
                                            const std::string& resource_id,
                                            const std::string& version_id,
                                            const std::string& asset_id,
                                            const std::string& asset_urn) {
  if (Status st = checkHubPointer(asset_id, asset_urn); !st) return st;
  orm::Query<ResourceVersionAssetHubPO> q = db.DB.Model<ResourceVersionAssetHubPO>().Where(
      "resource_id = ? AND version_id = ?", resource_id, version_id);
  // The filter is added to q in place. For a deleted version, asset id "hub-x" therefore matches 0
  // rows, while "" skips the filter and matches 1.
  if (!asset_id.empty()) q.Where(std::string(kHubLiveVersion));
  Result<int64_t> n =
      q.UpdateColumns(ctx, {{"asset_hub_asset_id", asset_id}, {"asset_hub_asset_urn", asset_urn}});
  if (!n) return Fail(n.error());
  // Covers both an unknown version and a deleted one that was to be given an asset id; the caller
  // cannot tell them apart.
  if (*n == 0) return Fail(orm::ErrRecordNotFound);
  return Ok();
}

Result<std::optional<ResourceVersionAssetHubPO>> GetResourceVersionAssetHubPointer(
    const Database& db, const Context& ctx, const std::string& resource_id,
    const std::string& version_id) {
  return firstResolvedHubVersion(
      db, ctx,
      db.DB.Model<ResourceVersionAssetHubPO>()
          .Select(std::string(kHubPointerColumns))
          .Where("resource_id = ? AND version_id = ?", resource_id, version_id)
          .Where(std::string(kHubLiveVersion)));
}

Result<std::optional<ResourceVersionAssetHubPO>> GetResourceVersionByAssetHubID(
    const Database& db, const Context& ctx, const std::string& asset_id) {
  // A blank asset id would meet every version that is not mirrored.
  if (BlankID(asset_id)) return OptionalHubVersion{};
  // With no Select the whole row is loaded, ownership columns included. When r0 and r4 carry the
  // same asset, the order makes r0 the answer.
  return firstResolvedHubVersion(db, ctx,
                                 db.DB.Model<ResourceVersionAssetHubPO>()
                                     .Where("asset_hub_asset_id = ?", asset_id)
                                     .Where(std::string(kHubLiveVersion))
                                     .Order("resource_id ASC"));
}

Result<std::map<std::string, int64_t>> ListResourceVersionOwnersByAssetHubIDs(
    const Database& db, const Context& ctx, const std::vector<std::string>& asset_ids) {
  std::map<std::string, int64_t> owners;
  const std::vector<std::string> ids = DistinctIDs(WithoutBlankIDs(asset_ids));
  if (ids.empty()) return owners;
  // One statement, the ids as one array, however many there are.
  std::vector<std::tuple<std::string, int64_t>> rows;
  // No live filter is applied, so deleted versions report their owner too. The tuple's element
  // order must match the selected columns.
  Status st = db.DB.Model<ResourceVersionAssetHubPO>()
                  .Select("asset_hub_asset_id, owner_user_id")
                  .Where("?", IDIn(db.DB, "asset_hub_asset_id", ids))
                  .Scan(ctx, &rows);
  if (!st) return Fail(st.error());
  // A later row overwrites an earlier one with the same asset id, and the query sets no order, so
  // callers must not rely on which owner wins.
  for (auto& [id, owner] : rows) owners[std::move(id)] = owner;
  return owners;
}

Status ClearAssetHubPointersByAssetIDs(const Database& db, const Context& ctx,
                                       const std::vector<std::string>& asset_ids) {
  const std::vector<std::string> ids = DistinctIDs(WithoutBlankIDs(asset_ids));
  // Leaves before the transaction opens, so an empty list does not even send BEGIN.
  if (ids.empty()) return Ok();
  // Statements inside must go through tx, because work sent through db.DB would not be part of the
  // rollback. A returned failure undoes the whole transaction.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Versions first, then projects, each table's rows locked in key order before they are
    // written: an UPDATE alone locks them in the order its scan meets them, which moves as rows
    // are rewritten, and two clears of the same assets then deadlock.
    Result<int64_t> versions =
        tx.Model<ResourceVersionAssetHubPO>()
            .Where(
                "(resource_id, version_id) IN (SELECT resource_id, version_id FROM "
                "resource_versions_v2 WHERE ? ORDER BY resource_id, version_id FOR UPDATE)",
                IDIn(tx, "asset_hub_asset_id", ids))
            .UpdateColumns(ctx, clearedHubPointer());
    // Only errors stop the clear; a count of zero is fine, as an asset may be carried by projects
    // alone or by nothing.
    if (!versions) return Fail(versions.error());
    Result<int64_t> projects =
        tx.Model<ProjectAssetHubPointerPO>()
            .Where(
                "project_id IN (SELECT project_id FROM projects WHERE ? ORDER BY project_id "
                "FOR UPDATE)",
                IDIn(tx, "asset_hub_asset_id", ids))
            .UpdateColumns(ctx, clearedHubPointer());
    if (!projects) return Fail(projects.error());
    return Ok();
  });
}

Result<std::vector<ResourceVersionAssetHubPO>> ListPublishedResourceVersionsByProject(
    const Database& db, const Context& ctx, const std::string& project_id) {
  std::vector<ResourceVersionAssetHubPO> rows;
  // A blank project id would list the versions that belong to no project.
  if (BlankID(project_id)) return rows;
  // The comparison with '' also drops a NULL asset id, since NULL <> '' is not true. No resolver
  // runs here, so a version with conflicting ownership is still listed.
  ZELNOR_ASSIGN_OR_RETURN(rows,
                          db.DB.Model<ResourceVersionAssetHubPO>()
                              .Where("project_id = ? AND asset_hub_asset_id <> ''", project_id)
                              .Where(std::string(kHubLiveVersion))
                              .Order("resource_id ASC, version_id ASC")
                              .All(ctx));
  return rows;
}

}  // namespace zelnor::database
