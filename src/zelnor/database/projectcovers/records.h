// The row records of project covers and of the resource history a project hides.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// One version of a resource as the version-2 resource store keeps it (a row of
// resource_versions_v2), plus the public workspace that owns it. No operation here creates or
// alters that table; the declaration lists the columns the reads name (and lets tests create it).
// "default" is the version id of a resource's current version.
struct ResourceVersionV2Descriptor {
  std::string ResourceID;
  std::string VersionID;
  std::string WorkspaceID;  // resolved after a read; no column
  std::string LegacyWorkspaceID;
  std::string OstrandeWorkspaceID;
  std::string ProjectID;
  std::string ThreadID;
  int64_t OwnerUserID = 0;
  std::string Name;
  std::string MediaType;
  std::string ResourceType;
  std::string ResourceFrom;
  std::string Status;
  std::string NASPath;
  std::string ObjectHash;
  std::string OSSKey;
  std::string Metadata;  // JSON text (an object)
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "resource_versions_v2"; }
  static const orm::Schema& OrmSchema();
};

// A resource hidden from the resource history of a project. The hider is kept for audit only.
struct ProjectResourceHistoryHidePO {
  std::string ProjectID;   // at most 128 bytes
  std::string ResourceID;  // at most 128 bytes
  int64_t HiddenByUserID = 0;
  Time CreatedAt;  // set at insert

  static constexpr std::string_view TableName() { return "project_resource_history_hides"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
