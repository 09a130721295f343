// The database session against raw libpq on the same server in the same run: a single-row insert, a
// primary-key read, and a three-statement transaction with a savepoint. Prints the session/raw
// ratio of each pair. Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/session.h"

namespace {

using zelnor::Context;
using zelnor::Time;
namespace orm = zelnor::orm;

struct BenchRow {
  int64_t ID = 0;
  std::string Name;
  int64_t Value = 0;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Schema& OrmSchema();
};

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
int64_t g_read_id = 0;

PGresult* RawExec(const std::string& sql, std::initializer_list<std::string> params) {
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  return PQexecParams(g_raw, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                      nullptr, nullptr, 0);
}

bool RawOk(PGresult* res, benchmark::State& state) {
  ExecStatusType st = PQresultStatus(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    state.SkipWithError(PQresultErrorMessage(res));
    PQclear(res);
    return false;
  }
  return true;
}

std::string NowText() { return orm::FormatTimestampPostgres(Time::Now().UnixMicro()); }

void BM_InsertSession(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    BenchRow row;
    row.Name = "bench";
    row.Value = 7;
    zelnor::Status st = g_db.Create(ctx, &row);
    if (!st.ok()) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(row.ID);
  }
}

void BM_InsertRawLibpq(benchmark::State& state) {
  const std::string sql =
      "INSERT INTO \"" + g_table +
      "\" (\"name\",\"value\",\"created_at\",\"updated_at\") VALUES ($1,$2,$3,$4) "
      "RETURNING \"id\"";
  for (auto _ : state) {
    const std::string now = NowText();
    PGresult* res = RawExec(sql, {"bench", "7", now, now});
    if (!RawOk(res, state)) break;
    int64_t id = std::strtoll(PQgetvalue(res, 0, 0), nullptr, 10);
    benchmark::DoNotOptimize(id);
    PQclear(res);
  }
}

void BM_ReadByKeySession(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    BenchRow row;
    zelnor::Status st = g_db.Model<BenchRow>().Where("id = ?", g_read_id).First(ctx, &row);
    if (!st.ok()) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(row.Value);
  }
}

void BM_ReadByKeyRawLibpq(benchmark::State& state) {
  const std::string sql = "SELECT \"" + g_table + "\".* FROM \"" + g_table +
                          "\" WHERE (id = $1) ORDER BY \"" + g_table + "\".\"id\" LIMIT 1";
  const std::string id = std::to_string(g_read_id);
  for (auto _ : state) {
    PGresult* res = RawExec(sql, {id});
    if (!RawOk(res, state)) break;
    BenchRow row;
    row.ID = std::strtoll(PQgetvalue(res, 0, 0), nullptr, 10);
    row.Name = PQgetvalue(res, 0, 1);
    row.Value = std::strtoll(PQgetvalue(res, 0, 2), nullptr, 10);
    auto created = orm::ParseTimestamp(PQgetvalue(res, 0, 3));
    auto updated = orm::ParseTimestamp(PQgetvalue(res, 0, 4));
    row.CreatedAt = Time::FromUnixMicro(created.value_or(0));
    row.UpdatedAt = Time::FromUnixMicro(updated.value_or(0));
    benchmark::DoNotOptimize(row.Value);
    PQclear(res);
  }
}

// BEGIN; INSERT; SAVEPOINT; INSERT; INSERT; COMMIT.
void BM_TransactionWithSavepointSession(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    zelnor::Status st = g_db.Transaction(ctx, [&](orm::Session& tx) -> zelnor::Status {
      BenchRow a{0, "a", 1, Time(), Time()};
      if (zelnor::Status s = tx.Create(ctx, &a); !s.ok()) return s;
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
    if (!st.ok()) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
  }
}

void BM_TransactionWithSavepointRawLibpq(benchmark::State& state) {
  const std::string sql =
      "INSERT INTO \"" + g_table +
      "\" (\"name\",\"value\",\"created_at\",\"updated_at\") VALUES ($1,$2,$3,$4) "
      "RETURNING \"id\"";
  for (auto _ : state) {
    bool ok = true;
    auto step = [&](PGresult* res) {
      if (!ok) {
        PQclear(res);
        return;
      }
      ok = RawOk(res, state);
      if (ok) PQclear(res);
    };
    step(PQexec(g_raw, "BEGIN"));
    std::string now = NowText();
    step(RawExec(sql, {"a", "1", now, now}));
    step(PQexec(g_raw, "SAVEPOINT sp1"));
    now = NowText();
    step(RawExec(sql, {"b", "2", now, now}));
    now = NowText();
    step(RawExec(sql, {"c", "3", now, now}));
    step(PQexec(g_raw, "COMMIT"));
    if (!ok) break;
  }
}

BENCHMARK(BM_InsertSession);
BENCHMARK(BM_InsertRawLibpq);
BENCHMARK(BM_ReadByKeySession);
BENCHMARK(BM_ReadByKeyRawLibpq);
BENCHMARK(BM_TransactionWithSavepointSession);
BENCHMARK(BM_TransactionWithSavepointRawLibpq);

// Keeps the console output and remembers the time per iteration of each benchmark (the median of
// the repetitions when there are several).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      const std::string& name = r.run_name.function_name;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median || (r.run_type == Run::RT_Iteration && !medians_.contains(name))) {
        real_[name] = r.GetAdjustedRealTime();
        cpu_[name] = r.GetAdjustedCPUTime();
        if (median) medians_.insert(name);
      }
    }
  }
  void PrintRatios() const {
    const char* pairs[][3] = {
        {"single-row insert", "BM_InsertSession", "BM_InsertRawLibpq"},
        {"primary-key read", "BM_ReadByKeySession", "BM_ReadByKeyRawLibpq"},
        {"transaction with savepoint", "BM_TransactionWithSavepointSession",
         "BM_TransactionWithSavepointRawLibpq"},
    };
    for (const auto& p : pairs) {
      auto a = real_.find(p[1]);
      auto b = real_.find(p[2]);
      if (a == real_.end() || b == real_.end() || b->second <= 0) continue;
      std::printf("session/raw libpq, %s: %.3f (client CPU %.3f)\n", p[0], a->second / b->second,
                  cpu_.at(p[1]) / cpu_.at(p[2]));
    }
  }

 private:
  std::map<std::string, double> real_;
  std::map<std::string, double> cpu_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Pairs run interleaved and repeated, so that load on the machine falls on both sides alike;
  // flags on the command line come later and win.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {reps.data(), interleave.data(), aggregates.data()});
  int args_count = static_cast<int>(args.size());
  benchmark::Initialize(&args_count, args.data());
  const char* dsn = std::getenv("ZELNOR_TEST_POSTGRES_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::printf("orm_bench skipped: ZELNOR_TEST_POSTGRES_DSN is not set\n");
    return 0;
  }
  g_table = "orm_bench_" + std::to_string(getpid());
  const Context ctx = Context::Background();
  auto db = orm::Open(ctx, orm::kPostgres, dsn);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().Text().c_str());
    return 1;
  }
  g_db = *db;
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
  g_read_id = seed.ID;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();

  [[maybe_unused]] auto dropped =
      g_db.Exec(ctx, "DROP TABLE IF EXISTS " + orm::Session::QuoteIdentifier(g_table));
  PQfinish(g_raw);
  g_db = orm::Session();
  benchmark::Shutdown();
  return 0;
}
