// The internal helpers of storage_paths.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/resource_store.h"
#include "zelnor/database/workspace/resources/storage_paths.h"

namespace zelnor::database {

// The lookups behind the ones above, for a field chosen by the caller: "nas_path" or "oss_key"
// (anything else, letter case included, is "unsupported resource path field %q"). The single
// lookup needs a filter whose Paths holds exactly one non-empty address; the list lookup sets
// ProjectID (also when empty) and Paths to the addresses without empty and repeated ones.
Result<ResourcePO> getResourceByStoragePath(const Database& db, const Context& ctx,
                                            const ResourcePathField& field,
                                            const LegacyResourceFilter& filter);
Result<std::vector<ResourcePO>> getResourcesByStoragePaths(const Database& db, const Context& ctx,
                                                           const ResourcePathField& field,
                                                           const std::string& project_id,
                                                           const std::vector<std::string>& paths);

}  // namespace zelnor::database
