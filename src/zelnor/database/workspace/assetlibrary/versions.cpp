/*
 * Reads and updates rows of resource versions for the asset library: it pages through versions
 * waiting to be synced, looks one up, marks one synced, and soft-deletes workspace-level ones.
 * Rows that are returned first pass through one batch resolver, which fills in the owning
 * workspace from the project, legacy and public ids stored on the row. Paging is by key, so a
 * caller passes the ids of the last row it received to get the next page. A separate schema step
 * adds the ingest columns and their index on Postgres, including the state column that the
 * unsynced filter reads.
 */
#include "zelnor/database/workspace/assetlibrary/versions.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/workspace/assetlibrary/versions_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

constexpr int kLibraryPageDefault = 200;
constexpr int kLibraryPageMax = 500;
// Shared by both listings. A row leaves them once it has a sync time, and also as soon as its
// ingest state holds any value, even if it was never synced.
constexpr std::string_view kLibraryUnsynced =
    "status = 'ready' AND asset_library_synced_at IS NULL AND asset_library_state IS NULL";
// A workspace-level version that is not deleted yet.
constexpr std::string_view kTombstoneBase =
    "resource_id = ? AND version_id = ? AND (project_id IS NULL OR project_id = '') AND "
    "(thread_id IS NULL OR thread_id = '') AND COALESCE(status, '') <> 'deleted'";
// NULL and the empty string both count as having no public id. The outer parentheses keep the OR
// together when this text is embedded in a larger condition.
constexpr std::string_view kNoPublicWorkspace =
    "(ostrande_workspace_id IS NULL OR ostrande_workspace_id = '')";

// An out-of-range limit falls back to the default instead of being clamped: 500 stays 500, but
// 501, 0 and -1 all give 200.
int libraryPageSize(int limit) {
  return limit >= 1 && limit <= kLibraryPageMax ? limit : kLibraryPageDefault;
}

Result<std::vector<LibraryResourceVersionPO>> resolvedLibraryPage(
    const Database& db, const Context& ctx, const orm::Query<LibraryResourceVersionPO>& q) {
  ZELNOR_ASSIGN_OR_RETURN(std::vector<LibraryResourceVersionPO> rows, q.All(ctx));
  // The pointers refer to elements of rows, so rows must not grow or be reallocated until the
  // resolver has written through them.
  std::vector<LibraryResourceVersionPO*> refs;
  refs.reserve(rows.size());
  for (LibraryResourceVersionPO& r : rows) refs.push_back(&r);
  if (Status st = resolveLibraryWorkspaces(db, ctx, std::move(refs)); !st) return Fail(st.error());
  return rows;
}

// Deletion is soft: the row stays and only its status and update time change.
orm::ColumnMap tombstoneChanges(const Database& db) {
  return {{"status", "deleted"}, {"updated_at", db.DB.Now()}};
}

}  // namespace

// Fills WorkspaceID in place, so the pointers must be non-null and outlive the call. If one row
// fails to resolve, the call fails, but rows before it have already been changed.
Status resolveLibraryWorkspaces(const Database& db, const Context& ctx,
                                std::vector<LibraryResourceVersionPO*> rows) {
  if (rows.empty()) return Ok();
  // Built in the same order as rows, because the loop below pairs columns[i] with rows[i].
  std::vector<workspaceownership::Columns> columns;
  columns.reserve(rows.size());
  for (const LibraryResourceVersionPO* r : rows) {
    columns.push_back({r->ProjectID, r->LegacyWorkspaceID, r->OstrandeWorkspaceID});
  }
  workspaceownership::Resolver resolver(&db.DB);
  // Hands the resolver the whole batch before the individual lookups.
  if (Status st = resolver.Prime(ctx, columns); !st) return Fail(st.error());
  for (size_t i = 0; i < rows.size(); ++i) {
    Result<std::string> owner = resolver.resolve(ctx, columns[i], /*allowFrozenSource=*/true);
    if (!owner) return Fail(owner.error());
    rows[i]->WorkspaceID = std::move(*owner);
  }
  return Ok();
}

