// The audit trail of administrative changes to workflow apps (table workflow_app_audit_logs): the
// snapshot encoder that every writer of an audit row uses, the batched insert of audit rows, the
// history of one app and the reasons last given for unpublishing. Reads take no locks.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// The operator of an administrative write and the admin_revision the operator last read.
struct WorkflowAppAdminGuard {
  int64_t OperatorID = 0;  // must be above 0
  int64_t ExpectedRevision = 0;
};

// Who owned an app's source project and canvas, before or after a takeover.
struct workflowAppTakeoverOwnership {
  std::string SourceProjectID;
  std::string SourceCanvasID;
  int64_t SourceProjectOwnerUserID = 0;
  int64_t SourceCanvasOwnerUserID = 0;

  friend bool operator==(const workflowAppTakeoverOwnership&,
                         const workflowAppTakeoverOwnership&) = default;
};

struct WorkflowAppAuditLogList {
  std::vector<database::WorkflowAppAuditPO> Logs;  // newest (highest id) first
  int64_t Total = 0;
};

// The audit rows of one app, newest first, and their count. Offset and limit apply as given
// when positive (0: none). An app id below 1 answers an empty list unsent. Failures: the
// database's, unchanged.
Result<WorkflowAppAuditLogList> ListWorkflowAppAuditLogs(const Store& store, const Context& ctx,
                                                         int64_t app_id, int64_t offset,
                                                         int64_t limit);

// For each app that has an "unpublish" audit row, the reason of its newest one. Ids below 1 are
// left out; no statement when none is left. Apps without such a row are missing from the map. The
// app's current status is not consulted.
Result<std::map<int64_t, std::string>> GetWorkflowAppUnpublishReasons(
    const Store& store, const Context& ctx, std::span<const int64_t> app_ids);

}  // namespace zelnor::workflow
