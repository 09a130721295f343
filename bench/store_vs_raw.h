// What the benchmarks that race a store (the ORM session) against the same statements over raw
// libpq share: the store's sessions with an observer that counts every statement on the sending
// thread and captures the texts (and arguments) of one call, raw connections, one-statement raw
// calls counted alike, the "statements" counter of a benchmark, and the line that prints a pair's
// ratio only when both sides sent as many statements.
//
//   if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;   // or OpenStore(ctx, dsn, 1)
//   bool ok = true;                                                   //    per writer + ConnectRaw
//   std::vector<Sent> sent = Capture([&] { return Check(Call(store), "call"); }, &ok);
//   void BM_CallStore(benchmark::State& state) {
//     RunCalls(state, Side::kStore, "call failed", [] { return Call(store); });
//   }
//   void BM_CallRawLibpq(benchmark::State& state) {   // RawExec... count Side::kRaw
//     RunCalls(state, Side::kRaw, "raw call failed", [] { return RawCall(sent); });
//   }
//   PrintRatio(reporter, "BM_CallStore", "BM_CallRawLibpq", "call");
//
//   int main(int argc, char** argv) { return RunStoreVsRaw(argc, argv, 5, "call_bench", Run); }
//
// Multi-threaded writers use RunWriters (and PrintRates) instead of RunCalls.
#pragma once

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {

// Who sent a statement: the store (counted by its sessions' observer) or the raw libpq side
// (counted by RawExec and RawExecSent).
enum class Side { kStore = 0, kRaw = 1 };

// Statements `side` has sent from the calling thread. The observer runs on the thread that sends,
// so a benchmark's threads each count their own; a "statements" counter averaged over iterations
// then sums them.
inline int64_t& SentHereCell(Side side) {
  thread_local int64_t sent[2] = {0, 0};
  return sent[static_cast<int>(side)];
}
inline int64_t SentHere(Side side) { return SentHereCell(side); }
inline void CountSent(Side side) { ++SentHereCell(side); }

// One statement as the store sent it: the text and the arguments as libpq text (nothing for NULL).
struct Sent {
  std::string sql;
  std::vector<std::optional<std::string>> params;
};

// `v` as the text a raw caller binds for it.
inline std::optional<std::string> AsText(const orm::Value& v) {
  switch (v.kind()) {
    case orm::Value::Kind::kNull:
      return std::nullopt;
    case orm::Value::Kind::kInt:
      return std::to_string(v.int_value());
    case orm::Value::Kind::kFloat: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", v.float_value());
      return std::string(buf);
    }
    case orm::Value::Kind::kBool:
      return std::string(v.bool_value() ? "true" : "false");
    case orm::Value::Kind::kTime:
      return Time::FromUnixMicro(v.time_micros()).FormatRFC3339Nano();
    default:
      return v.text();
  }
}

// The text of a list as the store binds it: one PostgreSQL array parameter ("= ANY($n)").
inline std::string RawArray(const std::vector<std::string>& values) {
  std::vector<orm::Value> items;
  items.reserve(values.size());
  for (const std::string& v : values) items.push_back(orm::Value::Text(v));
  return AsText(orm::ArrayLiteral(items)).value_or("{}");
}

// The statements the store sends while capturing is on (see Capture).
struct CaptureLog {
  std::mutex mu;
  bool on = false;
  std::vector<Sent> sent;
};
inline CaptureLog& TheCaptureLog() {
  static CaptureLog log;
  return log;
}

// Options for a store session: its observer counts each statement for Side::kStore and records it
// while a Capture runs; `max_open` as orm::Options (1: one connection, for a writer of its own).
inline orm::Options StoreOptions(int max_open = 0) {
  orm::Options options;
  options.max_open = max_open;
  options.observer.after = [](const Context&, const orm::StatementInfo& s,
                              const orm::StatementResult&) {
    CountSent(Side::kStore);
    CaptureLog& log = TheCaptureLog();
    std::lock_guard lock(log.mu);
    if (!log.on) return;
    Sent sent{std::string(s.sql), {}};
    sent.params.reserve(s.args.size());
    for (const orm::Value& v : s.args) sent.params.push_back(AsText(v));
    log.sent.push_back(std::move(sent));
  };
  return options;
}

// The sessions and raw connections OpenStore and ConnectRaw opened; RunStoreVsRaw closes them.
// Both may run on several threads at once (a program with many writers connects them in
// parallel).
struct Opened {
  std::mutex mu;
  std::vector<orm::Session> sessions;
  std::vector<PGconn*> raw;
};
inline Opened& TheOpened() {
  static Opened opened;
  return opened;
}

