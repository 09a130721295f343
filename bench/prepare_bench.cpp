// A runtime prepare against the same statements over raw libpq, on the same server in the same run
// (paired, interleaved repetitions in a scratch database): a prepare without a call id whose
// options name a target scope, in a task whose fact scope already holds N prepared requests of
// about B bytes each (N = 10, 100, 1,000; B = 1 KiB and 1 MiB), so that the target-scope check
// walks and re-verifies every stored request page by page. The prepare is repeated unchanged, so
// after the first it registers nothing new (the write-once facts replay); the raw side replays the
// statements of one captured prepare. Prints each pair's store/raw ratio (target at least 0.8x)
// with both sides' statements per call, and the store's time per stored request, which shows how
// the cost grows with N and B.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end. A smoke run shrinks N and B.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/native_task_seed.h"
#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/nativedelivery/runtime_fixtures.h"
#include "zelnor/base/context.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/database/native/nativeprotocol/preparation.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace np = zelnor::nativeprotocol;

struct Shape {
  int requests = 0;
  size_t bytes = 0;
  std::string name;
  np::NativeProtocolBinding binding;
  std::vector<Sent> captured;
};

db::Database g_store;
PGconn* g_raw = nullptr;
std::vector<Shape> g_shapes;

const char* kOptions =
    R"({"canvas_id":"canvas-1","target_scope_id":"scope-1","graph_revision":"rev-1","target_node_ids":["n-text"]})";

np::NativeProtocolBinding BindingOf(const std::string& n) {
  np::NativeProtocolBinding b =
      testsupport::FixtureBinding("pt-" + n, "pr-" + n, "pth-" + n, "pc-" + n);
  b.AllowedTools["workflow_prepare_generation_batch"] = "approval";
  return b;
}

db::NativeProtocolInvocation CallOf(const np::NativeProtocolBinding& b) {
  db::NativeProtocolInvocation inv;
  inv.RunID = b.RunID;
  inv.ProjectID = b.ProjectID;
  inv.ThreadID = b.ThreadID;
  inv.UserID = b.UserID;
  inv.APTenantID = b.APTenantID;
  inv.APConversationID = b.APConversationID;
  inv.APSessionID = "ap-session-1";
  return inv;
}

np::PreparedMember TextMember(const std::string& node, const std::string& execution) {
  np::PreparedMember m;
  m.LogicalHandle = "h-" + node;
  m.OutputSlot = "out";
  m.NodeID = node;
  m.NodeInterface = "text.generate";
  m.Execution.bytes = execution;
  return m;
}

// The waiting task of the binding, its run carrying the start contract, and n stored requests of
// about `bytes` each (no target scope of their own: the walk re-verifies them all the same).
bool SeedShape(const Context& ctx, const orm::Session& s, const Shape& shape) {
  const np::NativeProtocolBinding& b = shape.binding;
  WaitingNativeTaskRows rows = WaitingNativeTask(b, b.TaskID, s.Now().UTC());
  Result<std::string> context = NativeStartContext(b);
  if (!Check(context, "contract")) return false;
  rows.run.ContinuationContextJSON = orm::Json(*context);
  if (!Check(CreateNativeTaskRows(ctx, s, rows), "task rows")) return false;
  const std::string pad(shape.bytes, 'x');
  const np::Store store = np::NewStore(s);
  for (int i = 0; i < shape.requests; ++i) {
    const std::string n = std::to_string(i);
    Result<np::PreparedRequest> p = np::NewPreparedRequest(
        b.Scope(), "op-" + n, {TextMember("n-" + n, R"({"seed":)" + n + "}")},
        R"({"canvas_id":"canvas-)" + n + R"(","pad":")" + pad + R"("})");
    if (!Check(p, "stored request")) return false;
    if (!Check(store.RegisterRequest(ctx, b.Scope(), p->Request), "store request")) return false;
  }
  return true;
}

