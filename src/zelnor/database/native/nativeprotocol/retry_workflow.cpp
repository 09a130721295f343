/*
 * Links a user retry to the workflow that executes it. For a receipt,
 * nativeTerminalRetryWorkflowMapping reads the task's binding, checks the source task, takes
 * outcome and execution id from the admission, and passes on to nativeRetryWorkflowMapping, which
 * turns the execution id into a node run id and looks up its row. For a run,
 * ResolveNativeProtocolRetryTarget goes from the client run id to the receipt and on to the
 * prepared request to execute. Rows that exist but contradict each other become ErrConflict, while
 * absent ones are not-found errors or, where waiting is normal, a plain Ok.
 */
#include "zelnor/database/native/nativeprotocol/retry_workflow.h"

#include <array>
#include <string>
#include <utility>

#include "zelnor/base/json/record.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/native/nativeprotocol/retry_workflow_internal.h"
#include "zelnor/database/native/nativeprotocol/task_binding.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/prepared_store.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using nativeprotocol::NativeProtocolBinding;

// Wraps ErrConflict with %w, so callers can test the result with Is(ErrConflict) whatever the text
// says.
Error workflowConflict(std::string_view what) {
  return Errorf("%w: user retry %s", ErrConflict, std::string(what));
}

const std::vector<std::string>& settledJobStatuses() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const std::vector<std::string>& statuses =
      *new std::vector<std::string>{"completed", "failed", "canceled"};
  return statuses;
}

// The canvas a prepared request was made for.
struct retryTargetCanvas {
  std::string CanvasID;
  // Declares canvas_id as the one key taken from the request options.
  static const json::Record<retryTargetCanvas>& JsonRecord() {
    static const auto& r = *new auto(json::Record<retryTargetCanvas>("retryTargetCanvas")
                                         .Field("canvas_id", &retryTargetCanvas::CanvasID));
    return r;
  }
};

}  // namespace

// Does not check its input: an empty id would give the bare prefix "nr_", which is why the mapping
// returns early without an execution id.
std::string NativeMemberNodeRunID(std::string_view executionID) {
  return std::string(kNativeMemberNodeRunPrefix) + std::string(executionID);
}

bool isTerminalNativeWorkflowStatus(std::string_view status) {
  static constexpr std::array<std::string_view, 5> kTerminal = {
      "completed", "completed_with_failures", "failed", "skipped", "canceled"};
  // The match is exact and case-sensitive, so an unknown status counts as still running; a new
  // terminal state has to be added to the array.
  for (std::string_view s : kTerminal) {
    if (s == status) return true;
  }
  return false;
}

Result<AgentPlatformTaskCommandPO> readNativeMemberWorkflowStart(const Context& ctx,
                                                                 const orm::Session& tx,
                                                                 std::string_view commandID,
                                                                 std::string_view taskID) {
  AgentPlatformTaskCommandPO row;
  // The task and type conditions make a command of another task or another kind read as not found,
  // even when its id matches.
  if (Status st = tx.Model<AgentPlatformTaskCommandPO>()
                      .Where("command_id = ? AND task_id = ? AND command_type = ?", commandID,
                             taskID, kNativeMemberWorkflowStartCommandType)
                      .First(ctx, &row);
      !st) {
    return Fail(st.error());
  }
  return row;
}

Result<NativeRetryNodeRun> readNativeRetryNodeRun(const Context& ctx, const orm::Session& tx,
                                                  std::string_view nodeRunID) {
  Result<orm::ResultSet> rows = tx.Query(
      ctx, "SELECT workflow_run_id, status FROM workflow_node_runs WHERE node_run_id = ? LIMIT 1",
      nodeRunID);
  if (!rows) return Fail(rows.error());
  // A raw query reports no match as an empty set, so it is turned into the same error that the
  // model reads give.
  if (rows->empty()) return Fail(orm::ErrRecordNotFound);
  // Columns are taken by position: the SELECT order has to stay in step with the field order of
  // NativeRetryNodeRun.
  return NativeRetryNodeRun{rows->At(0, 0).text(), rows->At(0, 1).text()};
}

Result<std::string> readNativeRetryWorkflowRunStatus(const Context& ctx, const orm::Session& tx,
                                                     std::string_view workflowRunID,
                                                     std::string_view taskID) {
  // Matching source_id as well means that a workflow run of another task is not found rather than
  // reported with its status.
  Result<orm::ResultSet> rows = tx.Query(
      ctx, "SELECT status FROM workflow_runs WHERE workflow_run_id = ? AND source_id = ? LIMIT 1",
      workflowRunID, taskID);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(orm::ErrRecordNotFound);
  return rows->At(0, 0).text();
}

