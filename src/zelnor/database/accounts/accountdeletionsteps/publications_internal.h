// The internal helpers of publications.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/publications.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The apps step of the inventory walk, on a handle bound to the walk's transaction. Fills rows
// workflow_apps (id, owner_user_id, workspace_id, ostrande_workspace_id, published_version_id,
// deleted_at, created_at) with the apps owned by userIDs, the apps of the owned workspaces among
// ownedLegacyIDs (through their public id and its legacy mapping) and the apps with a version
// published from a closing project; and rows publication_app_version_refs (id, app_id,
// source_project_id, created_at) with every version of those apps.
// Codes instead of apps: "database.workflow_app_versions.table_unavailable"; on PostgreSQL
// "database.<table>.<index>.index_unavailable" per missing index; no app at all while the
// inventory holds any unchecked code; "workspace.<id>.app_ownership_mapping_unavailable" for an
// owned workspace without a public id. Errors of the workspace mapping and of the reader are
// returned as they are.
Status inventoryAccountDeletionApps(const Database& db, const Context& ctx,
                                    AccountDeletionInventory& inventory,
                                    std::span<const int64_t> userIDs,
                                    std::span<const std::string> ownedLegacyIDs,
                                    std::span<const std::string> closingProjects);

// Withdraws the saved publication row of table (key id, located with its created_at): deleted_at
// becomes COALESCE(deleted_at, withdrawnAt), so an earlier withdrawal keeps its time, and every
// column of extra is set as given (a template passes {is_published: false}).
// ErrAccountDeletionScopeChanged unless exactly one row was changed.
Status softDeletePublication(const orm::Session& tx, const Context& ctx, std::string_view table,
                             const AccountDeletionRow& row, const Time& withdrawnAt,
                             const orm::ColumnMap& extra);

// Checks the saved templates, workflow apps and app versions against the live rows, one statement
// a table (its ids as one parameter): each must still exist once with its creation time and
// compared columns, and every template and app must be withdrawn (deleted_at set; a template also
// unpublished). With repair a row that is not withdrawn is withdrawn again (now, in UTC);
// otherwise, and for any other difference, ErrAccountDeletionScopeChanged. App versions are
// compared only.
Status verifyAccountDeletionPublicationsMode(const Database& db, const Context& ctx,
                                             const AccountDeletionInventory& inventory,
                                             bool repair);

}  // namespace zelnor::database
