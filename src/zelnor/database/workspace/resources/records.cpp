/*
 * Builds the ORM schemas that tie the members of the two record structs to their table columns.
 * Each schema is built on the first call and shared afterwards. A stored member added to a struct
 * needs an entry in its chain here too.
 */
#include "zelnor/database/workspace/resources/records.h"

#include <string>

namespace zelnor::database {

// Both ids form the primary key, so one resource can hold several versions. Take care with the
// workspace entries: the column workspace_id fills LegacyWorkspaceID, while WorkspaceID has no
// column and stays empty until the owner is resolved.
const orm::Schema& ResourceVersionV2Descriptor::OrmSchema() {
  using R = ResourceVersionV2Descriptor;
  // The object is never deleted, so the returned reference stays valid even while other statics
  // are destroyed at exit. The language guarantees that concurrent first calls build it only once.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ResourceID", &R::ResourceID, orm::ColumnName("resource_id"), orm::PrimaryKey)
          .Field("VersionID", &R::VersionID, orm::ColumnName("version_id"), orm::PrimaryKey)
          .Field("WorkspaceID", &R::WorkspaceID, orm::NotStored)
          .Field("LegacyWorkspaceID", &R::LegacyWorkspaceID, orm::ColumnName("workspace_id"))
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID,
                 orm::ColumnName("ostrande_workspace_id"))
          .Field("ProjectID", &R::ProjectID, orm::ColumnName("project_id"))
          .Field("ThreadID", &R::ThreadID, orm::ColumnName("thread_id"))
          .Field("OwnerUserID", &R::OwnerUserID, orm::ColumnName("owner_user_id"))
          .Field("Name", &R::Name, orm::ColumnName("name"))
          .Field("MediaType", &R::MediaType, orm::ColumnName("media_type"))
          .Field("ResourceType", &R::ResourceType, orm::ColumnName("resource_type"))
          .Field("ResourceFrom", &R::ResourceFrom, orm::ColumnName("resource_from"))
          .Field("Status", &R::Status, orm::ColumnName("status"))
          .Field("NASPath", &R::NASPath, orm::ColumnName("nas_path"))
          .Field("ObjectHash", &R::ObjectHash, orm::ColumnName("object_hash"))
          .Field("OSSKey", &R::OSSKey, orm::ColumnName("oss_key"))
          .Field("Metadata", &R::Metadata, orm::ColumnName("metadata"))
          .Field("CreatedAt", &R::CreatedAt, orm::ColumnName("created_at"))
          .Field("UpdatedAt", &R::UpdatedAt, orm::ColumnName("updated_at"))
          .Build());
  return schema;
}

// DeletedAt is optional, so a live kit has NULL there.
const orm::Schema& BrandkitPO::OrmSchema() {
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<BrandkitPO>(std::string(TableName()))
          .Field("BrandkitID", &BrandkitPO::BrandkitID, orm::ColumnName("brandkit_id"),
                 orm::PrimaryKey)
          .Field("CreatedByUserID", &BrandkitPO::CreatedByUserID,
                 orm::ColumnName("created_by_user_id"))
          .Field("DeletedAt", &BrandkitPO::DeletedAt, orm::ColumnName("deleted_at"))
          .Build());
  return schema;
}

}  // namespace zelnor::database
