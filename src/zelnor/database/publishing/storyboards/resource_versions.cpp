#include "zelnor/database/publishing/storyboards/resource_versions.h"

#include <optional>
#include <string>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/strings.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// The trimmed ids of one scope.
struct VersionScope {
  std::string storyboard;
  std::string clip;
};

Result<VersionScope> requireResourceVersionScope(std::string_view storyboardID,
                                                 std::string_view clipID) {
  VersionScope scope{std::string(TrimSpace(storyboardID)), std::string(TrimSpace(clipID))};
  if (scope.storyboard.empty() || scope.clip.empty()) {
    return Fail(Error::New("resource version access requires both storyboard_id and clip_id"));
  }
  return scope;
}

orm::Query<ResourceVersionPO> scopeResourceVersions(const orm::Session& s,
                                                    const VersionScope& scope) {
  return s.Model<ResourceVersionPO>().Where(
      "clip_id = ? AND (storyboard_id = ? OR storyboard_id IS NULL OR storyboard_id = '')",
      scope.clip, scope.storyboard);
}

// is_default false on the scope (of one type when type is set), then true on the rows with the
// number, in one transaction.
Status setDefault(const Database& db, const Context& ctx, std::string_view storyboardID,
                  std::string_view clipID, const std::optional<std::string>& type,
                  int32_t versionNumber) {
  Result<VersionScope> scope = requireResourceVersionScope(storyboardID, clipID);
  if (!scope) return Fail(scope.error());
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    orm::Query<ResourceVersionPO> rows = scopeResourceVersions(tx, *scope);
    if (type) rows.Where("resource_type = ?", *type);
    Result<int64_t> cleared = rows.UpdateColumn(ctx, "is_default", false);
    if (!cleared) return Fail(cleared.error());
    Result<int64_t> set =
        orm::Query<ResourceVersionPO>(rows).Where("version_number = ?", versionNumber)
            .UpdateColumn(ctx, "is_default", true);
    if (!set) return Fail(set.error());
    return Ok();
  });
}

Status maxVersionNumber(const Database& db, const Context& ctx, std::string_view storyboardID,
                        std::string_view clipID, const std::optional<std::string>& type,
                        int32_t* max) {
  *max = 0;
  Result<VersionScope> scope = requireResourceVersionScope(storyboardID, clipID);
  if (!scope) return Fail(scope.error());
  orm::Query<ResourceVersionPO> rows = scopeResourceVersions(db.DB, *scope);
  if (type) rows.Where("resource_type = ?", *type);
  int32_t found = 0;
  Result<bool> read = rows.Select("COALESCE(MAX(version_number), 0)").ScanRow(ctx, &found);
  if (!read) return Fail(read.error());
  *max = found;
  return Ok();
}

Result<ResourceVersionPO> defaultVersion(const Database& db, const Context& ctx,
                                         std::string_view storyboardID, std::string_view clipID,
                                         const std::optional<std::string>& type) {
  Result<VersionScope> scope = requireResourceVersionScope(storyboardID, clipID);
  if (!scope) return Fail(scope.error());
  orm::Query<ResourceVersionPO> rows =
      scopeResourceVersions(db.DB, *scope).Where("is_active = ? AND is_default = ?", true, true);
  if (type) rows.Where("resource_type = ?", *type);
  ResourceVersionPO row;
  if (Status st = rows.First(ctx, &row); !st) return Fail(st.error());
  return row;
}

}  // namespace

Status CreateResourceVersion(const Database& db, const Context& ctx, ResourceVersionPO* version) {
  if (version == nullptr) return Error::New("resource version is required");
  Result<VersionScope> scope =
      requireResourceVersionScope(version->StoryboardID.value_or(""), version->ClipID);
  if (!scope) return Fail(scope.error());
  if (version->ID.empty()) version->ID = NewUUIDv4();
  return db.DB.Create(ctx, version);
}

Status BatchCreateResourceVersions(const Database& db, const Context& ctx,
                                   std::vector<ResourceVersionPO>* versions) {
  if (versions == nullptr || versions->empty()) return Ok();
  for (ResourceVersionPO& v : *versions) {
    if (v.ID.empty()) v.ID = NewUUIDv4();
  }
  for (const ResourceVersionPO& v : *versions) {
    Result<VersionScope> scope = requireResourceVersionScope(v.StoryboardID.value_or(""), v.ClipID);
    if (!scope) return Fail(scope.error());
  }
  return db.DB.CreateInBatches(ctx, versions, 100);
}

