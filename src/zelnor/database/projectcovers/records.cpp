/*
 * Binds two row records to their tables and columns, building each schema on the first call and
 * returning the same object on later ones.
 */
#include "zelnor/database/projectcovers/records.h"

#include <string>

namespace zelnor::database {

// The workspace_id column is bound to LegacyWorkspaceID, not to the member WorkspaceID, which is
// left out of the schema. Binding both to it would mix the two kinds of workspace id.
const orm::Schema& ResourceVersionV2Descriptor::OrmSchema() {
  using R = ResourceVersionV2Descriptor;
  // A function-local static is initialised once, even with concurrent first calls, so the returned
  // reference stays valid after the call.
  static const orm::Schema schema =
      orm::Declare<R>(std::string(TableName()))
          .Field("ResourceID", &R::ResourceID, orm::PrimaryKey)
          .Field("VersionID", &R::VersionID, orm::PrimaryKey)
          .Field("LegacyWorkspaceID", &R::LegacyWorkspaceID, orm::ColumnName("workspace_id"))
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID)
          .Field("ProjectID", &R::ProjectID)
          .Field("ThreadID", &R::ThreadID)
          .Field("OwnerUserID", &R::OwnerUserID)
          .Field("Name", &R::Name)
          .Field("MediaType", &R::MediaType)
          .Field("ResourceType", &R::ResourceType)
          .Field("ResourceFrom", &R::ResourceFrom)
          .Field("Status", &R::Status)
          .Field("NASPath", &R::NASPath, orm::ColumnName("nas_path"))
          .Field("ObjectHash", &R::ObjectHash)
          .Field("OSSKey", &R::OSSKey, orm::ColumnName("oss_key"))
          .Field("Metadata", &R::Metadata)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build();
  return schema;
}

// The key is the pair of project and resource: one resource can be hidden in two projects, but a
// second row for the same pair breaks the key.
const orm::Schema& ProjectResourceHistoryHidePO::OrmSchema() {
  using R = ProjectResourceHistoryHidePO;
  static const orm::Schema schema =
      orm::Declare<R>(std::string(TableName()))
          .Field("ProjectID", &R::ProjectID, orm::PrimaryKey, orm::Size(128))
          .Field("ResourceID", &R::ResourceID, orm::PrimaryKey, orm::Size(128))
          .Field("HiddenByUserID", &R::HiddenByUserID, orm::NotNull)
          .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
          .Build();
  return schema;
}

}  // namespace zelnor::database
