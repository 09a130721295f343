// The internal helpers of versions.h: shared by the family's own sources and tests only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/assetlibrary/records.h"
#include "zelnor/database/workspace/assetlibrary/versions.h"

namespace zelnor::database {

// Resolves WorkspaceID of every row with one resolver primed with all of them.
Status resolveLibraryWorkspaces(const Database& db, const Context& ctx,
                                std::vector<LibraryResourceVersionPO*> rows);

}  // namespace zelnor::database
