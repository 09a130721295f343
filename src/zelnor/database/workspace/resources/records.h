// The row records of the version-2 resource table and of brand kits, as far as this layer reads
// them. Neither table is created here: the version-2 store and the brand kit store own their
// layouts; tests create them from these records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// One row of resource_versions_v2 (one version of a resource; version "default" is the one reads
// without a version id return), plus the public workspace that owns it, resolved after the read.
struct ResourceVersionV2Descriptor {
  std::string ResourceID;
  std::string VersionID;
  std::string WorkspaceID;  // resolved owner (not stored)
  std::string LegacyWorkspaceID;
  std::string OstrandeWorkspaceID;
  std::string ProjectID;
  std::string ThreadID;
  int64_t OwnerUserID = 0;
  std::string Name;
  std::string MediaType;
  std::string ResourceType;
  std::string ResourceFrom;
  std::string Status;  // "deleted" marks a deleted version
  std::string NASPath;
  std::string ObjectHash;
  std::string OSSKey;
  std::string Metadata;  // JSON text (an object)
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "resource_versions_v2"; }
  static const orm::Schema& OrmSchema();
};

// A brand kit: its id, its creator and its soft-delete time.
struct BrandkitPO {
  std::string BrandkitID;
  int64_t CreatedByUserID = 0;
  std::optional<Time> DeletedAt;

  static constexpr std::string_view TableName() { return "brandkits"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