Result<int64_t> countUnsettledNativeRetryJobs(const Context& ctx, const orm::Session& tx,
                                              std::string_view nodeRunID) {
  // Counts by exclusion, so a status outside the settled list counts as unsettled. Jobs that are
  // completed, canceled and running give 1; a node run without jobs gives 0, just like one whose
  // jobs are all settled.
  return tx.Table("node_execution_jobs")
      .Where("node_run_id = ? AND ?", nodeRunID, IDNotIn(tx, "status", settledJobStatuses()))
      .Count(ctx);
}

Status nativeRetryWorkflowMapping(const Context& ctx, const orm::Session& tx,
                                  const NativeProtocolBinding& binding,
                                  NativeProtocolRetryReceipt& receipt) {
  // Cleared before any return, so ids from an earlier mapping cannot survive an early exit or an
  // error.
  receipt.NodeRunID.clear();
  receipt.WorkflowRunID.clear();
  receipt.WorkflowRunIDs.clear();
  if (receipt.ExecutionID.empty() || receipt.Admission != nativeprotocol::kAdmissionAdmitted) {
    return Ok();
  }
  // The node run id alone would find the row; the join also demands that its workflow run belongs
  // to the receipt's task and run and to the binding's user, project and thread. A mismatch in any
  // of them reads as not found, not as a conflict.
  Result<orm::ResultSet> rows =
      tx.Query(ctx,
               "SELECT n.node_run_id, n.workflow_run_id, n.node_id FROM workflow_node_runs AS n "
               "JOIN workflow_runs AS w ON w.workflow_run_id = n.workflow_run_id "
               "WHERE n.node_run_id = ? AND w.source_id = ? AND w.initiator_agent_run_id = ? AND "
               "w.user_id = ? AND w.project_id = ? AND w.thread_id = ? LIMIT 1",
               NativeMemberNodeRunID(receipt.ExecutionID), receipt.TaskID, receipt.RunID,
               binding.UserID, binding.ProjectID, binding.ThreadID);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(orm::ErrRecordNotFound);
  const std::string nodeRunID = rows->At(0, 0).text();
  const std::string workflowRunID = rows->At(0, 1).text();
  const std::string nodeID = rows->At(0, 2).text();
  if (nodeRunID.empty() || workflowRunID.empty()) {
    return workflowConflict("workflow row without ids");
  }
  // A receipt that names no node skips this comparison and accepts the node of the row.
  if (!receipt.NodeID.empty() && nodeID != receipt.NodeID) {
    return workflowConflict("workflow row of another node");
  }
  // Set only after every check has passed, so a failed mapping leaves all three fields empty.
  receipt.NodeRunID = nodeRunID;
  receipt.WorkflowRunID = workflowRunID;
  receipt.WorkflowRunIDs = {workflowRunID};
  return Ok();
}

Status nativeTerminalRetryWorkflowMapping(const Context& ctx, const orm::Session& tx,
                                          NativeProtocolRetryReceipt& receipt) {
  Result<NativeProtocolBinding> read = ReadNativeProtocolTaskBinding(ctx, tx, receipt.TaskID);
  if (!read) {
    if (read.error().Is(orm::ErrRecordNotFound)) return Ok();  // the retry's task is not bound yet
    return Fail(read.error());
  }
  const NativeProtocolBinding& binding = *read;
  // The binding was looked up by task id alone, so run and protocol still have to be compared with
  // the receipt.
  if (!binding.valid() || binding.TaskID != receipt.TaskID || binding.RunID != receipt.RunID ||
      binding.Protocol != receipt.Protocol) {
    return workflowConflict("binding does not fit the receipt");
  }
  AgentPlatformTaskPO source;
  if (Status st = tx.Model<AgentPlatformTaskPO>()
                      .Where("task_id = ?", receipt.RetryOf.TaskID)
                      .First(ctx, &source);
      !st) {
    return Fail(st.error());
  }
  // The retry runs in a task of its own, so the task it retries must share user, project and
  // thread with the binding.
  if (source.UserID != binding.UserID || source.ProjectID != binding.ProjectID ||
      source.ThreadID != binding.ThreadID) {
    return workflowConflict("source task does not fit the binding");
  }
  Result<nativeprotocol::Admission> admission =
      nativeprotocol::NewStore(tx).ReadAdmission(ctx, binding.Scope(), receipt.Ref);
  if (!admission) {
    if (admission.error().Is(orm::ErrRecordNotFound)) return Ok();  // not admitted yet
    return Fail(admission.error());
  }
  // Both fields must be set before the mapping, which reads them to decide whether there is a
  // workflow to look up. They stay on the receipt if the mapping then fails, for example because
  // the node run does not exist yet.
  receipt.Admission = admission->Outcome;
  receipt.ExecutionID = admission->ExecutionID;
  return nativeRetryWorkflowMapping(ctx, tx, binding, receipt);
}

