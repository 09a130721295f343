// The task snapshot (GetAgentPlatformTaskSnapshotRows of a task with 1,000 activities, 50 runs and
// 20 questions) and a recovery page of 500 over 10^5 runs with an owner (native, ad agent with the
// schedule table, user waits skipped), each against the same statements over raw libpq in the same
// run: the raw side replays the texts and values the store sent (captured once), transaction and
// schema probes included, and reads every value. Prints the store/raw ratios when both sides sent
// as many statements, the recovery page's plan, and the time of the agent schema set-up's index
// rebuild (its first two statements) on 10^6 generation approvals. Smoke runs shrink the seeds.
// Works in a scratch database; needs ZELNOR_TEST_POSTGRES_DSN.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/base/context.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/agentschema/schema.h"
#include "zelnor/database/conversations/runrecovery/recovery.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/taskstate/reads.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace orm = zelnor::orm;

// The seeding and the row count checks both call this, so the count that StoreSnapshot demands
// follows the smoke setting without a second constant.
int Activities() { return SmokeRun() ? 100 : 1000; }
// StorePage fails on a short page, so this must leave at least kPage runs that suit the owner.
// Even the smoke size does: two of every four runs carry the owner's address, tenant and lane,
// which is 2,500 of 5,000.
int RecoveryRuns() { return SmokeRun() ? 5000 : 100000; }
int Approvals() { return SmokeRun() ? 10000 : 1000000; }
constexpr int kRuns = 50;
constexpr int kQuestions = 20;
constexpr int kPage = 500;

// The benchmarks are registered before main runs and take no arguments, so they reach their data
// through these globals. Run fills them in order: session and raw connection, store, then the
// owner and time bound from Seed, and last the captured statements, since a capture runs the store
// call with all the others in place.
orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;
std::vector<Sent> g_snapshot;
std::vector<Sent> g_page;
std::vector<db::AgentPlatformRunRecoveryOwner> g_owners;
Time g_through;

// ---- the two sides

bool StoreSnapshot() {
  // The exact counts turn a partial read into a failure, both in the timed loop and during the
  // capture. They also leave no room for a leftover template row or for a recovery run that lands
  // on task t1.
  auto snap = db::GetAgentPlatformTaskSnapshotRows(g_store, Context::Background(), "t1");
  if (!snap || !snap->has_value() ||
      (*snap)->Activities.size() != static_cast<size_t>(Activities()) ||
      (*snap)->Runs.size() != static_cast<size_t>(kRuns) ||
      (*snap)->Questions.size() != static_cast<size_t>(kQuestions)) {
    return false;
  }
  benchmark::DoNotOptimize(snap);
  return true;
}

bool StorePage() {
  // The id run-000000 sorts just before run-000001, the first seeded recovery run, and g_through
  // is that run's own updated_at.
  auto page = db::ListActiveAgentPlatformRunsPage(g_store, Context::Background(), g_through,
                                                  "run-000000", Time{}, kPage, g_owners);
  if (!page || page->size() != static_cast<size_t>(kPage)) return false;
  benchmark::DoNotOptimize(page);
  return true;
}

void BM_SnapshotStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "snapshot failed", StoreSnapshot);
}
void BM_SnapshotRawLibpq(benchmark::State& state) {
  // The replay reuses the values recorded at capture. Run seeds nothing between the capture and
  // the last benchmark, so they still select the same rows.
  RunCalls(state, Side::kRaw, "raw snapshot failed",
           [] { return RawReplaySent(g_raw, g_snapshot); });
}
void BM_RecoveryPageStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "recovery page failed", StorePage);
}
void BM_RecoveryPageRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw recovery page failed",
           [] { return RawReplaySent(g_raw, g_page); });
}

BENCHMARK(BM_SnapshotStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotRawLibpq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoveryPageStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoveryPageRawLibpq)->Unit(benchmark::kMillisecond);

// ---- set-up

// n copies of the table's 'template' row keyed by `key`, the overridden columns computed from i.
bool CopyRows(const Context& ctx, const std::string& table, const std::string& key,
              const std::map<std::string, std::string>& overrides, int n) {
  return Check(testsupport::CopyTemplateRows(ctx, g_session, table, key, overrides, 1, n),
               "copy rows");
}

// The row is taken by value, so whatever Create writes into it stays in the copy. Seed relies on
// this when it changes two fields of its run and inserts it as a template again.
template <class R>
bool Template(const Context& ctx, R row) {
  return Check(g_session.Create(ctx, &row), "template");
}

