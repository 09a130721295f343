// The submit claim of an ad translation's node execution job: decided under the locks that the
// agent task's own changes take (the task, then the agent run that started the workflow run), by
// the host's authorisation callback, then the job moves to "submitting" only if nobody submitted
// it.
//
//   Result<bool> claimed = ClaimAdTranslationProviderSubmit(store, ctx, &job, &update,
//       [](const WorkflowRunPO& run, const AgentPlatformTaskPO& task,
//          const AgentPlatformRunPO& agentRun) { return task.Status == "running"; });
//
// sweep plan: exempt ClaimAdTranslationProviderSubmit, claims the submit of the one job it is given
// (key reads under the task locks), not a queue claim
// sweep plan: exempt ClaimAdTranslationProviderSubmitInTx, the same claim in the caller's
// transaction
#pragma once

#include <functional>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/common/workflowjob/workflowjob.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// Whether the submit may proceed.
using AdTranslationSubmitAuthorizer =
    std::function<bool(const WorkflowRunPO& run, const database::AgentPlatformTaskPO& task,
                       const database::AgentPlatformRunPO& agentRun)>;
// The same inside the claim's transaction, which it may read or write; its error rolls back.
using AdTranslationSubmitAuthorizerInTx = std::function<Result<bool>(
    const orm::Session& tx, const WorkflowRunPO& run, const database::AgentPlatformTaskPO& task,
    const database::AgentPlatformRunPO& agentRun)>;

// Claimed is true exactly when the transaction committed and the job update applied. Malformed
// arguments (no job, no update, an update without RequireUnsubmitted, status "submitting" and a
// submit request, no callback) are ErrNodeInvalidPayload before any statement. A run without an
// initiating agent run, a vanished agent run, a refusal and a job already submitted (or canceled)
// are false without error; a missing task row is the ORM's not-found error. The run that is
// authorised is the stored job's: a missing job is the ORM's not-found error, and a record whose
// WorkflowRunID is not its job's run is ErrNodeInvalidPayload, nothing claimed. Lock order: the
// task, the agent run, then the job row.
Result<bool> ClaimAdTranslationProviderSubmit(
    const Store& store, const Context& ctx, const common::workflowjob::NodeExecutionJobPO* job,
    const common::workflowjob::UpdateNodeExecutionJobOption* update,
    const AdTranslationSubmitAuthorizer& authorize);
Result<bool> ClaimAdTranslationProviderSubmitInTx(
    const Store& store, const Context& ctx, const common::workflowjob::NodeExecutionJobPO* job,
    const common::workflowjob::UpdateNodeExecutionJobOption* update,
    const AdTranslationSubmitAuthorizerInTx& authorize);

}  // namespace zelnor::workflow
