/*
 * Binds three record structs to their tables: each OrmSchema says which struct member backs which
 * column, and which columns are keys, unique, not stored or kept out of migration. A schema is
 * built on the first call, and the same object is returned from then on. The project and resource
 * version records are narrow views of tables created elsewhere, so their asset hub columns are
 * marked NoMigrate. Only the backfill record declares a generated id and indexes.
 */
#include "zelnor/database/workspace/assethub/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& ProjectAssetHubPointerPO::OrmSchema() {
  using R = ProjectAssetHubPointerPO;
  // Initialisation of a function-local static is thread-safe, so concurrent first callers still
  // get one schema. It is never deleted, which keeps the reference valid even while other statics
  // are destroyed at exit.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("ProjectID", &R::ProjectID, orm::PrimaryKey)
                           .Field("AssetHubAssetID", &R::AssetHubAssetID, orm::NoMigrate)
                           .Field("AssetHubAssetURN", &R::AssetHubAssetURN, orm::NoMigrate)
                           .Build());
  return schema;
}

const orm::Schema& ResourceVersionAssetHubPO::OrmSchema() {
  using R = ResourceVersionAssetHubPO;
  // The workspace_id column belongs to LegacyWorkspaceID, not to the member called WorkspaceID,
  // which has no column and must not be used in a query.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ResourceID", &R::ResourceID, orm::PrimaryKey)
          .Field("VersionID", &R::VersionID, orm::PrimaryKey)
          .Field("WorkspaceID", &R::WorkspaceID, orm::NotStored)
          .Field("LegacyWorkspaceID", &R::LegacyWorkspaceID, orm::ColumnName("workspace_id"))
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID)
          .Field("ProjectID", &R::ProjectID)
          .Field("OwnerUserID", &R::OwnerUserID)
          .Field("Name", &R::Name)
          .Field("MediaType", &R::MediaType)
          .Field("ResourceType", &R::ResourceType)
          .Field("OSSKey", &R::OSSKey, orm::ColumnName("oss_key"))
          .Field("Status", &R::Status)
          .Field("AssetHubAssetID", &R::AssetHubAssetID, orm::NoMigrate)
          .Field("AssetHubAssetURN", &R::AssetHubAssetURN, orm::NoMigrate)
          .Build());
  return schema;
}

const orm::Schema& AssetHubProjectBackfillPO::OrmSchema() {
  using R = AssetHubProjectBackfillPO;
  // The unique index on ProjectID makes a second insert for the same project conflict. PostgreSQL
  // uses the partial index only when a query's own condition implies its status list, so the two
  // must change together.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("ProjectID", &R::ProjectID,
                 orm::UniqueIndex("uq_asset_hub_project_backfills_project"))
          .Field("Status", &R::Status)
          .Field("AttemptCount", &R::AttemptCount)
          .Field("LastTrigger", &R::LastTrigger)
          .Field("NextRetryAt", &R::NextRetryAt)
          .Field("LeaseOwner", &R::LeaseOwner)
          .Field("LeaseExpiresAt", &R::LeaseExpiresAt)
          .Field("LastError", &R::LastError)
          .Field("LastAttemptAt", &R::LastAttemptAt)
          .Field("SucceededAt", &R::SucceededAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          // The claim reads the claimable tasks in id order; finished ones are not in this index.
          .AddIndex({.name = "idx_asset_hub_project_backfills_claimable",
                     .columns = {"id"},
                     .where = "status IN ('pending', 'failed', 'processing')"})
          .Build());
  return schema;
}

}  // namespace zelnor::database
