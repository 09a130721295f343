// The owner's management actions on a workflow app: "delete" (soft deletion), "make_public" (a copy
// of the latest version goes to review and the app turns public and draft) and "duplicate" (a new
// private, published app with a copy of the latest version as its version 1). One transaction
// under the account-deletion write scope of scope.h; the app row is locked (FOR UPDATE) before
// anything is checked or written, after the guard's own fence locks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// What an owner action did.
struct WorkflowAppManagementReceipt {
  int64_t AppID = 0;      // the app acted on
  std::string AppName;    // its title before the action
  std::string AppSlug;    // its slug before the action
  int64_t VersionID = 0;  // delete: the published version (0 when none); make_public: the new
                          // version; duplicate: the copied (source) version
  int64_t NewAppID = 0;   // duplicate only
  int64_t ActorID = 0;
  std::string Action;  // as requested
  std::string BeforeStatus;
  std::string
      AfterStatus;         // "deleted", "pending_review" or "published"; empty when nothing changed
  std::string Visibility;  // before the action, the resulting one when something changed
  Time At;
  bool Changed = false;

  friend bool operator==(const WorkflowAppManagementReceipt&,
                         const WorkflowAppManagementReceipt&) = default;
};

// Applies action ("delete", "make_public", "duplicate") to the user's app. Returns the acted-on
// app (delete, make_public) or the new app (duplicate), with its effective WorkspaceID. Checks, in
// order: user id below 1 and a missing, foreign or deleted app are orm::ErrRecordNotFound; "delete"
// proceeds (archived apps included); any other action on an archived app fails with "app was
// unpublished by an administrator", on an app without versions with orm::ErrRecordNotFound, and
// then an unknown action with "invalid workflow app management action". A blank duplicate slug is
// "duplicate slug is required", a taken one the database's unique violation. On success every
// non-null receipt is overwritten with this call's receipt; on failure they are left untouched.
Result<database::WorkflowAppPO> ManageWorkflowApp(
    const Store& store, const Context& ctx, int64_t user_id, int64_t app_id,
    std::string_view action, std::string_view duplicate_slug,
    std::initializer_list<WorkflowAppManagementReceipt*> receipts = {});

}  // namespace zelnor::workflow
