// Every approval operation and every native generation batch operation at once on a few tasks from
// 16 connections for a fixed time: no deadlock, each task's outbox numbered without holes, never a
// second open batch of either kind, never an approval batch open beside a native batch that holds
// the task (on PostgreSQL).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/lock_order_sweep.h"
#include "tests/support/mixed_load.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/native_batches.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/approval_claims.h"
#include "zelnor/database/native/generationbatches/approval_decide.h"
#include "zelnor/database/native/generationbatches/approval_ends.h"
#include "zelnor/database/native/generationbatches/approval_ends_testing.h"
#include "zelnor/database/native/generationbatches/approval_open.h"
#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/database/native/generationbatches/native_cancel.h"
#include "zelnor/database/native/generationbatches/native_execution.h"
#include "zelnor/database/native/generationbatches/native_hitl.h"
#include "zelnor/database/native/generationbatches/native_prepare.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using Approval = AgentPlatformGenerationApprovalPO;
using NativeRead = AgentPlatformNativeGenerationBatchRead;

// Runs randomly chosen approval and native batch operations from many workers on three shared
// tasks and then checks what they left in the database. Each operation picks a task, reads its
// state without locks, builds its input from that and reduces the outcome to a Status. The state
// can change between the read and the call, so loadTolerated separates lost races from real
// errors. One test runs the plain mix; the other sets onlyWhenDue_, which makes Due hold back
// several approval writers until their task is ready, and adds a forced pair of writers. State
// shared by the workers is atomic, locked or set before they start.
constexpr int kLoadTasks = 3;
// With three tasks, more than five workers share a task on average, which is what makes them meet
// on the same rows.
constexpr int kLoadWorkers = 16;
// PickNode draws with a literal 4, so a change to the length of this list has to be made there
// too.
const char* const kLoadNodes[] = {"a", "b", "c", "d"};

