// The finalisation of a task run against the same statements over raw libpq, on the same server in
// the same run: a completion of a task holding 100, 1,000 and 10,000 activities (a running
// reasoning and a running answer, the rest finished tool calls) with its claimed continuation
// command, which locks task, run, command and every activity, closes the two, writes the final
// message, the run, the task, the command and three events.
//
// The raw side sends the statement texts and arguments the store sent for a capture task (taken
// from its observer once at start), with every id of that task replaced by the ids of its own task
// and fresh event ids, so both sides write the same rows for different tasks. Each benchmark run
// takes a block of fresh tasks seeded before the first run. Prints the store/raw ratio of the
// medians (target >= 0.8x) with the statements per finalisation of each side (a ratio only when
// they agree), and the statements of a page of the user-retry list (50 retries, then the last
// one) of a native task. Under bench/run-smoke (SmokeRun) a run takes one finalisation. Needs
// ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its own,
// dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/approval_seed.h"
#include "bench/native_task_seed.h"
#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "tests/support/nativedelivery/prepare_host_doubles.h"
#include "tests/support/nativedelivery/runtime_fixtures.h"
#include "zelnor/base/context.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/native/nativeprotocol/retry_list.h"
#include "zelnor/database/native/nativeprotocol/retry_request.h"
#include "zelnor/database/timeline/taskfinalize/finalize.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/store.h"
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

constexpr int kActivities[] = {100, 1000, 10000};

const Context g_ctx = Context::Background();
db::Database g_store;
PGconn* g_rawConn = nullptr;
int g_finalizesPerRun = 4;  // finalisations a run takes
int g_blocks = 5;           // runs of each benchmark

std::map<std::string, std::atomic<int>> g_next;

std::string finalizeTask(const std::string& pool, int n) { return pool + "-" + std::to_string(n); }

Result<db::FinalizeConversationTaskRunResult> finalizeStore(const std::string& task) {
  db::FinalizeConversationTaskRunInput in;
  in.TaskID = task;
  in.RunID = "run-" + task;
  in.ObservedPlatformSessionID = "session-" + task;
  in.SourceEventID = "end-" + task;
  in.PlatformSSEID = "7-0";
  in.RunStatus = "completed";
  in.DesiredTaskStatus = "completed";
  in.OccurredAt = zelnor::Time::FromUnix(1800000000, 0);
  in.CommandID = "cmd-" + task;
  in.CommandAttempt = 1;
  in.CommandFinalStatus = "succeeded";
  return db::FinalizeAgentPlatformConversationTaskRun(g_store, g_ctx, in,
                                                      zelnor::bench::ApprovalActivityPayload,
                                                      zelnor::bench::ApprovalTaskPayload);
}

bool finalizeRaw(const std::vector<Sent>& captured, const std::string& from,
                 const std::string& to) {
  return zelnor::bench::RawReplaySent(g_rawConn,
                                      zelnor::bench::ApprovalStatementsFor(captured, {{from, to}}));
}

bool finalizeSeedExec(const std::string& sql) {
  return zelnor::bench::ApprovalSeedExec(g_rawConn, sql);
}

// `count` running tasks "<pool>-<n>" (runs on session session-<task>) with their claimed
// continuation commands cmd-<task> at attempt 1, their activities still to seed.
bool finalizeSeedTasks(const std::string& pool, int count, int n) {
  const std::string series = "generate_series(0, " + std::to_string(count - 1) + ") t";
  const std::string task = "'" + pool + "-' || t";
  return zelnor::bench::ApprovalSeedTasks(g_rawConn, pool, count) &&
         finalizeSeedExec(
             "UPDATE agent_platform_runs SET platform_session_id = 'session-' || task_id WHERE "
             "task_id LIKE '" +
             pool + "-%'") &&
         finalizeSeedExec(
             "UPDATE agent_platform_tasks SET next_activity_seq = " + std::to_string(n) +
             ", conversation_id = 'conv-' || task_id WHERE "
             "task_id LIKE '" +
             pool + "-%'") &&
         finalizeSeedExec(
             "INSERT INTO agent_platform_task_commands (command_id, task_id, command_type, "
             "idempotency_key, payload_json, status, attempts, last_error_code, created_at, "
             "updated_at) SELECT 'cmd-' || " +
             task + ", " + task + ", 'start_continuation', 'key-' || " + task +
             ", '{}', 'processing', 1, '', now(), now() FROM " + series);
}

