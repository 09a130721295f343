// The row records of the gallery that the project stores use: templates and the reservations of
// projects created from a gallery template for another service. The gallery store declares the
// rest of their columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A template of the gallery. Soft-deleted: rows whose deleted_at is set are left out of every
// query and sub-query on the record unless it is Unscoped().
struct TemplatesPO {
  int64_t ID = 0;
  std::string SourceType;  // "project" for a template published from a project
  std::string SourceID;    // the project id for a project template
  std::string Status;      // review status: "approved", "unlisted", ...
  bool IsPublished = false;
  std::optional<Time> DeletedAt;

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
