// The database session against raw libpq on the same server in the same run: a single-row insert, a
// primary-key read, and a three-insert transaction with a savepoint. Prints the session/raw ratio
// of each pair (medians of interleaved repetitions, wall time and client CPU) and the statements
// the server received per operation from each side, counted on the wire by a loopback proxy in a
// separate pass so that the timed runs go straight to the server (beside the session's own count
// from its statement observer; the timed runs have none). Needs ZELNOR_TEST_POSTGRES_DSN
// (skips with a message without it).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired.h"
#include "tests/support/counting_proxy.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/session.h"

namespace {

using zelnor::Context;
using zelnor::Time;
namespace orm = zelnor::orm;

// Times the same three database operations through the session and through libpq, on one table
// that both sides share. Each operation is a function that takes its connection and an error
// string and returns false on failure; kPairs ties the two versions together, and both the timed
// loops and the statement count call them through it. The connections, table name and seeded id
// are globals that main must fill before the benchmarks run. Main then runs the timings, counts
// statements, prints the ratios and drops the table.
struct BenchRow {
  int64_t ID = 0;
  std::string Name;
  int64_t Value = 0;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Schema& OrmSchema();
};

// Set this before the first use of OrmSchema or of any raw operation: they build function-local
// statics from it once, and a later change would not reach them.
std::string g_table;

const orm::Schema& BenchRow::OrmSchema() {
  static const orm::Schema schema = orm::Declare<BenchRow>(g_table)
                                        .Field("ID", &BenchRow::ID)
                                        .PrimaryKey()
                                        .AutoIncrement()
                                        .Field("Name", &BenchRow::Name)
                                        .Field("Value", &BenchRow::Value)
                                        .Field("CreatedAt", &BenchRow::CreatedAt)
                                        .Field("UpdatedAt", &BenchRow::UpdatedAt)
                                        .Build();
  return schema;
}

orm::Session g_db;
PGconn* g_raw = nullptr;
// Id of the row main seeds, which both read operations fetch.
int64_t g_read_id = 0;

// ---- the operations of each pair, once (the benchmarks loop over them; the statement count runs
// them through the counting proxy)

PGresult* RawExec(PGconn* raw, const std::string& sql, std::initializer_list<std::string> params) {
  // These pointers borrow from the strings in params, which live until the caller's full
  // expression ends and so outlast the PQexecParams call. Null types let the server infer them,
  // and the null formats and final 0 select text for parameters and results.
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  return PQexecParams(raw, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                      nullptr, nullptr, 0);
}

// Clears res; false (and the message in *error) unless it succeeded.
bool RawOk(PGresult* res, std::string* error) {
  ExecStatusType st = PQresultStatus(res);
  const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  // The message belongs to res, so it is copied into *error before PQclear frees it.
  if (!ok) *error = PQresultErrorMessage(res);
  PQclear(res);
  return ok;
}

bool SessionOk(const zelnor::Status& st, std::string* error) {
  if (!st.ok()) *error = st.error().Text();
  return st.ok();
}

std::string NowText() { return orm::FormatTimestampPostgres(Time::Now().UnixMicro()); }

std::string InsertSql() {
  // RETURNING makes a successful insert answer with PGRES_TUPLES_OK and a row holding the new id,
  // which InsertRaw parses.
  return "INSERT INTO \"" + g_table +
         "\" (\"name\",\"value\",\"created_at\",\"updated_at\") VALUES ($1,$2,$3,$4) "
         "RETURNING \"id\"";
}

bool InsertSession(const orm::Session& db, std::string* error) {
  BenchRow row;
  row.Name = "bench";
  row.Value = 7;
  if (!SessionOk(db.Create(Context::Background(), &row), error)) return false;
  benchmark::DoNotOptimize(row.ID);
  return true;
}

bool InsertRaw(PGconn* raw, std::string* error) {
  // Built on the first call only, so later iterations do not pay for assembling the text.
  static const std::string sql = InsertSql();
  const std::string now = NowText();
  PGresult* res = RawExec(raw, sql, {"bench", "7", now, now});
  // The id is parsed before RawOk clears res, because PQgetvalue points into the result. On
  // failure there is no row to read, so id stays 0 and RawOk reports the error.
  int64_t id =
      PQresultStatus(res) == PGRES_TUPLES_OK ? std::strtoll(PQgetvalue(res, 0, 0), nullptr, 10) : 0;
  benchmark::DoNotOptimize(id);
  return RawOk(res, error);
}

bool ReadByKeySession(const orm::Session& db, std::string* error) {
  BenchRow row;
  if (!SessionOk(db.Model<BenchRow>().Where("id = ?", g_read_id).First(Context::Background(), &row),
                 error)) {
    return false;
  }
  benchmark::DoNotOptimize(row.Value);
  return true;
}

bool ReadByKeyRaw(PGconn* raw, std::string* error) {
  static const std::string sql = "SELECT \"" + g_table + "\".* FROM \"" + g_table +
                                 "\" WHERE (id = $1) ORDER BY \"" + g_table + "\".\"id\" LIMIT 1";
  PGresult* res = RawExec(raw, sql, {std::to_string(g_read_id)});
  if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1) {
    BenchRow row;
    // Columns are read by position, so this depends on SELECT * returning them in the order
    // OrmSchema declares: id, name, value, then the two timestamps. Filling a whole BenchRow gives
    // the raw side the decoding work that a typed read implies.
    row.ID = std::strtoll(PQgetvalue(res, 0, 0), nullptr, 10);
    row.Name = PQgetvalue(res, 0, 1);
    row.Value = std::strtoll(PQgetvalue(res, 0, 2), nullptr, 10);
    auto created = orm::ParseTimestamp(PQgetvalue(res, 0, 3));
    auto updated = orm::ParseTimestamp(PQgetvalue(res, 0, 4));
    // A timestamp that does not parse becomes the Unix epoch instead of failing the read.
    row.CreatedAt = Time::FromUnixMicro(created.value_or(0));
    row.UpdatedAt = Time::FromUnixMicro(updated.value_or(0));
    benchmark::DoNotOptimize(row.Value);
  }
  return RawOk(res, error);
}