// A PostgreSQL session on `dsn` with StoreOptions(max_open), closed by RunStoreVsRaw.
inline Result<orm::Session> OpenStore(const Context& ctx, const std::string& dsn,
                                      int max_open = 0) {
  Result<orm::Session> session = orm::Open(ctx, orm::kPostgres, dsn, StoreOptions(max_open));
  if (session) {
    Opened& opened = TheOpened();
    std::lock_guard lock(opened.mu);
    opened.sessions.push_back(*session);
  }
  return session;
}

// The statements the store sends while `fn` runs; `*ok` becomes false when `fn` answers false.
inline std::vector<Sent> Capture(const std::function<bool()>& fn, bool* ok) {
  CaptureLog& log = TheCaptureLog();
  {
    std::lock_guard lock(log.mu);
    log.sent.clear();
    log.on = true;
  }
  const bool done = fn();
  *ok = done && *ok;
  std::lock_guard lock(log.mu);
  log.on = false;
  return std::move(log.sent);
}

// The texts of `sent`, in order.
inline std::vector<std::string> Texts(const std::vector<Sent>& sent) {
  std::vector<std::string> texts;
  texts.reserve(sent.size());
  for (const Sent& s : sent) texts.push_back(s.sql);
  return texts;
}

// `dsn` with sessions that work in `schema` (its search path), for a program that seeds one table
// size per schema.
inline std::string InSchema(const std::string& dsn, const std::string& schema) {
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) {
    return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema;
  }
  return dsn + " options='-csearch_path=" + schema + "'";
}

// A raw connection to `dsn` in UTC, or nullptr (the failure printed); RunStoreVsRaw finishes it.
inline PGconn* ConnectRaw(const std::string& dsn) {
  PGconn* conn = PQconnectdb(dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(conn));
    PQfinish(conn);
    return nullptr;
  }
  PQclear(PQexec(conn, "SET TimeZone = 'UTC'"));
  Opened& opened = TheOpened();
  std::lock_guard lock(opened.mu);
  opened.raw.push_back(conn);
  return conn;
}

// The usual pair of a single-connection-per-side program: OpenStore (with max_open) into `*session`
// and ConnectRaw into `*raw`; false (the failure printed) when either fails.
inline bool OpenStoreAndRaw(const Context& ctx, const std::string& dsn, orm::Session* session,
                            PGconn** raw, int max_open = 0) {
  Result<orm::Session> opened = OpenStore(ctx, dsn, max_open);
  if (!Check(opened, "open")) return false;
  *session = *opened;
  *raw = ConnectRaw(dsn);
  return *raw != nullptr;
}

// The pairs of a many-writer program: for each of `n` writers a single-connection OpenStore
// session into `*sessions` and a ConnectRaw connection into `*raw`, opened at once (a connection
// takes tens of milliseconds on a busy server); false (the failure printed) when one fails.
inline bool OpenWriters(const Context& ctx, const std::string& dsn, int n,
                        std::vector<orm::Session>* sessions, std::vector<PGconn*>* raw) {
  std::vector<std::optional<Result<orm::Session>>> opened(static_cast<size_t>(n));
  std::vector<PGconn*> conns(static_cast<size_t>(n), nullptr);
  {
    std::vector<std::jthread> connecting;
    for (int w = 0; w < n; ++w) {
      connecting.emplace_back([&, w] {
        opened[static_cast<size_t>(w)] = OpenStore(ctx, dsn, 1);
        conns[static_cast<size_t>(w)] = ConnectRaw(dsn);
      });
    }
  }
  bool ok = true;
  for (size_t w = 0; w < opened.size(); ++w) {
    if (ok && !Check(*opened[w], "open")) ok = false;
    if (ok && opened[w]->has_value()) sessions->push_back(**opened[w]);
    if (conns[w] == nullptr) ok = false;
    raw->push_back(conns[w]);  // the caller closes them, failed or not
  }
  return ok;
}

// Sends `sql` with `values` (nullptr for NULL) as text over `conn`, counted for Side::kRaw. The
// result, or nullptr with the server's message in `*error`.
inline PGresult* RawExecValues(PGconn* conn, const std::string& sql,
                               const std::vector<const char*>& values, std::string* error) {
  CountSent(Side::kRaw);
  PGresult* res = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
  const ExecStatusType st = PQresultStatus(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    *error = PQresultErrorMessage(res);
    PQclear(res);
    return nullptr;
  }
  return res;
}