// Does nothing on databases other than Postgres. It can be run repeatedly: existing columns are
// kept, and a valid index ends the call early.
Status EnsureAssetLibraryIngestColumns(const Database& db, const Context& ctx) {
  if (db.DB.Dialect() != orm::kPostgres) return Ok();
  Result<int64_t> n =
      db.DB.Exec(ctx,
                 "ALTER TABLE resource_versions_v2 "
                 "ADD COLUMN IF NOT EXISTS asset_library_state varchar(16) DEFAULT NULL, "
                 "ADD COLUMN IF NOT EXISTS asset_library_canonical varchar(255) DEFAULT NULL, "
                 "ADD COLUMN IF NOT EXISTS asset_library_attempts smallint NOT NULL DEFAULT 0, "
                 "ADD COLUMN IF NOT EXISTS asset_library_next_at timestamptz DEFAULT NULL");
  if (!n) return Fail(Errorf("ensure asset library ingest columns: %w", n.error()));
  // A concurrent build that failed leaves an invalid index that IF NOT EXISTS would keep.
  std::vector<bool> valid;
  if (Status st = db.DB.Scan(ctx, &valid,
                             "SELECT i.indisvalid FROM pg_index i JOIN pg_class c ON c.oid = "
                             "i.indexrelid WHERE c.relname = "
                             "'idx_resource_versions_v2_asset_library_due' AND "
                             "pg_table_is_visible(c.oid)");
      !st) {
    return Fail(Errorf("ensure asset library ingest index: %w", st.error()));
  }
  // Postgres refuses to create or drop an index concurrently inside a transaction block, so both
  // statements below need a plain form for that case.
  const bool inTx = db.DB.InTransaction();
  // An empty result means the index does not exist yet, so there is nothing to drop and the code
  // goes straight to building it.
  if (!valid.empty() && !valid.front()) {
    Result<int64_t> dropped = db.DB.Exec(
        ctx, inTx ? "DROP INDEX IF EXISTS idx_resource_versions_v2_asset_library_due"
                  : "DROP INDEX CONCURRENTLY IF EXISTS idx_resource_versions_v2_asset_library_due");
    if (!dropped) return Fail(Errorf("ensure asset library ingest index: %w", dropped.error()));
  }
  if (!valid.empty() && valid.front()) return Ok();
  std::string create(kAssetLibraryIngestDueIndexSQL);
  // The index SQL must contain " CONCURRENTLY" with its leading space; otherwise find returns npos
  // and replace throws.
  if (inTx)
    create.replace(create.find(" CONCURRENTLY"), std::string_view(" CONCURRENTLY").size(), "");
  Result<int64_t> built = db.DB.Exec(ctx, create);
  if (!built) return Fail(Errorf("ensure asset library ingest index: %w", built.error()));
  return Ok();
}

// A blank project id gives an empty page, not an error.
Result<std::vector<LibraryResourceVersionPO>> ListProjectResourceVersionsForLibrary(
    const Database& db, const Context& ctx, const std::string& project_id,
    const std::string& after_resource_id, const std::string& after_version_id, int limit) {
  if (BlankID(project_id)) return std::vector<LibraryResourceVersionPO>{};
  orm::Query<LibraryResourceVersionPO> q = db.DB.Model<LibraryResourceVersionPO>()
                                               .Where("project_id = ?", project_id)
                                               .Where(std::string(kLibraryUnsynced));
  // Both ids empty means the first page. The pair is compared as a row value: after (r1, v2) come
  // (r1, v3) and then (r2, v1). The sort order below must use the same columns, or pages would
  // skip or repeat rows.
  if (!after_resource_id.empty() || !after_version_id.empty()) {
    q.Where("(resource_id, version_id) > (?, ?)", after_resource_id, after_version_id);
  }
  q.Order("resource_id ASC, version_id ASC").Limit(libraryPageSize(limit));
  return resolvedLibraryPage(db, ctx, q);
}

// A missing version is a successful empty optional; errors are kept for failed queries or failed
// workspace resolution.
Result<std::optional<LibraryResourceVersionPO>> GetLibraryResourceVersion(
    const Database& db, const Context& ctx, const std::string& resource_id,
    const std::string& version_id) {
  ZELNOR_ASSIGN_OR_RETURN(std::optional<LibraryResourceVersionPO> v,
                          db.DB.Model<LibraryResourceVersionPO>()
                              .Where("resource_id = ? AND version_id = ?", resource_id, version_id)
                              .FirstOrNone(ctx));
  if (!v) return v;
  if (Status r = resolveLibraryWorkspaces(db, ctx, {&*v}); !r) return Fail(r.error());
  return v;
}