bool PrepareOnce(const Shape& shape) {
  Result<db::NativeProtocolPreparedRequest> p = db::PrepareNativeProtocolInvocation(
      g_store, Context::Background(), shape.binding.Route(), CallOf(shape.binding),
      {TextMember("n-text", R"({"prompt":"a sea"})")}, kOptions);
  return Check(p, "prepare");
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  const bool smoke = SmokeRun();
  orm::Session s;
  if (!OpenStoreAndRaw(ctx, dsn, &s, &g_raw, 1)) return 1;
  g_store = db::Database(s, false);
  if (!Check(MigrateNativeTaskTables<db::AgentPlatformGenerationApprovalSessionModePO>(ctx, s),
             "tables") ||
      !Check(s.Exec(ctx, "CREATE TABLE projects (project_id text PRIMARY KEY, user_id bigint)"),
             "projects")) {
    return 1;
  }
  const std::vector<int> counts =
      smoke ? std::vector<int>{10, 40} : std::vector<int>{10, 100, 1000};
  const std::vector<size_t> sizes =
      smoke ? std::vector<size_t>{1024, 64 * 1024} : std::vector<size_t>{1024, 1024 * 1024};
  for (size_t size : sizes) {
    for (int n : counts) {
      Shape shape;
      shape.requests = n;
      shape.bytes = size;
      shape.name = std::to_string(n) + "x" +
                   (size >= 1024 * 1024 ? std::to_string(size >> 20) + "MiB"
                                        : std::to_string(size >> 10) + "KiB");
      shape.binding = BindingOf(shape.name);
      g_shapes.push_back(std::move(shape));
    }
  }
  for (Shape& shape : g_shapes) {
    if (!SeedShape(ctx, s, shape)) return 1;
    if (!PrepareOnce(shape)) return 1;  // the first registers; every later one replays
    bool ok = true;
    shape.captured = Capture([&] { return PrepareOnce(shape); }, &ok);
    if (!ok || !RawReplaySent(g_raw, shape.captured)) return 1;
  }

  // A prepare re-verifies every stored byte of its scope: fewer iterations for the larger scopes
  // (1,000 requests of 1 MiB take minutes a prepare).
  auto iterationsOf = [smoke](const Shape& shape) -> int {
    const size_t stored = shape.bytes * static_cast<size_t>(shape.requests);
    if (smoke) return 3;
    if (stored <= (size_t{1} << 20)) return 20;
    if (stored <= (size_t{100} << 20)) return 5;
    return 1;
  };
  for (const Shape& shape : g_shapes) {
    const Shape* sp = &shape;
    benchmark::RegisterBenchmark(("BM_Prepare" + shape.name + "Store").c_str(),
                                 [sp](benchmark::State& state) {
                                   RunCalls(state, Side::kStore, "prepare",
                                            [sp] { return PrepareOnce(*sp); });
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iterationsOf(shape));
    benchmark::RegisterBenchmark(("BM_Prepare" + shape.name + "RawLibpq").c_str(),
                                 [sp](benchmark::State& state) {
                                   RunCalls(state, Side::kRaw, "raw prepare",
                                            [sp] { return RawReplaySent(g_raw, sp->captured); });
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iterationsOf(shape));
  }
  // The page of the walk over the largest scope, as the store sent it.
  for (const Sent& sent : g_shapes.back().captured) {
    if (sent.sql.find("scope_key") != std::string::npos &&
        sent.sql.find("ORDER BY") != std::string::npos) {
      PrintPlan(g_raw, "the walk's page over " + g_shapes.back().name, sent.sql, sent.params,
                "an index on agent_native_core_requests (scope_key, key)");
      break;
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Shape& shape : g_shapes) {
    PrintRatio(reporter, "BM_Prepare" + shape.name + "Store",
               "BM_Prepare" + shape.name + "RawLibpq",
               "prepare over " + shape.name + " stored requests (target >= 0.8x)");
    if (const RatioReporter::Figures* f = reporter.Find("BM_Prepare" + shape.name + "Store")) {
      std::printf("  growth: %.3f ms a prepare, %.4f ms per stored request of %zu bytes\n", f->real,
                  f->real / shape.requests, shape.bytes);
    }
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "prepare_bench", zelnor::bench::Run);
}
