// The helpers that the files of catalog and its tests share, kept out of its public header admin.h.
#pragma once

#include "zelnor/workflow/catalog/admin.h"

namespace zelnor::workflow {

// The review of the app's version inside the action's transaction: only the newest version, and
// only while it is pending_review, of a public app that is not archived (else
// ErrWorkflowAppConflict; a version of another app is orm::ErrRecordNotFound). Approval publishes
// it and supersedes the app's earlier published version; rejection needs a non-empty trimmed
// reason ("rejection reason is required").
Status reviewWorkflowAppVersion(const orm::Session& tx, const Context& ctx,
                                const database::WorkflowAppPO& app, int64_t version_id,
                                bool approved, std::string_view reason);

// Gives the source project and canvas of the app's newest version to the operator, locking the
// project row, then the canvas row (the caller holds the app row). A missing version, a missing
// or deleted project or a missing canvas is orm::ErrRecordNotFound.
Result<workflowAppTakeover> takeoverWorkflowAppSource(const orm::Session& tx, const Context& ctx,
                                                      int64_t app_id, int64_t operator_id);

}  // namespace zelnor::workflow
