// The avatar store: the avatars table, its set-up and the avatar operations.
//
// Every operation except the set-up takes the caller's context and runs one statement (the
// sort-weight batch: one transaction). Database errors come back unchanged; orm::ErrRecordNotFound
// is the answer of a conditional write that found no row where an operation says so. Reads of one
// avatar answer an absent value when there is none. "Now" is the session clock. A write whose text
// (an id, name, key, voice id or hub pointer) holds a NUL byte or invalid UTF-8 is refused before
// any statement ("avatar <what> holds a NUL byte or is not valid UTF-8").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/assets/records.h"

namespace zelnor::database {

// Sets up avatars, on a background context. A missing table is created from AvatarPO (columns and
// declared indexes) and nothing else happens. On an existing table the missing columns are added
// as the record declares them, in this order: sort_weight, workspace_id, asset_hub_asset_id,
// asset_hub_asset_urn, ostrande_workspace_id (on every dialect: the store reads and writes it
// everywhere); then, each only when no index of that name exists: idx_avatars_sort_weight,
// the partial idx_avatars_workspace_source_status (workspace_id, source, status) and
// idx_avatars_ostrande_workspace_source_status (ostrande_workspace_id, source, status) over rows
// not deleted, idx_avatars_asset_hub_asset_id over rows with an asset id, and the partial
// idx_avatars_missing_asset_hub (avatar_id) over active user avatars without one (the record
// declares it too, so a new table has it). All of it runs in one transaction: the first failure
// leaves the table as it was (or absent) and is returned, wrapped with the step.
Status EnsureAvatarTable(const Database& db);

// Checks the public workspace id (an empty one passes; an invalid one fails with
// workspaceownership::ErrWorkspaceSelectionInvalid before any statement), inserts the avatar with
// an empty legacy workspace id, and sets avatar->WorkspaceID to its public id.
Status CreateAvatar(const Database& db, const Context& ctx, AvatarPO* avatar);
// Sets avatar->UpdatedAt to now and writes exactly user_id, name, source, status, image_key,
// thumbnail_key, default_voice_id, meta_info, sort_weight, updated_at and deleted_at from it (an
// absent UserID or DeletedAt writes NULL), so it can also restore a soft-deleted avatar. Nothing
// tells whether a row changed.
Status UpdateAvatar(const Database& db, const Context& ctx, AvatarPO* avatar);
// In one transaction and at one instant, sets the weight of every avatar of the map that is active
// and not deleted in the source, in ascending avatar id (the order in which their rows are locked).
// An entry that changes no row, or a failed statement, rolls everything back (the first answers
// orm::ErrRecordNotFound). An empty map sends nothing.
Status BatchUpdateAvatarSortWeights(const Database& db, const Context& ctx,
                                    const std::string& source,
                                    const std::map<std::string, int64_t>& weights);
Status UpdateAvatarDefaultVoiceID(const Database& db, const Context& ctx,
                                  const std::string& avatar_id, const std::string& voice_id);
// Assigns the public workspace to a user avatar that has none (soft-deleted ones included), in one
// conditional statement: orm::ErrRecordNotFound when no row qualifies, so a workspace is assigned
// at most once. The id is checked first as CreateAvatar checks it.
Status UpdateAvatarWorkspace(const Database& db, const Context& ctx, const std::string& avatar_id,
                             const std::string& workspace_id);
Status UpdateAvatarAssetHubPointer(const Database& db, const Context& ctx,
                                   const std::string& avatar_id, const std::string& asset_id,
                                   const std::string& asset_urn);
// The image and the thumbnail both become the key.
Status UpdateAvatarImage(const Database& db, const Context& ctx, const std::string& avatar_id,
                         const std::string& image_key);
// Status "deleted", deleted_at and updated_at at one instant; a repeat moves deleted_at.
Status SoftDeleteAvatar(const Database& db, const Context& ctx, const std::string& avatar_id);

using OptionalAvatar = std::optional<AvatarPO>;

// The avatar, soft-deleted ones included; a user avatar with its workspace resolved (a failed
// resolution fails the read).
Result<OptionalAvatar> GetAvatarByID(const Database& db, const Context& ctx,
                                     const std::string& avatar_id);
// The not-deleted avatar with the asset id and the lowest avatar id, resolved as GetAvatarByID; a
// blank asset id (which every unmirrored avatar carries) answers none without a statement.
Result<OptionalAvatar> GetAvatarByAssetHubAssetID(const Database& db, const Context& ctx,
                                                  const std::string& asset_id);
// The public workspace of the avatar (workspaceownership::Resolve on the handle's session).
Result<std::string> ResolveAvatarWorkspaceID(const Database& db, const Context& ctx,
                                             const AvatarPO& avatar);
// Active, not deleted avatars of the source: heaviest first, then newest, then by avatar id.
Result<std::vector<AvatarPO>> ListAvatarsBySource(const Database& db, const Context& ctx,
                                                  const std::string& source);
// The user's active user avatars of every workspace, newest first.
Result<std::vector<AvatarPO>> ListUserAvatars(const Database& db, const Context& ctx,
                                              int64_t user_id);
// The active user avatars of the workspace, newest first: stored with its public id, or without a
// public id and with one of its legacy ids. Every avatar's WorkspaceID is the argument. The legacy
// ids come from workspaceownership::LegacyIDs, whose failure is returned (an empty or malformed id:
// ErrWorkspaceSelectionInvalid).
Result<std::vector<AvatarPO>> ListWorkspaceAvatars(const Database& db, const Context& ctx,
                                                   const std::string& workspace_id);
// Whether the user has an active avatar of any source with the image key.
Result<bool> ExistsAvatarByImageKey(const Database& db, const Context& ctx, int64_t user_id,
                                    const std::string& image_key);
// The user's oldest active user avatar with the image key.
Result<OptionalAvatar> GetUserAvatarByImageKey(const Database& db, const Context& ctx,
                                               int64_t user_id, const std::string& image_key);
// One page of active user avatars without an asset hub pointer, by avatar id, after the trimmed
// last id of the previous page (none when blank); at most page_size rows, 200 when it is not
// positive.
Result<std::vector<AvatarPO>> ListUserAvatarsMissingAssetHubPointer(
    const Database& db, const Context& ctx, const std::string& last_avatar_id, int page_size);

}  // namespace zelnor::database
