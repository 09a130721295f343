/*
 * Binds the members of the avatar and garment records to columns, with their constraints, defaults
 * and indexes. Each OrmSchema builds its schema on the first call and returns the same object
 * afterwards, under the name the record's TableName gives. A member added to a record in the
 * header needs its Field entry here as well.
 */
#include "zelnor/database/workspace/assets/records.h"

#include <string>

namespace zelnor::database {

// LegacyWorkspaceID takes the column workspace_id, so WorkspaceID, which reads fill in, is
// NotStored and claims no column. The two AddIndex definitions name columns, not members:
// OstrandeWorkspaceID appears there as ostrande_workspace_id.
const orm::Schema& AvatarPO::OrmSchema() {
  using R = AvatarPO;
  // Allocated once and not freed, so the reference stays valid even during static destruction;
  // concurrent first calls still build it once. PostgreSQL uses a partial index only when a
  // query's conditions imply the index's where text, so a changed filter in a query needs the same
  // change here.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("AvatarID", &R::AvatarID, orm::PrimaryKey)
          .Field("UserID", &R::UserID, orm::Index())
          .Field("WorkspaceID", &R::WorkspaceID, orm::NotStored)
          .Field("LegacyWorkspaceID", &R::LegacyWorkspaceID, orm::ColumnName("workspace_id"),
                 orm::Size(64), orm::NotNull, orm::Default("''"), orm::Index())
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID, orm::Size(255))
          .Field("Name", &R::Name, orm::NotNull)
          .Field("Source", &R::Source, orm::NotNull, orm::Index())
          .Field("Status", &R::Status, orm::NotNull, orm::Index())
          .Field("ImageKey", &R::ImageKey, orm::NotNull)
          .Field("ThumbnailKey", &R::ThumbnailKey)
          .Field("DefaultVoiceID", &R::DefaultVoiceID)
          .Field("MetaInfo", &R::MetaInfo)
          .Field("SortWeight", &R::SortWeight, orm::NotNull, orm::Default("0"), orm::Index())
          .Field("AssetHubAssetID", &R::AssetHubAssetID, orm::Size(128), orm::NotNull,
                 orm::Default("''"), orm::Index())
          .Field("AssetHubAssetURN", &R::AssetHubAssetURN, orm::Size(512), orm::NotNull,
                 orm::Default("''"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("DeletedAt", &R::DeletedAt, orm::Index())
          .AddIndex({.name = "idx_avatars_ostrande_workspace_source_status",
                     .columns = {"ostrande_workspace_id", "source", "status"},
                     .where = "deleted_at IS NULL"})
          // The page of active user avatars without a hub pointer: the mirrored ones are not in it.
          .AddIndex({.name = "idx_avatars_missing_asset_hub",
                     .columns = {"avatar_id"},
                     .where = "source = 'user' AND status = 'active' AND deleted_at IS NULL AND "
                              "(asset_hub_asset_id IS NULL OR asset_hub_asset_id = '')"})
          .Build());
  return schema;
}

const orm::Schema& GarmentAssetPO::OrmSchema() {
  using R = GarmentAssetPO;
  // Kept for the life of the process, as the avatar schema is.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("GarmentID", &R::GarmentID, orm::PrimaryKey)
                           .Field("Name", &R::Name, orm::NotNull)
                           .Field("Slot", &R::Slot, orm::NotNull, orm::Index())
                           .Field("Status", &R::Status, orm::NotNull, orm::Index())
                           .Field("ImageKey", &R::ImageKey, orm::NotNull)
                           .Field("ThumbnailKey", &R::ThumbnailKey)
                           .Field("ResourceID", &R::ResourceID, orm::NotNull, orm::Index())
                           .Field("CreatedAt", &R::CreatedAt)
                           .Field("UpdatedAt", &R::UpdatedAt)
                           .Field("DeletedAt", &R::DeletedAt, orm::Index())
                           .Build());
  return schema;
}

}  // namespace zelnor::database
