// The row records of avatars and garment assets.
//
// Avatars, garments and asset hub pointers (assethub/). EnsureAvatarTable creates avatars from
// AvatarPO or, on an existing table, adds the missing columns (fixed definitions that match the
// record's, ostrande_workspace_id on every dialect) and five named indexes, each only when no index
// of that name exists (the fifth, idx_avatars_missing_asset_hub, serves the page of user avatars
// without a hub pointer); EnsureGarmentAssetTable only creates. The sort-weight batch is one
// transaction that updates its rows in ascending avatar id, and every entry must change one row
// (avatars_test.cpp pauses each of two overlapping batches after its first update while the other
// runs: neither deadlocks, each commits whole or not at all). Both set-ups run in one transaction,
// so a set-up cut short leaves the table as it was (or absent) and the next one does it whole.
//
// Lock order: the family takes no account-deletion fence key and no advisory lock. The sort-weight
// batch locks its avatar rows in ascending avatar id, one UPDATE each, in one transaction; every
// other write is one statement on one avatar or garment row.
//
// sweep replay: exempt EnsureAvatarTable, a schema set-up, no key or payload
// sweep replay: exempt EnsureGarmentAssetTable, a schema set-up, no key or payload
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// An avatar: a named image with a thumbnail, an optional default voice and free metadata. Avatars
// of source "user" are made by users and may belong to a workspace, named by the legacy id of
// older rows (workspace_id) or by the public id (ostrande_workspace_id); new rows carry only the
// public id. WorkspaceID is never stored: the single-row reads fill it with the effective public
// id. DeletedAt marks a soft delete, but reads state their own filter on it (GetAvatarByID also
// returns deleted avatars), so it is not the record's soft-delete field.
struct AvatarPO {
  std::string AvatarID;
  std::optional<int64_t> UserID;
  std::string WorkspaceID;          // not stored
  std::string LegacyWorkspaceID;    // column workspace_id
  std::string OstrandeWorkspaceID;  // nullable; NULL reads as ""
  std::string Name;
  std::string Source;  // "user" for avatars users make; any other value is a listed group
  std::string Status;  // "active", "deleted", or another value that is never listed
  std::string ImageKey;
  std::optional<std::string> ThumbnailKey;
  std::optional<std::string> DefaultVoiceID;
  std::optional<orm::Json> MetaInfo;  // JSON text (jsonb)
  int64_t SortWeight = 0;             // higher first
  std::string AssetHubAssetID;        // "" when not mirrored
  std::string AssetHubAssetURN;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;

  static constexpr std::string_view TableName() { return TableOf<AvatarPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A garment of the global clothing catalogue (no owner, no workspace). A status other than
// "active" or "deleted" marks a disabled garment.
struct GarmentAssetPO {
  std::string GarmentID;
  std::string Name;
  std::string Slot;
  std::string Status;
  std::string ImageKey;
  std::optional<std::string> ThumbnailKey;
  std::string ResourceID;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;

  static constexpr std::string_view TableName() { return TableOf<GarmentAssetPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
