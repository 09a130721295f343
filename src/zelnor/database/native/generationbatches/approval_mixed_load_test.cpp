// Every approval operation at once on a few tasks from 16 connections for a fixed time: no
// deadlock, each task's outbox numbered without holes, never a second open batch (on PostgreSQL).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "tests/support/mixed_load.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/approval_claims.h"
#include "zelnor/database/native/generationbatches/approval_decide.h"
#include "zelnor/database/native/generationbatches/approval_ends.h"
#include "zelnor/database/native/generationbatches/approval_ends_testing.h"
#include "zelnor/database/native/generationbatches/approval_open.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using Approval = AgentPlatformGenerationApprovalPO;

constexpr int kLoadTasks = 3;
constexpr int kLoadWorkers = 16;
const char* const kLoadNodes[] = {"a", "b", "c", "d"};

template <class R>
Status loadStatus(const R& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// A lost race: the operation found the task, batch or run in another state than it needs.
bool loadTolerated(const Error& err) {
  return err.Is(ErrAgentPlatformGenerationApprovalConflict) ||
         err.Is(ErrAgentPlatformGenerationApprovalNotFound) ||
         err.Is(ErrAgentPlatformGenerationApprovalNotReady) || err.Is(orm::ErrRecordNotFound);
}

class ApprovalMixedLoadTest : public testsupport::ApprovalEndTest {
 protected:
  std::string PickTask(std::mt19937_64& rng) { return "t" + std::to_string(rng() % kLoadTasks); }
  std::string PickNode(std::mt19937_64& rng) { return kLoadNodes[rng() % 4]; }
  std::string Unique(int worker) { return std::to_string(worker) + "-" + std::to_string(++seq_); }

  // The task's current run, read without a lock.
  std::string CurrentRun(const Database& store, const std::string& task) {
    AgentPlatformTaskPO row;
    Status st = store.DB.Model<AgentPlatformTaskPO>().Where("task_id = ?", task).First(ctx_, &row);
    return st ? row.CurrentRunID : "run-" + task;
  }

  // The task's open batch and its members, read without locks.
  std::vector<Approval> OpenMembers(const Database& store, const std::string& task,
                                    AgentPlatformGenerationApprovalBatchPO* batch) {
    auto b = GetActiveAgentPlatformGenerationApprovalBatch(store, ctx_, task);
    if (!b || !b->has_value()) return {};
    *batch = **b;
    std::vector<Approval> members;
    Status st = store.DB.Model<Approval>()
                    .Where("batch_id = ?", batch->BatchID)
                    .Order("batch_order_index, approval_id")
                    .Find(ctx_, &members);
    if (!st) return {};
    return members;
  }

  std::vector<testsupport::MixedLoadOp> Ops(std::vector<Database>& stores) {
    using Rng = std::mt19937_64;
    std::vector<testsupport::MixedLoadOp> ops;
    ops.push_back({"open", 4, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng);
                     std::vector<std::string> nodes = {PickNode(rng)};
                     std::string second = PickNode(rng);
                     if (second != nodes[0] && rng() % 2 == 0) nodes.push_back(second);
                     auto in = testsupport::NewGroupRequest(task, nodes);
                     in.AgentRunID = CurrentRun(stores[w], task);
                     in.WorkflowRunID = "wf-" + std::to_string(rng() % 3);
                     if (nodes.size() == 1 && rng() % 2 == 0) {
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
                       if (m.Status == "pending") pending.push_back(m);
                     }
                     if (pending.empty()) return Ok();
                     const bool all = rng() % 2 == 0;
                     if (!all) pending = {pending[rng() % pending.size()]};
                     auto in = testsupport::NewDecision(task, batch.BatchID, "d-" + Unique(w),
                                                        all ? "all" : "member", batch.Revision,
                                                        pending);
                     if (all && rng() % 4 == 0) in.AllowScope = "session";
                     return loadStatus(DecideAgentPlatformGenerationApprovalBatch(
                         stores[w], ctx_, in, ActivityBuilder(), TaskBuilder()));
                   }});
    ops.push_back({"claim", 4, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng), node = PickNode(rng);
                     if (rng() % 2 == 0) {
                       return loadStatus(ClaimAgentPlatformGenerationAuthorization(
                           stores[w], ctx_, task, CurrentRun(stores[w], task), node,
                           "hash-" + node, {}));
                     }
                     AgentPlatformGenerationApprovalBatchPO batch;
                     OpenMembers(stores[w], task, &batch);
                     if (batch.BatchID.empty()) return Ok();
                     return loadStatus(ClaimAgentPlatformGenerationApprovalBatchMember(
                         stores[w], ctx_, task, batch.BatchID, node, "hash-" + node, {}));
                   }});
    ops.push_back({"settle", 2, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng);
                     AgentPlatformGenerationApprovalBatchPO batch;
                     OpenMembers(stores[w], task, &batch);
                     auto in = SettleInput(rng() % 2 == 0 ? batch.BatchID : "", task);
                     in.RunID = CurrentRun(stores[w], task);
                     in.OccurredAt = {};
                     return loadStatus(
                         SettleAgentPlatformGenerationApprovalBatchRun(stores[w], ctx_, in));
                   }});
    ops.push_back({"fail", 1, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng);
                     auto in = FailInput(task);
                     in.RunID = CurrentRun(stores[w], task);
                     in.OccurredAt = {};
                     return loadStatus(FailWaitingAgentPlatformGenerationApprovalBatchRun(
                         stores[w], ctx_, in, ActivityBuilder(), TaskBuilder()));
                   }});
    ops.push_back({"cancel", 1, [&](int w, Rng& rng) {
                     // The cancel request and its claimed command, then the cancellation.
                     std::string task = PickTask(rng), id = Unique(w);
                     Status asked = stores[w].DB.Transaction(ctx_, [&](orm::Session& tx) -> Status {
                       auto locked = tx.Exec(ctx_,
                                             "SELECT 1 FROM agent_platform_tasks WHERE task_id = ? "
                                             "FOR UPDATE",
                                             task);
                       if (!locked) return Fail(locked.error());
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
                         stores[w], ctx_, task, CurrentRun(stores[w], task), "cr-" + id, {}, ActivityBuilder(),
                         TaskBuilder(), {"cmd-" + id, 1, "succeeded", ""}));
                   }});
    ops.push_back({"mode", 1, [&](int w, Rng& rng) {
                     std::string task = PickTask(rng);
                     SetAgentPlatformGenerationApprovalSessionModeInput in;
                     in.ProjectID = "p1";
                     in.ThreadID = "th-" + task;
                     in.ClientModeID = "mode-" + Unique(w);
                     in.Mode = rng() % 2 == 0 ? "ask" : "auto";
                     in.OwnerUserID = 7;
                     in.ActorUserID = 7;
                     return loadStatus(SetAgentPlatformGenerationApprovalSessionMode(stores[w], ctx_, in));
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
                       st = tx.Model<AgentPlatformRunPO>()
                                .Where("run_id = ?", row.CurrentRunID)
                                .ForUpdate()
                                .First(ctx_, &run);
                       if (!st) return Fail(st.error());
                       row.CancelRequestID.clear();
                       row.CancelRequestedAt.reset();
                       const bool ended = row.Status == "failed" || row.Status == "canceled" ||
                                          run.Status == "completed" || run.Status == "failed";
                       if (ended && row.Status != "waiting_user") {
                         row.Status = "running";
                         row.FinishedAt.reset();
                         row.CurrentRunID = "run-" + task + "-" + id;
                         AgentPlatformRunPO next = testsupport::NewTaskRun(row, "running");
                         next.ClientRunID = "client-" + next.RunID;
                         if (Status c = tx.Create(ctx_, &next); !c) return Fail(c.error());
                       }
                       return tx.Save(ctx_, &row);
                     });
                   }});
    return ops;
  }

  std::atomic<int64_t> seq_{0};
};

