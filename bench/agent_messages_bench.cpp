// The agent message store against the same statements over raw libpq, on the same server in the
// same run, on a thread of 10^5 messages (every tenth of them in one run, numbered by server_seq):
//   - a history page of 50 forward from a cursor in the middle of the thread (the LEFT JOINs on
//     runs and threads), and one backward;
//   - a run page of 50 after a server sequence in the middle of the run;
//   - CreateAgentPlatformMessage of a new message of the run (BEGIN, the thread's advisory lock, the
//     three duplicate look-ups, the insert, COMMIT).
// The raw side sends the statement texts and values that the session sent for the same operation
// (taken from its observer once at start; a create's new id is put in place of the captured one),
// bound as text, and reads every returned value. Prints the session/raw ratio of the medians and
// the statements each side sent per operation; a ratio is printed only when the counts agree. Works
// in a database of its own, created with a unique name and dropped at the end. Needs
// ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/conversations/agent/messages.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace orm = zelnor::orm;

constexpr int kMessages = 100'000;
constexpr int kPage = 50;
const char* const kThread = "t-bench";
const char* const kProject = "p-bench";
const char* const kRun = "r-bench";

orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;
int64_t g_next_id = 0;

// The cursor of the history pages: the middle of the thread.
zelnor::Time g_cursor_time;
std::string g_cursor_id;
constexpr int64_t kAfterSeq = kMessages / 20;  // the middle of the run

struct Texts {
  std::vector<Sent> forward, backward, run_page, create;
  std::string create_id;  // the message id of the captured create
} g_texts;

// ---- the raw side

// Runs one statement with text parameters and reads every value it returns; false on failure.
bool RawRun(const Sent& s, const std::string& from = {}, const std::string& to = {}) {
  std::vector<std::string> owned;
  owned.reserve(s.params.size());
  std::vector<const char*> values;
  values.reserve(s.params.size());
  for (const std::optional<std::string>& p : s.params) {
    if (!p.has_value()) {
      values.push_back(nullptr);
      continue;
    }
    owned.push_back(!from.empty() && *p == from ? to : *p);
    values.push_back(owned.back().c_str());
  }
  std::string error;
  PGresult* res = zelnor::bench::RawExecValues(g_raw, s.sql, values, &error);
  if (res == nullptr) {
    std::fprintf(stderr, "raw: %s: %s", s.sql.c_str(), error.c_str());
    return false;
  }
  zelnor::bench::ReadEveryValue(res);
  return true;
}

bool RawReplay(const std::vector<Sent>& texts, const std::string& from = {},
               const std::string& to = {}) {
  for (const Sent& s : texts) {
    if (!RawRun(s, from, to)) return false;
  }
  return true;
}

// ---- the session side

using Page = zelnor::Result<std::vector<db::AgentPlatformMessagePO>>;

Page SessionForward() {
  return db::ListAgentPlatformMessages(g_store, Context::Background(), kProject, kThread, "",
                                       g_cursor_time, g_cursor_id, kPage);
}
Page SessionBackward() {
  return db::ListAgentPlatformMessagesBefore(g_store, Context::Background(), kProject, kThread, "",
                                             g_cursor_time, g_cursor_id, kPage);
}
Page SessionRunPage() {
  return db::ListAgentPlatformMessagesByRun(g_store, Context::Background(), kThread, kRun,
                                            kAfterSeq, kPage, "");
}

zelnor::Status SessionCreate(const std::string& id) {
  db::AgentPlatformMessagePO m;
  m.MessageID = id;
  m.ThreadID = kThread;
  m.ProjectID = kProject;
  m.ConversationID = "c-bench";
  m.RunID = kRun;
  m.PlatformSSEID = id;
  m.PlatformMessageID = id;
  m.IdempotencyKey = id;
  m.Role = "assistant";
  m.ContentText = "streamed reply";
  m.Visibility = "visible";
  m.Status = "streaming";
  return db::CreateAgentPlatformMessage(g_store, Context::Background(), &m);
}

// ---- benchmarks

std::string NextID(const char* prefix) { return prefix + std::to_string(++g_next_id); }

template <Page (*Fn)()>
void SessionPage(benchmark::State& state) {
  RunCalls(state, Side::kStore, "page failed", [] {
    Page page = Fn();
    benchmark::DoNotOptimize(page);
    return page && page->size() == kPage;
  });
}

void RawPage(benchmark::State& state, const std::vector<Sent>& texts) {
  RunCalls(state, Side::kRaw, "raw page failed", [&] { return RawReplay(texts); });
}

void BM_HistoryForwardSession(benchmark::State& state) { SessionPage<SessionForward>(state); }
void BM_HistoryForwardRawLibpq(benchmark::State& state) { RawPage(state, g_texts.forward); }
void BM_HistoryBackwardSession(benchmark::State& state) { SessionPage<SessionBackward>(state); }
void BM_HistoryBackwardRawLibpq(benchmark::State& state) { RawPage(state, g_texts.backward); }
void BM_RunPageSession(benchmark::State& state) { SessionPage<SessionRunPage>(state); }
void BM_RunPageRawLibpq(benchmark::State& state) { RawPage(state, g_texts.run_page); }

