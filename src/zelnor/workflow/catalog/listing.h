// The catalogue listing of workflow apps in every mode (marketing, accessible, owner, workspace,
// home), the version each listed app is shown with, the review queue, and the version filter
// through which a caller narrows a list to the apps whose version it accepts. Read-only, on the
// store's session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// Whether a version may be shown. The record it is handed holds only ID, AppID, SnapshotJSON,
// InterfaceJSON and ExampleInputsJSON; every other field is zero.
using WorkflowAppVersionFilter = std::function<bool(const database::WorkflowAppVersionPO&)>;

struct ListWorkflowAppsOption {
  WorkflowAppVersionFilter VersionFilter;  // may be empty: no narrowing
  int64_t ViewerUserID = 0;                // 0 or less: anonymous
  std::string WorkspaceID;                 // public id of the viewer's workspace; may be empty
  std::optional<int64_t> OwnerUserID;      // owner mode
  std::optional<int64_t> PublicOwnerUserID;
  bool LikedOnly = false;
  bool IncludeAccessible = false;  // accessible mode: own, workspace and public apps
  bool WorkspaceOnly = false;
  bool ScopeOwnerToWorkspace = false;
  std::string Visibility;  // "workspace" also selects the workspace catalogue
  std::string OutputType;
  std::string Category;  // "image", "video", "professional"; other values add nothing
  std::string Keyword;   // "%" and "_" in it are the characters themselves
  std::string Sort;      // "likes", "uses", "latest"; others keep the default order
  int64_t Offset = 0;
  int64_t Limit = 0;
  bool CanvasCatalog = false;
  std::optional<bool> MobileVisible;
  bool MarketingTemplates = false;
};

struct WorkflowAppList {
  std::vector<database::WorkflowAppPO> Apps;  // with their effective WorkspaceID
  int64_t Total = 0;
};

struct ListPendingWorkflowAppVersionsOption {
  WorkflowAppVersionFilter VersionFilter;
  int64_t Offset = 0;
  int64_t Limit = 0;
};

struct WorkflowAppVersionList {
  std::vector<database::WorkflowAppVersionPO> Versions;
  int64_t Total = 0;
};

// One page of the catalogue and the total of matches. A LikedOnly listing for a viewer below 1
// matches nothing, and so does the workspace catalogue (Visibility "workspace") without a
// WorkspaceID: it lists only the asked workspace's apps. The owner mode (OwnerUserID) lists every
// app of that user, private and unpublished ones included, whoever the viewer is: that only the
// owner (or an operator) asks for it is the host's check. Failures: the workspace lookup's error
// unchanged, the version filter's, "count workflow apps: %w", "list workflow apps: %w"; a failed
// batch resolution of legacy workspaces only leaves those apps' WorkspaceID empty.
Result<WorkflowAppList> ListWorkflowApps(const Store& store, const Context& ctx,
                                         ListWorkflowAppsOption option);

// The version each app is shown with, by app id: the newest (highest id) for a viewer above 0 who
// owns the app or shares its workspace, else the published one (none when unpublished). One
// statement for the list, none for no apps. Failures: "load workflow app display versions: %w".
Result<std::map<int64_t, database::WorkflowAppVersionPO>> GetWorkflowAppDisplayVersions(
    const Store& store, const Context& ctx, std::span<const database::WorkflowAppPO> apps,
    int64_t viewer_user_id, std::string_view workspace_id);

// The versions awaiting review of undeleted apps, oldest first. Failures: the filter's, "count
// pending workflow app versions: %w", "list pending workflow app versions: %w".
Result<WorkflowAppVersionList> ListPendingWorkflowAppVersions(
    const Store& store, const Context& ctx, const ListPendingWorkflowAppVersionsOption& option);

// ---- template definition

namespace internal {
// The ids among the rows of rs (columns id, app_id, snapshot_json, interface_schema,
// example_inputs_json) that filter accepts, in row order.
Result<std::vector<int64_t>> acceptedWorkflowAppListVersions(
    orm::ResultSet& rs, const WorkflowAppVersionFilter& filter);
std::string workflowAppListVersionColumns(std::string_view table);
}  // namespace internal

}  // namespace zelnor::workflow