// Works across several projects, so the cursor starts with the project id. Blank project ids are
// dropped first, and an empty project or type list returns no rows rather than lifting the filter.
Result<std::vector<LibraryResourceVersionPO>> ListAssetLibraryUnsyncedResources(
    const Database& db, const Context& ctx, const std::vector<std::string>& project_ids,
    const std::vector<std::string>& types, const std::string& after_project_id,
    const std::string& after_resource_id, const std::string& after_version_id, int limit) {
  const std::vector<std::string> projects = WithoutBlankIDs(project_ids);
  if (projects.empty() || types.empty()) return std::vector<LibraryResourceVersionPO>{};
  // The cursor condition is always applied: three empty strings sort before every non-blank
  // project id, so they select the first page. The explicit NULL test on resource_from keeps rows
  // without a source, which a bare <> comparison would drop.
  orm::Query<LibraryResourceVersionPO> q =
      db.DB.Model<LibraryResourceVersionPO>()
          .Where("?", IDIn(db.DB, "project_id", projects))
          .Where(std::string(kLibraryUnsynced))
          .Where("?", IDIn(db.DB, "resource_type", types))
          .Where("(resource_from IS NULL OR resource_from <> 'system_garment')")
          .Where("(project_id, resource_id, version_id) > (?, ?, ?)", after_project_id,
                 after_resource_id, after_version_id)
          .Order("project_id ASC, resource_id ASC, version_id ASC")
          .Limit(libraryPageSize(limit));
  return resolvedLibraryPage(db, ctx, q);
}

// Sets the sync time that takes the row out of the unsynced listings. Matching no row still
// returns Ok.
Status MarkAssetLibraryResourceSynced(const Database& db, const Context& ctx,
                                      const std::string& resource_id,
                                      const std::string& version_id) {
  const Time now = db.DB.Now();
  Result<int64_t> n =
      db.DB.Model<LibraryResourceVersionPO>()
          .Where("resource_id = ? AND version_id = ?", resource_id, version_id)
          .UpdateColumns(ctx, {{"asset_library_synced_at", now}, {"updated_at", now}});
  if (!n) return Fail(n.error());
  return Ok();
}

// Returns true only if a row was changed. An empty workspace id, a version that is absent or
// already deleted, and one owned by another workspace all give false; failed lookups and updates
// give an error.
Result<bool> TombstoneWorkspaceResourceVersion(const Database& db, const Context& ctx,
                                               const std::string& workspace_id,
                                               const std::string& resource_id,
                                               const std::string& version_id) {
  if (workspace_id.empty()) return false;
  // Only success matters here: the resolved value is not used, but an id that fails to resolve
  // stops the call before any row is touched.
  Result<std::string> checked = workspaceownership::Resolve(ctx, &db.DB, "", workspace_id);
  if (!checked) return Fail(checked.error());

  // The version filed under the public id.
  Result<int64_t> n = db.DB.Model<LibraryResourceVersionPO>()
                          .Where(std::string(kTombstoneBase), resource_id, version_id)
                          .Where("ostrande_workspace_id = ?", workspace_id)
                          .UpdateColumns(ctx, tombstoneChanges(db));
  if (!n) return Fail(n.error());
  if (*n > 0) return true;

  // A version that only carries a legacy workspace: it must map to the same public one.
  LibraryResourceVersionPO legacy_row;
  Status st = db.DB.Model<LibraryResourceVersionPO>()
                  .Select("resource_id, version_id, workspace_id, ostrande_workspace_id")
                  .Where(std::string(kTombstoneBase), resource_id, version_id)
                  .Where(std::string(kNoPublicWorkspace))
                  .Where("workspace_id IS NOT NULL AND workspace_id <> ''")
                  .First(ctx, &legacy_row);
  if (!st) {
    // Not finding a legacy candidate is an ordinary false, unlike other query errors.
    if (st.error().Is(orm::ErrRecordNotFound)) return false;
    return Fail(st.error());
  }
  // The legacy id goes in the third argument and the public id is left empty, the reverse of the
  // check at the top.
  Result<std::string> mapped =
      workspaceownership::Resolve(ctx, &db.DB, legacy_row.LegacyWorkspaceID, "");
  if (!mapped) return Fail(mapped.error());
  if (*mapped != workspace_id) return false;
  // The ownership conditions are repeated because the row may have changed since it was read. If
  // it gained this same public id meanwhile, it still matches; if it gained a different one or was
  // deleted, nothing is updated and the result is false.
  n = db.DB.Model<LibraryResourceVersionPO>()
          .Where(std::string(kTombstoneBase), resource_id, version_id)
          .Where("(ostrande_workspace_id = ? OR (" + std::string(kNoPublicWorkspace) +
                     " AND workspace_id = ?))",
                 workspace_id, legacy_row.LegacyWorkspaceID)
          .UpdateColumns(ctx, tombstoneChanges(db));
  if (!n) return Fail(n.error());
  return *n > 0;
}

}  // namespace zelnor::database
