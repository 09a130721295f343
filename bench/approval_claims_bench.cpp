// Claims of generation approvals and the cancellation of a waiting approval batch against the
// same statements over raw libpq, on the same server in the same run: the member claim of an
// approved batch, the authorisation claim (each node run's generation makes one), and the
// cancellation of a waiting batch of 2 members on a task holding 10, 1,000 and 10,000 activities
// (two of them still open, the rest finished).
//
// The raw side sends the statement texts and arguments the store sent for a capture task (taken
// from its observer once at start), with every id of that task replaced by the ids of its own task
// and fresh event ids, so both sides write the same rows for different tasks. Each benchmark run
// takes a block of fresh tasks seeded before the first run (one block per repetition and side).
// Prints the store/raw ratio of the medians (target >= 0.8x) with the statements per operation of
// each side (a ratio only when they agree), and the growth of the cancellation with the activities.
// Under bench/run-smoke (SmokeRun) a run takes 2 claims and 1 cancellation. Needs
// ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its own,
// dropped at the end.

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
#include "zelnor/database/native/generationbatches/approval_claims.h"
#include "zelnor/database/native/generationbatches/approval_decide.h"
#include "zelnor/database/native/generationbatches/approval_ends.h"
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

constexpr int kMembers = 2;
constexpr int kActivities[] = {10, 1000, 10000};

const Context g_ctx = Context::Background();
db::Database g_store;
PGconn* g_rawConn = nullptr;
int g_claimsPerRun = 20;  // claims a run takes
int g_cancelsPerRun = 4;  // cancellations a run takes
int g_blocks = 5;         // runs of each benchmark

std::map<std::string, std::atomic<int>> g_next;

std::string claimTask(const std::string& pool, int n) { return pool + "-" + std::to_string(n); }

// Opens the task's batch and, when `approve`, approves every member.
bool claimOpen(const std::string& task, bool approve) {
  if (!Check(db::OpenAgentPlatformGenerationApprovalBatch(
                 g_store, g_ctx, ApprovalRequest(task, kMembers), ApprovalActivityPayload,
                 ApprovalTaskPayload),
             "seed open")) {
    return false;
  }
  return !approve || Check(db::DecideAgentPlatformGenerationApprovalBatch(
                               g_store, g_ctx, ApprovalDecision(task, kMembers),
                               ApprovalActivityPayload, ApprovalTaskPayload),
                           "seed decide");
}

std::string claimBatchID(const std::string& task) {
  return db::BuildGenerationApprovalBatchIdentity(ApprovalRequest(task, kMembers)).BatchID;
}

bool claimRaw(const std::vector<Sent>& captured, const std::string& from, const std::string& to) {
  return zelnor::bench::RawReplaySent(
      g_rawConn, ApprovalStatementsFor(captured, ApprovalIDs(from, to, kMembers)));
}

bool claimSeedExec(const std::string& sql) { return ApprovalSeedExec(g_rawConn, sql); }
bool claimSeedTasks(const std::string& pool, int count) {
  return ApprovalSeedTasks(g_rawConn, pool, count);
}

bool claimSeedCancel(const std::string& task, int n) {
  return zelnor::bench::ApprovalSeedCancel(g_rawConn, task, n);
}

Result<db::AgentPlatformGenerationApprovalPO> claimMember(const std::string& task) {
  return db::ClaimAgentPlatformGenerationApprovalBatchMember(
      g_store, g_ctx, task, claimBatchID(task), "node-0", "hash-0", zelnor::Time());
}
Result<db::AgentPlatformGenerationApprovalPO> claimAuthorization(const std::string& task) {
  return db::ClaimAgentPlatformGenerationAuthorization(g_store, g_ctx, task, "run-" + task,
                                                       "node-0", "hash-0", zelnor::Time());
}
Result<db::CancelWaitingAgentPlatformGenerationApprovalBatchResult> claimCancel(
    const std::string& task) {
  return db::CancelWaitingAgentPlatformGenerationApprovalBatch(
      g_store, g_ctx, task, "run-" + task, "cr-" + task, zelnor::Time(), ApprovalActivityPayload,
      ApprovalTaskPayload, {"cmd-" + task, 1, "succeeded", ""});
}

