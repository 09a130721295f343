/*
 * Tells the ORM how ResourcePO maps to its table: which members are columns, which exist only in
 * memory, and which form an index.
 */
#include "zelnor/database/resource_store.h"

#include <string>

namespace zelnor::database {

const orm::Schema& ResourcePO::OrmSchema() {
  // Built once and never freed, so the returned reference stays valid until exit. The numbers
  // given to idx_resources_path set its column order: Path first, then ResourceType.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<ResourcePO>(std::string(TableName()))
          .Field("Legacy", &ResourcePO::Legacy, orm::NotStored)
          .Field("ResourceID", &ResourcePO::ResourceID)
          .Field("VersionID", &ResourcePO::VersionID, orm::NotStored)
          .Field("ObjectHash", &ResourcePO::ObjectHash, orm::NotStored)
          .Field("Name", &ResourcePO::Name)
          .Field("Path", &ResourcePO::Path, orm::Index("idx_resources_path", 1))
          .Field("ThreadID", &ResourcePO::ThreadID)
          .Field("UserID", &ResourcePO::UserID)
          .Field("Info", &ResourcePO::Info)
          .Field("ResourceFrom", &ResourcePO::ResourceFrom)
          .Field("ResourceType", &ResourcePO::ResourceType, orm::Index("idx_resources_path", 2))
          .Field("CreatedAt", &ResourcePO::CreatedAt)
          .Field("UpdatedAt", &ResourcePO::UpdatedAt)
          .Field("ProjectID", &ResourcePO::ProjectID)
          .Field("OSSKey", &ResourcePO::OSSKey, orm::NotStored)
          .Build());
  return schema;
}

}  // namespace zelnor::database
