// The ad agent's store on the native protocol, in one run on one server (paired, interleaved
// repetitions in a scratch database):
//   - the execute call of a task without generation revisions (every execute call of an ad agent
//     task passes here): WithAdAgentGenerationExecution against WithNativeProtocolInvocation with
//     an empty body, both through the store; the difference is the source check and the
//     revision probe and read (target: at most 1.2x the plain routing's time);
//   - the retry head claim against the same statement over raw libpq (target at least 0.8x).
// Prints both ratios with the statements per call.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/native_task_seed.h"
#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/nativedelivery/runtime_fixtures.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/adagent/generation_revisions.h"
#include "zelnor/database/conversations/adagent/retry_heads.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace np = zelnor::nativeprotocol;

constexpr const char* kBenchSource = R"({"campaign":"bench","n":1})";
constexpr const char* kBenchLane = "bench-lane";

db::Database g_store;
PGconn* g_raw = nullptr;
np::NativeProtocolBinding g_binding;
db::NativeProtocolInvocation g_invocation;
std::vector<Sent> g_claim;
std::string g_claimedID;

np::NativeProtocolBinding AdBinding() {
  np::NativeProtocolBinding b = testsupport::FixtureBinding("at-1", "ar-1", "ath-1", "ac-1");
  b.AllowedTools["workflow_execute_generation_batch"] = "call";
  return b;
}

// The task's root run carries the accepted start and the ad agent source.
bool SeedAdTask(const Context& ctx, const orm::Session& s, const np::NativeProtocolBinding& b) {
  WaitingNativeTaskRows rows = WaitingNativeTask(b, b.TaskID, s.Now().UTC());
  rows.task.Status = "running";
  Result<std::string> context =
      NativeStartContext(b, R"("ad_agent_source":)" + std::string(kBenchSource) + ",");
  if (!Check(context, "context")) return false;
  rows.run.ContinuationContextJSON = orm::Json(*context);
  return Check(CreateNativeTaskRows(ctx, s, rows), "task rows");
}

db::NativeProtocolInvocation AdInvocation(const np::NativeProtocolBinding& b) {
  db::NativeProtocolInvocation inv;
  inv.RunID = b.RunID;
  inv.ProjectID = b.ProjectID;
  inv.ThreadID = b.ThreadID;
  inv.UserID = 42;
  inv.APTenantID = b.APTenantID;
  inv.APConversationID = "ap-conversation-1";
  inv.APSessionID = "ap-session-1";
  return inv;
}

bool ExecuteOnce() {
  Result<bool> governed = db::WithAdAgentGenerationExecution(
      g_store, Context::Background(), g_binding.Route(), g_invocation, "e1", "request-1",
      kBenchSource,
      [](orm::Session&, const np::NativeProtocolBinding&, std::string_view,
         const np::PreparedSnapshot&,
         const std::vector<np::MemberRef>&) -> Status { return Ok(); });
  return Check(governed, "execute") && !*governed;
}

bool InvocationOnce() {
  Result<np::NativeProtocolBinding> b = db::WithNativeProtocolInvocation(
      g_store, Context::Background(), g_binding.Route(), g_invocation,
      [](orm::Session&, const np::NativeProtocolBinding&) -> Status { return Ok(); });
  return Check(b, "invocation");
}

// Each claim takes the next pending head ("head-<n>", attempts 0); the raw side replays the
// captured claim with the next head's id.
int64_t g_next = 0;

bool ClaimOnce() {
  db::AgentPlatformTaskCommandPO head;
  head.CommandID = "head-" + std::to_string(g_next++);
  Result<bool> claimed = db::ClaimAdGenerationRetryHead(g_store, Context::Background(), kBenchLane,
                                                        &head, Time::Now());
  return Check(claimed, "claim") && *claimed;
}

bool RawClaimOnce() {
  std::vector<Sent> sent = g_claim;
  const std::string id = "head-" + std::to_string(g_next++);
  for (Sent& st : sent) {
    for (std::optional<std::string>& a : st.params) {
      if (a && *a == g_claimedID) a = id;
    }
  }
  return RawReplaySent(g_raw, sent);
}

void BM_AdExecutionStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "execute", [] { return ExecuteOnce(); });
}
void BM_PlainInvocationStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "invocation", [] { return InvocationOnce(); });
}
void BM_HeadClaimStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "claim", [] { return ClaimOnce(); });
}
void BM_HeadClaimRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw claim", [] { return RawClaimOnce(); });
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  const bool smoke = SmokeRun();
  orm::Session s;
  if (!OpenStoreAndRaw(ctx, dsn, &s, &g_raw, 1)) return 1;
  g_store = db::Database(s, false);
  if (!Check(MigrateNativeTaskTables(ctx, s), "tables")) return 1;
  g_binding = AdBinding();
  g_invocation = AdInvocation(g_binding);
  if (!SeedAdTask(ctx, s, g_binding)) return 1;
  if (!ExecuteOnce() || !InvocationOnce()) return 1;

  // The pending heads, copied from one template row.
  db::AgentPlatformTaskCommandPO head;
  head.CommandID = "template";
  head.TaskID = g_binding.TaskID;
  head.CommandType = std::string(db::kAdGenerationRetryCommandType);
  head.IdempotencyKey = "template";
  head.PayloadJSON = orm::Json(std::string(R"({"runtime_scope":")") + kBenchLane + R"("})");
  head.Status = "pending";
  if (!Check(s.Create(ctx, &head), "head")) return 1;
  const int64_t heads = smoke ? 200 : 20000;
  if (!Check(
          testsupport::CopyTemplateRows(
              ctx, s, "agent_platform_task_commands", "command_id",
              {{"command_id", "'head-' || i"}, {"idempotency_key", "'head-' || i"}}, 0, heads - 1),
          "heads")) {
    return 1;
  }
  bool ok = true;
  g_claimedID = "head-0";
  g_claim = Capture([] { return ClaimOnce(); }, &ok);
  if (!ok || !RawClaimOnce()) return 1;

  const int iterations = smoke ? 5 : 500;
  for (auto* b : {benchmark::RegisterBenchmark("BM_AdExecutionStore", BM_AdExecutionStore),
                  benchmark::RegisterBenchmark("BM_PlainInvocationStore", BM_PlainInvocationStore),
                  benchmark::RegisterBenchmark("BM_HeadClaimStore", BM_HeadClaimStore),
                  benchmark::RegisterBenchmark("BM_HeadClaimRawLibpq", BM_HeadClaimRawLibpq)}) {
    b->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(iterations);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::optional<Ratio> exec =
      reporter.RatioOf("BM_AdExecutionStore", "BM_PlainInvocationStore");
  const std::optional<double> es = reporter.Counter("BM_AdExecutionStore", "statements");
  const std::optional<double> is = reporter.Counter("BM_PlainInvocationStore", "statements");
  if (exec && es && is) {
    std::printf(
        "execute call without revisions / plain invocation: time %.3fx (target <= 1.2x), "
        "statements %g against %g\n",
        exec->real, *es, *is);
  } else {
    std::printf("execute call without revisions / plain invocation: not measured\n");
  }
  PrintRatio(reporter, "BM_HeadClaimStore", "BM_HeadClaimRawLibpq",
             "retry head claim (target >= 0.8x)");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "ad_agent_bench", zelnor::bench::Run);
}
