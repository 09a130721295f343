// Resource versions read straight from resource_versions_v2, each with the public workspace that
// owns it resolved (a fresh ownership resolver per read); the guarded change of a version's NAS
// path; brand kit ownership; the metadata a publication's media binding still points at.
// A read that finds nothing answers an absent descriptor and no error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/publication_media.h"
#include "zelnor/database/workspace/resources/records.h"

namespace zelnor::database {

using OptionalResourceVersionV2Descriptor = std::optional<ResourceVersionV2Descriptor>;

// Ids trimmed; a blank resource id is absent without a statement. Deleted versions only when
// include_deleted.
Result<OptionalResourceVersionV2Descriptor> GetExactResourceVersionV2Descriptor(
    const Database& db, const Context& ctx, const std::string& resource_id,
    const std::string& version_id, bool include_deleted);
// The live default version.
Result<OptionalResourceVersionV2Descriptor> GetResourceVersionV2Descriptor(
    const Database& db, const Context& ctx, const std::string& resource_id);
// A live version of the project; the version id is used as given. Blank resource or project id:
// absent without a statement.
Result<OptionalResourceVersionV2Descriptor> GetExactResourceVersionV2DescriptorForProject(
    const Database& db, const Context& ctx, const std::string& resource_id,
    const std::string& version_id, const std::string& project_id);
Result<OptionalResourceVersionV2Descriptor> GetResourceVersionV2DescriptorForProject(
    const Database& db, const Context& ctx, const std::string& resource_id,
    const std::string& project_id);
// The live default version of the project, or (with a workspace id) a project-less version of that
// workspace; with a workspace id the resolved owner must equal it.
Result<OptionalResourceVersionV2Descriptor> GetResourceVersionV2DescriptorForProjectOrWorkspace(
    const Database& db, const Context& ctx, const std::string& resource_id,
    const std::string& project_id, const std::string& workspace_id);
// Up to two default versions (deleted ones included) on the path in the project: two means the
// path is not unique there.
Result<std::vector<ResourceVersionV2Descriptor>> GetResourceVersionV2DescriptorsForProjectNASPath(
    const Database& db, const Context& ctx, const std::string& project_id,
    const std::string& nas_path, const std::vector<std::string>& exclude_resource_ids);
// Compare-and-set of a live version's NAS path: the stored object must be the expected one and its
// path the expected previous path (or already the new one). No row changed: orm::ErrRecordNotFound.
// Text PostgreSQL cannot store (a NUL byte, invalid UTF-8) in any argument fails with
// ErrResourceTextNotStorable before any statement.
Status UpdateResourceVersionV2NASPath(const Database& db, const Context& ctx,
                                      const std::string& resource_id, const std::string& version_id,
                                      const std::string& project_id,
                                      const std::string& expected_oss_key,
                                      const std::string& expected_object_hash,
                                      const std::string& expected_previous_nas_path,
                                      const std::string& new_nas_path);
// Whether the user created the (not deleted) brand kit; a blank id or a user id below 1 is false
// without a statement.
Result<bool> IsBrandkitOwner(const Database& db, const Context& ctx, const std::string& brandkit_id,
                             int64_t user_id);
// The metadata members of the version the binding names, when the version still holds the bound
// object (hash equal ignoring case, object key exactly); otherwise absent.
Result<std::optional<std::map<std::string, json::Value>>> BoundResourceMetadata(
    const Database& db, const Context& ctx, const PublicationMediaBinding& binding);

}  // namespace zelnor::database
