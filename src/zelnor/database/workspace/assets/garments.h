// The garment catalogue: the garment_assets table, its set-up and the garment operations. Every
// operation except the set-up takes the caller's context and runs one statement; database errors
// come back unchanged. "Now" is the session clock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/assets/records.h"

namespace zelnor::database {

// Creates garment_assets from GarmentAssetPO with its indexes when the table is missing, on a
// background context, in one transaction (the table and all its indexes, or nothing); an existing
// table is left as it is (no column is added later).
Status EnsureGarmentAssetTable(const Database& db);
// Inserts the garment as given. Here and in UpdateGarmentAsset, a text field with a NUL byte or
// invalid UTF-8 is refused before any statement ("garment asset <what> holds a NUL byte or is not
// valid UTF-8").
Status CreateGarmentAsset(const Database& db, const Context& ctx, GarmentAssetPO* garment);
// Sets garment->UpdatedAt to now and writes exactly name, slot, status, image_key, thumbnail_key,
// resource_id, updated_at and deleted_at from it (an absent DeletedAt writes NULL, which restores
// a soft-deleted garment). An unknown id changes nothing and is no error.
Status UpdateGarmentAsset(const Database& db, const Context& ctx, GarmentAssetPO* garment);
// The garment unless it is missing or soft-deleted (then absent, no error).
Result<std::optional<GarmentAssetPO>> GetGarmentAssetByID(const Database& db, const Context& ctx,
                                                          const std::string& garment_id);
// Garments not deleted, newest first: active ones, or every status when include_disabled is set.
Result<std::vector<GarmentAssetPO>> ListGarmentAssets(const Database& db, const Context& ctx,
                                                      bool include_disabled);
// Status "deleted", deleted_at and updated_at at one instant; an unknown id is no error.
Status SoftDeleteGarmentAsset(const Database& db, const Context& ctx,
                              const std::string& garment_id);

}  // namespace zelnor::database
