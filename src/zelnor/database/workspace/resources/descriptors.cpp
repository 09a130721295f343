/*
 * Reads resource version rows, works out which workspace owns each and moves a version's NAS path
 * under conditions. The single-row reads build a query and end in firstResolved, which fetches one
 * row and fills its WorkspaceID through resolveWorkspace; the path listing does the same for up to
 * two rows with one resolver. The default-version reads forward to the exact ones.
 * BoundResourceMetadata builds on the exact read and then compares the stored object with the
 * binding. The path update and the brand kit check each run a single statement and resolve no
 * owner.
 */
#include "zelnor/database/workspace/resources/descriptors.h"

#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

// Without COALESCE a NULL status would make the comparison NULL and hide the row; with it, NULL
// counts as live. Each use must bind kDeletedStatus to the placeholder.
constexpr std::string_view kLiveVersion = "COALESCE(status, '') <> ?";
constexpr std::string_view kDeletedStatus = "deleted";
// Two queries below spell the same word out in their SQL, so a change here has to be made there
// too.
constexpr std::string_view kDefaultVersion = "default";

// Fills d.WorkspaceID through the read's resolver ("" on error).
Status resolveWorkspace(ResourceVersionV2Descriptor& d, workspaceownership::Resolver& resolver,
                        const Context& ctx) {
  workspaceownership::Columns row{d.ProjectID, d.LegacyWorkspaceID, d.OstrandeWorkspaceID};
  Result<std::string> owner = resolver.resolve(ctx, row, /*allowFrozenSource=*/true);
  if (!owner) {
    d.WorkspaceID.clear();
    return Fail(owner.error());
  }
  d.WorkspaceID = std::move(*owner);
  return Ok();
}

// The first row of the query, its workspace resolved; absent when there is none.
Result<OptionalResourceVersionV2Descriptor> firstResolved(
    const Database& db, const Context& ctx, const orm::Query<ResourceVersionV2Descriptor>& q) {
  ZELNOR_ASSIGN_OR_RETURN(OptionalResourceVersionV2Descriptor d, q.FirstOrNone(ctx));
  // Returns before a resolver is made: without a row there is no owner to look up.
  if (!d) return d;
  workspaceownership::Resolver resolver(&db.DB);
  // A failed lookup fails the whole read, so a caller never receives a descriptor whose empty
  // workspace only means that resolving went wrong.
  if (Status st = resolveWorkspace(*d, resolver, ctx); !st) return Fail(st.error());
  return d;
}

std::string trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

}  // namespace

// Only the resource id is tested for blankness; a blank version id is trimmed to an empty string
// and still queried.
Result<OptionalResourceVersionV2Descriptor> GetExactResourceVersionV2Descriptor(
    const Database& db, const Context& ctx, const std::string& resource_id,
    const std::string& version_id, bool include_deleted) {
  // A blank resource id names no version (it would meet a row stored without one).
  if (BlankID(resource_id)) return OptionalResourceVersionV2Descriptor{};
  orm::Query<ResourceVersionV2Descriptor> q = db.DB.Model<ResourceVersionV2Descriptor>().Where(
      "resource_id = ? AND version_id = ?", trimmed(resource_id), trimmed(version_id));
  // Where narrows q in place, so its return value is not needed.
  if (!include_deleted) q.Where(std::string(kLiveVersion), kDeletedStatus);
  return firstResolved(db, ctx, q);
}

Result<OptionalResourceVersionV2Descriptor> GetResourceVersionV2Descriptor(
    const Database& db, const Context& ctx, const std::string& resource_id) {
  return GetExactResourceVersionV2Descriptor(db, ctx, resource_id, std::string(kDefaultVersion),
                                             false);
}

Result<OptionalResourceVersionV2Descriptor> GetExactResourceVersionV2DescriptorForProject(
    const Database& db, const Context& ctx, const std::string& resource_id,
    const std::string& version_id, const std::string& project_id) {
  const std::string resource = trimmed(resource_id);
  const std::string project = trimmed(project_id);
  // An empty project id would otherwise match rows stored with an empty project, so it ends the
  // read here.
  if (resource.empty() || project.empty()) return OptionalResourceVersionV2Descriptor{};
  orm::Query<ResourceVersionV2Descriptor> q =
      db.DB.Model<ResourceVersionV2Descriptor>()
          .Where("resource_id = ? AND version_id = ? AND project_id = ?", resource, version_id,
                 project)
          .Where(std::string(kLiveVersion), kDeletedStatus);
  return firstResolved(db, ctx, q);
}

