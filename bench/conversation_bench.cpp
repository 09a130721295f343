// The message store of chat threads against the same statements over raw libpq, on the same server
// in the same run, over 10^4 threads holding 10^6 messages:
//   - CreateMessage of a user message and then of its reply (the user message: BEGIN, the thread
//     FOR UPDATE, the latest message, the insert, COMMIT; the reply: the latest message, the
//     insert);
//   - GetMessagesByThreadID of threads of 10, 1,000 and 10,000 messages.
// The raw side sends the statement texts and values that the session sent for the same operation
// (taken from its observer once at start; a create's new ids are put in place of the captured
// ones), bound as text, and reads every returned value. Prints the session/raw ratio of the medians
// (p50; the p99 of each side is in its "p99_us" counter) and the statements each side sent per
// operation; a ratio is printed only when the counts agree. The process logger is set to warnings,
// as a service runs it, so the per-message Info line costs its level test. Works in a database of
// its own, dropped at the end. Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/conversations/threads/messages.h"
#include "zelnor/database/database.h"
#include "zelnor/obs/log.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace orm = zelnor::orm;

// 10^4 threads and 10^6 messages; a tenth of each under the smoke run (SmokeRun), whose seed would
// otherwise take most of its time.
int Threads() { return SmokeRun() ? 1'000 : 10'000; }
int Messages() { return SmokeRun() ? 100'000 : 1'000'000; }
const char* const kCreateThread = "t-create";
const std::pair<const char*, int> kSized[] = {{"t-10", 10}, {"t-1k", 1'000}, {"t-10k", 10'000}};

orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;

struct Texts {
  std::vector<Sent> create;  // user message, then reply
  std::string user_id, reply_id;
  std::vector<Sent> list[3];
} g_texts;

// A logger that keeps warnings and errors and drops them.
struct WarningsOnly : obs::Logger {
  bool Enabled(obs::Level level) const override { return level >= obs::Level::kWarn; }
  void Write(obs::Level, std::string_view, const obs::Fields&) noexcept override {}
};

// ---- the raw side

bool RawRun(const Sent& s, const std::vector<std::pair<std::string, std::string>>& swaps) {
  std::vector<std::string> owned;
  owned.reserve(s.params.size());
  std::vector<const char*> values;
  values.reserve(s.params.size());
  for (const std::optional<std::string>& p : s.params) {
    if (!p.has_value()) {
      values.push_back(nullptr);
      continue;
    }
    std::string v = *p;
    for (const auto& [from, to] : swaps) {
      if (v == from) v = to;
    }
    owned.push_back(std::move(v));
    values.push_back(owned.back().c_str());
  }
  std::string error;
  PGresult* res = RawExecValues(g_raw, s.sql, values, &error);
  if (res == nullptr) {
    std::fprintf(stderr, "raw: %s: %s", s.sql.c_str(), error.c_str());
    return false;
  }
  ReadEveryValue(res);
  return true;
}

bool RawReplay(const std::vector<Sent>& texts,
               const std::vector<std::pair<std::string, std::string>>& swaps = {}) {
  for (const Sent& s : texts) {
    if (!RawRun(s, swaps)) return false;
  }
  return true;
}

// ---- the session side

int64_t g_next = 0;

bool SessionCreatePair(std::string* user, std::string* reply) {
  Result<db::MessagePO> u =
      db::CreateMessage(g_store, Context::Background(), "user", kCreateThread, "question", 7);
  if (!u) return Check(u, "user message");
  Result<db::MessagePO> r =
      db::CreateMessage(g_store, Context::Background(), "assistant", kCreateThread, "answer", 7);
  if (!r) return Check(r, "reply");
  if (user != nullptr) *user = u->MessageID;
  if (reply != nullptr) *reply = r->MessageID;
  return true;
}

template <int I>
bool SessionList() {
  Result<std::vector<db::MessagePO>> page =
      db::GetMessagesByThreadID(g_store, Context::Background(), kSized[I].first);
  benchmark::DoNotOptimize(page);
  return page && static_cast<int>(page->size()) == kSized[I].second;
}

// The p99 of the iteration times of `state`'s run, in microseconds.
template <class Call>
void RunTimed(benchmark::State& state, Side side, const char* failure, Call call) {
  std::vector<double> micros;
  RunCalls(state, side, failure, [&] {
    auto start = std::chrono::steady_clock::now();
    bool ok = call();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    return ok;
  });
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}

void BM_CreateUserAndReplySession(benchmark::State& state) {
  RunTimed(state, Side::kStore, "create failed",
           [] { return SessionCreatePair(nullptr, nullptr); });
}
void BM_CreateUserAndReplyRawLibpq(benchmark::State& state) {
  RunTimed(state, Side::kRaw, "raw create failed", [] {
    ++g_next;
    return RawReplay(g_texts.create, {{g_texts.user_id, "raw-u-" + std::to_string(g_next)},
                                      {g_texts.reply_id, "raw-r-" + std::to_string(g_next)}});
  });
}

template <int I>
void ListSession(benchmark::State& state) {
  RunTimed(state, Side::kStore, "list failed", [] { return SessionList<I>(); });
}
template <int I>
void ListRaw(benchmark::State& state) {
  RunTimed(state, Side::kRaw, "raw list failed", [] { return RawReplay(g_texts.list[I]); });
}

BENCHMARK(BM_CreateUserAndReplySession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateUserAndReplyRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(ListSession<0>)->Name("BM_List10Session")->Unit(benchmark::kMicrosecond);
BENCHMARK(ListRaw<0>)->Name("BM_List10RawLibpq")->Unit(benchmark::kMicrosecond);
BENCHMARK(ListSession<1>)->Name("BM_List1kSession")->Unit(benchmark::kMicrosecond);
BENCHMARK(ListRaw<1>)->Name("BM_List1kRawLibpq")->Unit(benchmark::kMicrosecond);
BENCHMARK(ListSession<2>)->Name("BM_List10kSession")->Unit(benchmark::kMicrosecond);
BENCHMARK(ListRaw<2>)->Name("BM_List10kRawLibpq")->Unit(benchmark::kMicrosecond);

// 10^4 threads; the three sized threads hold 10, 1,000 and 10,000 messages, the rest of the 10^6
// are spread over the other threads, ten to a turn, every turn opened by a user message.
bool Seed(const Context& ctx) {
  if (!Check(g_session.AutoMigrate<db::ThreadPO, db::MessagePO>(ctx), "migrate")) return false;
  int sized = 0;
  for (const auto& [id, n] : kSized) sized += n;
  const int spread = Messages() - sized;
  const int others = Threads() - 4;
  std::string seed =
      "INSERT INTO threads (thread_id, user_id, project_id, current_chat_turn, "
      "completed_chat_turn, created_at, updated_at, last_activity_at, title, type) "
      "SELECT 't' || i, i % 500 + 1, 'p' || (i % 2000), 0, 0, now(), now(), now(), 'chat', "
      "'normal' FROM generate_series(1, " +
      std::to_string(others) +
      ") AS i;"
      "INSERT INTO threads (thread_id, user_id, project_id, created_at, updated_at, "
      "last_activity_at, title, type) VALUES "
      "('t-10', 7, 'p-bench', now(), now(), now(), 'chat', 'normal'),"
      "('t-1k', 7, 'p-bench', now(), now(), now(), 'chat', 'normal'),"
      "('t-10k', 7, 'p-bench', now(), now(), now(), 'chat', 'normal'),"
      "('t-create', 7, 'p-bench', now(), now(), now(), 'chat', 'normal');"
      "INSERT INTO messages (message_id, message_type, thread_id, sender_id, turn, sort_order, "
      "content, parent_message_id, created_at, updated_at) "
      "SELECT 'm' || i, CASE WHEN i % 10 = 0 THEN 'user' ELSE 'assistant' END, "
      "'t' || (i % " +
      std::to_string(others) + " + 1), 7, i / " + std::to_string(others * 10) +
      " + 1, i % 10, 'message text ' || i, '', now(), now() FROM generate_series(0, " +
      std::to_string(spread - 1) + ") AS i;";
  for (const auto& [id, n] : kSized) {
    seed +=
        "INSERT INTO messages (message_id, message_type, thread_id, sender_id, turn, "
        "sort_order, content, parent_message_id, created_at, updated_at) "
        "SELECT 'm' || i, CASE WHEN i % 10 = 0 THEN 'user' ELSE 'assistant' END, '" +
        std::string(id) + "', 7, i / 10 + 1, i % 10, 'message text ' || i, '', now(), now() " +
        "FROM generate_series(0, " + std::to_string(n - 1) + ") AS i;";
  }
  seed += "ANALYZE threads; ANALYZE messages";
  return Check(g_session.ExecScript(ctx, seed), "seed");
}

bool CaptureTexts() {
  bool ok = true;
  g_texts.create =
      Capture([&] { return SessionCreatePair(&g_texts.user_id, &g_texts.reply_id); }, &ok);
  g_texts.list[0] = Capture([&] { return SessionList<0>(); }, &ok);
  g_texts.list[1] = Capture([&] { return SessionList<1>(); }, &ok);
  g_texts.list[2] = Capture([&] { return SessionList<2>(); }, &ok);
  if (!ok || g_texts.create.size() != 7 || g_texts.list[0].size() != 1) {
    std::fprintf(stderr, "unexpected statements: create %zu, list %zu\n", g_texts.create.size(),
                 g_texts.list[0].size());
    return false;
  }
  // The raw side replays them once, so its values are known to fit.
  return RawReplay(g_texts.create, {{g_texts.user_id, "raw-u-0"}, {g_texts.reply_id, "raw-r-0"}}) &&
         RawReplay(g_texts.list[0]) && RawReplay(g_texts.list[1]) && RawReplay(g_texts.list[2]);
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  obs::SetGlobalLogger(std::make_shared<WarningsOnly>());
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  if (!Seed(ctx)) return 1;
  g_store = db::Database(g_session, false);
  if (!CaptureTexts()) return 1;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_CreateUserAndReplySession", "BM_CreateUserAndReplyRawLibpq",
             "CreateMessage of a user message and its reply");
  PrintRatio(reporter, "BM_List10Session", "BM_List10RawLibpq",
             "GetMessagesByThreadID, 10 messages");
  PrintRatio(reporter, "BM_List1kSession", "BM_List1kRawLibpq",
             "GetMessagesByThreadID, 1,000 messages");
  PrintRatio(reporter, "BM_List10kSession", "BM_List10kRawLibpq",
             "GetMessagesByThreadID, 10,000 messages");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "conversation_bench", zelnor::bench::Run);
}
