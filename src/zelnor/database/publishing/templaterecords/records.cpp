/*
 * Ties the gallery's row structs to their tables: each schema lists a record's fields with the
 * column options the ORM needs to create the table, bind values and scan rows. Each schema is
 * built from the record's TableName() on first use and then shared by later callers. The one piece
 * of row logic, PublishedVersionTime, works on fields already loaded and sends no query.
 */
#include "zelnor/database/publishing/templaterecords/records.h"

#include <string>

namespace zelnor::database {

// An unpublished template gives none even when MediaUploadedAt is set. A published one can give
// none too, when no upload time was recorded, so callers must handle an empty result in both
// states.
std::optional<Time> TemplatesPO::PublishedVersionTime() const {
  if (!IsPublished) return std::nullopt;
  return MediaUploadedAt;
}

// A field added to the struct must be declared here as well to become a column. The two request
// flags are declared NotStored, so they travel with the record but get no column.
const orm::Schema& TemplatesPO::OrmSchema() {
  using R = TemplatesPO;
  // Defaults are SQL text, so string defaults carry their own single quotes: "'pending'" is the
  // string pending, while "0" and "true" are bare literals. Tag is declared text[] and passes
  // through the array text of StringArray. SoftDelete on DeletedAt is what makes Delete hide a row
  // instead of removing it.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("KeepPreviousPreview", &R::KeepPreviousPreview, orm::NotStored)
          .Field("PreservePublicationMedia", &R::PreservePublicationMedia, orm::NotStored)
          .Field("PublicationMediaBinding", &R::PublicationMediaBinding)
          .Field("FirstPublishedAt", &R::FirstPublishedAt)
          .Field("MediaUploadedAt", &R::MediaUploadedAt)
          .Field("LastPublishedAt", &R::LastPublishedAt)
          .Field("VideoDurationSeconds", &R::VideoDurationSeconds)
          .Field("VideoLanguage", &R::VideoLanguage, orm::Size(16))
          .Field("VideoAspectRatio", &R::VideoAspectRatio, orm::Size(16))
          .Field("VideoRecognitionStatus", &R::VideoRecognitionStatus, orm::Size(16))
          .Field("VideoRecognitionMeta", &R::VideoRecognitionMeta)
          .Field("ReviewContent", &R::ReviewContent)
          .Field("ReviewStatus", &R::ReviewStatus, orm::Default("''"))
          .Field("ReviewRevisionID", &R::ReviewRevisionID, orm::Default("''"))
          .Field("PubliclyVisible", &R::PubliclyVisible, orm::Default("true"))
          .Field("SkeltTemplateID", &R::SkeltTemplateID, orm::NotNull, orm::Default("''"))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("UserID", &R::UserID)
          .Field("Name", &R::Name)
          .Field("Description", &R::Description)
          .Field("CoverPath", &R::CoverPath)
          .Field("VideoCoverPath", &R::VideoCoverPath)
          .Field("PreviewPath", &R::PreviewPath)
          .Field("AspectRatio", &R::AspectRatio)
          .Field("SourceType", &R::SourceType)
          .Field("SourceID", &R::SourceID)
          .Field("SourceProjectType", &R::SourceProjectType, orm::Default("'canvas'"))
          .Field("Category", &R::Category)
          .Field("RemixSnapshot", &R::RemixSnapshot)
          .Field("ContentQuality", &R::ContentQuality, orm::Size(16))
          .Field("CanvasQuality", &R::CanvasQuality, orm::Size(16))
          .Field("ZelnorTVMembershipManaged", &R::ZelnorTVMembershipManaged,
                 orm::ColumnName("zelnor_tv_membership_managed"), orm::NotNull,
                 orm::Default("false"))
          .Field("Tag", &R::Tag, orm::SqlType("text[]"))
          .Field("LikeCount", &R::LikeCount)
          .Field("ViewCount", &R::ViewCount)
          .Field("RemixCount", &R::RemixCount)
          .Field("ProcessViewCount", &R::ProcessViewCount, orm::NotNull, orm::Default("0"))
          .Field("CopyCount", &R::CopyCount, orm::NotNull, orm::Default("0"))
          .Field("IsPublished", &R::IsPublished)
          .Field("Status", &R::Status, orm::Default("'pending'"))
          .Field("SortOrder", &R::SortOrder, orm::Default("0"))
          .Field("ReviewedAt", &R::ReviewedAt)
          .Field("ReviewedBy", &R::ReviewedBy)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("DeletedAt", &R::DeletedAt, orm::SoftDelete)
          .Build());
  return schema;
}

// The primary key is the pair of CallerService and ClientRequestID, so the database refuses a
// second reservation for the same pair, while two services may use the same request id: ("a",
// "r1") and ("b", "r1") are two rows.
const orm::Schema& InternalGalleryProjectCreatePO::OrmSchema() {
  using R = InternalGalleryProjectCreatePO;
  // The static local is initialized once even under concurrent first calls, and the heap object is
  // never destroyed, so the reference stays valid during program exit.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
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
                           .Build());
  return schema;
}

}  // namespace zelnor::database