Result<OptionalResourceVersionV2Descriptor> GetResourceVersionV2DescriptorForProject(
    const Database& db, const Context& ctx, const std::string& resource_id,
    const std::string& project_id) {
  return GetExactResourceVersionV2DescriptorForProject(db, ctx, resource_id,
                                                       std::string(kDefaultVersion), project_id);
}

// Works in two stages: the SQL picks a candidate by project or by stored workspace columns, then
// the resolved owner decides whether it may be returned.
Result<OptionalResourceVersionV2Descriptor> GetResourceVersionV2DescriptorForProjectOrWorkspace(
    const Database& db, const Context& ctx, const std::string& resource_id,
    const std::string& project_id, const std::string& workspace_id) {
  const std::string resource = trimmed(resource_id);
  const std::string project = trimmed(project_id);
  const std::string workspace = trimmed(workspace_id);
  if (resource.empty() || project.empty()) return OptionalResourceVersionV2Descriptor{};
  orm::Query<ResourceVersionV2Descriptor> q =
      db.DB.Model<ResourceVersionV2Descriptor>()
          .Where("resource_id = ? AND version_id = 'default'", resource)
          .Where(std::string(kLiveVersion), kDeletedStatus);
  if (workspace.empty()) {
    q.Where("project_id = ?", project);
  } else {
    // A version of the project matches outright. One without a project matches if its public
    // workspace id is the given one, or if it has only a legacy id: public NULL with workspace_id
    // ws-1 passes, since SQL cannot tell whom ws-1 belongs to. A row with neither id is left out.
    // The placeholders take project first, then workspace.
    q.Where(
        "(project_id = ? OR (COALESCE(project_id, '') = '' AND (ostrande_workspace_id = ? OR "
        "(COALESCE(ostrande_workspace_id, '') = '' AND NOT ((ostrande_workspace_id IS NULL OR "
        "ostrande_workspace_id = '') AND (workspace_id IS NULL OR workspace_id = ''))))))",
        project, workspace);
  }
  Result<OptionalResourceVersionV2Descriptor> found = firstResolved(db, ctx, q);
  if (!found) return Fail(found.error());
  // Settles the legacy candidates the SQL let through, and applies to project matches too: a
  // version of the right project whose owner resolves to another workspace is answered as absent.
  if (!workspace.empty() && found->has_value() && (*found)->WorkspaceID != workspace) {
    return OptionalResourceVersionV2Descriptor{};
  }
  return found;
}

Result<std::vector<ResourceVersionV2Descriptor>> GetResourceVersionV2DescriptorsForProjectNASPath(
    const Database& db, const Context& ctx, const std::string& project_id,
    const std::string& nas_path, const std::vector<std::string>& exclude_resource_ids) {
  std::vector<ResourceVersionV2Descriptor> rows;
  // Trimming serves only the blank test; the query compares both values as given.
  if (TrimSpace(project_id).empty() || TrimSpace(nas_path).empty()) return rows;
  orm::Query<ResourceVersionV2Descriptor> q =
      db.DB.Model<ResourceVersionV2Descriptor>()
          .Where("project_id = ? AND nas_path = ? AND version_id = 'default'", project_id, nas_path)
          .Limit(2);
  // The ids to leave out bind as one parameter, however many the caller gives.
  if (!exclude_resource_ids.empty()) {
    q.Where("NOT (?)", IDIn(db.DB, "resource_id", exclude_resource_ids));
  }
  ZELNOR_ASSIGN_OR_RETURN(rows, q.All(ctx));
  // One resolver serves both rows of this read.
  workspaceownership::Resolver resolver(&db.DB);
  for (ResourceVersionV2Descriptor& d : rows) {
    if (Status st = resolveWorkspace(d, resolver, ctx); !st) return Fail(st.error());
  }
  return rows;
}

