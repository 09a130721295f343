// The resume attempt of paused sessions against the same statements over raw libpq, on the same
// server in the same run (paired, interleaved repetitions in a scratch database):
//   - the repeated resume attempt on an unchanged, complete pause (task and run locked, then
//     TryResumeNativeProtocolFacts: it follows every ingest, decision and execution of a paused
//     session), whose resume command and pause activity exist already; the raw side replays the
//     statements of one captured attempt. The attempt must write nothing: the program checks the
//     task, its activities, events and commands before and after and prints the writes it found;
//   - once, a full ingest of a pause of 32 calls (facts, result collection, resume command), with
//     its latency and statement count.
// Prints the pair's store/raw ratio (target at least 0.8x) with both sides' statements per call.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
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
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/ingest.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/native/nativeprotocol/resume_attempt.h"
#include "zelnor/database/native/nativeprotocol/task_binding.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace np = zelnor::nativeprotocol;

db::Database g_store;
PGconn* g_raw = nullptr;
std::vector<Sent> g_attempt;

np::NativeProtocolBinding BindingOf(const std::string& n) {
  np::NativeProtocolBinding b =
      testsupport::FixtureBinding("it-" + n, "ir-" + n, "ith-" + n, "ic-" + n);
  b.AllowedTools["workflow_prepare_generation_batch"] = "approval";
  return b;
}
const np::Session kPaused{"ap-conversation-1", "ap-session-1"};

std::string SnapshotOf(const std::vector<std::string>& calls) {
  std::string out =
      R"({"session_id":"ap-session-1","conversation_id":"ap-conversation-1","tenant_id":"tenant-1","user_id":"42","preset_id":"preset-1","status":"awaiting_tool_results","deferred_tools":{"calls":[)";
  for (size_t i = 0; i < calls.size(); ++i) out += (i ? "," : "") + calls[i];
  return out + "]}}";
}
std::string PlainCall(const std::string& id) {
  return R"({"tool_call_id":")" + id + R"(","tool_name":"plain_tool","type":"call"})";
}

// A waiting native task with its run, conversation and binding.
bool SeedTask(const Context& ctx, const orm::Session& s, const np::NativeProtocolBinding& b) {
  WaitingNativeTaskRows rows = WaitingNativeTask(b, b.TaskID, s.Now().UTC());
  rows.run.ContinuationContextJSON = orm::Json("{}");
  return Check(s.Create(ctx, &rows.task), "task") && Check(s.Create(ctx, &rows.run), "run") &&
         Check(s.Create(ctx, &rows.conversation), "conversation") &&
         Check(s.Create(ctx, &rows.binding), "binding");
}

// A prepared request of n image members, registered in the binding's fact scope.
Result<np::PreparedRequest> Prepare(const Context& ctx, const orm::Session& s,
                                    const np::NativeProtocolBinding& b, int n) {
  std::vector<np::PreparedMember> members;
  for (int i = 0; i < n; ++i) {
    np::PreparedMember m;
    m.LogicalHandle = "h" + std::to_string(i);
    m.OutputSlot = "image";
    m.NodeID = "node-" + std::to_string(i);
    m.NodeInterface = "media.generate.image";
    m.Execution.bytes = R"({"seed":)" + std::to_string(i) + "}";
    members.push_back(m);
  }
  Result<np::PreparedRequest> p =
      np::NewPreparedRequest(b.Scope(), "op-" + b.TaskID, members, R"({"purpose":"bench"})");
  if (!p) return Fail(p.error());
  if (Status st = np::NewStore(s).RegisterRequest(ctx, b.Scope(), p->Request); !st) {
    return Fail(st.error());
  }
  return p;
}

bool AttemptOnce() {
  const Context ctx = Context::Background();
  const np::NativeProtocolBinding b = BindingOf("1");
  Status st = g_store.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<db::AgentPlatformRunPO> run = db::LockNativeProtocolTask(ctx, tx, b);
    if (!run) return Fail(run.error());
    db::NativeProtocolAdvance adv;
    if (Status s = db::TryResumeNativeProtocolFacts(ctx, tx, b, kPaused, &adv); !s) {
      return Fail(s.error());
    }
    if (!adv.CommandID.starts_with("native-pause-")) return Errorf("no resume command");
    return Ok();
  });
  return Check(st, "attempt");
}

void BM_ResumeAttemptStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "attempt", [] { return AttemptOnce(); });
}
void BM_ResumeAttemptRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw attempt", [] { return RawReplaySent(g_raw, g_attempt); });
}