// Fills the tables and then sets g_owners and g_through, so it must succeed before StorePage is
// first called. The first failed step ends it with false.
bool Seed(const Context& ctx) {
  if (!Check(db::EnsureAgentPlatformTables(g_store), "agent tables") ||
      !Check(testsupport::CreateHostTables(ctx, g_session), "host tables")) {
    return false;
  }
  db::AgentPlatformTaskPO task;
  task.TaskID = "t1";
  task.ProjectID = "p1";
  task.ThreadID = "th1";
  task.ExperienceVersion = 2;
  task.ActivitySchemaVersion = 1;
  task.Status = "running";
  // Written out by hand to name the last of the kRuns runs copied below; it has to change together
  // with kRuns.
  task.CurrentRunID = "run-t1-50";
  // Equals the highest activity_seq seeded, as the copies number their activities from 1 to
  // Activities().
  task.NextActivitySeq = Activities();
  if (!Check(g_session.Create(ctx, &task), "task")) return false;

  db::AgentPlatformActivityPO activity;
  activity.ActivityID = "template";
  activity.TaskID = "t1";
  activity.RunID = "run-t1-1";
  activity.Kind = "assistant_text";
  activity.Status = "succeeded";
  activity.SourceType = "frame";
  activity.SourceID = "template";
  // Every copy repeats these 200 bytes, so a full snapshot carries about 200,000 bytes of content
  // text on top of its other columns.
  activity.ContentText = std::string(200, 'x');
  activity.DisplayPayloadJSON = orm::Json(R"({"text":"a short line of the timeline"})");
  db::AgentPlatformRunPO run;
  run.RunID = "template";
  run.TaskID = "t1";
  run.ProjectID = "p1";
  run.ThreadID = "th1";
  run.ClientRunID = "template";
  run.Status = "completed";
  run.ContinuationContextJSON = orm::Json("{}");
  db::AgentPlatformQuestionPO question;
  question.QuestionID = "template";
  question.TaskID = "t1";
  question.ActivityID = "template";
  question.AskedRunID = "run-t1-1";
  question.ToolCallID = "template";
  question.QuestionPayloadJSON = orm::Json(R"({"question":"which one?"})");
  question.Status = "answered";
  if (!Template(ctx, activity) ||
      !CopyRows(
          ctx, "agent_platform_activities", "activity_id",
          {{"activity_id", "'act-' || i"}, {"activity_seq", "i"}, {"source_id", "'src-' || i"}},
          Activities()) ||
      !Template(ctx, question) ||
      !CopyRows(ctx, "agent_platform_questions", "question_id",
                {{"question_id", "'q-' || i"},
                 {"activity_id", "'qa-' || i"},
                 {"tool_call_id", "'tool-' || i"},
                 {"created_at", "t.created_at + i * interval '1 second'"}},
                kQuestions)) {
    return false;
  }
  // The task's runs, then the recovery scan's runs of eight kinds (i % 8) on other threads.
  if (!Template(ctx, run) ||
      !CopyRows(ctx, "agent_platform_runs", "run_id",
                {{"run_id", "'run-t1-' || i"}, {"client_run_id", "'client-t1-' || i"}}, kRuns)) {
    return false;
  }
  // Clearing the task keeps these runs out of t1's snapshot, which must return exactly kRuns runs.
  run.TaskID = "";
  run.ThreadID = "th-recovery";
  // The number is padded to six digits so that text order equals numeric order; lpad cuts longer
  // numbers, so a count above 999,999 would produce duplicate ids. The integer division i / 3
  // gives neighbours the same time: runs 3, 4 and 5 are all one second after the template, so
  // updated_at alone does not order the runs. Status follows i % 8 and context i % 4: run 9 is
  // running with the ad agent context, run 6 is completed with a generation wait, run 7 is
  // canceling with an empty context.
  if (!Template(ctx, run) ||
      !CopyRows(
          ctx, "agent_platform_runs", "run_id",
          {{"run_id", "'run-' || lpad(i::text, 6, '0')"},
           {"client_run_id", "'client-' || i"},
           {"status",
            "CASE i % 8 WHEN 6 THEN 'completed' WHEN 7 THEN 'canceling' ELSE 'running' END"},
           {"updated_at", "t.updated_at + (i / 3) * interval '1 second'"},
           {"continuation_context_json",
            "(CASE i % 4 WHEN 0 THEN '{\"native_protocol_start\":{\"backend_lane\":\"lane-a\","
            "\"ap_base_url\":\"https://ap\",\"ap_tenant_id\":\"tenant-a\"}}' WHEN 1 THEN "
            "'{\"execution_surface\":\"ad_agent\",\"agent_platform_base_url\":\"https://ap\","
            "\"agent_platform_tenant_id\":\"tenant-a\",\"managed_tasks\":{\"runtime_scope\":"
            "\"lane-a\"}}' WHEN 2 THEN '{\"generation_wait\":{}}' ELSE '{}' END)::jsonb"}},
          RecoveryRuns())) {
    return false;
  }
  // Refreshes the planner's statistics after the bulk inserts, so that the timed reads and the
  // printed plan do not rest on estimates from before them.
  if (!Check(g_session.Exec(ctx, "ANALYZE"), "analyze")) return false;
  // The address, tenant and scope must equal the literals in the contexts above, or no seeded run
  // would belong to this owner.
  g_owners = {{.APBaseURL = "https://ap",
               .APTenantID = "tenant-a",
               .RuntimeScope = "lane-a",
               .IncludeAd = true,
               .SkipConfirmedUserWait = true}};
  db::AgentPlatformRunPO first;
  if (!Check(g_session.Model<db::AgentPlatformRunPO>()
                 .Where("run_id = 'run-000001'")
                 .First(ctx, &first),
             "first run")) {
    return false;
  }
  g_through = first.UpdatedAt;
  return true;
}