void BM_CreateMessageSession(benchmark::State& state) {
  RunCalls(state, Side::kStore, "", [] { return SessionCreate(NextID("bench-s-")); });
}

void BM_CreateMessageRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw create failed",
           [] { return RawReplay(g_texts.create, g_texts.create_id, NextID("bench-r-")); });
}

BENCHMARK(BM_HistoryForwardSession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryForwardRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryBackwardSession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryBackwardRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunPageSession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunPageRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateMessageSession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateMessageRawLibpq)->Unit(benchmark::kMicrosecond);

// 10^5 messages of one thread, seven to a second, every tenth in the run (server_seq = its number
// there), a few hidden; the two runs, and the thread table (thread id and type) the history join
// reads.
bool Seed(const Context& ctx) {
  if (!Check(g_session.AutoMigrate<db::AgentPlatformMessagePO, db::AgentPlatformRunPO>(ctx),
             "migrate")) {
    return false;
  }
  const std::string seed =
      "CREATE TABLE IF NOT EXISTS threads (thread_id text PRIMARY KEY, type text);"
      "INSERT INTO threads (thread_id, type) VALUES ('t-bench', 'chat');"
      "INSERT INTO agent_platform_messages (message_id, thread_id, project_id, run_id, server_seq, "
      "role, content_text, visibility, created_at, updated_at) "
      "SELECT 'm' || lpad(i::text, 6, '0'), 't-bench', 'p-bench', "
      "CASE WHEN i % 10 = 0 THEN 'r-bench' WHEN i % 97 = 0 THEN 'r-wf' ELSE '' END, "
      "CASE WHEN i % 10 = 0 THEN i / 10 ELSE 0 END, "
      "CASE WHEN i % 2 = 0 THEN 'user' ELSE 'assistant' END, 'message text ' || i, "
      "CASE WHEN i % 89 = 0 THEN 'internal' ELSE 'visible' END, "
      "timestamptz '2026-01-01 00:00:00+00' + (i / 7) * interval '1 second', now() "
      "FROM generate_series(1, " +
      std::to_string(kMessages) +
      ") AS i;"
      "ANALYZE agent_platform_messages; ANALYZE agent_platform_runs; ANALYZE threads";
  for (auto [id, client] : {std::pair{"r-bench", "client-1"}, std::pair{"r-wf", "wf:1:n:a"}}) {
    db::AgentPlatformRunPO run;
    run.RunID = id;
    run.ClientRunID = client;
    if (!Check(g_session.Create(ctx, &run), "run")) return false;
  }
  if (!Check(g_session.ExecScript(ctx, seed), "seed")) return false;
  db::AgentPlatformMessagePO middle;
  if (!Check(g_session.Model<db::AgentPlatformMessagePO>()
                 .Where("message_id = ?", "m050000")
                 .First(ctx, &middle),
             "cursor")) {
    return false;
  }
  g_cursor_time = middle.CreatedAt;
  g_cursor_id = middle.MessageID;
  return true;
}

template <class F>
std::vector<Sent> Capture(F fn, bool* ok) {
  return zelnor::bench::Capture([&] { return fn(); }, ok);
}

bool CaptureTexts() {
  bool ok = true;
  g_texts.forward = Capture([&] { return Check(SessionForward(), "forward"); }, &ok);
  g_texts.backward = Capture([&] { return Check(SessionBackward(), "backward"); }, &ok);
  g_texts.run_page = Capture([&] { return Check(SessionRunPage(), "run page"); }, &ok);
  g_texts.create_id = "capture-1";
  g_texts.create = Capture([&] { return Check(SessionCreate(g_texts.create_id), "create"); }, &ok);
  if (g_texts.forward.size() != 1 || g_texts.backward.size() != 1 || g_texts.run_page.size() != 1 ||
      g_texts.create.size() != 7) {
    std::fprintf(stderr, "unexpected statement counts: %zu %zu %zu %zu\n", g_texts.forward.size(),
                 g_texts.backward.size(), g_texts.run_page.size(), g_texts.create.size());
    return false;
  }
  // The raw side replays them; one pass each proves that its values fit.
  return ok && RawReplay(g_texts.forward) && RawReplay(g_texts.backward) &&
         RawReplay(g_texts.run_page) && RawReplay(g_texts.create, g_texts.create_id, "capture-2");
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!zelnor::bench::OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  if (!Seed(ctx)) return 1;
  g_store = db::Database(g_session, false);
  if (!CaptureTexts()) return 1;

  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  zelnor::bench::PrintRatio(reporter, "BM_HistoryForwardSession", "BM_HistoryForwardRawLibpq",
                            "thread history page of 50, forward from the middle of 10^5 messages");
  zelnor::bench::PrintRatio(reporter, "BM_HistoryBackwardSession", "BM_HistoryBackwardRawLibpq",
                            "thread history page of 50, backward from the middle of 10^5 messages");
  zelnor::bench::PrintRatio(reporter, "BM_RunPageSession", "BM_RunPageRawLibpq",
                            "run page of 50 after the middle of a run of 10^4 messages");
  zelnor::bench::PrintRatio(reporter, "BM_CreateMessageSession", "BM_CreateMessageRawLibpq",
                            "CreateAgentPlatformMessage (lock, three look-ups, insert)");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "agent_messages_bench", zelnor::bench::Run);
}