// Drops the value and keeps the error, so that operations with different result types can share
// one signature.
template <class R>
Status loadStatus(const R& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// A lost race: the operation found the task, batch or run in another state than it needs.
bool loadTolerated(const Error& err) {
  // An error outside this list counts as unexpected and fails the load test. Add one only if
  // another worker's timing alone can cause it; a broken invariant, for example, must stay out.
  return err.Is(ErrAgentPlatformGenerationApprovalConflict) ||
         err.Is(ErrAgentPlatformGenerationApprovalNotFound) ||
         err.Is(ErrAgentPlatformGenerationApprovalNotReady) ||
         err.Is(ErrAgentPlatformNativeGenerationConflict) ||
         err.Is(ErrAgentPlatformNativeGenerationNotFound) || err.Is(orm::ErrRecordNotFound);
}

// One statement, so one snapshot: the tasks that hold a native batch and have an approval batch
// open too, and the most open native batches of one task.
constexpr const char* kLoadInvariants =
    "SELECT (SELECT count(*) FROM agent_platform_tasks t WHERE t.active_native_hitl_batch_id <> '' "
    "AND (t.active_approval_batch_id <> '' OR EXISTS (SELECT 1 FROM "
    "agent_platform_generation_approval_batches b WHERE b.task_id = t.task_id AND b.status IN "
    "('pending', 'partially_approved'))))::text, (SELECT coalesce(max(n), 0) FROM (SELECT count(*) "
    "AS n FROM agent_platform_native_generation_batches WHERE status IN ('prepared', 'pending', "
    "'submitting', 'approved', 'executing') GROUP BY task_id) s)::text";

Status loadInvariantsHold(const Context& ctx, const orm::Session& db) {
  Result<orm::ResultSet> rs = db.Query(ctx, kLoadInvariants);
  if (!rs) return Fail(rs.error());
  // The query casts both counts to text, so they are compared as strings. The first must be "0"
  // and the second "0" or "1"; coalesce turns the maximum over no rows into 0 instead of NULL.
  const std::string beside = rs->At(0, 0).text(), open = rs->At(0, 1).text();
  if (beside != "0") {
    return Fail(Errorf("%s tasks with an approval batch beside a native batch", beside));
  }
  if (open != "0" && open != "1") return Fail(Errorf("%s open native batches on one task", open));
  return Ok();
}

class ApprovalMixedLoadTest : public testsupport::ApprovalEndTest {
 protected:
  // Gives "t0" to "t2", the names under which both tests add their tasks.
  std::string PickTask(std::mt19937_64& rng) { return "t" + std::to_string(rng() % kLoadTasks); }
  std::string PickNode(std::mt19937_64& rng) { return kLoadNodes[rng() % 4]; }
  // The shared counter alone makes the id unique; the worker number in front shows who made it.
  // When the counter stands at 17, worker 3 gets "3-18". Ids that repeated would make new commands
  // and decisions look like repeats of old ones.
  std::string Unique(int worker) { return std::to_string(worker) + "-" + std::to_string(++seq_); }

  // The task's current run, read without a lock.
  std::string CurrentRun(const Database& store, const std::string& task) {
    AgentPlatformTaskPO row;
    Status st = store.DB.Model<AgentPlatformTaskPO>().Where("task_id = ?", task).First(ctx_, &row);
    // Falls back to the name of the task's first run when the row cannot be read. Even a value
    // that was read may be out of date by the time it is used, since a revive can move the task to
    // a new run.
    return st ? row.CurrentRunID : "run-" + task;
  }

  // The task row, read without a lock; false when it cannot be read.
  bool TaskRow(const Database& store, const std::string& task, AgentPlatformTaskPO* row) {
    return store.DB.Model<AgentPlatformTaskPO>().Where("task_id = ?", task).First(ctx_, row).ok();
  }

  // Whether a query that counts rows finds one, read without a lock.
  bool Exists(const Database& store, const std::string& sql, const std::string& a,
              const std::string& b) {
    int64_t n = 0;
    // A failed query, a missing row and a count of 0 all come out as false, so the caller just
    // gives up its turn. The SQL must take exactly two parameters.
    Result<bool> found = store.DB.ScanRow(ctx_, &n, sql, a, b);
    return found && *found && n > 0;
  }

  // In the lock-order sweep each approval writer runs only where its task is in the state it
  // needs (as the native batch operations always do) and does nothing otherwise, so that in a
  // few seconds every writer has run to its end at least once.
  bool Due(const Database& store, const std::string& op, const std::string& task,
           const std::string& node = "") {
    // In the plain load nothing is held back, so operations also run against tasks in the wrong
    // state and have to refuse them with a tolerated error.
    if (!onlyWhenDue_) return true;
    const bool due = DueNow(store, op, task, node);
    if (due) {
      // The queries of DueNow have finished by now; the mutex covers only the count, so workers do
      // not wait for each other's database reads.
      std::lock_guard lock(dueMu_);
      ++due_[op];
    }
    return due;
  }
  bool DueNow(const Database& store, const std::string& op, const std::string& task,
              const std::string& node) {
    AgentPlatformTaskPO row;
    if (!TaskRow(store, task, &row)) return false;
    // Both parts are needed: the task waits for its user, and an approval batch is what it waits
    // on.
    const bool waiting = row.Status == "waiting_user" && !row.ActiveApprovalBatchID.empty();
    if (op == "open") {
      // A new batch needs a running task that no batch of either kind holds and for which no
      // cancel has been requested.
      return row.Status == "running" && row.ActiveApprovalBatchID.empty() &&
             row.ActiveNativeHITLBatchID.empty() && !row.CancelRequestedAt.has_value();
    }
    if (op == "fail" || op == "cancel") return waiting && row.ActiveNativeHITLBatchID.empty();
    if (op == "claim") {
      // The claim needs an approved approval for this very node; which run or batch it came from
      // is not looked at.
      return Exists(store,
                    "SELECT count(*) FROM agent_platform_generation_approvals WHERE task_id = ? "
                    "AND node_id = ? AND status = 'approved'",
                    task, node);
    }
    // Unlike the claim, a settlement looks only at the current run: approvals from a run that a
    // revive has replaced do not make it due.
    if (op == "settle") {
      return row.Status == "running" && row.ActiveApprovalBatchID.empty() &&
             Exists(store,
                    "SELECT count(*) FROM agent_platform_generation_approvals WHERE task_id = ? "
                    "AND agent_run_id = ? AND status = 'approved'",
                    task, row.CurrentRunID);
    }
    return true;
  }

  // For an end of a waiting batch: where none waits, the thread's mode is set to "ask" and one is
  // opened first (where the task can take one), so that the end finds its state within the
  // sweep's few seconds.
  bool DueAfterOpen(const Database& store, const std::string& op, const std::string& task) {
    // Outside the sweep, or when a batch already waits, nothing has to be opened. Due then repeats
    // the check, because it also does the counting.
    if (!onlyWhenDue_ || DueNow(store, op, task, "")) return Due(store, op, task);
    if (!DueNow(store, "open", task, "")) return false;
    SetAgentPlatformGenerationApprovalSessionModeInput mode;
    mode.ProjectID = "p1";
    mode.ThreadID = "th-" + task;
    mode.ClientModeID = "mode-ask-" + std::to_string(++seq_);
    // Other workers may have left the thread in "auto", so "ask" is set before the open to have
    // the batch wait for a user.
    mode.Mode = "ask";
    mode.OwnerUserID = 7;
    mode.ActorUserID = 7;
    if (!SetAgentPlatformGenerationApprovalSessionMode(store, ctx_, mode)) return false;
    // Node "e" is not in kLoadNodes, so no claim from the regular mix asks for it.
    auto in = testsupport::NewGroupRequest(task, {"e"});
    in.AgentRunID = CurrentRun(store, task);
    Result<AgentPlatformGenerationApprovalBatchMutationResult> opened =
        OpenAgentPlatformGenerationApprovalBatch(store, ctx_, in, ActivityBuilder(), TaskBuilder());
    // Another worker may have decided or ended the new batch already, so its state is checked once
    // more before the turn counts as due.
    return opened && Due(store, op, task);
  }

  // The task's open batch and its members, read without locks.
  std::vector<Approval> OpenMembers(const Database& store, const std::string& task,
                                    AgentPlatformGenerationApprovalBatchPO* batch) {
    auto b = GetActiveAgentPlatformGenerationApprovalBatch(store, ctx_, task);
    // *batch is left untouched when nothing is open, so callers that pass a fresh object can test
    // for an empty BatchID.
    if (!b || !b->has_value()) return {};
    *batch = **b;
    // The members come from a second query and may be newer than the batch row. A decision built
    // from both names the revision read first, which exposes such a change.
    std::vector<Approval> members;
    Status st = store.DB.Model<Approval>()
                    .Where("batch_id = ?", batch->BatchID)
                    .Order("batch_order_index, approval_id")
                    .Find(ctx_, &members);
    if (!st) return {};
    return members;
  }

  // The native generation batch that holds the task (its active_native_hitl_batch_id) and its
  // members, read without locks; false when none holds it.
  bool HeldBy(const Database& store, const std::string& task, NativeRead* out) {
    AgentPlatformTaskPO row;
    Status st = store.DB.Model<AgentPlatformTaskPO>().Where("task_id = ?", task).First(ctx_, &row);
    if (!st || row.ActiveNativeHITLBatchID.empty()) return false;
    // The batch is read after the task row, so it may have lost its hold in between; the operation
    // called next has to check that for itself.
    Result<NativeRead> read =
        GetAgentPlatformNativeGenerationBatch(store, ctx_, row.ActiveNativeHITLBatchID);
    if (!read) return false;
    *out = std::move(*read);
    return true;
  }

  // The native batch operations, on the same tasks (and so the same threads and mode rows) as the
  // approval ones. Each one that finds the held batch in another stage than it needs does nothing.
  void NativeOps(std::vector<Database>& stores, std::vector<testsupport::MixedLoadOp>& ops) {
    using Rng = std::mt19937_64;
    ops.push_back({"prepare", 3, [&](int w, Rng& rng) {
                     // Nodes of their own: a rejected member fences its node for the task.
                     std::string task = PickTask(rng), id = Unique(w);
                     std::vector<std::string> nodes;
                     // Draws one to three nodes, and n is drawn once, before the loop. With id
                     // "3-18" and n = 2 the nodes are "x3-18-0" and "x3-18-1".
                     for (uint64_t i = 0, n = 1 + rng() % 3; i < n; ++i) {
                       nodes.push_back("x" + id + "-" + std::to_string(i));
                     }
                     auto r = testsupport::NewPrepareRequest(task, "nb-" + id, nodes,
                                                             rng() % 3 == 0 ? "auto" : "ask");
                     r.Batch.AgentRunID = CurrentRun(stores[w], task);
                     return loadStatus(
                         PrepareAgentPlatformNativeGenerationBatch(stores[w], ctx_, r.Input()));
                   }});
    ops.push_back({"activate", 2, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng);
                     NativeRead held;
                     // Only a batch in mode "ask" is put before a user. One in mode "auto" goes
                     // from "prepared" straight to begin.
                     if (!HeldBy(stores[w], task, &held) || held.Batch.Status != "prepared" ||
                         held.Batch.ApprovalMode != "ask") {
                       return Ok();
                     }
                     auto in = testsupport::NewActivation(task, held.Batch.BatchID);
                     // The run comes from the batch and not from the task, so it is the run the
                     // batch was prepared for.
                     in.AgentRunID = held.Batch.AgentRunID;
                     return loadStatus(
                         ActivateAgentPlatformNativeGenerationHITL(stores[w], ctx_, in, builders_));
                   }});
    ops.push_back({"resolve", 2, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng);
                     NativeRead held;
                     if (!HeldBy(stores[w], task, &held) || held.Batch.Status != "pending") {
                       return Ok();
                     }
                     // A rejected batch fences its task's later preparations for good, so only the
                     // last task's resolutions may approve nothing.
                     const bool mayRejectAll = task == "t" + std::to_string(kLoadTasks - 1);
                     // A denial sends an empty list of decisions. Only "t2" can draw one, so "t0"
                     // and "t1" stay open to new batches for the whole load.
                     const bool deny = mayRejectAll && rng() % 3 == 0;
                     std::vector<DecideAgentPlatformNativeGenerationMember> decisions;
                     bool approved = false;
                     for (const auto& m : held.Members) {
                       if (deny) break;
                       const bool approve = rng() % 2 == 0;
                       approved = approved || approve;
                       decisions.push_back({m.MemberID, approve ? "approve" : "reject"});
                     }
                     // When each member of a batch on "t0" or "t1" drew "reject", one is turned
                     // into "approve"; with three members that is one draw in eight. The modulo
                     // needs a decision to choose from, and there is one because prepare gives
                     // each batch at least one node.
                     if (!deny && !approved && !mayRejectAll) {
                       decisions[rng() % decisions.size()].Decision = "approve";
                     }
                     auto in = testsupport::NewResolution(task, held.Batch.BatchID, decisions);
                     in.ResolutionSource = deny ? "deny" : "approve";
                     // One resolution in four is for the whole session and so also takes the
                     // thread's mode row, which the approval operations use too.
                     if (rng() % 4 == 0) in.AllowScope = "session";
                     return loadStatus(
                         ResolveAgentPlatformNativeGenerationHITL(stores[w], ctx_, in, builders_));
                   }});
    ops.push_back({"begin", 2, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng);
                     NativeRead held;
                     if (!HeldBy(stores[w], task, &held)) return Ok();
                     // A batch in mode "ask" begins from "approved" and presents its authorization
                     // id; one in mode "auto" begins from "prepared" with none.
                     const bool ask = held.Batch.ApprovalMode == "ask";
                     if (held.Batch.Status != (ask ? "approved" : "prepared")) return Ok();
                     return loadStatus(BeginAgentPlatformNativeGenerationExecution(
                         stores[w], ctx_,
                         testsupport::NewBegin(task, held.Batch.BatchID,
                                               ask ? held.Batch.AuthorizationID : "")));
                   }});
    ops.push_back({"bind", 2, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng);
                     NativeRead held;
                     if (!HeldBy(stores[w], task, &held) || held.Batch.Status != "executing" ||
                         !held.Batch.WorkflowRunID.empty()) {
                       return Ok();
                     }
                     // The workflow run id is derived from the batch, so two workers that bind the
                     // same batch at once name the same run.
                     return loadStatus(BindAgentPlatformNativeGenerationWorkflowRun(
                         stores[w], ctx_, held.Batch.BatchID, held.Batch.ExecuteToolCallID,
                         "wf-" + held.Batch.BatchID, Time()));
                   }});
    ops.push_back({"settle workflow", 2, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng);
                     NativeRead held;
                     if (!HeldBy(stores[w], task, &held) || held.Batch.Status != "executing" ||
                         held.Batch.WorkflowRunID.empty()) {
                       return Ok();
                     }
                     SettleAgentPlatformNativeGenerationWorkflowInput in;
                     in.BatchID = held.Batch.BatchID;
                     in.WorkflowRunID = held.Batch.WorkflowRunID;
                     // About one workflow in three fails. Release accepts both outcomes, so either
                     // way the task can be freed.
                     in.Status = rng() % 3 == 0 ? "failed" : "completed";
                     return loadStatus(
                         SettleAgentPlatformNativeGenerationWorkflow(stores[w], ctx_, in));
                   }});
    ops.push_back({"release", 2, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng);
                     NativeRead held;
                     // A completed or failed batch still holds its task, as HeldBy shows by
                     // finding it. The task can take its next batch only after the release.
                     if (!HeldBy(stores[w], task, &held) ||
                         (held.Batch.Status != "completed" && held.Batch.Status != "failed")) {
                       return Ok();
                     }
                     return loadStatus(ReleaseAgentPlatformNativeGenerationBarrier(
                         stores[w], ctx_, held.Batch.BatchID, held.Batch.WorkflowRunID,
                         held.Batch.ExecuteToolCallID, Time()));
                   }});
    // Abandonment and cancellation end a batch at any stage; seldom, so that batches also run to
    // their settlement.
    ops.push_back({"abandon", 1, [&](int w, Rng& rng) {
                     // Two turns in three end here without touching the database.
                     if (rng() % 3 != 0) return Ok();
                     std::string task = PickTask(rng);
                     NativeRead held;
                     if (!HeldBy(stores[w], task, &held) || held.Batch.Status != "prepared") {
                       return Ok();
                     }
                     return loadStatus(AbandonAgentPlatformNativeGenerationBeforeExecution(
                         stores[w], ctx_, held.Batch.BatchID, held.Batch.AgentRunID,
                         held.Batch.PlatformSessionID, "load", Time()));
                   }});
    ops.push_back({"cancel native", 1, [&](int w, Rng& rng) {
                     // What the host does to cancel a task that a native batch holds: the cancel
                     // request (or the one already made), the run ended and the command claimed,
                     // then the cancellation.
                     if (rng() % 3 != 0) return Ok();
                     std::string task = PickTask(rng), id = Unique(w);
                     // Filled inside the transaction and used after it. An empty batchID
                     // afterwards means that no native batch held the task.
                     std::string batchID, runID, request;
                     Status asked = stores[w].DB.Transaction(ctx_, [&](orm::Session& tx) -> Status {
                       AgentPlatformTaskPO row;
                       Status st = tx.Model<AgentPlatformTaskPO>()
                                       .Where("task_id = ?", task)
                                       .ForUpdate()
                                       .First(ctx_, &row);
                       if (!st) return Fail(st.error());
                       if (row.ActiveNativeHITLBatchID.empty()) return Ok();
                       batchID = row.ActiveNativeHITLBatchID;
                       runID = row.CurrentRunID;
                       // A request already on the task is kept, with its time, because the
                       // cancellation below must name the id that the row holds.
                       request = row.CancelRequestID.empty() ? "cr-" + id : row.CancelRequestID;
                       auto set = tx.Exec(ctx_,
                                          "UPDATE agent_platform_tasks SET cancel_request_id = ?, "
                                          "cancel_requested_at = coalesce(cancel_requested_at, "
                                          "now()) WHERE task_id = ?",
                                          request, task);
                       if (!set) return Fail(set.error());
                       // A run that has already completed, failed or been canceled keeps its
                       // status.
                       auto ended = tx.Exec(ctx_,
                                            "UPDATE agent_platform_runs SET status = 'canceled' "
                                            "WHERE run_id = ? AND status NOT IN ('completed', "
                                            "'canceled', 'failed')",
                                            runID);
                       if (!ended) return Fail(ended.error());
                       AgentPlatformTaskCommandPO cmd =
                           testsupport::NewTaskCommand("cmd-" + id, task, "processing", 1);
                       // The command is created in "processing" at attempt 1, as if a worker had
                       // claimed it, and the claim passed to the cancellation below names the same
                       // id and attempt.
                       return tx.Create(ctx_, &cmd);
                     });
                     // Passes on an error of the transaction, or its Ok when there was nothing to
                     // cancel.
                     if (!asked || batchID.empty()) return asked;
                     return loadStatus(CancelAgentPlatformNativeGenerationBatch(
                         stores[w], ctx_, task, runID, batchID, request, Time(), builders_,
                         {"cmd-" + id, 1, "succeeded", ""}));
                   }});
    // Checks the invariants while the others write. A violation is a plain error that
    // loadTolerated does not accept, so it ends up among the unexpected ones.
    ops.push_back(
        {"observe", 1, [&](int w, Rng&) { return loadInvariantsHold(ctx_, stores[w].DB); }});
  }

  std::vector<testsupport::MixedLoadOp> Ops(std::vector<Database>& stores) {
    using Rng = std::mt19937_64;
    // The functions keep references to stores and to the fixture, so both must outlive the load.
    // Worker w uses only stores[w], which gives each worker a connection of its own.
    std::vector<testsupport::MixedLoadOp> ops;
    ops.push_back({"open", 4, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng);
                     if (!Due(stores[w], "open", task)) return Ok();
                     std::vector<std::string> nodes = {PickNode(rng)};
                     std::string second = PickNode(rng);
                     // Two nodes are asked for only when the draws differ and a coin toss agrees,
                     // 3/4 * 1/2 = 3/8 of the time; otherwise the request has one node.
                     if (second != nodes[0] && rng() % 2 == 0) nodes.push_back(second);
                     auto in = testsupport::NewGroupRequest(task, nodes);
                     in.AgentRunID = CurrentRun(stores[w], task);
                     // With only three workflow ids and four nodes, requests repeat often, so
                     // opens also meet batches that an equal request made before.
                     in.WorkflowRunID = "wf-" + std::to_string(rng() % 3);
                     if (nodes.size() == 1 && rng() % 2 == 0) {
                       // A "run_nodes" request belongs to no group, so the group fields that
                       // NewGroupRequest filled in are cleared.
                       in.Kind = "run_nodes";
                       in.GroupID.clear();
                       in.GroupLabel.clear();
                     }
                     in.FallbackMode = rng() % 4 == 0 ? "auto" : "ask";
                     return loadStatus(OpenAgentPlatformGenerationApprovalBatch(
                         stores[w], ctx_, in, ActivityBuilder(), TaskBuilder()));
                   }});
    ops.push_back({"decide", 4, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng);
                     AgentPlatformGenerationApprovalBatchPO batch;
                     std::vector<Approval> pending;
                     for (const Approval& m : OpenMembers(stores[w], task, &batch)) {
                       // A partially approved batch also has members that are already decided;
                       // only the open ones may be put into a new decision.
                       if (m.Status == "pending") pending.push_back(m);
                     }
                     if (pending.empty()) return Ok();
                     const bool all = rng() % 2 == 0;
                     // Scope "member" decides exactly one member, so the list is cut down to a
                     // random one. The chosen element is copied before the list is replaced.
                     if (!all) pending = {pending[rng() % pending.size()]};
                     auto in =
                         testsupport::NewDecision(task, batch.BatchID, "d-" + Unique(w),
                                                  all ? "all" : "member", batch.Revision, pending);
                     // Session scope is drawn only together with scope "all".
                     if (all && rng() % 4 == 0) in.AllowScope = "session";
                     return loadStatus(DecideAgentPlatformGenerationApprovalBatch(
                         stores[w], ctx_, in, ActivityBuilder(), TaskBuilder()));
                   }});
    ops.push_back(
        {"claim", 4, [&](int w, Rng& rng) {
           std::string task = PickTask(rng), node = PickNode(rng);
           if (!Due(stores[w], "claim", task, node)) return Ok();
           if (rng() % 2 == 0) {
             // Half of the claims go by run and half by batch. Both name the hash "hash-" plus the
             // node, the form that the group requests give their members.
             return loadStatus(ClaimAgentPlatformGenerationAuthorization(
                 stores[w], ctx_, task, CurrentRun(stores[w], task), node, "hash-" + node, {}));
           }
           AgentPlatformGenerationApprovalBatchPO batch;
           // Only the batch is wanted here, so the returned members are dropped. An empty BatchID
           // means that none is open.
           OpenMembers(stores[w], task, &batch);
           if (batch.BatchID.empty()) return Ok();
           return loadStatus(ClaimAgentPlatformGenerationApprovalBatchMember(
               stores[w], ctx_, task, batch.BatchID, node, "hash-" + node, {}));
         }});
    ops.push_back(
        {"settle", 2, [&](int w, Rng& rng) {
           std::string task = PickTask(rng);
           if (onlyWhenDue_) {
             // The settlement of a run whose batches are decided: no batch id.
             if (!Due(stores[w], "settle", task)) return Ok();
             auto in = SettleInput("", task);
             in.RunID = CurrentRun(stores[w], task);
             in.OccurredAt = {};
             return loadStatus(SettleAgentPlatformGenerationApprovalBatchRun(stores[w], ctx_, in));
           }
           AgentPlatformGenerationApprovalBatchPO batch;
           OpenMembers(stores[w], task, &batch);
           // Half of the time the open batch is named. The id is empty in the other half, and also
           // when no batch is open.
           auto in = SettleInput(rng() % 2 == 0 ? batch.BatchID : "", task);
           in.RunID = CurrentRun(stores[w], task);
           in.OccurredAt = {};
           return loadStatus(SettleAgentPlatformGenerationApprovalBatchRun(stores[w], ctx_, in));
         }});
    ops.push_back({"fail", 1, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng);
                     if (!DueAfterOpen(stores[w], "fail", task)) return Ok();
                     auto in = FailInput(task);
                     in.RunID = CurrentRun(stores[w], task);
                     in.OccurredAt = {};
                     return loadStatus(FailWaitingAgentPlatformGenerationApprovalBatchRun(
                         stores[w], ctx_, in, ActivityBuilder(), TaskBuilder()));
                   }});
    ops.push_back({"cancel", 1, [&](int w, Rng& rng) {
                     // The cancel request and its claimed command, then the cancellation.
                     std::string task = PickTask(rng), id = Unique(w);
                     if (!DueAfterOpen(stores[w], "cancel", task)) return Ok();
                     Status asked = stores[w].DB.Transaction(ctx_, [&](orm::Session& tx) -> Status {
                       auto locked = tx.Exec(ctx_,
                                             "SELECT 1 FROM agent_platform_tasks WHERE task_id = ? "
                                             "FOR UPDATE",
                                             task);
                       if (!locked) return Fail(locked.error());
                       // The first request on a task stays: a second one changes no row here, and
                       // its cancellation then names an id that the task does not hold.
                       auto set = tx.Exec(ctx_,
                                          "UPDATE agent_platform_tasks SET cancel_request_id = ?, "
                                          "cancel_requested_at = now() WHERE task_id = ? AND "
                                          "cancel_request_id = ''",
                                          "cr-" + id, task);
                       if (!set) return Fail(set.error());
                       AgentPlatformTaskCommandPO cmd =
                           testsupport::NewTaskCommand("cmd-" + id, task, "processing", 1);
                       return tx.Create(ctx_, &cmd);
                     });
                     if (!asked) return asked;
                     return loadStatus(CancelWaitingAgentPlatformGenerationApprovalBatch(
                         stores[w], ctx_, task, CurrentRun(stores[w], task), "cr-" + id, {},
                         ActivityBuilder(), TaskBuilder(), {"cmd-" + id, 1, "succeeded", ""}));
                   }});
    ops.push_back({"mode", 1, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng);
                     SetAgentPlatformGenerationApprovalSessionModeInput in;
                     in.ProjectID = "p1";
                     // The same thread "th-t1" that session-wide decisions on task "t1" write
                     // their mode for, so the two compete for one row.
                     in.ThreadID = "th-" + task;
                     in.ClientModeID = "mode-" + Unique(w);
                     in.Mode = rng() % 2 == 0 ? "ask" : "auto";
                     in.OwnerUserID = 7;
                     in.ActorUserID = 7;
                     return loadStatus(
                         SetAgentPlatformGenerationApprovalSessionMode(stores[w], ctx_, in));
                   }});
    ops.push_back({"revive", 1, [&](int w, Rng& rng) {
                     // What the host does between the runs of a task: a pending cancel request is
                     // dropped, and a task whose run ended runs again on a new run.
                     std::string task = PickTask(rng), id = Unique(w);
                     return stores[w].DB.Transaction(ctx_, [&](orm::Session& tx) -> Status {
                       AgentPlatformTaskPO row;
                       Status st = tx.Model<AgentPlatformTaskPO>()
                                       .Where("task_id = ?", task)
                                       .ForUpdate()
                                       .First(ctx_, &row);
                       if (!st) return Fail(st.error());
                       AgentPlatformRunPO run;
                       // The task row is locked before its run, the order in which the
                       // session-wide decision takes them as well; the reverse could deadlock with
                       // it.
                       st = tx.Model<AgentPlatformRunPO>()
                                .Where("run_id = ?", row.CurrentRunID)
                                .ForUpdate()
                                .First(ctx_, &run);
                       if (!st) return Fail(st.error());
                       row.CancelRequestID.clear();
                       row.CancelRequestedAt.reset();
                       // Either row can show the end: the task by "failed" or "canceled", the run
                       // by any of its three final states.
                       const bool ended = row.Status == "failed" || row.Status == "canceled" ||
                                          run.Status == "completed" || run.Status == "failed" ||
                                          run.Status == "canceled";
                       // A task that a native batch still holds keeps the batch's run.
                       if (ended && row.Status != "waiting_user" &&
                           row.ActiveNativeHITLBatchID.empty()) {
                         row.Status = "running";
                         row.FinishedAt.reset();
                         // The new id adds a unique part, as in "run-t1-3-18", so CurrentRun has
                         // to be asked for it instead of deriving it from the task.
                         row.CurrentRunID = "run-" + task + "-" + id;
                         AgentPlatformRunPO next = testsupport::NewTaskRun(row, "running");
                         next.ClientRunID = "client-" + next.RunID;
                         // The conversation and session names match those that the tests' opening
                         // UPDATE gives the first runs, so a revived task stays in its session.
                         next.PlatformConversationID = "conv-" + task;
                         next.PlatformSessionID = "session-" + task;
                         if (Status c = tx.Create(ctx_, &next); !c) return Fail(c.error());
                       }
                       // Saved even when the run goes on, because the cancel request was cleared
                       // above in any case.
                       return tx.Save(ctx_, &row);
                     });
                   }});
    NativeOps(stores, ops);
    return ops;
  }

  const NativeGenerationPayloadBuilders builders_ = testsupport::NewNativeBuilders();
  std::atomic<int64_t> seq_{0};
  bool onlyWhenDue_ = false;
  std::mutex dueMu_;
  std::map<std::string, int64_t> due_;  // the approval writers' runs where due, by operation
};