// RawExecValues with text parameters none of which is NULL.
inline PGresult* RawExec(PGconn* conn, const std::string& sql,
                         const std::vector<std::string>& params, std::string* error) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  return RawExecValues(conn, sql, values, error);
}

// RawExecValues with text parameters, nothing for NULL.
inline PGresult* RawExecNullable(PGconn* conn, const std::string& sql,
                                 const std::vector<std::optional<std::string>>& params,
                                 std::string* error) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  return RawExecValues(conn, sql, values, error);
}

// RawExecValues with the text and arguments the store sent.
inline PGresult* RawExecSent(PGconn* conn, const Sent& sent, std::string* error) {
  return RawExecNullable(conn, sent.sql, sent.params, error);
}

// Reads every value of `res` (as a caller that uses them would), and clears it.
inline void ReadEveryValue(PGresult* res) {
  size_t bytes = 0;
  for (int r = 0; r < PQntuples(res); ++r) {
    for (int c = 0; c < PQnfields(res); ++c) bytes += std::string(PQgetvalue(res, r, c)).size();
  }
  benchmark::DoNotOptimize(bytes);
  PQclear(res);
}

// The captured statements with every text parameter that starts with `from` starting with `to`.
inline std::vector<Sent> Renamed(const std::vector<Sent>& sent, const std::string& from,
                                 const std::string& to) {
  std::vector<Sent> out = sent;
  for (Sent& s : out) {
    for (auto& p : s.params) {
      if (p && p->starts_with(from)) p = to + p->substr(from.size());
    }
  }
  return out;
}

// Replays statements the store sent (captured) on the raw connection, each counted; on a failure
// prints it, rolls back (unless the failing statement was the COMMIT) and answers false.
inline bool RawReplaySent(PGconn* conn, const std::vector<Sent>& statements) {
  for (const Sent& s : statements) {
    std::string error;
    PGresult* res = RawExecSent(conn, s, &error);
    if (res == nullptr) {
      std::fprintf(stderr, "raw: %s", error.c_str());
      if (s.sql != "COMMIT") RawExecValues(conn, "ROLLBACK", {}, &error);
      return false;
    }
    ReadEveryValue(res);
  }
  return true;
}

// Prints the plan of `sql` with `params` (EXPLAIN over `conn`) as "what plan:" and its lines, then,
// when the plan scans a table sequentially, "what scans the table: propose to the host's migration
// `proposal`".
inline void PrintPlan(PGconn* conn, const std::string& what, const std::string& sql,
                      const std::vector<std::optional<std::string>>& params,
                      const std::string& proposal) {
  std::string error;
  PGresult* res = RawExecNullable(conn, "EXPLAIN " + sql, params, &error);
  if (res == nullptr) {
    std::printf("%s plan: %s", what.c_str(), error.c_str());
    return;
  }
  bool seq = false;
  std::printf("%s plan:\n", what.c_str());
  for (int r = 0; r < PQntuples(res); ++r) {
    const std::string line = PQgetvalue(res, r, 0);
    seq = seq || line.find("Seq Scan") != std::string::npos;
    std::printf("  %s\n", line.c_str());
  }
  PQclear(res);
  if (seq) {
    std::printf("%s scans the table: propose to the host's migration %s\n", what.c_str(),
                proposal.c_str());
  }
}

// Sets the "statements" counter: `sent` (this thread's, over the run) per iteration of all
// threads.
inline void SetStatements(benchmark::State& state, int64_t sent) {
  state.counters["statements"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kAvgIterations);
}

// The loop of a benchmark of one call: `call()` every iteration, stopping at the first failure (a
// false answer, reported as `failure`, or a failed Status, reported with its error). Sets
// "statements" (of `side`, per call).
template <class Call>
void RunCalls(benchmark::State& state, Side side, const char* failure, Call call) {
  const int64_t before = SentHere(side);
  for (auto _ : state) {
    if constexpr (std::is_same_v<decltype(call()), Status>) {
      if (Status st = call(); !st.ok()) {
        state.SkipWithError(st.error().Text().c_str());
        break;
      }
    } else if (!call()) {
      state.SkipWithError(failure);
      break;
    }
  }
  SetStatements(state, SentHere(side) - before);
}