// The `n` activities of task `task`: a running reasoning (1), a running answer with its message
// id (2), the rest finished tool calls.
bool finalizeSeedActivities(const std::string& task, int n) {
  const std::string t = "'" + task + "'";
  return finalizeSeedExec(
      "INSERT INTO agent_platform_activities (activity_id, task_id, run_id, kind, status, "
      "activity_seq, revision, source_type, source_id, message_id, text_burst_id, "
      "platform_message_id, content_text, text_purpose, started_at, created_at, updated_at) "
      "SELECT 'act-' || " +
      t + " || '-' || g, " + t + ", 'run-' || " + t +
      ", CASE g WHEN 1 THEN 'reasoning' WHEN 2 THEN 'assistant_text' ELSE 'tool_call' END, "
      "CASE WHEN g <= 2 THEN 'running' ELSE 'succeeded' END, g, 1, 'seed', 'act-' || g, "
      "CASE g WHEN 2 THEN 'msg-' || " +
      t +
      " ELSE '' END, CASE g WHEN 2 THEN 'burst-1' ELSE "
      "'' END, CASE g WHEN 2 THEN 'pm-1' ELSE '' END, CASE g WHEN 2 THEN 'The answer.' ELSE "
      "'' END, CASE g WHEN 2 THEN 'undetermined' ELSE '' END, now(), now(), now() FROM "
      "generate_series(1, " +
      std::to_string(n) + ") g");
}

std::map<int, std::vector<Sent>> g_sent;

bool finalizeCaptureAndSeed() {
  bool ok = true;
  for (int n : kActivities) {
    const std::string pool = "capf" + std::to_string(n);
    if (!finalizeSeedTasks(pool, 1, n) || !finalizeSeedActivities(pool + "-0", n)) return false;
    g_sent[n] =
        zelnor::bench::Capture([&] { return Check(finalizeStore(pool + "-0"), "finalize"); }, &ok);
  }
  if (!ok) return false;
  const int count = g_finalizesPerRun * g_blocks;
  for (int n : kActivities) {
    for (const char* side : {"s", "r"}) {
      const std::string pool = "f" + std::to_string(n) + side;
      if (!finalizeSeedTasks(pool, count, n)) return false;
      g_next[pool] = 0;
    }
    // Both sides' activities are seeded in turn, so that neither side's rows sit in colder pages.
    for (int i = 0; i < count; ++i) {
      for (const char* side : {"s", "r"}) {
        const std::string pool = "f" + std::to_string(n) + side;
        if (!finalizeSeedActivities(finalizeTask(pool, i), n)) return false;
      }
    }
  }
  return finalizeSeedExec("ANALYZE");
}

// The retry list's native task rl-task (user 42, bound, its run carrying the start contract) with
// a source request of one admitted video member and 51 terminal retries of it, each a receipt
// command of its own user operation whose retry task is not bound yet.
constexpr int kListedRetries = 51;

bool retryListSeed(zelnor::nativeprotocol::NativeProtocolBinding* bound) {
  const zelnor::nativeprotocol::NativeProtocolBinding b =
      zelnor::testsupport::FixtureBinding("rl-task", "run-rl-task", "th-rl-task", "conv-rl-task");
  *bound = b;
  const orm::Session& s = g_store.DB;
  const zelnor::Time now = zelnor::Time::Now().UTC();
  zelnor::bench::WaitingNativeTaskRows rows = zelnor::bench::WaitingNativeTask(b, b.TaskID, now);
  Result<std::string> context = zelnor::bench::NativeStartContext(b);
  if (!Check(context, "start context")) return false;
  rows.run.ContinuationContextJSON = orm::Json(*context);
  if (!Check(zelnor::bench::CreateNativeTaskRows(g_ctx, s, rows), "retry list task")) return false;
  zelnor::nativeprotocol::PreparedMember m;
  m.LogicalHandle = "h-video";
  m.OutputSlot = "out";
  m.NodeID = "n-video";
  m.NodeLabel = "Video";
  m.NodeInterface = "media.generate.video";
  m.Execution.bytes = R"({"seed":1})";
  Result<zelnor::nativeprotocol::PreparedRequest> source =
      zelnor::nativeprotocol::NewPreparedRequest(b.Scope(), "op-source", {m},
                                                 R"({"canvas_id":"canvas-1"})");
  if (!Check(source, "source request")) return false;
  if (!Check(zelnor::nativeprotocol::NewStore(s).RegisterPolicyApprovedRequest(
                 g_ctx, b.Scope(), source->Request, source->Refs,
                 [](orm::Session&) -> Status { return zelnor::Ok(); }),
             "register source") ||
      !Check(zelnor::testsupport::WriteAdmissionFact(g_ctx, s, b.Scope(), source->Refs[0]),
             "admit source")) {
    return false;
  }
  for (int i = 0; i < kListedRetries; ++i) {
    const std::string op = "uop-" + std::to_string(i);
    const std::string credential = db::NativeProtocolRetryCredential(b.TaskID, b.UserID, op);
    db::nativeProtocolRetryOperation payload;
    payload.Actor = b.UserID;
    payload.Request = {b.ProjectID,
                       b.ThreadID,
                       b.TaskID,
                       source->Request.ID,
                       source->Refs[0].MemberID,
                       source->Refs[0].AttemptID,
                       op};
    db::NativeProtocolRetryReceipt& r = payload.Receipt;
    r.Protocol = b.Protocol;
    r.OperationCredential = credential;
    r.UserOperationID = op;
    r.TaskID = "rl-retry-" + std::to_string(i);
    r.RunID = "run-rl-retry-" + std::to_string(i);
    r.RetryOf = {b.TaskID, source->Request.ID, source->Refs[0]};
    r.Route = std::string(db::kNativeRetryRouteTerminal);
    r.Status = "queued";
    Result<std::string> json = zelnor::json::Marshal(payload);
    if (!Check(json, "receipt")) return false;
    db::AgentPlatformTaskCommandPO cmd;
    cmd.CommandID = credential;
    cmd.TaskID = b.TaskID;
    cmd.CommandType = std::string(db::kNativeRetryCommandType);
    cmd.IdempotencyKey = credential;
    cmd.PayloadJSON = orm::Json(*json);
    cmd.Status = "succeeded";
    cmd.CreatedAt = now.Add(std::chrono::seconds(i));
    cmd.UpdatedAt = cmd.CreatedAt;
    if (!Check(s.Create(g_ctx, &cmd), "receipt command")) return false;
  }
  return true;
}

