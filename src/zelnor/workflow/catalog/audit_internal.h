// The helpers that the files of catalog and its tests share, kept out of its public header audit.h.
#pragma once

#include "zelnor/workflow/catalog/audit.h"

namespace zelnor::workflow {

// The JSON snapshot of an app in an audit row: every JSON key of the app record (workspace_id is
// the stored public workspace id; no credit cost, legacy workspace or effective workspace), times
// in RFC 3339 with fractional seconds, plus "tags" with the tags column as stored (null when the
// record holds none). With ownership, its four keys are added too. A tags text that is not JSON
// fails the encoding.
Result<std::string> workflowAppAuditSnapshot(
    const database::WorkflowAppPO& app, const workflowAppTakeoverOwnership* ownership = nullptr);

// Inserts the rows in statements of 100 rows (none for no rows); the ids are filled in.
Status insertWorkflowAppAuditRows(const orm::Session& tx, const Context& ctx,
                                  std::vector<database::WorkflowAppAuditPO>* rows);

}  // namespace zelnor::workflow
