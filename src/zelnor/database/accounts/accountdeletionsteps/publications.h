// What a departing identity has published, in its deletion: the workflow apps in scope and the app
// versions that point at them (inventoried here; templates are inventoried by the walk), the
// withdrawal of one publication row, and the verification (and repair) of the withdrawn state of
// every inventoried template and app.
//
// The app selection is one statement: "id IN (" + a UNION of subqueries + ")", every subquery
// fixed text with its values bound (id lists as one array parameter). It relies on indexes by
// owner, by the two workspace columns, by the public workspace id and by source project and app;
// the inventory checks them by name on PostgreSQL and inventories no app while one is missing.
// Three of them are ours (kAccountDeletionAppIndexesSQL); the public workspace index comes with
// the workflow app record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The indexes that the app inventory requires beside idx_workflow_apps_ostrande_workspace: by
// owner, by the legacy and public workspace columns, and by source project and app. The host's
// migration runs the script (Session::ExecScript) on PostgreSQL after the workflow app tables
// exist; it is safe to repeat.
extern const std::string_view kAccountDeletionAppIndexesSQL;

// The indexes tested, in order: table and index name.
struct AccountDeletionRequiredIndex {
  std::string_view Table;
  std::string_view Index;
};
inline constexpr AccountDeletionRequiredIndex kAccountDeletionAppIndexes[] = {
    {"workflow_apps", "idx_deletion_apps_owner_id"},
    {"workflow_apps", "idx_deletion_apps_workspace_id"},
    {"workflow_apps", "idx_workflow_apps_ostrande_workspace"},
    {"workflow_app_versions", "idx_workflow_app_versions_source_project_app"}};

}  // namespace zelnor::database