TEST_F(ApprovalMixedLoadTest, NoDeadlockAndGapFreeOutbox) {
  for (int i = 0; i < kLoadTasks; ++i) AddTask("t" + std::to_string(i), 0, 0);
  // Has to happen before the workers start, so that the first runs already carry the names that
  // revive gives to later ones.
  Exec(
      "UPDATE agent_platform_runs SET platform_conversation_id = 'conv-' || task_id, "
      "platform_session_id = 'session-' || task_id");
  std::vector<Database> stores;
  for (int i = 0; i < kLoadWorkers; ++i) stores.push_back(OwnStore(orm::StatementObserver{}));
  testsupport::MixedLoadOptions options;
  options.workers = kLoadWorkers;
  options.duration = std::chrono::milliseconds(4000);
  // The seed fixes what is drawn but not how the threads interleave, so two runs with the same
  // seed can still end differently.
  options.seed = 53;
  testsupport::MixedLoadReport report =
      testsupport::RunMixedLoad(options, Ops(stores), loadTolerated);
  EXPECT_EQ(report.deadlocks, 0);
  // gtest evaluates the streamed text only after a failure, so front() is not called on an empty
  // list; the same goes for the outbox problems below.
  EXPECT_TRUE(report.unexpected.empty())
      << report.unexpected.size() << " unexpected, first: " << report.unexpected.front();
  for (const char* op :
       {"open", "decide", "claim", "settle", "fail", "cancel", "prepare", "activate", "resolve",
        "begin", "bind", "settle workflow", "release", "abandon", "cancel native"}) {
    // An operation that found nothing to do returned Ok, so this shows that each one was drawn,
    // not that it did its work.
    EXPECT_GT(report.succeeded[op] + report.tolerated[op], 0) << op;
  }
  for (const auto& [op, n] : report.succeeded) std::cout << op << ": " << n << " succeeded\n";
  for (const auto& [op, n] : report.tolerated) std::cout << op << ": " << n << " tolerated\n";
  auto statuses = db_.Query(ctx_,
                            "SELECT status, count(*)::text FROM "
                            "agent_platform_native_generation_batches GROUP BY status ORDER BY 1");
  ZELNOR_ASSERT_OK(statuses);
  int64_t nativeBatches = 0;
  for (size_t i = 0; i < statuses->size(); ++i) {
    std::cout << "native batches " << statuses->At(i, 0).text() << ": " << statuses->At(i, 1).text()
              << "\n";
    nativeBatches += std::stoll(statuses->At(i, 1).text());
  }
  // At least one native batch was really prepared, which the counts above cannot show by
  // themselves.
  EXPECT_GT(nativeBatches, 0);
  // Checked once more with the workers finished, on the state that they left for good.
  Status invariants = loadInvariantsHold(ctx_, db_);
  ZELNOR_EXPECT_OK(invariants);
  std::vector<std::string> problems = testsupport::TimelineOutboxProblems(ctx_, db_);
  EXPECT_TRUE(problems.empty()) << problems.front();
  int64_t open = -1;
  // The shared invariants count open batches per task for the native kind only; this counts them
  // for the approval kind, with 0 when none is open.
  Result<bool> found =
      db_.ScanRow(ctx_, &open,
                  "SELECT coalesce(max(n), 0) FROM (SELECT count(*) AS n FROM "
                  "agent_platform_generation_approval_batches WHERE status IN ('pending', "
                  "'partially_approved') GROUP BY task_id) s");
  ZELNOR_ASSERT_OK(found);
  EXPECT_LE(open, 1);
}

