// The scope version of an account-deletion inventory: the lower-case hex SHA-256 of the canonical
// JSON of the inventory, from which the volatile columns (what the deletion itself changes, and
// the progress of runs, tasks and threads) are removed. Two inventories describe the same scope
// exactly when their versions are equal.
//
// Applied markers are stored under keys derived from scope versions, so the bytes hashed are a
// stored format: the inventory record's JSON (fields in declaration order, map keys in byte order,
// no white space, "<", ">" and "&" as \u003c \u003e \u0026, times in RFC 3339 with at most nine
// fractional digits and their own offset). scope_version_test.cpp pins it with golden vectors.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"

namespace zelnor::database {

// The profile of an account closure's users-only inventory.
inline constexpr std::string_view kAccountClosureProfileVersion =
    "zelnor-account-close-retain-artifacts-v1";

// The 64-digit version. Fails only when the inventory cannot be written as JSON (a time outside
// the years 0 to 9999). Pure.
Result<std::string> ScopeVersion(const AccountDeletionInventory& inventory);

// "zelnor-account-close-retain-artifacts-v1:" followed by the scope version.
Result<std::string> ClosureScopeVersion(const AccountDeletionInventory& inventory);

}  // namespace zelnor::database
