// The reservation record of projects created from gallery templates on behalf of another service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// One idempotent request of a calling service to create a project from a template, keyed by the
// caller and its request id.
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