Status ClearDefaultResourceVersions(const Database& db, const Context& ctx,
                                    std::string_view storyboardID, std::string_view clipID,
                                    std::string_view resourceType) {
  Result<VersionScope> scope = requireResourceVersionScope(storyboardID, clipID);
  if (!scope) return Fail(scope.error());
  orm::Query<ResourceVersionPO> rows = scopeResourceVersions(db.DB, *scope);
  std::string_view type = TrimSpace(resourceType);
  if (!type.empty()) rows.Where("resource_type = ?", type);
  Result<int64_t> cleared = rows.UpdateColumn(ctx, "is_default", false);
  if (!cleared) return Fail(cleared.error());
  return Ok();
}

Result<std::vector<ResourceVersionPO>> GetResourceVersions(const Database& db, const Context& ctx,
                                                           std::string_view storyboardID,
                                                           std::string_view clipID) {
  Result<VersionScope> scope = requireResourceVersionScope(storyboardID, clipID);
  if (!scope) return Fail(scope.error());
  std::vector<ResourceVersionPO> rows;
  Status st = scopeResourceVersions(db.DB, *scope)
                  .Where("is_active = ?", true)
                  .Order("resource_type ASC")
                  .Order("version_number DESC")
                  .Find(ctx, &rows);
  if (!st) return Fail(st.error());
  return rows;
}

Result<std::vector<ResourceVersionPO>> GetResourceVersionsByType(const Database& db,
                                                                 const Context& ctx,
                                                                 std::string_view storyboardID,
                                                                 std::string_view clipID,
                                                                 std::string_view resourceType) {
  Result<VersionScope> scope = requireResourceVersionScope(storyboardID, clipID);
  if (!scope) return Fail(scope.error());
  std::vector<ResourceVersionPO> rows;
  Status st = scopeResourceVersions(db.DB, *scope)
                  .Where("is_active = ? AND resource_type = ?", true, resourceType)
                  .Order("version_number DESC")
                  .Find(ctx, &rows);
  if (!st) return Fail(st.error());
  return rows;
}

Result<ResourceVersionPO> GetDefaultResourceVersion(const Database& db, const Context& ctx,
                                                    std::string_view storyboardID,
                                                    std::string_view clipID) {
  return defaultVersion(db, ctx, storyboardID, clipID, std::nullopt);
}

Result<ResourceVersionPO> GetDefaultResourceVersionByType(const Database& db, const Context& ctx,
                                                          std::string_view storyboardID,
                                                          std::string_view clipID,
                                                          std::string_view resourceType) {
  return defaultVersion(db, ctx, storyboardID, clipID, std::string(resourceType));
}

Status GetMaxVersionNumber(const Database& db, const Context& ctx, std::string_view storyboardID,
                           std::string_view clipID, int32_t* max) {
  return maxVersionNumber(db, ctx, storyboardID, clipID, std::nullopt, max);
}

Status GetMaxVersionNumberByType(const Database& db, const Context& ctx,
                                 std::string_view storyboardID, std::string_view clipID,
                                 std::string_view resourceType, int32_t* max) {
  return maxVersionNumber(db, ctx, storyboardID, clipID, std::string(resourceType), max);
}

Status SetDefaultVersion(const Database& db, const Context& ctx, std::string_view storyboardID,
                         std::string_view clipID, int32_t versionNumber) {
  return setDefault(db, ctx, storyboardID, clipID, std::nullopt, versionNumber);
}

Status SetDefaultVersionByType(const Database& db, const Context& ctx,
                               std::string_view storyboardID, std::string_view clipID,
                               std::string_view resourceType, int32_t versionNumber) {
  return setDefault(db, ctx, storyboardID, clipID, std::string(resourceType), versionNumber);
}

Status SoftDeleteResourceVersion(const Database& db, const Context& ctx,
                                 std::string_view storyboardID, std::string_view clipID,
                                 int32_t versionNumber) {
  Result<VersionScope> scope = requireResourceVersionScope(storyboardID, clipID);
  if (!scope) return Fail(scope.error());
  Result<int64_t> n = scopeResourceVersions(db.DB, *scope)
                          .Where("version_number = ?", versionNumber)
                          .UpdateColumn(ctx, "is_active", false);
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database
