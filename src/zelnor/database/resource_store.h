// The contract of the version-2 resource store, which the host injects into Database: the resource
// record it hands over and its collaborator roles.
//
// A store object implements one or more roles (each derives virtually from ResourceCollaborator,
// so one object may fill several). It may also implement ResourceStoreRebinder: WithTx then asks it
// for a version bound to the transaction's session.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

using ResourceFrom = std::string;  // "user_upload", "artifact", ...
using ResourceType = std::string;  // "image", "audio", "video", "file", ...

// One resource: a row of the legacy table, or one version handed out by the version-2 store. The
// record has no primary key; the legacy table is read in resource_id order.
struct ResourcePO {
  bool Legacy = false;  // read from the legacy table: may never be written back (not stored)
  std::string ResourceID;
  std::string VersionID;   // set by the version-2 store (not stored)
  std::string ObjectHash;  // set by the version-2 store (not stored)
  std::string Name;
  std::string Path;  // NAS path; "placeholder_%" marks a placeholder
  std::string ThreadID;
  int64_t UserID = 0;
  std::string Info;  // metadata as JSON text (an object)
  database::ResourceFrom ResourceFrom;
  database::ResourceType ResourceType;
  Time CreatedAt;
  Time UpdatedAt;
  std::string ProjectID;
  std::string OSSKey;  // object storage key, set by the version-2 store (not stored)

  static constexpr std::string_view TableName() { return TableOf<ResourcePO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// The identity of a resource by owner and path.
struct ResourceKey {
  int64_t UserID = 0;
  std::string Path;
  friend bool operator==(const ResourceKey&, const ResourceKey&) = default;
  friend auto operator<=>(const ResourceKey&, const ResourceKey&) = default;
};

// Which storage address a lookup matches: "nas_path" or "oss_key".
using ResourcePathField = std::string;
inline constexpr std::string_view kResourcePathFieldNASPath = "nas_path";
inline constexpr std::string_view kResourcePathFieldOSSKey = "oss_key";

// A selection of resources. An absent list filters nothing; a present empty list matches no row.
struct LegacyResourceFilter {
  std::optional<std::vector<std::string>> ResourceIDs;
  std::optional<std::vector<std::string>> Paths;
  std::optional<std::vector<ResourceKey>> Keys;
  std::optional<std::string> ProjectID;
  std::optional<std::string> ThreadID;
  std::optional<int64_t> UserID;
  std::optional<database::ResourceType> ResourceType;
  bool ExcludePlaceholders = false;
  bool OnlyPlaceholders = false;
  bool NewestFirst = false;
};

// A single read: the record (if any) and whether it was found. Only Found with a record is a hit.
struct ResourceLookup {
  std::optional<ResourcePO> Resource;
  bool Found = false;
};

// The common root of the collaborator roles and capabilities.
class ResourceCollaborator {
 public:
  virtual ~ResourceCollaborator() = default;
};

class ResourceVersionWriter : public virtual ResourceCollaborator {
 public:
  virtual Status WriteVersion(const Context& ctx, const ResourcePO& resource) = 0;
};

class ResourceVersionUpdater : public virtual ResourceCollaborator {
 public:
  virtual Status DeleteVersion(const Context& ctx, const std::string& resource_id) = 0;
  virtual Status UpdateVersion(const Context& ctx, const ResourcePO& resource) = 0;
  virtual Status UpdateVersionMetadata(const Context& ctx, const ResourcePO& resource) = 0;
};

// Reads of the version-2 store. A single read that finds nothing answers Found = false without an
// error.
class ResourceReadProxy : public virtual ResourceCollaborator {
 public:
  virtual Result<std::vector<ResourcePO>> GetAllResourcesByThreadID(
      const Context& ctx, const std::string& thread_id) = 0;
  virtual Result<ResourceLookup> GetPlaceholderByThreadAndType(
      const Context& ctx, const std::string& thread_id, const std::string& resource_type) = 0;
  virtual Result<ResourceLookup> GetResourceByID(const Context& ctx,
                                                 const std::string& resource_id) = 0;
  virtual Result<ResourceLookup> GetResourceByPath(const Context& ctx, const std::string& path) = 0;
  virtual Result<ResourceLookup> GetResourceByProjectAndPath(const Context& ctx,
                                                             const std::string& project_id,
                                                             const std::string& path) = 0;
  virtual Result<ResourceLookup> GetResourceByStoragePath(const Context& ctx,
                                                          const ResourcePathField& field,
                                                          const LegacyResourceFilter& filter) = 0;
  virtual Result<ResourceLookup> GetResourceByThreadAndPath(const Context& ctx,
                                                            const std::string& thread_id,
                                                            const std::string& path) = 0;
  virtual Result<ResourceLookup> GetResourceByUserAndPath(const Context& ctx, int64_t user_id,
                                                          const std::string& path) = 0;
  virtual Result<std::vector<ResourcePO>> GetResourcesByIDs(
      const Context& ctx, const std::vector<std::string>& resource_ids) = 0;
  virtual Result<std::map<ResourceKey, ResourcePO>> GetResourcesByKeys(
      const Context& ctx, const std::vector<ResourceKey>& keys) = 0;
  virtual Result<std::vector<ResourcePO>> GetResourcesByProjectAndIDs(
      const Context& ctx, const std::string& project_id,
      const std::vector<std::string>& resource_ids) = 0;
  virtual Result<std::vector<ResourcePO>> GetResourcesByProjectAndPaths(
      const Context& ctx, const std::string& project_id, const std::vector<std::string>& paths) = 0;
  virtual Result<std::vector<ResourcePO>> GetResourcesByProjectID(
      const Context& ctx, const std::string& project_id) = 0;
  virtual Result<std::vector<ResourcePO>> GetResourcesByStoragePaths(
      const Context& ctx, const ResourcePathField& field, const LegacyResourceFilter& filter) = 0;
  virtual Result<std::vector<ResourcePO>> GetResourcesByThreadID(const Context& ctx,
                                                                 const std::string& thread_id) = 0;
  virtual Result<std::vector<ResourcePO>> GetResourcesByUserID(const Context& ctx,
                                                               int64_t user_id) = 0;
};

// The optional rebinding capability: a version of the same store whose statements run on db. The
// result may be null, or may not fill the role of the original; WithTx then keeps the original.
class ResourceStoreRebinder : public virtual ResourceCollaborator {
 public:
  virtual std::shared_ptr<ResourceCollaborator> WithDB(const orm::Session& db) const = 0;
};

}  // namespace zelnor::database
