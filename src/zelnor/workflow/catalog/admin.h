// The back office of the public workflow app catalogue: the administrative list of public apps
// with the version that matters for review, and the six actions an operator takes on one app
// ("edit", "approve", "reject", "restore", "takeover", "unpublish").
//
// An action is one transaction under the account-deletion write scope of scope.h (actor = the
// operator, no target record, no version). It checks the operator's expected admin_revision,
// raises admin_revision by one, stamps updated_at and writes one audit row with snapshots of the
// app before and after (audit.h). The store checks only that the operator id is positive:
// whether the operator may act, also on a user's project and canvas in a takeover, is the host's.
//
// Lock order: the guard's fence locks (guard on), the app row (FOR UPDATE), then for a takeover
// the source project row and the source canvas row (FOR UPDATE each).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/catalog/audit.h"
#include "zelnor/workflow/catalog/listing.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

struct ListAdminWorkflowAppsOption {
  WorkflowAppVersionFilter VersionFilter;  // may be empty: no narrowing
  std::string State;    // "pending", "rejected", "published", "unpublished"; others: no condition
  std::string Keyword;  // title and tags (lower-cased LIKE, "%" and "_" escaped) or the exact slug
  int64_t OwnerID = 0;  // when above 0
  std::string OwnerEmail;  // compared lower-cased with the owner's users.email
  std::string ProjectID;   // the version's source project
  std::string OutputType;
  bool PinnedOnly = false;
  std::optional<bool> HomepageVisible;
  std::optional<bool> CanvasVisible;
  std::optional<bool> MobileVisible;
  int64_t Offset = 0;  // applied when above 0
  int64_t Limit = 0;   // applied when above 0
};

struct WorkflowAppAdminRecord {
  std::string OwnerEmail;  // empty when the owner has no users row
  database::WorkflowAppPO App;
  database::WorkflowAppVersionPO Version;
};

struct WorkflowAppAdminList {
  std::vector<WorkflowAppAdminRecord> Records;
  int64_t Total = 0;  // every matching row, before paging
};

// Public, undeleted apps each with one version: the published one for the states "published" and
// "unpublished", else the newest (highest number). "pending" lists oldest submissions first, the
// other states pinned apps first, then sort_order, newest update and highest id. Failures: the
// version filter's, and the database's unchanged.
Result<WorkflowAppAdminList> ListAdminWorkflowApps(const Store& store, const Context& ctx,
                                                   const ListAdminWorkflowAppsOption& option);

// Applies action to the public, undeleted app and returns the app as read back afterwards.
// version_id is read by "approve" and "reject" only, metadata (column -> value, in the order
// given) by "edit" only. Failures, before anything is read: "operator is required", then
// orm::ErrRecordNotFound for an app id below 1; then orm::ErrRecordNotFound for a missing, deleted
// or non-public app, ErrWorkflowAppConflict for a
// stale revision, "invalid admin action", the action's own failures, the guard's and the
// database's. Every failure leaves everything as it was.
Result<database::WorkflowAppPO> AdminOperateWorkflowApp(const Store& store, const Context& ctx,
                                                        int64_t app_id,
                                                        const WorkflowAppAdminGuard& guard,
                                                        std::string_view action, int64_t version_id,
                                                        std::string_view reason,
                                                        const orm::ColumnMap& metadata);

struct workflowAppTakeover {
  database::WorkflowAppVersionPO Version;  // the app's newest version
  workflowAppTakeoverOwnership Before;
  workflowAppTakeoverOwnership After;
};

}  // namespace zelnor::workflow
