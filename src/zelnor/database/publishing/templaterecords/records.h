// The row records of the gallery that the project stores use: templates and the reservations of
// projects created from a gallery template for another service.
//
// Publishing: templaterecords holds only the records the project stores need (TemplatesPO with
// its StringArray tags in PostgreSQL's own array syntax); templates holds the template operations
// and sits above resources, since resources links templaterecords and the template guard reads
// resources (GetResource): operations in templaterecords would link in a circle.
//
// Lock order: none: the family has no operation, so it sends no statement and takes no lock (the
// writers of these records are in publishing/templates and the project stores, and state theirs).
//
// sweep atomicity: none, the family holds records and in-memory helpers only, no operation
// sweep text: none, no operation takes caller text (the records are written by other families)
// sweep lockorder: none, no operation
// sweep plan: exempt Scan, the column type's reading of one value, no statement
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/database/publishing/templaterecords/string_array.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A template of the gallery: one row of templates. Soft-deleted: rows whose deleted_at is set are
// left out of every query and sub-query on the record unless it is Unscoped().
//
// On insert, a column with a default whose field holds its zero value (false, 0, '') is left to
// the database and read back with the generated id: publicly_visible false is stored true, an
// empty status "pending", an empty source_project_type "canvas".
struct TemplatesPO {
  // Request flags of a submission, never stored: keep the previous version's preview path and
  // upload time; keep the previous media binding when the preview path is unchanged.
  bool KeepPreviousPreview = false;
  bool PreservePublicationMedia = false;

  orm::Json PublicationMediaBinding;  // the bound resource version (jsonb), empty for none
  std::optional<Time> FirstPublishedAt;
  std::optional<Time> MediaUploadedAt;
  std::optional<Time> LastPublishedAt;
  std::optional<int32_t> VideoDurationSeconds;
  std::optional<std::string> VideoLanguage;
  std::optional<std::string> VideoAspectRatio;
  std::optional<std::string> VideoRecognitionStatus;  // pending, running, succeeded, failed
  orm::Json VideoRecognitionMeta;
  orm::Json ReviewContent;       // the staged revision awaiting review
  std::string ReviewStatus;      // "", "pending" or "rejected"
  std::string ReviewRevisionID;  // UUID of the staged revision, "" when none
  bool PubliclyVisible = true;   // the author's choice (default true)
  std::string SkeltTemplateID;

  int64_t ID = 0;
  int64_t UserID = 0;  // the author
  std::string Name;
  std::string Description;
  std::string CoverPath;
  std::string VideoCoverPath;
  std::string PreviewPath;
  std::string AspectRatio;
  std::string SourceType;         // "project" for a template published from a project
  std::string SourceID;           // the project id for a project template, else a resource id
  std::string SourceProjectType;  // default "canvas"
  std::string Category;
  orm::Json RemixSnapshot;
  std::optional<std::string> ContentQuality;  // premium, high, normal, low
  std::optional<std::string> CanvasQuality;   // featured, high, normal, low
  bool ZelnorTVMembershipManaged = false;
  StringArray Tag;
  int64_t LikeCount = 0;
  int64_t ViewCount = 0;
  int64_t RemixCount = 0;
  int64_t ProcessViewCount = 0;
  int64_t CopyCount = 0;
  bool IsPublished = false;
  std::string Status;  // "pending" (default), "approved", "rejected", "unlisted"
  int64_t SortOrder = 0;
  std::optional<Time> ReviewedAt;
  std::optional<int64_t> ReviewedBy;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;

  // The upload time of the current media while the template is published; none otherwise.
  std::optional<Time> PublishedVersionTime() const;

  static constexpr std::string_view TableName() { return "templates"; }
  static const orm::Schema& OrmSchema();
};

// The idempotent reservation of a project created from a gallery template on behalf of another
// service, keyed by the calling service and its request id.
struct InternalGalleryProjectCreatePO {
  std::string CallerService;
  std::string ClientRequestID;
  int64_t TemplateID = 0;
  std::string GlobalUID;
  std::string WorkspaceID;
  std::string Title;
  std::string RequestFingerprint;
  std::string ProjectID;
  std::string ThreadID;
  std::string Status;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() {
    return "internal_gallery_template_project_creates";
  }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
