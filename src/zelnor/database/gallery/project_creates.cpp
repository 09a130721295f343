/*
 * Maps the project-create record to its table for the ORM, with the caller and its request id
 * together as the primary key, so one request id used by two callers names two rows.
 */
#include "zelnor/database/gallery/project_creates.h"

#include <string>

namespace zelnor::database {

const orm::Schema& InternalGalleryProjectCreatePO::OrmSchema() {
  using R = InternalGalleryProjectCreatePO;
  // Built on the first call and shared by later ones; C++ runs this initialiser once even when
  // first calls race.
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
