// Generation approval batches against the same statements over raw libpq, on the same server in
// the same run: opening a batch in mode "ask" and deciding it with scope "all", each with 1, 8 and
// 32 members, and opens of one-member batches from 16 connections spread over 1,000 tasks.
//
// The raw side sends the statement texts and arguments the store sent for a capture task (taken
// from its observer once at start), with every id of that task (task, thread, run, batch,
// activity, members, mode row, decision) replaced by the ids of its own task and fresh event ids,
// so both sides write the same rows for different tasks. Each benchmark run takes a block of fresh
// tasks seeded before the first run (one block per repetition and side); the decisions' batches are
// opened by the store during the seed. Prints the store/raw ratio of the medians and the statements
// per operation of each side (a ratio only when they agree; target >= 0.8x, statements growing
// linearly with the members). Under bench/run-smoke (SmokeRun) a run takes 2 operations (the
// threaded one 4 per connection). Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it);
// works in a database of its own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/approval_seed.h"
#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/base/context.h"
#include "zelnor/base/ids.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/approval_decide.h"
#include "zelnor/database/native/generationbatches/approval_open.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/session.h"

namespace {

using zelnor::Context;
using zelnor::Result;
using zelnor::Status;
using zelnor::bench::ApprovalActivityPayload;
using zelnor::bench::ApprovalDecision;
using zelnor::bench::ApprovalIDs;
using zelnor::bench::ApprovalRequest;
using zelnor::bench::ApprovalSeedExec;
using zelnor::bench::ApprovalSeedTasks;
using zelnor::bench::ApprovalStatementsFor;
using zelnor::bench::ApprovalTaskPayload;
using zelnor::bench::Check;
using zelnor::bench::Sent;
using zelnor::bench::Side;
namespace db = zelnor::database;
namespace orm = zelnor::orm;
using Mutation = db::AgentPlatformGenerationApprovalBatchMutationResult;

constexpr int kWriters = 16;
constexpr int kSpreadTasks = 1000;
constexpr int kSizes[] = {1, 8, 32};

const Context g_ctx = Context::Background();
db::Database g_store;                       // the single-threaded benchmarks' store
PGconn* g_rawConn = nullptr;                // and their raw connection
std::vector<db::Database> g_writers;        // one single-connection store per writer
std::vector<PGconn*> g_rawWriters;          // one connection per writer
int g_perRun = 40;                          // operations a single-threaded run takes
int g_perWriter = kSpreadTasks / kWriters;  // operations a writer takes per run
int g_blocks = 5;                           // runs of each benchmark

// The next task of a benchmark's pool ("<pool>-<n>"), in seeding order.
std::map<std::string, std::atomic<int>> g_next;

std::string approvalTask(const std::string& pool, int n) { return pool + "-" + std::to_string(n); }

Result<Mutation> approvalOpen(const db::Database& store, const std::string& task, int members) {
  return db::OpenAgentPlatformGenerationApprovalBatch(store, g_ctx, ApprovalRequest(task, members),
                                                      ApprovalActivityPayload, ApprovalTaskPayload);
}

struct ApprovalCaptures {
  std::map<int, std::vector<Sent>> open;
  std::map<int, std::vector<Sent>> decide;
};
ApprovalCaptures g_sent;

bool approvalCapture() {
  bool ok = true;
  for (int k : kSizes) {
    const std::string task = "cap" + std::to_string(k) + "-0";
    if (!ApprovalSeedTasks(g_rawConn, "cap" + std::to_string(k), 1)) return false;
    g_sent.open[k] = zelnor::bench::Capture(
        [&] { return Check(approvalOpen(g_store, task, k), "capture open"); }, &ok);
    g_sent.decide[k] = zelnor::bench::Capture(
        [&] {
          return Check(db::DecideAgentPlatformGenerationApprovalBatch(
                           g_store, g_ctx, ApprovalDecision(task, k), ApprovalActivityPayload,
                           ApprovalTaskPayload),
                       "capture decide");
        },
        &ok);
    if (!ok) return false;
  }
  return true;
}

// The pools of every benchmark run, seeded before the first: open pools as running tasks, decide
// pools with their batch opened by the store.
bool approvalSeed() {
  for (int k : kSizes) {
    for (const char* side : {"s", "r"}) {
      const std::string open = std::string("o") + std::to_string(k) + side;
      const std::string decide = std::string("d") + std::to_string(k) + side;
      if (!ApprovalSeedTasks(g_rawConn, open, g_perRun * g_blocks) ||
          !ApprovalSeedTasks(g_rawConn, decide, g_perRun * g_blocks)) {
        return false;
      }
      for (int n = 0; n < g_perRun * g_blocks; ++n) {
        if (!Check(approvalOpen(g_store, approvalTask(decide, n), k), "seed batch")) return false;
      }
      g_next[open] = 0;
      g_next[decide] = 0;
    }
  }
  for (const char* side : {"s", "r"}) {
    const std::string pool = std::string("w") + side;
    if (!ApprovalSeedTasks(g_rawConn, pool, kSpreadTasks * g_blocks)) return false;
    g_next[pool] = 0;
  }
  return true;
}

bool approvalRaw(PGconn* conn, const std::vector<Sent>& captured, const std::string& from,
                 const std::string& to, int members) {
  return zelnor::bench::RawReplaySent(
      conn, ApprovalStatementsFor(captured, ApprovalIDs(from, to, members)));
}

void BM_OpenStore(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const std::string pool = "o" + std::to_string(k) + "s";
  zelnor::bench::RunCalls(state, Side::kStore, "open failed", [&]() -> Status {
    Result<Mutation> r = approvalOpen(g_store, approvalTask(pool, g_next[pool]++), k);
    if (!r) return zelnor::Fail(r.error());
    return zelnor::Ok();
  });
}
void BM_OpenRawLibpq(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const std::string pool = "o" + std::to_string(k) + "r";
  const std::string from = "cap" + std::to_string(k) + "-0";
  zelnor::bench::RunCalls(state, Side::kRaw, "raw open failed", [&] {
    return approvalRaw(g_rawConn, g_sent.open[k], from, approvalTask(pool, g_next[pool]++), k);
  });
}
void BM_DecideStore(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const std::string pool = "d" + std::to_string(k) + "s";
  zelnor::bench::RunCalls(state, Side::kStore, "decide failed", [&]() -> Status {
    Result<Mutation> r = db::DecideAgentPlatformGenerationApprovalBatch(
        g_store, g_ctx, ApprovalDecision(approvalTask(pool, g_next[pool]++), k),
        ApprovalActivityPayload, ApprovalTaskPayload);
    if (!r) return zelnor::Fail(r.error());
    return zelnor::Ok();
  });
}
void BM_DecideRawLibpq(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const std::string pool = "d" + std::to_string(k) + "r";
  const std::string from = "cap" + std::to_string(k) + "-0";
  zelnor::bench::RunCalls(state, Side::kRaw, "raw decide failed", [&] {
    return approvalRaw(g_rawConn, g_sent.decide[k], from, approvalTask(pool, g_next[pool]++), k);
  });
}
void BM_SpreadOpensStore(benchmark::State& state) {
  zelnor::bench::RunWriters(state, Side::kStore, "opens/s", 1,
                            [](int thread, int64_t, std::string* error) {
                              const std::string task = approvalTask("ws", g_next["ws"]++);
                              Result<Mutation> r = approvalOpen(g_writers[thread], task, 1);
                              if (!r) *error = r.error().Text();
                              return r.has_value();
                            });
}
void BM_SpreadOpensRawLibpq(benchmark::State& state) {
  zelnor::bench::RunWriters(
      state, Side::kRaw, "opens/s", 1, [](int thread, int64_t, std::string* error) {
        const std::string task = approvalTask("wr", g_next["wr"]++);
        if (approvalRaw(g_rawWriters[thread], g_sent.open[1], "cap1-0", task, 1)) {
          return true;
        }
        *error = "raw open failed";
        return false;
      });
}

int Run(const std::string& dsn) {
  orm::Session session;
  if (!zelnor::bench::OpenStoreAndRaw(g_ctx, dsn, &session, &g_rawConn)) return 1;
  g_store = db::Database(session, false);
  std::vector<orm::Session> writers;
  if (!zelnor::bench::OpenWriters(g_ctx, dsn, kWriters, &writers, &g_rawWriters)) return 1;
  for (const orm::Session& w : writers) g_writers.emplace_back(w, false);
  Status st =
      session.AutoMigrate<db::AgentPlatformTaskPO, db::AgentPlatformActivityPO,
                          db::AgentPlatformActivityEventPO, db::AgentPlatformRunPO,
                          db::AgentPlatformMessagePO, db::AgentPlatformGenerationApprovalPO,
                          db::AgentPlatformGenerationApprovalBatchPO,
                          db::AgentPlatformGenerationApprovalBatchDecisionPO,
                          db::AgentPlatformGenerationApprovalSessionModePO, db::ProjectPO>(g_ctx);
  if (!Check(st, "migrate") ||
      !Check(zelnor::testsupport::CreateHostTables(g_ctx, session), "host tables")) {
    return 1;
  }
  for (std::string_view sql : db::GenerationApprovalIndexStatements()) {
    if (!ApprovalSeedExec(g_rawConn, std::string(sql))) return 1;
  }
  if (!approvalCapture() || !approvalSeed()) return 1;
  for (int k : kSizes) {
    std::printf("statements: open of %d member(s) %zu, decide %zu\n", k, g_sent.open[k].size(),
                g_sent.decide[k].size());
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_OpenStore", BM_OpenStore),
                  benchmark::RegisterBenchmark("BM_OpenRawLibpq", BM_OpenRawLibpq),
                  benchmark::RegisterBenchmark("BM_DecideStore", BM_DecideStore),
                  benchmark::RegisterBenchmark("BM_DecideRawLibpq", BM_DecideRawLibpq)}) {
    b->Arg(1)->Arg(8)->Arg(32)->Iterations(g_perRun)->Unit(benchmark::kMicrosecond);
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_SpreadOpensStore", BM_SpreadOpensStore),
                  benchmark::RegisterBenchmark("BM_SpreadOpensRawLibpq", BM_SpreadOpensRawLibpq)}) {
    b->Threads(kWriters)->Iterations(g_perWriter)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int k : kSizes) {
    const std::string arg = "/" + std::to_string(k) + "/iterations:" + std::to_string(g_perRun);
    zelnor::bench::PrintRatio(reporter, "BM_OpenStore" + arg, "BM_OpenRawLibpq" + arg,
                              "open (ask) of " + std::to_string(k) + " member(s) (target >= 0.8x)");
    zelnor::bench::PrintRatio(
        reporter, "BM_DecideStore" + arg, "BM_DecideRawLibpq" + arg,
        "decide (all) of " + std::to_string(k) + " member(s) (target >= 0.8x)");
  }
  const std::string threads =
      "/iterations:" + std::to_string(g_perWriter) + "/real_time/threads:16";
  zelnor::bench::PrintRatesAndRatio(
      reporter, "BM_SpreadOpensStore" + threads, "BM_SpreadOpensRawLibpq" + threads,
      "opens over 1,000 tasks from 16 connections (target >= 0.8x)", "opens/s");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kRepetitions = 5;
  if (zelnor::bench::SmokeRun()) {
    g_perRun = 2;
    g_perWriter = 4;
  }
  g_blocks = zelnor::bench::Repetitions(argc, argv, kRepetitions);
  return zelnor::bench::RunStoreVsRaw(argc, argv, kRepetitions, "approval_batch_bench", Run);
}