// BEGIN; INSERT; SAVEPOINT; INSERT; INSERT; COMMIT.
bool TransactionSession(const orm::Session& db, std::string* error) {
  const Context ctx = Context::Background();
  zelnor::Status st = db.Transaction(ctx, [&](orm::Session& tx) -> zelnor::Status {
    BenchRow a{0, "a", 1, Time(), Time()};
    if (zelnor::Status s = tx.Create(ctx, &a); !s.ok()) return s;
    // The inner Transaction on tx is the counterpart of the raw side's SAVEPOINT. A failed status
    // from it is returned from the outer callback at once, so the third insert is not attempted.
    if (zelnor::Status s = tx.Transaction(ctx,
                                          [&](orm::Session& nested) -> zelnor::Status {
                                            BenchRow b{0, "b", 2, Time(), Time()};
                                            return nested.Create(ctx, &b);
                                          });
        !s.ok()) {
      return s;
    }
    BenchRow c{0, "c", 3, Time(), Time()};
    return tx.Create(ctx, &c);
  });
  return SessionOk(st, error);
}

bool TransactionRaw(PGconn* raw, std::string* error) {
  static const std::string sql = InsertSql();
  // The && chain stops at the first failure, so later statements are not sent and *error keeps the
  // message of the one that failed.
  bool ok = RawOk(PQexec(raw, "BEGIN"), error);
  std::string now = NowText();
  ok = ok && RawOk(RawExec(raw, sql, {"a", "1", now, now}), error);
  ok = ok && RawOk(PQexec(raw, "SAVEPOINT sp1"), error);
  now = NowText();
  ok = ok && RawOk(RawExec(raw, sql, {"b", "2", now, now}), error);
  now = NowText();
  ok = ok && RawOk(RawExec(raw, sql, {"c", "3", now, now}), error);
  if (!ok) {
    // Ends the failed transaction, since PostgreSQL rejects further commands in an aborted one and
    // the same connection serves later calls.
    PQclear(PQexec(raw, "ROLLBACK"));
    return false;
  }
  return RawOk(PQexec(raw, "COMMIT"), error);
}

struct Pair {
  // Label is both the printed name and the key into the statement counts. The two benchmark names
  // must match the registered function names exactly, or RatioOf finds no figures and the pair is
  // not printed.
  const char* label;
  const char* session_benchmark;
  const char* raw_benchmark;
  bool (*session)(const orm::Session&, std::string*);
  bool (*raw)(PGconn*, std::string*);
};