// The group's lock-order sweep: every approval and native batch writer of a few tasks from 16
// connections (the approval writers only where their task is in the state they need), then the
// batches' invariants and the tasks' outboxes. The thread's mode row is taken by the mode writer,
// the claims, the session-wide decisions and resolutions and the native begin in mode "auto".
TEST_F(ApprovalMixedLoadTest, LockOrderSweep) {
  for (int i = 0; i < kLoadTasks; ++i) AddTask("t" + std::to_string(i), 0, 0);
  Exec(
      "UPDATE agent_platform_runs SET platform_conversation_id = 'conv-' || task_id, "
      "platform_session_id = 'session-' || task_id");
  std::vector<Database> stores;
  for (int i = 0; i < kLoadWorkers; ++i) stores.push_back(OwnStore(orm::StatementObserver{}));
  // A plain bool that the workers read without a lock, so it must be set before the sweep starts
  // them.
  onlyWhenDue_ = true;
  // The forced pair: a session-wide decision of a waiting batch (task, run, the thread's mode
  // row, the batch, its members) and the thread's mode set by its owner (the mode command's key,
  // then the mode row), on a task of its own for each order.
  std::string forcedTask;
  // Each reset counts up and gives "f1", "f2" and so on. The two operations below read forcedTask
  // by reference, so they work on whichever task the latest reset prepared.
  int forcedTasks = 0;
  auto decideForSession = [&](const Context& ctx, const orm::Session& s) -> Status {
    Database store(s, false);
    AgentPlatformGenerationApprovalBatchPO batch;
    // Reads the batch and its members without locks, so the first lock this operation takes is
    // still the decision's own.
    std::vector<Approval> members = OpenMembers(store, forcedTask, &batch);
    auto in = testsupport::NewDecision(forcedTask, batch.BatchID, "fd-" + forcedTask, "all",
                                       batch.Revision, members);
    in.AllowScope = "session";
    return loadStatus(DecideAgentPlatformGenerationApprovalBatch(store, ctx, in, ActivityBuilder(),
                                                                 TaskBuilder()));
  };
  auto setMode = [&](const Context& ctx, const orm::Session& s) -> Status {
    SetAgentPlatformGenerationApprovalSessionModeInput in;
    in.ProjectID = "p1";
    in.ThreadID = "th-" + forcedTask;
    // The id changes with the task, so each forced order sends a new mode command and not a repeat
    // of the last.
    in.ClientModeID = "fm-" + forcedTask;
    in.Mode = "auto";
    in.OwnerUserID = 7;
    in.ActorUserID = 7;
    return loadStatus(SetAgentPlatformGenerationApprovalSessionMode(Database(s, false), ctx, in));
  };
  testsupport::LockOrderGroup group{
      .name = "native/generationbatches+native/generation",
      .ops = Ops(stores),
      .tolerated = loadTolerated,
      .invariants =
          [&](const Context& ctx) {
            // The outbox check and the batch invariants go into one list, so a failure of either
            // kind is reported without hiding the other.
            std::vector<std::string> problems = testsupport::TimelineOutboxProblems(ctx, db_);
            if (Status held = loadInvariantsHold(ctx, db_); !held) {
              problems.push_back(held.error().Text());
            }
            return problems;
          },
      .options = {.workers = kLoadWorkers, .duration = std::chrono::milliseconds(3000), .seed = 59},
      .forced = {{
          .a = {.name = "DecideAgentPlatformGenerationApprovalBatch (session)",
                .first_lock =
                    [](std::string_view sql) {
                      // Recognizes the statement by which the decision locks the task row: it must
                      // both name the task table and say FOR UPDATE, so plain reads of the table
                      // do not match.
                      return sql.find("agent_platform_tasks") != std::string_view::npos &&
                             sql.find("FOR UPDATE") != std::string_view::npos;
                    },
                .run = decideForSession},
          .b = {.name = "SetAgentPlatformGenerationApprovalSessionMode", .run = setMode},
          .reset = [&](const Context&) -> Status {
            forcedTask = "f" + std::to_string(++forcedTasks);
            // The names "f1" and up lie outside "t0" to "t2", so no worker of the mix touches the
            // waiting batch before the forced pair does.
            Waiting({"a", "b"}, forcedTask);
            // Waiting only records a failed open, so HasFailure is asked here. It is also true
            // after any earlier failure in this test, and the forced pair is then not run either.
            return HasFailure() ? Status(Errorf("the waiting batch was not opened")) : Ok();
          },
      }},
  };
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
  // The sweep is over, so the map is read without its mutex. It lists only operations that passed
  // through Due, such as "open" and "claim".
  for (const auto& [name, n] : due_) std::cout << name << ": " << n << " runs where due\n";
}

}  // namespace
}  // namespace zelnor::database
