// The internal helpers of scope_version.h: shared by the family's own sources and tests only.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"

namespace zelnor::database {

// The canonical copy that the scope version hashes (exposed for tests and benchmarks).
AccountDeletionInventory accountDeletionCanonicalScope(const AccountDeletionInventory& inventory);

}  // namespace zelnor::database
