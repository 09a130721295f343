/*
 * Moves a translation job to "submitting" if the host's callback agrees while the agent task and
 * agent run rows are locked. The plain entry point wraps its callback and hands over to the InTx
 * one, which does the work in one transaction. There the job leads to its workflow run, that run
 * to the agent run that started it, and that one to the task. The two agent rows are then locked,
 * the callback is asked, and the job update has the last word.
 */
#include "zelnor/workflow/nativeruns/ad_translation.h"

#include <optional>
#include <string>

#include "zelnor/orm/errors.h"
#include "zelnor/workflow/errors.h"
#include "zelnor/workflow/execution/jobs.h"
#include "zelnor/workflow/runs/runs.h"

namespace zelnor::workflow {

Result<bool> ClaimAdTranslationProviderSubmit(const Store& store, const Context& ctx,
                                              const NodeExecutionJobPO* job,
                                              const UpdateNodeExecutionJobOption* update,
                                              const AdTranslationSubmitAuthorizer& authorize) {
  // Checked before wrapping: the lambda below is never empty, so the other function's own test
  // would let an empty callback through, and calling it would throw.
  if (!authorize) return Fail(ErrNodeInvalidPayload);
  return ClaimAdTranslationProviderSubmitInTx(
      store, ctx, job, update,
      [&](const orm::Session&, const WorkflowRunPO& run, const database::AgentPlatformTaskPO& task,
          const database::AgentPlatformRunPO& agentRun) -> Result<bool> {
        return authorize(run, task, agentRun);
      });
}

Result<bool> ClaimAdTranslationProviderSubmitInTx(
    const Store& store, const Context& ctx, const NodeExecutionJobPO* job,
    const UpdateNodeExecutionJobOption* update,
    const AdTranslationSubmitAuthorizerInTx& authorize) {
  if (job == nullptr || update == nullptr || !update->RequireUnsubmitted ||
      update->Status != "submitting" || update->SubmitRequestJSON.empty() || !authorize) {
    return Fail(ErrNodeInvalidPayload);
  }
  Result<bool> claimed = store.db().Transaction<bool>(ctx, [&](orm::Session& tx) -> Result<bool> {
    const Store onTx = store.OnTx(tx);
    // The run that authorises is the stored job's own (a job's run never changes, so this read
    // takes no lock): a record naming another run than its job's claims nothing.
    std::string jobRunID;
    Result<bool> stored =
        tx.ScanRow(ctx, &jobRunID,
                   "SELECT workflow_run_id FROM node_execution_jobs WHERE job_id = ?", job->JobID);
    // An error and a missing row are separate answers: the Result carries the error, its bool says
    // whether a row was read.
    if (!stored) return Fail(stored.error());
    if (!*stored) return Fail(orm::ErrRecordNotFound);
    if (jobRunID != job->WorkflowRunID) return Fail(ErrNodeInvalidPayload);
    Result<std::optional<WorkflowRunPO>> run = GetWorkflowRunByID(onTx, ctx, job->WorkflowRunID);
    if (!run) return Fail(run.error());
    if (!*run || !(*run)->InitiatorAgentRunID || (*run)->InitiatorAgentRunID->empty()) {
      return false;
    }
    const std::string& agentRunID = *(*run)->InitiatorAgentRunID;
    // Read without a lock, since the task id must be known before the task can be locked, and the
    // task is locked ahead of the agent run.
    std::string taskID;
    Result<bool> found = tx.ScanRow(
        ctx, &taskID, "SELECT task_id FROM agent_platform_runs WHERE run_id = ?", agentRunID);
    if (!found) return Fail(found.error());
    if (!*found || taskID.empty()) return false;
    database::AgentPlatformTaskPO task;
    Status locked = tx.Model<database::AgentPlatformTaskPO>()
                        .Where("task_id = ?", taskID)
                        .ForUpdate()
                        .Take(ctx, &task);
    if (!locked) return Fail(locked.error());
    // Read in full under its own lock, so the callback judges the row as it stands after any wait
    // for the task.
    database::AgentPlatformRunPO agentRun;
    locked = tx.Model<database::AgentPlatformRunPO>()
                 .Where("run_id = ?", agentRunID)
                 .ForUpdate()
                 .Take(ctx, &agentRun);
    if (!locked) return Fail(locked.error());
    Result<bool> allowed = authorize(tx, **run, task, agentRun);
    if (!allowed) return Fail(allowed.error());
    if (!*allowed) return false;
    // The callback's yes is not enough: with RequireUnsubmitted set, a claim that waited on the
    // task lock gets false here if an earlier one has already submitted the job.
    Result<bool> applied = UpdateNodeExecutionJobWithResult(onTx, ctx, job->JobID, update);
    if (!applied) return Fail(applied.error());
    return *applied;
  });
  return claimed;
}

}  // namespace zelnor::workflow
