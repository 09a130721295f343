/*
 * Describes two gallery tables to the ORM, each through a schema that is built on first use and
 * then shared by later calls.
 */
#include "zelnor/database/publishing/gallery/records.h"

#include <string>

namespace zelnor::database {

// The SoftDelete mark on DeletedAt gives the record its default filter; as a plain field it would
// let deleted templates into query results.
const orm::Schema& TemplatesPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<TemplatesPO>(std::string(TableName()))
          .Field("ID", &TemplatesPO::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("SourceType", &TemplatesPO::SourceType)
          .Field("SourceID", &TemplatesPO::SourceID)
          .Field("Status", &TemplatesPO::Status)
          .Field("IsPublished", &TemplatesPO::IsPublished)
          .Field("DeletedAt", &TemplatesPO::DeletedAt, orm::SoftDelete)
          .Build();
  return schema;
}

// Both key columns are needed because request ids are only distinct within one service: ("a", "1")
// and ("b", "1") can coexist, while a second ("a", "1") hits the existing key.
const orm::Schema& InternalGalleryProjectCreatePO::OrmSchema() {
  using R = InternalGalleryProjectCreatePO;
  static const orm::Schema schema =
      orm::Declare<R>(std::string(TableName()))
          .Field("CallerService", &R::CallerService, orm::PrimaryKey)
          .Field("ClientRequestID", &R::ClientRequestID, orm::PrimaryKey)
          .Field("TemplateID", &R::TemplateID)
          .Field("GlobalUID", &R::GlobalUID)
          .Field("WorkspaceID", &R::WorkspaceID)
          .Field("Title", &R::Title)
          .Field("RequestFingerprint", &R::RequestFingerprint)
          .Field("ProjectID", &R::ProjectID)
          .Field("ThreadID", &R::ThreadID)
          .Field("Status", &R::Status)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build();
  return schema;
}

}  // namespace zelnor::database