Result<std::optional<NativeProtocolRetryTarget>> ResolveNativeProtocolRetryTarget(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view canvasID,
    const std::vector<std::string>& targetNodeIDs) {
  // Input is checked before the transaction opens. An empty node list passes here and becomes a
  // conflict only once the run proves to carry a retry.
  if (BlankID(canvasID)) return Fail(Errorf("%w: retry target without a canvas", ErrInvalid));
  for (const std::string& node : targetNodeIDs) {
    if (BlankID(node)) return Fail(Errorf("%w: blank retry target node", ErrInvalid));
  }
  // Stays empty unless the callback reaches its end, which is how an ordinary run is told apart
  // from a retry.
  std::optional<NativeProtocolRetryTarget> target;
  Result<NativeProtocolBinding> routed = WithNativeProtocolInvocation(
      db, ctx, route, invocation,
      [&](orm::Session& tx, const NativeProtocolBinding& binding) -> Status {
        AgentPlatformRunPO run;
        if (Status st = tx.Model<AgentPlatformRunPO>()
                            .Where("run_id = ? AND task_id = ?", binding.RunID, binding.TaskID)
                            .First(ctx, &run);
            !st) {
          return Fail(st.error());
        }
        const std::string& credential = run.ClientRunID;
        // Only the prefix decides whether the run carries a retry. Once it matches, a credential
        // that cannot be read is an error and no longer "no retry".
        if (credential.size() < kNativeRetryCredentialPrefix.size() ||
            !credential.starts_with(kNativeRetryCredentialPrefix)) {
          return Ok();  // an ordinary run
        }
        // Wraps the open transaction, so the receipt is read inside it and not on a separate
        // session.
        Result<NativeProtocolRetryReceipt> receipt =
            ReadNativeProtocolRetryCredential(Database(tx, false), ctx, binding, credential);
        if (!receipt) return Fail(receipt.error());
        if (receipt->Route != kNativeRetryRouteTerminal) {
          return Fail(workflowConflict("run carries a retry that is not terminal"));
        }
        const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
        Result<nativeprotocol::PreparedRead> prepared =
            nativeprotocol::ReadPreparedMembers(store, ctx, binding.Scope(), receipt->RequestID);
        if (!prepared) return Fail(prepared.error());
        retryTargetCanvas canvas;
        // A parse failure is reported as a conflict, since without a canvas the target cannot be
        // compared.
        if (Status st = json::Unmarshal(prepared->Snapshot.Options.bytes, &canvas); !st) {
          return Fail(workflowConflict("request options without a canvas"));
        }
        // The order matters: each size check comes before the front() call on the same vector,
        // which would be undefined on an empty one.
        if (prepared->Snapshot.Members.size() != 1 || canvas.CanvasID.empty() ||
            canvas.CanvasID != canvasID || targetNodeIDs.size() != 1 ||
            targetNodeIDs.front() != prepared->Snapshot.Members.front().NodeID) {
          return Fail(workflowConflict("target is not the retried canvas node"));
        }
        // Builds the request again from the stored parts. Its id must equal the one on the
        // receipt, which shows that scope, operation, members and options are those the retry was
        // made with.
        Result<nativeprotocol::PreparedRequest> rebuilt = nativeprotocol::NewPreparedRequest(
            binding.Scope(), prepared->Snapshot.OperationID, prepared->Snapshot.Members,
            prepared->Snapshot.Options.bytes);
        if (!rebuilt) return Fail(rebuilt.error());
        if (rebuilt->Request.ID != receipt->RequestID) {
          return Fail(workflowConflict("request does not derive to the receipt's"));
        }
        Result<std::vector<nativeprotocol::Decision>> decisions =
            store.ReadRequestDecisions(ctx, binding.Scope(), receipt->RequestID);
        if (!decisions) return Fail(decisions.error());
        NativeProtocolRetryTarget out;
        out.Binding = binding;
        out.Prepared.Request = std::move(rebuilt->Request);
        out.Prepared.Decisions = std::move(*decisions);
        // Moved out last, because the comparison and the rebuild above still read the snapshot.
        out.Snapshot = std::move(prepared->Snapshot);
        target = std::move(out);
        return Ok();
      });
  // Errors of the callback and of the transaction both arrive here, so a target already set is
  // dropped if the transaction fails afterwards.
  if (!routed) return Fail(routed.error());
  return target;
}

}  // namespace zelnor::database