struct ClaimCaptures {
  std::vector<Sent> member;
  std::vector<Sent> authorization;
  std::map<int, std::vector<Sent>> cancel;
};
ClaimCaptures g_sent;

bool claimCaptureAndSeed() {
  bool ok = true;
  if (!claimSeedTasks("capm", 1) || !claimSeedTasks("capa", 1) || !claimOpen("capm-0", true) ||
      !claimOpen("capa-0", true)) {
    return false;
  }
  g_sent.member =
      zelnor::bench::Capture([] { return Check(claimMember("capm-0"), "member"); }, &ok);
  g_sent.authorization = zelnor::bench::Capture(
      [] { return Check(claimAuthorization("capa-0"), "authorisation"); }, &ok);
  for (int n : kActivities) {
    const std::string pool = "capc" + std::to_string(n);
    if (!claimSeedTasks(pool, 1) || !claimOpen(pool + "-0", false) ||
        !claimSeedCancel(pool + "-0", n)) {
      return false;
    }
    g_sent.cancel[n] =
        zelnor::bench::Capture([&] { return Check(claimCancel(pool + "-0"), "cancel"); }, &ok);
  }
  if (!ok) return false;
  // Both sides' tasks are seeded in turn, task by task, so that neither side's rows sit in older
  // (colder) pages of the tables.
  const int claims = g_claimsPerRun * g_blocks;
  const int cancels = g_cancelsPerRun * g_blocks;
  for (const char* pool : {"ms", "mr", "as", "ar"}) {
    if (!claimSeedTasks(pool, claims)) return false;
    g_next[pool] = 0;
  }
  for (int i = 0; i < claims; ++i) {
    for (const char* pool : {"ms", "mr", "as", "ar"}) {
      if (!claimOpen(claimTask(pool, i), true)) return false;
    }
  }
  for (int n : kActivities) {
    for (const char* side : {"s", "r"}) {
      const std::string pool = "c" + std::to_string(n) + side;
      if (!claimSeedTasks(pool, cancels)) return false;
      g_next[pool] = 0;
    }
    for (int i = 0; i < cancels; ++i) {
      for (const char* side : {"s", "r"}) {
        const std::string task = claimTask("c" + std::to_string(n) + side, i);
        if (!claimOpen(task, false) || !claimSeedCancel(task, n)) return false;
      }
    }
  }
  return claimSeedExec("ANALYZE");
}

template <class R>
Status claimStatus(const R& r) {
  if (!r) return zelnor::Fail(r.error());
  return zelnor::Ok();
}

void BM_MemberClaimStore(benchmark::State& state) {
  zelnor::bench::RunCalls(state, Side::kStore, "member claim failed",
                          [] { return claimStatus(claimMember(claimTask("ms", g_next["ms"]++))); });
}
void BM_MemberClaimRawLibpq(benchmark::State& state) {
  zelnor::bench::RunCalls(state, Side::kRaw, "raw member claim failed", [] {
    return claimRaw(g_sent.member, "capm-0", claimTask("mr", g_next["mr"]++));
  });
}
void BM_AuthorizationClaimStore(benchmark::State& state) {
  zelnor::bench::RunCalls(state, Side::kStore, "authorisation claim failed", [] {
    return claimStatus(claimAuthorization(claimTask("as", g_next["as"]++)));
  });
}
void BM_AuthorizationClaimRawLibpq(benchmark::State& state) {
  zelnor::bench::RunCalls(state, Side::kRaw, "raw authorisation claim failed", [] {
    return claimRaw(g_sent.authorization, "capa-0", claimTask("ar", g_next["ar"]++));
  });
}
void BM_CancelStore(benchmark::State& state) {
  const std::string pool = "c" + std::to_string(state.range(0)) + "s";
  zelnor::bench::RunCalls(state, Side::kStore, "cancel failed", [&] {
    return claimStatus(claimCancel(claimTask(pool, g_next[pool]++)));
  });
}
void BM_CancelRawLibpq(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string pool = "c" + std::to_string(n) + "r";
  zelnor::bench::RunCalls(state, Side::kRaw, "raw cancel failed", [&] {
    return claimRaw(g_sent.cancel[n], "capc" + std::to_string(n) + "-0",
                    claimTask(pool, g_next[pool]++));
  });
}