// What a write would change: the task row, its activities, events and commands.
std::string Fingerprint(const Context& ctx, const orm::Session& s) {
  Result<orm::ResultSet> rs = s.Query(
      ctx,
      "SELECT (SELECT revision::text || ':' || last_event_seq::text || ':' || "
      "updated_at::text FROM agent_platform_tasks WHERE task_id = 'it-1') || '|' || "
      "(SELECT count(*)::text || ':' || coalesce(sum(revision), 0)::text || ':' || "
      "coalesce(max(updated_at)::text, '') FROM agent_platform_activities WHERE task_id = "
      "'it-1') || '|' || (SELECT count(*)::text FROM agent_platform_activity_events WHERE "
      "task_id = 'it-1') || '|' || (SELECT count(*)::text || ':' || "
      "coalesce(max(updated_at)::text, '') FROM agent_platform_task_commands WHERE task_id = "
      "'it-1')");
  if (!rs || rs->empty()) return "unreadable";
  return rs->At(0, 0).text();
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  const bool smoke = SmokeRun();
  Result<orm::Session> session = OpenStore(ctx, dsn, 1);
  if (!Check(session, "open")) return 1;
  g_store = db::Database(*session, false);
  g_raw = ConnectRaw(dsn);
  if (g_raw == nullptr) return 1;
  const orm::Session& s = *session;
  if (!Check(MigrateNativeTaskTables(ctx, s), "tables")) {
    return 1;
  }

  // The complete pause: an approval call decided and a plain call answered, already resumed.
  const np::NativeProtocolBinding one = BindingOf("1");
  if (!SeedTask(ctx, s, one)) return 1;
  Result<np::PreparedRequest> p = Prepare(ctx, s, one, 4);
  if (!Check(p, "prepare")) return 1;
  db::NativeProtocolFacts facts;
  facts.Session = kPaused;
  facts.APSnapshot = SnapshotOf(
      {PlainCall("c1"),
       R"({"tool_call_id":"a1","tool_name":"workflow_prepare_generation_batch","type":"approval","metadata":{"args":{"request_id":")" +
           p->Request.ID + R"("}}})"});
  if (!Check(db::ApplyNativeProtocolFacts(g_store, ctx, one, facts), "first ingest")) return 1;
  std::vector<np::Decision> decisions;
  for (const np::MemberRef& ref : p->Refs) decisions.push_back({ref, true});
  if (!Check(np::NewStore(s).SaveDecisions(ctx, one.Scope(), p->Request.ID, decisions,
                                           [](orm::Session&) { return Ok(); }),
             "decisions")) {
    return 1;
  }
  np::CallBinding c1;
  c1.Call = {"c1", "call"};
  c1.RequestID = p->Request.ID;
  np::Feedback result;
  result.Call = c1.Call;
  result.RequestID = p->Request.ID;
  result.Content.bytes = R"({"ok":true,"n":1e3})";
  facts.Calls = {c1};
  facts.Feedback = {result};
  Result<db::NativeProtocolAdvance> resumed =
      db::ApplyNativeProtocolFacts(g_store, ctx, one, facts);
  if (!Check(resumed, "resuming ingest") || !resumed->CommandID.starts_with("native-pause-"))
    return 1;
  bool ok = true;
  g_attempt = Capture([] { return AttemptOnce(); }, &ok);
  if (!ok || !RawReplaySent(g_raw, g_attempt)) return 1;
  const std::string before = Fingerprint(ctx, s);

  // A full ingest of 32 calls, once.
  const np::NativeProtocolBinding two = BindingOf("2");
  if (!SeedTask(ctx, s, two)) return 1;
  Result<np::PreparedRequest> q = Prepare(ctx, s, two, 1);
  if (!Check(q, "prepare 32")) return 1;
  db::NativeProtocolFacts big;
  big.Session = kPaused;
  std::vector<std::string> calls;
  for (int i = 0; i < 32; ++i) {
    const std::string id = "c" + std::to_string(100 + i);
    calls.push_back(PlainCall(id));
    np::CallBinding b;
    b.Call = {id, "call"};
    b.RequestID = q->Request.ID;
    big.Calls.push_back(b);
    np::Feedback fb;
    fb.Call = b.Call;
    fb.RequestID = q->Request.ID;
    fb.Content.bytes = R"({"ok":true,"i":)" + std::to_string(i) + "}";
    big.Feedback.push_back(fb);
  }
  big.APSnapshot = SnapshotOf(calls);
  const auto start = std::chrono::steady_clock::now();
  std::vector<Sent> ingestSent = Capture(
      [&] {
        Result<db::NativeProtocolAdvance> adv =
            db::ApplyNativeProtocolFacts(g_store, ctx, two, big);
        return Check(adv, "32-call ingest") && adv->CommandID.starts_with("native-pause-");
      },
      &ok);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!ok) return 1;
  std::printf("full ingest of a 32-call pause: %.2f ms, %zu statements\n", ms, ingestSent.size());

  benchmark::RegisterBenchmark("BM_ResumeAttemptStore", BM_ResumeAttemptStore)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->Iterations(smoke ? 5 : 500);
  benchmark::RegisterBenchmark("BM_ResumeAttemptRawLibpq", BM_ResumeAttemptRawLibpq)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->Iterations(smoke ? 5 : 500);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_ResumeAttemptStore", "BM_ResumeAttemptRawLibpq",
             "repeated resume attempt on an unchanged complete pause (target >= 0.8x)");
  const std::string after = Fingerprint(ctx, s);
  std::printf("writes by the repeated attempts: %s\n",
              before == after ? "0" : "some (state changed)");
  return before == after ? 0 : 1;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "ingest_bench", zelnor::bench::Run);
}
