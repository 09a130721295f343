// Native generation batches against the same statements over raw libpq, on the same server in the
// same run: the ask road of one batch (prepare, activate, resolve, begin, bind, settle, release)
// with 1, 8 and 32 members, and the cancellation of a task waiting on its batch while it holds 10,
// 1,000 and 10,000 activities (two of them still open, the rest finished).
//
// The raw side sends the statement texts and arguments the store sent for a capture task (taken
// from its observer once at start), with every id of that task replaced by the ids of its own task
// and fresh event ids, so both sides write the same rows for different tasks. Each benchmark run
// takes a block of fresh tasks seeded before the first run. Prints the store/raw ratio of the
// medians (target >= 0.8x) with the statements per operation of each side (a ratio only when they
// agree), and the growth of the cancellation with the activities. Under bench/run-smoke (SmokeRun)
// a run takes 1 road and 1 cancellation. Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message
// without it); works in a database of its own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/approval_seed.h"
#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/native/generationbatches/native_cancel.h"
#include "zelnor/database/native/generationbatches/native_execution.h"
#include "zelnor/database/native/generationbatches/native_hitl.h"
#include "zelnor/database/native/generationbatches/native_prepare.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/session.h"

namespace {

using zelnor::Context;
using zelnor::Result;
using zelnor::Status;
using zelnor::bench::Check;
using zelnor::bench::Sent;
using zelnor::bench::Side;
namespace db = zelnor::database;
namespace orm = zelnor::orm;

constexpr int kMembers[] = {1, 8, 32};
constexpr int kActivities[] = {10, 1000, 10000};

const Context g_ctx = Context::Background();
db::Database g_store;
PGconn* g_rawConn = nullptr;
int g_roadsPerRun = 10;   // roads a run takes
int g_cancelsPerRun = 4;  // cancellations a run takes
int g_blocks = 5;         // runs of each benchmark

std::map<std::string, std::atomic<int>> g_next;

std::string nativeTask(const std::string& pool, int n) { return pool + "-" + std::to_string(n); }
std::string nativeBatch(const std::string& task) { return "b-" + task; }

db::NativeGenerationPayloadBuilders nativeBuilders() {
  db::NativeGenerationPayloadBuilders b;
  b.BuildActivity = [](const db::AgentPlatformTaskPO&,
                       const db::AgentPlatformActivityPO& a) -> Result<std::string> {
    return "{\"activity\":\"" + a.ActivityID + "\",\"status\":\"" + a.Status + "\"}";
  };
  b.BuildTask = [](const db::AgentPlatformTaskPO& t) -> Result<std::string> {
    return "{\"status\":\"" + t.Status + "\",\"task\":\"" + t.TaskID + "\"}";
  };
  b.BuildDisplay = [](const db::AgentPlatformNativeGenerationBatchPO& batch,
                      const std::vector<db::AgentPlatformNativeGenerationMemberPO>& members)
      -> Result<std::string> {
    return "{\"batch\":\"" + batch.BatchID + "\",\"members\":" + std::to_string(members.size()) +
           "}";
  };
  return b;
}

// The ask road of the task's batch of k members, step by step.
bool nativeRoad(const std::string& task, int k, bool untilActivation) {
  const std::string batch = nativeBatch(task);
  db::PrepareAgentPlatformNativeGenerationBatchInput in;
  db::AgentPlatformNativeGenerationBatchPO& b = in.Batch;
  b.BatchID = batch;
  b.TaskID = task;
  b.AgentRunID = "run-" + task;
  b.ProjectID = "p1";
  b.ThreadID = "th-" + task;
  b.UserID = 7;
  b.PlatformConversationID = "conv-" + task;
  b.PlatformSessionID = "session-" + task;
  b.StagedExecutionID = "staged-" + task;
  b.CanvasID = "c1";
  b.TargetType = "group";
  b.TargetID = "g1";
  b.ApprovalMode = "ask";
  b.PayloadHash = "payload-" + task;
  b.PreparedPayloadJSON = orm::Json("{\"nodes\":" + std::to_string(k) + "}");
  std::vector<db::AgentPlatformNativeGenerationMemberPO> members(k);
  for (int i = 0; i < k; ++i) {
    members[i].MemberID = batch + "-m" + std::to_string(i);
    members[i].NodeID = "node-" + std::to_string(i);
    members[i].NodeInterface = "media.generate.image";
    members[i].SpecJSON = orm::Json("{\"seed\":" + std::to_string(i) + "}");
    members[i].SpecHash = "hash-" + std::to_string(i);
    in.Members.push_back(&members[i]);
  }
  if (!Check(db::PrepareAgentPlatformNativeGenerationBatch(g_store, g_ctx, in), "prepare")) {
    return false;
  }
  db::ActivateAgentPlatformNativeGenerationHITLInput act;
  act.BatchID = batch;
  act.TaskID = task;
  act.AgentRunID = "run-" + task;
  act.PlatformConversationID = "conv-" + task;
  act.PlatformSessionID = "session-" + task;
  act.ToolCallID = "auth-" + task;
  if (!Check(db::ActivateAgentPlatformNativeGenerationHITL(g_store, g_ctx, act, nativeBuilders()),
             "activate")) {
    return false;
  }
  if (untilActivation) return true;
  db::ResolveAgentPlatformNativeGenerationHITLInput res;
  res.BatchID = batch;
  res.PlatformConversationID = act.PlatformConversationID;
  res.PlatformSessionID = act.PlatformSessionID;
  res.ToolCallID = act.ToolCallID;
  res.AuthorizationID = "authz-" + task;
  res.AuthorizationHash = "authz-hash-" + task;
  res.ResolutionSource = "approve";
  for (int i = 0; i < k; ++i) res.Decisions.push_back({members[i].MemberID, "approve"});
  if (!Check(db::ResolveAgentPlatformNativeGenerationHITL(g_store, g_ctx, res, nativeBuilders()),
             "resolve")) {
    return false;
  }
  db::BeginAgentPlatformNativeGenerationExecutionInput begin;
  begin.BatchID = batch;
  begin.PlatformConversationID = act.PlatformConversationID;
  begin.PlatformSessionID = act.PlatformSessionID;
  begin.ToolCallID = "exec-" + task;
  begin.AuthorizationID = res.AuthorizationID;
  begin.WorkflowClientRunID = "client-wf-" + task;
  if (!Check(db::BeginAgentPlatformNativeGenerationExecution(g_store, g_ctx, begin), "begin") ||
      !Check(db::BindAgentPlatformNativeGenerationWorkflowRun(
                 g_store, g_ctx, batch, begin.ToolCallID, "wf-" + task, zelnor::Time()),
             "bind")) {
    return false;
  }
  db::SettleAgentPlatformNativeGenerationWorkflowInput settle;
  settle.BatchID = batch;
  settle.WorkflowRunID = "wf-" + task;
  settle.Status = "completed";
  return Check(db::SettleAgentPlatformNativeGenerationWorkflow(g_store, g_ctx, settle), "settle") &&
         Check(db::ReleaseAgentPlatformNativeGenerationBarrier(g_store, g_ctx, batch, "wf-" + task,
                                                               begin.ToolCallID, zelnor::Time()),
               "release");
}

Result<db::AgentPlatformNativeGenerationMutation> nativeCancel(const std::string& task) {
  return db::CancelAgentPlatformNativeGenerationBatch(
      g_store, g_ctx, task, "run-" + task, nativeBatch(task), "cr-" + task, zelnor::Time(),
      nativeBuilders(), {"cmd-" + task, 1, "succeeded", ""});
}

// What the capture task's ids become for `task`: the approval activity's id, then the task's name
// (in every id derived from it).
std::vector<std::pair<std::string, std::string>> nativeIDs(const std::string& from,
                                                           const std::string& to) {
  return {{db::NativeGenerationHITLActivityID(nativeBatch(from)),
           db::NativeGenerationHITLActivityID(nativeBatch(to))},
          {from, to}};
}

bool nativeRaw(const std::vector<Sent>& captured, const std::string& from, const std::string& to) {
  return zelnor::bench::RawReplaySent(
      g_rawConn, zelnor::bench::ApprovalStatementsFor(captured, nativeIDs(from, to)));
}

bool nativeSeedExec(const std::string& sql) {
  return zelnor::bench::ApprovalSeedExec(g_rawConn, sql);
}

// `count` running tasks "<pool>-<n>" whose runs are on conversation conv-<task> and session
// session-<task>.
bool nativeSeedTasks(const std::string& pool, int count) {
  return zelnor::bench::ApprovalSeedTasks(g_rawConn, pool, count) &&
         nativeSeedExec(
             "UPDATE agent_platform_runs SET platform_conversation_id = 'conv-' || task_id, "
             "platform_session_id = 'session-' || task_id WHERE task_id LIKE '" +
             pool + "-%'");
}

// Task `task` (waiting on its batch) gets `n` more activities, a cancel request and its claimed
// command (ApprovalSeedCancel), and its run ends "canceled".
bool nativeSeedCancel(const std::string& task, int n) {
  return zelnor::bench::ApprovalSeedCancel(g_rawConn, task, n) &&
         nativeSeedExec("UPDATE agent_platform_runs SET status = 'canceled' WHERE task_id = '" +
                        task + "'");
}

struct NativeCaptures {
  std::map<int, std::vector<Sent>> road;
  std::map<int, std::vector<Sent>> cancel;
};
NativeCaptures g_sent;

bool nativeCaptureAndSeed() {
  bool ok = true;
  for (int k : kMembers) {
    const std::string pool = "capr" + std::to_string(k);
    if (!nativeSeedTasks(pool, 1)) return false;
    g_sent.road[k] = zelnor::bench::Capture([&] { return nativeRoad(pool + "-0", k, false); }, &ok);
  }
  for (int n : kActivities) {
    const std::string pool = "capc" + std::to_string(n);
    if (!nativeSeedTasks(pool, 1) || !nativeRoad(pool + "-0", 2, true) ||
        !nativeSeedCancel(pool + "-0", n)) {
      return false;
    }
    g_sent.cancel[n] =
        zelnor::bench::Capture([&] { return Check(nativeCancel(pool + "-0"), "cancel"); }, &ok);
  }
  if (!ok) return false;
  const int roads = g_roadsPerRun * g_blocks;
  const int cancels = g_cancelsPerRun * g_blocks;
  for (int k : kMembers) {
    for (const char* side : {"s", "r"}) {
      const std::string pool = "r" + std::to_string(k) + side;
      if (!nativeSeedTasks(pool, roads)) return false;
      g_next[pool] = 0;
    }
  }
  for (int n : kActivities) {
    for (const char* side : {"s", "r"}) {
      const std::string pool = "c" + std::to_string(n) + side;
      if (!nativeSeedTasks(pool, cancels)) return false;
      g_next[pool] = 0;
    }
    // Both sides' tasks are seeded in turn, so that neither side's rows sit in colder pages.
    for (int i = 0; i < cancels; ++i) {
      for (const char* side : {"s", "r"}) {
        const std::string task = nativeTask("c" + std::to_string(n) + side, i);
        if (!nativeRoad(task, 2, true) || !nativeSeedCancel(task, n)) return false;
      }
    }
  }
  return nativeSeedExec("ANALYZE");
}

void BM_AskRoadStore(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const std::string pool = "r" + std::to_string(k) + "s";
  zelnor::bench::RunCalls(state, Side::kStore, "road failed", [&] {
    return nativeRoad(nativeTask(pool, g_next[pool]++), k, false) ? zelnor::Ok()
                                                                  : Status(zelnor::Errorf("road"));
  });
}
void BM_AskRoadRawLibpq(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const std::string pool = "r" + std::to_string(k) + "r";
  zelnor::bench::RunCalls(state, Side::kRaw, "raw road failed", [&] {
    return nativeRaw(g_sent.road[k], "capr" + std::to_string(k) + "-0",
                     nativeTask(pool, g_next[pool]++));
  });
}
void BM_CancelStore(benchmark::State& state) {
  const std::string pool = "c" + std::to_string(state.range(0)) + "s";
  zelnor::bench::RunCalls(state, Side::kStore, "cancel failed", [&] {
    auto r = nativeCancel(nativeTask(pool, g_next[pool]++));
    return r ? zelnor::Ok() : Status(r.error());
  });
}
void BM_CancelRawLibpq(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string pool = "c" + std::to_string(n) + "r";
  zelnor::bench::RunCalls(state, Side::kRaw, "raw cancel failed", [&] {
    return nativeRaw(g_sent.cancel[n], "capc" + std::to_string(n) + "-0",
                     nativeTask(pool, g_next[pool]++));
  });
}

int Run(const std::string& dsn) {
  orm::Session session;
  if (!zelnor::bench::OpenStoreAndRaw(g_ctx, dsn, &session, &g_rawConn)) return 1;
  g_store = db::Database(session, false);
  Status st =
      session.AutoMigrate<db::AgentPlatformTaskPO, db::AgentPlatformActivityPO,
                          db::AgentPlatformActivityEventPO, db::AgentPlatformTaskCommandPO,
                          db::AgentPlatformRunPO, db::AgentPlatformMessagePO,
                          db::AgentPlatformGenerationApprovalSessionModePO, db::ProjectPO>(g_ctx);
  if (!Check(st, "migrate") ||
      !Check(zelnor::testsupport::CreateHostTables(g_ctx, session), "host tables")) {
    return 1;
  }
  if (!nativeCaptureAndSeed()) return 1;
  for (int k : kMembers) {
    std::printf("statements: ask road of %d members %zu\n", k, g_sent.road[k].size());
  }
  for (int n : kActivities) {
    std::printf("statements: cancellation with %d activities %zu\n", n, g_sent.cancel[n].size());
  }
  for (const Sent& sent : g_sent.cancel[10000]) {
    if (sent.sql.find("agent_platform_activities") != std::string::npos &&
        sent.sql.find("activity_seq ASC") != std::string::npos) {
      zelnor::bench::PrintPlan(g_rawConn, "every activity of a task of 10,000", sent.sql,
                               sent.params,
                               "none: the cancellation locks every activity of the task, so it "
                               "reads them all through the task's activity_seq key");
    }
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_AskRoadStore", BM_AskRoadStore),
                  benchmark::RegisterBenchmark("BM_AskRoadRawLibpq", BM_AskRoadRawLibpq)}) {
    for (int k : kMembers) b->Arg(k);
    b->Iterations(g_roadsPerRun)->Unit(benchmark::kMicrosecond);
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_CancelStore", BM_CancelStore),
                  benchmark::RegisterBenchmark("BM_CancelRawLibpq", BM_CancelRawLibpq)}) {
    for (int n : kActivities) b->Arg(n);
    b->Iterations(g_cancelsPerRun)->Unit(benchmark::kMicrosecond);
  }
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int k : kMembers) {
    const std::string arg =
        "/" + std::to_string(k) + "/iterations:" + std::to_string(g_roadsPerRun);
    zelnor::bench::PrintRatio(reporter, "BM_AskRoadStore" + arg, "BM_AskRoadRawLibpq" + arg,
                              "ask road of " + std::to_string(k) + " members (target >= 0.8x)");
  }
  for (int n : kActivities) {
    const std::string arg =
        "/" + std::to_string(n) + "/iterations:" + std::to_string(g_cancelsPerRun);
    zelnor::bench::PrintRatio(
        reporter, "BM_CancelStore" + arg, "BM_CancelRawLibpq" + arg,
        "cancellation with " + std::to_string(n) + " activities (target >= 0.8x)");
  }
  const std::string first = "BM_CancelStore/10/iterations:" + std::to_string(g_cancelsPerRun);
  for (int n : kActivities) {
    const std::string name =
        "BM_CancelStore/" + std::to_string(n) + "/iterations:" + std::to_string(g_cancelsPerRun);
    if (auto r = reporter.RatioOf(name, first)) {
      std::printf("cancellation growth: %d activities take %.2fx the time of 10\n", n, r->real);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kRepetitions = 5;
  if (zelnor::bench::SmokeRun()) {
    g_roadsPerRun = 1;
    g_cancelsPerRun = 1;
  }
  g_blocks = zelnor::bench::Repetitions(argc, argv, kRepetitions);
  return zelnor::bench::RunStoreVsRaw(argc, argv, kRepetitions, "native_generation_bench", Run);
}