int Run(const std::string& dsn) {
  orm::Session session;
  if (!zelnor::bench::OpenStoreAndRaw(g_ctx, dsn, &session, &g_rawConn)) return 1;
  g_store = db::Database(session, false);
  Status st = session.AutoMigrate<
      db::AgentPlatformTaskPO, db::AgentPlatformActivityPO, db::AgentPlatformActivityEventPO,
      db::AgentPlatformTaskCommandPO, db::AgentPlatformRunPO, db::AgentPlatformMessagePO,
      db::AgentPlatformGenerationApprovalPO, db::AgentPlatformGenerationApprovalBatchPO,
      db::AgentPlatformGenerationApprovalBatchDecisionPO,
      db::AgentPlatformGenerationApprovalSessionModePO, db::ProjectPO>(g_ctx);
  if (!Check(st, "migrate") ||
      !Check(zelnor::testsupport::CreateHostTables(g_ctx, session), "host tables")) {
    return 1;
  }
  for (std::string_view sql : db::GenerationApprovalIndexStatements()) {
    if (!claimSeedExec(std::string(sql))) return 1;
  }
  if (!claimCaptureAndSeed()) return 1;
  std::printf("statements: member claim %zu, authorisation claim %zu\n", g_sent.member.size(),
              g_sent.authorization.size());
  for (int n : kActivities) {
    std::printf("statements: cancellation with %d activities %zu\n", n, g_sent.cancel[n].size());
  }
  // The read of the task's other open activities, the one statement that meets every activity.
  for (const Sent& sent : g_sent.cancel[10000]) {
    if (sent.sql.find("agent_platform_activities") != std::string::npos &&
        sent.sql.find("activity_seq ASC") != std::string::npos) {
      zelnor::bench::PrintPlan(g_rawConn, "open activities of a task of 10,000", sent.sql,
                               sent.params,
                               "a partial index on agent_platform_activities (task_id, "
                               "activity_seq) for running and undetermined narration rows");
    }
  }
  for (auto* b :
       {benchmark::RegisterBenchmark("BM_MemberClaimStore", BM_MemberClaimStore),
        benchmark::RegisterBenchmark("BM_MemberClaimRawLibpq", BM_MemberClaimRawLibpq),
        benchmark::RegisterBenchmark("BM_AuthorizationClaimStore", BM_AuthorizationClaimStore),
        benchmark::RegisterBenchmark("BM_AuthorizationClaimRawLibpq",
                                     BM_AuthorizationClaimRawLibpq)}) {
    b->Iterations(g_claimsPerRun)->Unit(benchmark::kMicrosecond);
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_CancelStore", BM_CancelStore),
                  benchmark::RegisterBenchmark("BM_CancelRawLibpq", BM_CancelRawLibpq)}) {
    for (int n : kActivities) b->Arg(n);
    b->Iterations(g_cancelsPerRun)->Unit(benchmark::kMicrosecond);
  }
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string claims = "/iterations:" + std::to_string(g_claimsPerRun);
  zelnor::bench::PrintRatio(reporter, "BM_MemberClaimStore" + claims,
                            "BM_MemberClaimRawLibpq" + claims, "member claim (target >= 0.8x)");
  zelnor::bench::PrintRatio(reporter, "BM_AuthorizationClaimStore" + claims,
                            "BM_AuthorizationClaimRawLibpq" + claims,
                            "authorisation claim (target >= 0.8x)");
  for (int n : kActivities) {
    const std::string arg =
        "/" + std::to_string(n) + "/iterations:" + std::to_string(g_cancelsPerRun);
    zelnor::bench::PrintRatio(
        reporter, "BM_CancelStore" + arg, "BM_CancelRawLibpq" + arg,
        "cancellation with " + std::to_string(n) + " activities (target >= 0.8x)");
  }
  // How the cancellation grows with the task's activities: the store's median against 10's.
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
    g_claimsPerRun = 2;
    g_cancelsPerRun = 1;
  }
  g_blocks = zelnor::bench::Repetitions(argc, argv, kRepetitions);
  return zelnor::bench::RunStoreVsRaw(argc, argv, kRepetitions, "approval_claims_bench", Run);
}
