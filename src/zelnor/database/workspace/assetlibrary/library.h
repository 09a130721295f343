// The asset library's folders and collections. Folders map a user's folder key in a workspace to a
// library directory; collections describe one library directory of a kind. Neither trusts nor
// checks the workspace and user it is given: the host has checked them. No operation opens a
// transaction; upserts rely on the unique indexes. Absent results carry no error; database
// failures are returned unchanged. "Now" is the session clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/assetlibrary/records.h"

namespace zelnor::database {

// Creates the folder, collection and migration tables and their indexes, or adds what is missing,
// in one transaction (all of it or nothing).
Status EnsureAssetLibraryTables(const Database& db, const Context& ctx);

Result<std::optional<AssetLibraryFolderPO>> GetAssetLibraryFolder(
    const Database& db, const Context& ctx, const std::string& ostrande_workspace_id,
    int64_t user_id, const std::string& key);
// Sets row's CreatedAt and UpdatedAt to now and inserts it; a row with the same workspace, user
// and folder key gets only directory_id, access_context and updated_at (its created_at stays).
Status UpsertAssetLibraryFolder(const Database& db, const Context& ctx, AssetLibraryFolderPO* row);
// No error when nothing matched.
Status DeleteAssetLibraryFolder(const Database& db, const Context& ctx,
                                const std::string& ostrande_workspace_id, int64_t user_id,
                                const std::string& key);

// As the folder upsert, keyed by workspace, user and directory id; a conflict overwrites kind,
// access_context, name, avatar_id and updated_at.
Status UpsertAssetLibraryCollection(const Database& db, const Context& ctx,
                                    AssetLibraryCollectionPO* row);
Result<std::optional<AssetLibraryCollectionPO>> GetAssetLibraryCollection(
    const Database& db, const Context& ctx, const std::string& ostrande_workspace_id,
    int64_t user_id, const std::string& directory_id);
// Newest first (id descending); only kind when kind is not empty; only ids below after_id when it
// is positive; at most limit rows (0: none, without a statement; negative: all).
Result<std::vector<AssetLibraryCollectionPO>> ListAssetLibraryCollections(
    const Database& db, const Context& ctx, const std::string& ostrande_workspace_id,
    int64_t user_id, const std::string& kind, int64_t after_id, int limit);
// No error when nothing matched.
Status DeleteAssetLibraryCollection(const Database& db, const Context& ctx,
                                    const std::string& ostrande_workspace_id, int64_t user_id,
                                    const std::string& directory_id);

}  // namespace zelnor::database
