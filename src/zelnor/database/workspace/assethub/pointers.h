// The asset hub pointers of projects and resource versions: reads and writes of the pointers, the
// version a hub asset mirrors, the owners of hub assets, the clearing of assets the hub dropped and
// the mirrored versions of a project.
//
// A version is live when its status, NULL read as empty, is not "deleted". Absent results carry no
// error. orm::ErrRecordNotFound answers a pointer update that matched no row. Single-version reads
// resolve the owning public workspace with a fresh ownership resolver that accepts frozen source
// projects; a resolution failure is returned with no record. A blank id names no mirrored row: such
// reads answer none, and lists drop blank ids, before any statement. A pointer update whose asset
// id or urn holds a NUL byte or invalid UTF-8 is refused before any statement ("asset hub <what>
// holds a NUL byte or is not valid UTF-8").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/assethub/records.h"

namespace zelnor::database {

// The project's pointer, deleted projects included.
Result<std::optional<ProjectAssetHubPointerPO>> GetProjectAssetHubPointer(
    const Database& db, const Context& ctx, const std::string& project_id);
// Sets both pointer columns; a row that already holds the values counts as matched.
Status UpdateProjectAssetHubPointer(const Database& db, const Context& ctx,
                                    const std::string& project_id, const std::string& asset_id,
                                    const std::string& asset_urn);
// Sets both pointer columns of the version; setting a non-empty asset id needs a live version,
// clearing (an empty asset id) works on deleted ones too.
Status UpdateResourceVersionAssetHubPointer(const Database& db, const Context& ctx,
                                            const std::string& resource_id,
                                            const std::string& version_id,
                                            const std::string& asset_id,
                                            const std::string& asset_urn);
// The live version with only its ids, ownership columns and pointer loaded, WorkspaceID resolved.
Result<std::optional<ResourceVersionAssetHubPO>> GetResourceVersionAssetHubPointer(
    const Database& db, const Context& ctx, const std::string& resource_id,
    const std::string& version_id);
// The live version that carries the hub asset (the first by resource id, then version id), whole,
// WorkspaceID resolved.
Result<std::optional<ResourceVersionAssetHubPO>> GetResourceVersionByAssetHubID(
    const Database& db, const Context& ctx, const std::string& asset_id);
// Hub asset id to owner_user_id of a version (live or deleted) carrying it; one of the owners when
// several versions carry an id; ids no version carries are absent. No ids: no statement.
Result<std::map<std::string, int64_t>> ListResourceVersionOwnersByAssetHubIDs(
    const Database& db, const Context& ctx, const std::vector<std::string>& asset_ids);
// In one transaction, empties both pointer columns of every version and then of every project
// (deleted rows included) whose asset id is in the list. No ids: no statement.
Status ClearAssetHubPointersByAssetIDs(const Database& db, const Context& ctx,
                                       const std::vector<std::string>& asset_ids);
// The live mirrored versions of the project, by resource id, then version id; WorkspaceID empty.
Result<std::vector<ResourceVersionAssetHubPO>> ListPublishedResourceVersionsByProject(
    const Database& db, const Context& ctx, const std::string& project_id);

}  // namespace zelnor::database
