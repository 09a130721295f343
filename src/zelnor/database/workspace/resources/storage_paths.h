// Resources found by a storage address (the NAS path or the object storage key), the object
// storage key of a record, and the uploads a user makes into a thread. Routed like every resource
// read: to the read proxy when one is injected, else to the legacy table (where both addresses
// match the `path` column).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/resource_store.h"

namespace zelnor::database {

// ---- single lookups: a field other than "nas_path" and "oss_key" fails with "unsupported
// resource path field %q"; an empty address is orm::ErrRecordNotFound without a statement or call

Result<ResourcePO> GetResourceByNASPath(const Database& db, const Context& ctx,
                                        const std::string& path);
Result<ResourcePO> GetResourceByOSSKey(const Database& db, const Context& ctx,
                                       const std::string& key);
Result<ResourcePO> GetResourceByThreadIDAndNASPath(const Database& db, const Context& ctx,
                                                   const std::string& thread_id,
                                                   const std::string& path);
Result<ResourcePO> GetResourceByThreadIDAndOSSKey(const Database& db, const Context& ctx,
                                                  const std::string& thread_id,
                                                  const std::string& key);
Result<ResourcePO> GetResourceByProjectIDAndNASPath(const Database& db, const Context& ctx,
                                                    const std::string& project_id,
                                                    const std::string& path);
Result<ResourcePO> GetResourceByProjectIDAndOSSKey(const Database& db, const Context& ctx,
                                                   const std::string& project_id,
                                                   const std::string& key);
Result<ResourcePO> GetResourceByUserIDAndNASPath(const Database& db, const Context& ctx,
                                                 int64_t user_id, const std::string& path);
Result<ResourcePO> GetResourceByUserIDAndOSSKey(const Database& db, const Context& ctx,
                                                int64_t user_id, const std::string& key);

// ---- list lookups by project: empty and repeated addresses dropped (first seen kept); nothing
// left is an empty list without a statement or call

Result<std::vector<ResourcePO>> GetResourcesByProjectIDAndNASPaths(
    const Database& db, const Context& ctx, const std::string& project_id,
    const std::vector<std::string>& paths);
Result<std::vector<ResourcePO>> GetResourcesByProjectIDAndOSSKeys(
    const Database& db, const Context& ctx, const std::string& project_id,
    const std::vector<std::string>& keys);

// The record's object storage key: its OSSKey trimmed when that is a relative key, else its Path
// trimmed of blanks and of every leading and trailing "/".
std::string ObjectStorageKey(const ResourcePO& resource);

// ---- uploads into a thread, written through CreateResource with the context's upload resource
// id. A write refused by a unique constraint returns the resource already stored under the path
// in the thread, when there is one.

Result<ResourcePO> UserUploadImage(const Database& db, const Context& ctx,
                                   const std::string& thread_id, int64_t user_id,
                                   const std::string& path, const std::string& name,
                                   const std::string& project_id);
Result<ResourcePO> UserUploadAudio(const Database& db, const Context& ctx,
                                   const std::string& thread_id, int64_t user_id,
                                   const std::string& path, const std::string& name,
                                   const std::string& project_id);
Result<ResourcePO> UserUploadVideo(const Database& db, const Context& ctx,
                                   const std::string& thread_id, int64_t user_id,
                                   const std::string& path, const std::string& name,
                                   const std::string& project_id);
Result<ResourcePO> UserUploadFile(const Database& db, const Context& ctx,
                                  const std::string& thread_id, int64_t user_id,
                                  const std::string& path, const std::string& name,
                                  const std::string& project_id);

}  // namespace zelnor::database