// The schema set-up's first two statements (the index rebuilt on every call) on the approvals.
void TimeIndexRebuild(const Context& ctx) {
  db::AgentPlatformGenerationApprovalPO approval;
  approval.ApprovalID = "template";
  approval.TaskID = "t1";
  approval.NodeID = "node";
  approval.SpecJSON = orm::Json("{}");
  approval.SpecHash = "hash";
  approval.Status = "approved";
  // Since 5000 and 97 share no factor, a pair of task and node comes back only after 485,000 rows:
  // approvals 1 and 485,001 share theirs. The full seed therefore holds each pair two or three
  // times, told apart by spec_hash, while the smoke seed has no repeats.
  if (!Template(ctx, approval) ||
      !CopyRows(ctx, "agent_platform_generation_approvals", "approval_id",
                {{"approval_id", "'approval-' || i"},
                 {"task_id", "'task-' || (i % 5000)"},
                 {"node_id", "'node-' || (i % 97)"},
                 {"spec_hash", "md5(i::text)"}},
                Approvals())) {
    return;
  }
  // The clock starts after the copies are in, so the inserts are not counted.
  const auto start = std::chrono::steady_clock::now();
  for (size_t s = 0; s < 2; ++s) {
    const std::string text =
        db::AgentPlatformSchemaStatementText(db::AgentPlatformSchemaStatements()[s], "\n\t\t\t");
    if (!Check(g_session.Exec(ctx, text), "index statement")) return;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("agent schema statements 1 and 2 on %d approvals: %.0f ms\n", Approvals(), ms);
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  g_store = db::Database(g_session, false);
  if (!Seed(ctx)) return 1;
  bool ok = true;
  g_snapshot = Capture(StoreSnapshot, &ok);
  g_page = Capture(StorePage, &ok);
  // One replay of each list before any timing shows that the captured statements also run over the
  // raw connection.
  if (!ok || !RawReplaySent(g_raw, g_snapshot) || !RawReplaySent(g_raw, g_page)) {
    std::fprintf(stderr, "capture failed\n");
    return 1;
  }
  // Takes the last captured statement as the page read, with any probes sent ahead of it.
  const Sent& pageRead = g_page.back();
  PrintPlan(g_raw, "recovery page", pageRead.sql, pageRead.params,
            "an index on agent_platform_runs (updated_at, run_id)");

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The benchmarks are looked up by these strings, so renaming a function above means changing its
  // name here too.
  PrintRatio(reporter, "BM_SnapshotStore", "BM_SnapshotRawLibpq",
             "task snapshot of " + std::to_string(Activities()) + " activities");
  PrintRatio(reporter, "BM_RecoveryPageStore", "BM_RecoveryPageRawLibpq",
             "recovery page of 500 over " + std::to_string(RecoveryRuns()) + " runs");
  // Runs last so that its bulk insert and index work cannot disturb the timed reads. A failure
  // inside it drops only this measurement; the exit code stays 0.
  TimeIndexRebuild(ctx);
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 3, "reads_bench", zelnor::bench::Run);
}