Status UpdateResourceVersionV2NASPath(const Database& db, const Context& ctx,
                                      const std::string& resource_id, const std::string& version_id,
                                      const std::string& project_id,
                                      const std::string& expected_oss_key,
                                      const std::string& expected_object_hash,
                                      const std::string& expected_previous_nas_path,
                                      const std::string& new_nas_path) {
  const std::string resource = trimmed(resource_id);
  const std::string version = trimmed(version_id);
  const std::string project = trimmed(project_id);
  const std::string path = trimmed(new_nas_path);
  if (resource.empty() || version.empty() || project.empty() || path.empty()) {
    return Errorf("resource version NAS path update requires resource, version, project, and path");
  }
  // Checks the arguments as given, before trimming, and covers the expected values too, since
  // those are bound in the statement as well. Blank ids have already been refused above with their
  // own error.
  for (const std::string* text :
       {&resource_id, &version_id, &project_id, &expected_oss_key, &expected_object_hash,
        &expected_previous_nas_path, &new_nas_path}) {
    if (!StorableText(*text)) return ErrResourceTextNotStorable;
  }
  // The conditions sit in the UPDATE itself, so no other writer can slip between check and change.
  // With a stored path a, expected a and new b, the row becomes b; repeating the call finds b
  // equal to the new path, matches again and succeeds. An empty expected key, hash or path also
  // matches NULL.
  Result<int64_t> changed =
      db.DB.Model<ResourceVersionV2Descriptor>()
          .Where("resource_id = ? AND version_id = ? AND project_id = ?", resource, version,
                 project)
          .Where(std::string(kLiveVersion), kDeletedStatus)
          .Where("COALESCE(oss_key, '') = ? AND COALESCE(object_hash, '') = ?",
                 trimmed(expected_oss_key), trimmed(expected_object_hash))
          .Where("(COALESCE(nas_path, '') = ? OR nas_path = ?)", expected_previous_nas_path, path)
          .Update(ctx, "nas_path", path);
  if (!changed) return Fail(changed.error());
  // Zero covers a missing version, a deleted one, another object and an unexpected path alike; the
  // caller cannot tell them apart.
  if (*changed == 0) return Fail(orm::ErrRecordNotFound);
  return Ok();
}

Result<bool> IsBrandkitOwner(const Database& db, const Context& ctx, const std::string& brandkit_id,
                             int64_t user_id) {
  const std::string id = trimmed(brandkit_id);
  // Ids below 1 are no user, so they must not match a stored creator.
  if (id.empty() || user_id <= 0) return false;
  Result<int64_t> n =
      db.DB.Model<BrandkitPO>()
          .Where("brandkit_id = ? AND created_by_user_id = ? AND deleted_at IS NULL", id, user_id)
          .Count(ctx);
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<std::optional<std::map<std::string, json::Value>>> BoundResourceMetadata(
    const Database& db, const Context& ctx, const PublicationMediaBinding& binding) {
  using Metadata = std::optional<std::map<std::string, json::Value>>;
  // Without a version id or hash there is nothing to hold the stored object against. A blank
  // resource id is left to the exact read, which answers absent.
  if (binding.ResourceVersionID.empty() || binding.SHA256.empty()) return Metadata{};
  Result<OptionalResourceVersionV2Descriptor> found = GetExactResourceVersionV2Descriptor(
      db, ctx, binding.ResourceID, binding.ResourceVersionID, false);
  if (!found) return Fail(found.error());
  if (!found->has_value()) return Metadata{};
  const ResourceVersionV2Descriptor& d = **found;
  // The version may have received another object since it was bound; its metadata would then
  // describe the wrong one, so a mismatch is answered as absent and not as an error.
  if (!EqualFold(d.ObjectHash, binding.SHA256) || d.OSSKey != binding.ObjectKey ||
      d.Metadata.empty()) {
    return Metadata{};
  }
  json::ReadOptions options;
  // A repeated key keeps its last value: {"a":1,"a":2} yields a = 2.
  options.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> doc = json::Parse(d.Metadata, options);
  if (!doc) return Fail(doc.error());
  // A JSON null counts as no metadata, while an array or a number is an error just below.
  if (doc->IsNull()) return Metadata{};
  if (!doc->IsObject()) {
    return Fail(Errorf("resource version metadata is not a JSON object"));
  }
  std::map<std::string, json::Value> members;
  for (const json::Member& m : doc->Members()) members[m.key] = m.value;
  // An empty object gives a present, empty map, which differs from the absent answers above.
  return Metadata{std::move(members)};
}

}  // namespace zelnor::database