// Prints the statements of each page of the retry list (50, then 1).
bool retryListStatements() {
  zelnor::nativeprotocol::NativeProtocolBinding b;
  if (!retryListSeed(&b)) return false;
  std::string cursor;
  for (int page = 1; page <= 2; ++page) {
    bool ok = true;
    size_t listed = 0;
    std::vector<Sent> sent = zelnor::bench::Capture(
        [&] {
          Result<db::NativeProtocolRetryList> list = db::ListNativeProtocolRetryOperations(
              g_store, g_ctx, b.Route(), b.UserID, {b.ProjectID, b.ThreadID, b.TaskID, cursor});
          if (!Check(list, "retry list")) return false;
          listed = list->Operations.size();
          cursor = list->NextCursor;
          return true;
        },
        &ok);
    if (!ok) return false;
    std::printf("statements: retry-list page %d of %zu retries %zu\n", page, listed, sent.size());
  }
  return true;
}

void BM_FinalizeStore(benchmark::State& state) {
  const std::string pool = "f" + std::to_string(state.range(0)) + "s";
  zelnor::bench::RunCalls(state, Side::kStore, "finalize failed", [&] {
    auto r = finalizeStore(finalizeTask(pool, g_next[pool]++));
    return r ? zelnor::Ok() : Status(r.error());
  });
}
void BM_FinalizeRawLibpq(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string pool = "f" + std::to_string(n) + "r";
  zelnor::bench::RunCalls(state, Side::kRaw, "raw finalize failed", [&] {
    return finalizeRaw(g_sent[n], "capf" + std::to_string(n) + "-0",
                       finalizeTask(pool, g_next[pool]++));
  });
}

int Run(const std::string& dsn) {
  orm::Session session;
  if (!zelnor::bench::OpenStoreAndRaw(g_ctx, dsn, &session, &g_rawConn)) return 1;
  g_store = db::Database(session, false);
  if (!Check(zelnor::bench::MigrateNativeTaskTables<db::AgentPlatformQuestionPO>(g_ctx, session),
             "tables")) {
    return 1;
  }
  if (!finalizeCaptureAndSeed() || !retryListStatements()) return 1;
  for (int n : kActivities) {
    std::printf("statements: finalisation with %d activities %zu\n", n, g_sent[n].size());
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_FinalizeStore", BM_FinalizeStore),
                  benchmark::RegisterBenchmark("BM_FinalizeRawLibpq", BM_FinalizeRawLibpq)}) {
    for (int n : kActivities) b->Arg(n);
    b->Iterations(g_finalizesPerRun)->Unit(benchmark::kMicrosecond);
  }
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int n : kActivities) {
    const std::string arg =
        "/" + std::to_string(n) + "/iterations:" + std::to_string(g_finalizesPerRun);
    zelnor::bench::PrintRatio(
        reporter, "BM_FinalizeStore" + arg, "BM_FinalizeRawLibpq" + arg,
        "finalisation with " + std::to_string(n) + " activities (target >= 0.8x)");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kRepetitions = 5;
  if (zelnor::bench::SmokeRun()) g_finalizesPerRun = 1;
  g_blocks = zelnor::bench::Repetitions(argc, argv, kRepetitions);
  return zelnor::bench::RunStoreVsRaw(argc, argv, kRepetitions, "finalize_bench", Run);
}