// The 95th percentile of the durations, in milliseconds.
inline double P95Millis(std::vector<double>& millis) {
  if (millis.empty()) return 0;
  std::sort(millis.begin(), millis.end());
  return millis[std::min(millis.size() - 1, millis.size() * 95 / 100)];
}

// The q-quantile (0 to 1) of the values, which it sorts.
inline double Quantile(std::vector<double>& values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<size_t>(static_cast<double>(values.size()) * q))];
}

// RunCalls that also sets "p95_ms" (the 95th percentile of the calls' durations, in milliseconds,
// averaged over threads).
template <class Call>
void RunTimedCalls(benchmark::State& state, Side side, const char* failure, Call call) {
  const int64_t before = SentHere(side);
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!call()) {
      state.SkipWithError(failure);
      break;
    }
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.counters["p95_ms"] = benchmark::Counter(P95Millis(millis), benchmark::Counter::kAvgThreads);
  SetStatements(state, SentHere(side) - before);
}

// The loop of a benchmark whose threads are writers: `op(thread, i, &error)` for the i-th
// iteration of this thread, stopping at the first failure with its error. Sets the counters `rate`
// (`units` per operation, per second) and "statements" (of `side`, per operation).
template <class Op>
void RunWriters(benchmark::State& state, Side side, const char* rate, int units, Op op) {
  const int thread = state.thread_index();
  const int64_t before = SentHere(side);
  int64_t i = 0;
  for (auto _ : state) {
    std::string error;
    if (!op(thread, i++, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.counters[rate] =
      benchmark::Counter(static_cast<double>(i * units), benchmark::Counter::kIsRate);
  SetStatements(state, SentHere(side) - before);
}

// Prints "what: store N rate, raw libpq M rate" from the pair's `rate` counters.
inline void PrintRates(const RatioReporter& reporter, const std::string& store,
                       const std::string& raw, const std::string& what, const char* rate) {
  std::printf("%s: store %.0f %s, raw libpq %.0f %s\n", what.c_str(),
              reporter.Counter(store, rate).value_or(0), rate,
              reporter.Counter(raw, rate).value_or(0), rate);
}

// Prints the pair `store` / `raw` as "what: store speed / raw libpq speed ..." with the statements
// per operation, or, when the two sides' "statements" counters differ, that they do and no ratio.
// Nothing measured (a benchmark filtered out or failed): "what: not measured".
inline void PrintRatio(const RatioReporter& reporter, const std::string& store,
                       const std::string& raw, const std::string& what) {
  const std::optional<double> ss = reporter.Counter(store, "statements");
  const std::optional<double> rs = reporter.Counter(raw, "statements");
  const std::optional<Ratio> r = reporter.RatioOf(store, raw);
  if (!ss || !rs || !r) {
    std::printf("%s: not measured\n", what.c_str());
    return;
  }
  if (*ss != *rs) {
    std::printf("%s: statements differ (store %g, raw %g); no ratio\n", what.c_str(), *ss, *rs);
    return;
  }
  std::printf(
      "%s: store speed / raw libpq speed %.3fx (store/raw time %.3f), statements per "
      "operation %g\n",
      what.c_str(), 1 / r->real, r->real, *ss);
}

// PrintRates (when both sides ran) and PrintRatio of one pair.
inline void PrintRatesAndRatio(const RatioReporter& reporter, const std::string& store,
                               const std::string& raw, const std::string& what, const char* rate) {
  if (reporter.Find(store) != nullptr && reporter.Find(raw) != nullptr) {
    PrintRates(reporter, store, raw, what, rate);
  }
  PrintRatio(reporter, store, raw, what);
}

// The main of a store-against-raw program: InitializePaired with `repetitions`, then `run` in a
// scratch database named after `program` (RunInScratchDatabase), after which every session and raw
// connection opened through OpenStore and ConnectRaw is closed, before the database is dropped.
// Answers the program's exit status.
inline int RunStoreVsRaw(int argc, char** argv, int repetitions, const std::string& program,
                         const std::function<int(const std::string& dsn)>& run) {
  InitializePaired(argc, argv, repetitions);
  const int rc = RunInScratchDatabase(program, [&](const std::string& dsn) {
    const int rc = run(dsn);
    Opened& opened = TheOpened();
    for (PGconn* conn : opened.raw) PQfinish(conn);
    for (orm::Session& session : opened.sessions) session.Close();
    opened.raw.clear();
    opened.sessions.clear();
    return rc;
  });
  benchmark::Shutdown();
  return rc;
}

}  // namespace zelnor::bench
