// The asset library's view of resource_versions_v2: the four ingest columns it adds, the keyset
// pages of versions still to sync, the sync mark and the tombstone of a workspace-level version.
//
// Every record a read returns carries its owning public workspace in WorkspaceID: one ownership
// resolver per call, primed with all the rows, resolving each with frozen source projects allowed;
// the first failure ends the call with no rows. asset_library_synced_at (nullable timestamptz) is
// expected on the table: nothing here adds it, the host's schema must. "Now" is the session clock.
// No operation opens a transaction or takes a lock; absent results carry no error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/assetlibrary/records.h"

namespace zelnor::database {

// The ingest claim's index: the queued versions in due order. resource_versions_v2 is the host's
// table; EnsureAssetLibraryIngestColumns builds the index with this statement (concurrently, so
// writers of the table are not blocked), and the host's migration may run it as it stands.
inline constexpr std::string_view kAssetLibraryIngestDueIndexSQL =
    "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_resource_versions_v2_asset_library_due ON "
    "resource_versions_v2 (asset_library_state, asset_library_next_at) "
    "WHERE asset_library_state = 'pending'";

// The unsynced listings' index: the ready versions neither synced nor queued, by project and key,
// so that a page reads its rows and not the project's synced history. It reads
// asset_library_synced_at, the host's column, so the host's migration builds it with this statement
// (concurrently; the tests run it as it stands); nothing here does.
inline constexpr std::string_view kAssetLibraryUnsyncedIndexSQL =
    "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_resource_versions_v2_asset_library_unsynced ON "
    "resource_versions_v2 (project_id, resource_id, version_id) "
    "WHERE status = 'ready' AND asset_library_synced_at IS NULL AND asset_library_state IS NULL";

// One statement adding asset_library_state, asset_library_canonical, asset_library_attempts and
// asset_library_next_at where missing, then the ingest claim's index
// (kAssetLibraryIngestDueIndexSQL; an invalid one left by a build that failed is dropped and built
// again; on a handle bound to a transaction, where no concurrent build may run, the same index
// built plainly). PostgreSQL only; nothing on other dialects.
Status EnsureAssetLibraryIngestColumns(const Database& db, const Context& ctx);

// The project's "ready" versions neither synced nor queued for ingest, by (resource_id,
// version_id) after the cursor pair when either part is set; limit 1..500, else 200. A blank
// project id lists nothing (it would name the workspace-level versions).
Result<std::vector<LibraryResourceVersionPO>> ListProjectResourceVersionsForLibrary(
    const Database& db, const Context& ctx, const std::string& project_id,
    const std::string& after_resource_id, const std::string& after_version_id, int limit);
// The version whatever its status, or none.
Result<std::optional<LibraryResourceVersionPO>> GetLibraryResourceVersion(
    const Database& db, const Context& ctx, const std::string& resource_id,
    const std::string& version_id);
// The "ready", unsynced, never queued versions of the projects whose resource_type is one of types
// and whose resource_from is NULL or not "system_garment", by (project_id, resource_id,
// version_id) after the cursor triple (always applied); limit 1..500, else 200. No projects or no
// types: an empty list without a statement.
Result<std::vector<LibraryResourceVersionPO>> ListAssetLibraryUnsyncedResources(
    const Database& db, const Context& ctx, const std::vector<std::string>& project_ids,
    const std::vector<std::string>& types, const std::string& after_project_id,
    const std::string& after_resource_id, const std::string& after_version_id, int limit);
// Sets asset_library_synced_at and updated_at to now; no error when the version does not exist.
Status MarkAssetLibraryResourceSynced(const Database& db, const Context& ctx,
                                      const std::string& resource_id,
                                      const std::string& version_id);
// Marks the workspace-level version (no project, no thread, not yet deleted) of the public
// workspace "deleted": by its public id, or, without one, by a legacy id that maps to it. True when
// a row changed; false without error for an empty workspace id, a missing, already deleted,
// project or thread version, or one of another workspace.
Result<bool> TombstoneWorkspaceResourceVersion(const Database& db, const Context& ctx,
                                               const std::string& workspace_id,
                                               const std::string& resource_id,
                                               const std::string& version_id);

// ---- shared with the ingest queue

}  // namespace zelnor::database