TEST_F(ApprovalMixedLoadTest, NoDeadlockAndGapFreeOutbox) {
  for (int i = 0; i < kLoadTasks; ++i) AddTask("t" + std::to_string(i), 0, 0);
  std::vector<Database> stores;
  for (int i = 0; i < kLoadWorkers; ++i) stores.push_back(OwnStore(orm::StatementObserver{}));
  testsupport::MixedLoadOptions options;
  options.workers = kLoadWorkers;
  options.duration = std::chrono::milliseconds(4000);
  options.seed = 53;
  testsupport::MixedLoadReport report = testsupport::RunMixedLoad(options, Ops(stores),
                                                                  loadTolerated);
  EXPECT_EQ(report.deadlocks, 0);
  EXPECT_TRUE(report.unexpected.empty()) << report.unexpected.size() << " unexpected, first: "
                                         << report.unexpected.front();
  for (const char* op : {"open", "decide", "claim", "settle", "fail", "cancel"}) {
    EXPECT_GT(report.succeeded[op] + report.tolerated[op], 0) << op;
  }
  for (const auto& [op, n] : report.succeeded) std::cout << op << ": " << n << " succeeded\n";
  std::vector<std::string> problems = testsupport::TimelineOutboxProblems(ctx_, db_);
  EXPECT_TRUE(problems.empty()) << problems.front();
  int64_t open = -1;
  Result<bool> found = db_.ScanRow(
      ctx_, &open,
      "SELECT coalesce(max(n), 0) FROM (SELECT count(*) AS n FROM "
      "agent_platform_generation_approval_batches WHERE status IN ('pending', "
      "'partially_approved') GROUP BY task_id) s");
  ASSERT_TRUE(found.has_value());
  EXPECT_LE(open, 1);
}

}  // namespace
}  // namespace zelnor::database
