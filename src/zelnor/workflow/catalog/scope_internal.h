// The helpers that the files of catalog and its tests share, kept out of its public header scope.h.
#pragma once

#include "zelnor/workflow/catalog/scope.h"

namespace zelnor::workflow {

// The app's mapping (first row by id among the undeleted apps); orm::ErrRecordNotFound when none.
// With lock, the row is read FOR UPDATE.
Result<workflowAppDeletionMapping> workflowAppDeletionMappingQuery(const orm::Session& s,
                                                                   const Context& ctx,
                                                                   int64_t app_id,
                                                                   bool lock = false);

// Every version of the app with its source project, by version id ascending.
Result<std::vector<workflowAppDeletionSource>> workflowAppDeletionSourcesQuery(
    const orm::Session& s, const Context& ctx, int64_t app_id);

// Runs write under the account-deletion scope of an app write. app_id 0 or less: no existing app
// is touched (creation). target and version may be null. Errors of the first reads, of the guard
// (ErrAccountDeleting, ErrProjectDeleted, ErrAccountDeletionScopeChanged, orm::ErrRecordNotFound)
// and of write are returned unchanged.
Status withWorkflowAppAccountDeletionWrite(const Store& store, const Context& ctx,
                                           int64_t actor_user_id, int64_t app_id,
                                           const database::WorkflowAppPO* target,
                                           const database::WorkflowAppVersionPO* version,
                                           const WorkflowAppWriteFunc& write);

}  // namespace zelnor::workflow
