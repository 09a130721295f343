// Node execution jobs: creation under the node-run lock, the compare-and-set update with its two
// guards, reads, the cancellation and reconciliation helpers that run in a caller's transaction,
// and the closing of a stopped native run. The adapter that registers these as the shared job
// store is RegisterWorkflowJobStore.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/common/workflowjob/workflowjob.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

using common::workflowjob::EnsureNodeExecutionJobOption;
using common::workflowjob::NodeExecutionJobPO;
using common::workflowjob::UpdateNodeExecutionJobOption;

// The fixed failure payloads written into error_json.
inline constexpr std::string_view kNodeJobCanceledPayload =
    R"({"code":"workflow_node_canceled","message":"本地节点执行已取消；供应商取消状态未确认。"})";
inline constexpr std::string_view kNodeJobPreSubmitFailedPayload =
    R"({"code":"pre_submit_failed","message":"Generation did not reach submission before its workflow failed."})";
inline constexpr std::string_view kNodeJobNativeTaskCanceledPayload =
    R"({"code":"tob_native_task_canceled","message":"Local execution stopped by task cancellation; provider cancellation is not confirmed."})";

// Inserts opt->Job for its node run unless the node run has a job, under the node run's lock (a
// canceled node run refuses), and answers the stored job. An empty status becomes "pending", also
// on the caller's record.
Result<NodeExecutionJobPO> EnsureNodeExecutionJob(const Store& store, const Context& ctx,
                                                  EnsureNodeExecutionJobOption* opt);
Result<std::optional<NodeExecutionJobPO>> GetNodeExecutionJobByID(const Store& store,
                                                                  const Context& ctx,
                                                                  const std::string& job_id);
Result<std::optional<NodeExecutionJobPO>> GetNodeExecutionJobByNodeRunID(
    const Store& store, const Context& ctx, const std::string& node_run_id);
// Whether the update applied. A canceled job, or a guard that refused, answers false without error;
// a missing job answers false with orm::ErrRecordNotFound.
[[nodiscard]] Result<bool> UpdateNodeExecutionJobWithResult(
    const Store& store, const Context& ctx, const std::string& job_id,
    const UpdateNodeExecutionJobOption* opt);
// The same without the flag: a guarded caller cannot tell a refusal from success here, so callers
// that set a guard use UpdateNodeExecutionJobWithResult.
Status UpdateNodeExecutionJob(const Store& store, const Context& ctx, const std::string& job_id,
                              const UpdateNodeExecutionJobOption* opt);
Result<std::vector<NodeExecutionJobPO>> ListNodeExecutionJobsByWorkflowRunID(
    const Store& store, const Context& ctx, const std::string& workflow_run_id);
// Once the run finished: cancels its open node runs and its unfinished jobs (run row locked first).
Status CloseStoppedNativeGenerationExecution(const Store& store, const Context& ctx,
                                             const std::string& workflow_run_id);

// In a caller's transaction. query is a job query the caller has narrowed.
Status CancelUnfinishedNodeExecutionJobs(const orm::Query<NodeExecutionJobPO>& query,
                                         const Context& ctx, const Time& now);
// sweep idlist: exempt ReconcileCanceledCanvasJobs, a step of the run admission's transaction
// (workflow/runs); its node ids are one array parameter (IDIn)
// sweep idlist: exempt ReconcileFailedUnsubmittedCanvasJobs, a step of the run admission's
// transaction (workflow/runs); its node ids are one array parameter (IDIn)
Status ReconcileCanceledCanvasJobs(const orm::Session& tx, const Context& ctx,
                                   const std::string& canvas_id,
                                   const std::string& exclude_workflow_run_id,
                                   const std::vector<std::string>& node_ids);
Status ReconcileFailedUnsubmittedCanvasJobs(const orm::Session& tx, const Context& ctx,
                                            const std::string& canvas_id,
                                            const std::string& exclude_workflow_run_id,
                                            const std::vector<std::string>& node_ids);

// Registers, with the shared job registry, a factory that makes this store's job operations over a
// session. Called once from main's start-up.
void RegisterWorkflowJobStore();

}  // namespace zelnor::workflow
