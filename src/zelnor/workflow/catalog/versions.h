// The writes that put versions into the workflow app catalogue (an app with its first version; a
// new version of an existing app) and the two version reads. Both writes run as one transaction
// under the account-deletion write scope of scope.h.
//
// Inserts: zero created_at/updated_at are stamped, the generated id is written back, and every
// field with a column default that holds its zero value is written as that default and set so in
// the record (a new app is always homepage-, canvas- and mobile-visible, an empty access tier is
// "free"); workspace_id (the legacy workspace) is never written. Every app update stamps
// updated_at.
#pragma once

#include <cstdint>
#include <optional>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// Inserts app and its first version (version->Version as given). The caller fills both records but
// the ids, AppID and the times; on success they carry the ids and app->WorkspaceID equals its
// OstrandeWorkspaceID. A published version is made the app's live version at once, whatever the
// visibility: a "public" app created with a published version is in the public catalogue without
// review, so whether a new public app awaits review (a "pending_review" version) is the caller's
// choice. Failures of the scope and of the writes come back as "create workflow app with
// version: %w", and both records are left as they were given.
Status CreateWorkflowAppWithVersion(const Store& store, const Context& ctx,
                                    database::WorkflowAppPO* app,
                                    database::WorkflowAppVersionPO* version);

// The owner publishes a new version of app_id: the patch carries the new catalogue values (only
// credit cost, title, description, cover, public workspace, visibility, output type, access tier
// and non-empty tags are taken), version the new snapshot with the status the caller chose. Every
// earlier pending or published version is superseded, the translations of the source version are
// carried forward, a "public" app goes back to "draft" awaiting review and any other is published
// with the new version; the app loses its pin and its admin revision grows by one. Returns the app
// as stored. On failure version is left as it was given.
Result<database::WorkflowAppPO> UpdateWorkflowAppWithVersion(
    const Store& store, const Context& ctx, int64_t user_id, int64_t app_id,
    const database::WorkflowAppPO* patch, database::WorkflowAppVersionPO* version);

// The version with this id, whatever its app (deleted apps included); none when there is none.
Result<std::optional<database::WorkflowAppVersionPO>> GetWorkflowAppVersion(const Store& store,
                                                                            const Context& ctx,
                                                                            int64_t version_id);

// The app's version with the highest number, whatever its status; none when there is none.
Result<std::optional<database::WorkflowAppVersionPO>> GetLatestWorkflowAppVersion(
    const Store& store, const Context& ctx, int64_t app_id);

}  // namespace zelnor::workflow