// Order matters: the wrappers below pick their pair by index, so BM_InsertSession is entry 0 and
// BM_TransactionWithSavepointSession is entry 2.
constexpr Pair kPairs[] = {
    {"single-row insert", "BM_InsertSession", "BM_InsertRawLibpq", InsertSession, InsertRaw},
    {"primary-key read", "BM_ReadByKeySession", "BM_ReadByKeyRawLibpq", ReadByKeySession,
     ReadByKeyRaw},
    {"transaction with savepoint", "BM_TransactionWithSavepointSession",
     "BM_TransactionWithSavepointRawLibpq", TransactionSession, TransactionRaw},
};

template <size_t I>
void BM_Session(benchmark::State& state) {
  std::string error;
  for (auto _ : state) {
    if (!kPairs[I].session(g_db, &error)) {
      // A failed operation marks the run as an error, and the reporter leaves such runs out of its
      // figures. The loop must be left by hand, as SkipWithError does not end it.
      state.SkipWithError(error.c_str());
      break;
    }
  }
}

template <size_t I>
void BM_Raw(benchmark::State& state) {
  std::string error;
  for (auto _ : state) {
    if (!kPairs[I].raw(g_raw, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}

// Plain named functions are needed because BENCHMARK reports the name it is given, and kPairs
// looks the results up by these names.
void BM_InsertSession(benchmark::State& state) { BM_Session<0>(state); }
void BM_InsertRawLibpq(benchmark::State& state) { BM_Raw<0>(state); }
void BM_ReadByKeySession(benchmark::State& state) { BM_Session<1>(state); }
void BM_ReadByKeyRawLibpq(benchmark::State& state) { BM_Raw<1>(state); }
void BM_TransactionWithSavepointSession(benchmark::State& state) { BM_Session<2>(state); }
void BM_TransactionWithSavepointRawLibpq(benchmark::State& state) { BM_Raw<2>(state); }

// ---- counting the statements the server receives

using zelnor::testsupport::CountingProxy;

struct StatementCounts {
  // Averages per operation, hence double.
  double session = 0;
  double raw = 0;
  double session_observed = 0;  // what the session's statement observer saw it send
};

// Runs each operation kCountRuns times through the proxy, a session and a raw connection of their
// own, and returns the statements per operation the server received from each side.
std::map<std::string, StatementCounts> CountStatements(const char* dsn) {
  constexpr int kCountRuns = 20;
  std::map<std::string, StatementCounts> out;
  char* err = nullptr;
  // A DSN that does not parse yields an empty map, and PrintRatios then prints the timings without
  // counts.
  PQconninfoOption* opts = PQconninfoParse(dsn, &err);
  if (opts == nullptr) {
    PQfreemem(err);
    return out;
  }
  // Used where the DSN names no host or port. These say where the proxy connects; all other
  // settings except the encryption modes go into rest and are passed on to the clients.
  std::string host = "127.0.0.1", port = "5432", rest;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    const std::string key = o->keyword;
    if (key == "host" || key == "hostaddr") {
      host = o->val;
    } else if (key == "port") {
      port = o->val;
    } else if (key != "sslmode" && key != "gssencmode") {
      rest += key + "='" + o->val + "' ";
    }
  }
  PQconninfoFree(opts);
  CountingProxy proxy;
  if (!proxy.Start(host, port)) {
    std::fprintf(stderr, "statement count: cannot start the proxy\n");
    return out;
  }
  // Clients are pointed at the proxy's port with encryption off, so that the messages crossing it
  // are readable and can be counted.
  const std::string counted = rest + "host=127.0.0.1 port=" + std::to_string(proxy.port()) +
                              " sslmode=disable gssencmode=disable";
  // The session's own count of the statements it sends, from its observer, beside the proxy's.
  std::atomic<int64_t> observed{0};
  orm::Options options;
  options.observer.after = [&observed](const Context&, const orm::StatementInfo&,
                                       const orm::StatementResult&) {
    observed.fetch_add(1, std::memory_order_relaxed);
  };
  auto db = orm::Open(Context::Background(), orm::kPostgres, counted, options);
  PGconn* raw = PQconnectdb(counted.c_str());
  if (!db || PQstatus(raw) != CONNECTION_OK) {
    std::fprintf(stderr, "statement count: cannot connect through the proxy\n");
    PQfinish(raw);
    return out;
  }
  // Sent before the first reading of the proxy's counter, so it is not charged to any operation.
  PQclear(PQexec(raw, "SET TimeZone = 'UTC'"));
  std::string error;
  for (const Pair& p : kPairs) {
    StatementCounts c;
    for (int side = 0; side < 2; ++side) {
      // Both counters run on for the whole pass, so each side is measured as a difference. If the
      // proxy's count rises by 120 over 20 runs, the result is 6 statements per operation.
      const int64_t before = proxy.statements();
      const int64_t observed_before = observed.load();
      for (int i = 0; i < kCountRuns; ++i) {
        const bool ok = side == 0 ? p.session(*db, &error) : p.raw(raw, &error);
        // A failed run is reported but still divides into the average, so a message here means the
        // figure for that pair is unreliable.
        if (!ok) std::fprintf(stderr, "statement count, %s: %s\n", p.label, error.c_str());
      }
      // Each operation waits for its answers, so its messages have all reached the proxy.
      const double per_run = static_cast<double>(proxy.statements() - before) / kCountRuns;
      (side == 0 ? c.session : c.raw) = per_run;
      // Only the session has an observer; the raw side would show 0.
      if (side == 0) {
        c.session_observed = static_cast<double>(observed.load() - observed_before) / kCountRuns;
      }
    }
    out[p.label] = c;
  }
  PQfinish(raw);
  return out;
}

BENCHMARK(BM_InsertSession);
BENCHMARK(BM_InsertRawLibpq);
BENCHMARK(BM_ReadByKeySession);
BENCHMARK(BM_ReadByKeyRawLibpq);
BENCHMARK(BM_TransactionWithSavepointSession);
BENCHMARK(BM_TransactionWithSavepointRawLibpq);

// Prints the session/raw ratio of every pair and the statements each side sent per operation.
void PrintRatios(const zelnor::bench::RatioReporter& reporter,
                 const std::map<std::string, StatementCounts>& counts) {
  for (const Pair& p : kPairs) {
    auto ratio = reporter.RatioOf(p.session_benchmark, p.raw_benchmark);
    // No ratio exists when either side failed or was filtered out on the command line, so the pair
    // gets no line.
    if (!ratio) continue;
    std::printf("session/raw libpq, %s: %.3f (client CPU %.3f)", p.label, ratio->real, ratio->cpu);
    if (auto c = counts.find(p.label); c != counts.end()) {
      std::printf(
          "; statements the server received per operation: session %g, raw %g (the session's "
          "observer counted %g)",
          c->second.session, c->second.raw, c->second.session_observed);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Nine repetitions give the reporter a median for each benchmark, unless the command line sets
  // another number.
  zelnor::bench::InitializePaired(argc, argv, 9);
  const char* dsn = std::getenv("ZELNOR_TEST_POSTGRES_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::printf("orm_bench skipped: ZELNOR_TEST_POSTGRES_DSN is not set\n");
    // Exits with 0, so a missing database counts as a skip and not as a failure.
    return 0;
  }
  // The process id keeps simultaneous runs on one server in separate tables. This must come before
  // AutoMigrate, which needs the schema.
  g_table = "orm_bench_" + std::to_string(getpid());
  const Context ctx = Context::Background();
  auto db = orm::Open(ctx, orm::kPostgres, dsn);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().Text().c_str());
    return 1;
  }
  g_db = *db;
  // The raw connection uses this table too, so it must exist before any operation runs.
  if (zelnor::Status st = g_db.AutoMigrate<BenchRow>(ctx); !st.ok()) {
    std::fprintf(stderr, "migrate: %s\n", st.error().Text().c_str());
    return 1;
  }
  g_raw = PQconnectdb(dsn);
  if (PQstatus(g_raw) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s\n", PQerrorMessage(g_raw));
    return 1;
  }
  PQclear(PQexec(g_raw, "SET TimeZone = 'UTC'"));
  BenchRow seed{0, "seed", 1, Time(), Time()};
  if (zelnor::Status st = g_db.Create(ctx, &seed); !st.ok()) {
    std::fprintf(stderr, "seed: %s\n", st.error().Text().c_str());
    return 1;
  }
  // Create has filled in the generated id, which the read benchmarks need before they start.
  g_read_id = seed.ID;

  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // CountStatements runs after the timings, so its extra load does not disturb them, and before
  // the drop, because it inserts into and reads from the same table.
  PrintRatios(reporter, CountStatements(dsn));

  // The result is deliberately ignored: by now the figures are printed, and a failed drop does not
  // change the exit code.
  [[maybe_unused]] auto dropped =
      g_db.Exec(ctx, "DROP TABLE IF EXISTS " + orm::Session::QuoteIdentifier(g_table));
  PQfinish(g_raw);
  // Replaces the global session while main is still running, so releasing it is not left to static
  // destruction.
  g_db = orm::Session();
  benchmark::Shutdown();
  return 0;
}
