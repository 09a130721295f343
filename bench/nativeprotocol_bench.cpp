// The native protocol's fact identities and its write-once put.
//
// 1. CanonicalJSON plus digest (the SHA-256 of the canonical bytes, as a config hash is computed)
//    in MB/s of input, on documents of 1 KiB, 64 KiB and 4 MiB in four shapes: deep (objects nested
//    64 levels, repeated), wide (one object with many members), escape-heavy (strings full of HTML
//    characters, controls and non-ASCII) and number-heavy (arrays of long number literals); beside
//    it, in the same run, RapidJSON's parse plus a sorted-key write of the same documents
//    (bench/rapidjson_sorted.h). Prints, per shape and size, RapidJSON's time over ours (at least
//    1x is the goal).
// 2. The write-once put of the fact store (INSERT ... ON CONFLICT DO NOTHING, read back by key and
//    scope key, compare the payload) over the database session, against the same two statements
//    written by hand over raw libpq, interleaved in the same run. Prints the session/raw ratio of
//    the medians and the statements each side sent per put (the session's counted by its statement
//    observer). Works in a database of its own, created with a unique name and dropped at the end.
//    Needs ZELNOR_TEST_POSTGRES_DSN for this half (skips it with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/rapidjson_sorted.h"
#include "bench/scratch_database.h"
#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/base/context.h"
#include "zelnor/base/crypto.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/store_internal.h"
#include "zelnor/orm/session.h"

namespace {

using zelnor::bench::AdminExec;
using zelnor::bench::Check;

using zelnor::Context;
namespace orm = zelnor::orm;
namespace np = zelnor::nativeprotocol;

// ---- documents

std::string Deep(size_t size) {
  std::string unit;
  for (int i = 0; i < 63; ++i) unit += R"({"k":)";
  unit += R"([1,"leaf",true,null])";
  for (int i = 0; i < 63; ++i) unit += "}";
  std::string out = "[";
  while (out.size() + unit.size() + 2 < size) out += (out.size() > 1 ? "," : "") + unit;
  return out + "]";
}

std::string Wide(size_t size) {
  std::string out = "{";
  for (int i = 0; out.size() + 40 < size; ++i) {
    if (i > 0) out += ",";
    out += "\"member_" + std::to_string((i * 7919) % 1000003) + "_" + std::to_string(i) +
           "\":\"value " + std::to_string(i) + "\"";
  }
  return out + "}";
}

std::string EscapeHeavy(size_t size) {
  const std::string unit = R"("<a href=\"x\">&amp;</a>\n\t\u0001 \u00e9\u2028 caf)"
                           "\xc3\xa9 \xe2\x80\xa9 \xf0\x9f\x98\x80\"";
  std::string out = "[";
  while (out.size() + unit.size() + 2 < size) out += (out.size() > 1 ? "," : "") + unit;
  return out + "]";
}

std::string NumberHeavy(size_t size) {
  std::string out = "[";
  for (int i = 0; out.size() + 40 < size; ++i) {
    if (i > 0) out += ",";
    out += (i % 3 == 0)   ? "123456789012345678901234567890"
           : (i % 3 == 1) ? "-0.000123456789e-12"
                          : std::to_string(i) + ".50";
  }
  return out + "]";
}

std::string (*const kShapes[])(size_t) = {Deep, Wide, EscapeHeavy, NumberHeavy};
const char* const kShapeNames[] = {"deep", "wide", "escape_heavy", "number_heavy"};

void BM_CanonicalJSONAndDigest(benchmark::State& state) {
  const std::string doc = kShapes[state.range(0)](static_cast<size_t>(state.range(1)));
  state.SetLabel(kShapeNames[state.range(0)]);
  for (auto _ : state) {
    zelnor::Result<std::string> canonical = np::CanonicalJSON(doc);
    if (!canonical) {
      state.SkipWithError(canonical.error().Text().c_str());
      return;
    }
    std::string hash = np::MemberConfigHash(*canonical);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(doc.size()) * state.iterations());
}

void CanonicalArgs(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{0, 1, 2, 3}, {1 << 10, 64 << 10, 4 << 20}})->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_CanonicalJSONAndDigest)->Apply(CanonicalArgs);

void BM_RapidJSONSortedWrite(benchmark::State& state) {
  state.SetLabel(kShapeNames[state.range(0)]);
  zelnor::bench::MeasureRapidJSONSortedWrite(
      state, kShapes[state.range(0)](static_cast<size_t>(state.range(1))));
}
BENCHMARK(BM_RapidJSONSortedWrite)->Apply(CanonicalArgs);

// RapidJSON's time over ours for every shape and size that both ran.
void PrintCanonicalRatios(const zelnor::bench::RatioReporter& reporter) {
  for (int shape = 0; shape < 4; ++shape) {
    for (int size : {1 << 10, 64 << 10, 4 << 20}) {
      const std::string args = "/" + std::to_string(shape) + "/" + std::to_string(size);
      auto r =
          reporter.RatioOf("BM_RapidJSONSortedWrite" + args, "BM_CanonicalJSONAndDigest" + args);
      if (!r) continue;
      std::printf(
          "canonical JSON + digest, %s %d KiB: RapidJSON parse + sorted write time / ours: "
          "%.2fx (target >= 1x)\n",
          kShapeNames[shape], size >> 10, r->real);
    }
  }
}

// ---- the write-once put

orm::Session g_db;
PGconn* g_raw = nullptr;
std::atomic<int64_t> g_session_statements{0};
int64_t g_raw_statements = 0;
const std::string kScopeKey(64, 's');
const std::string kPayload =
    R"({"tool_call_id":"call-1","kind":"approval","request_id":"c0ffee","approval":{"approved":true}})";
int64_t g_next = 0;

std::string NextKey(const char* side) {
  return zelnor::Sha256Hex(std::string(side) + std::to_string(++g_next));
}

const char* const kRawInsert =
    R"(INSERT INTO "agent_native_core_calls" ("key","scope_key","payload") VALUES ($1,$2,$3) ON CONFLICT DO NOTHING)";
const char* const kRawRead =
    R"(SELECT payload FROM "agent_native_core_calls" WHERE key = $1 AND scope_key = $2 LIMIT 1)";

// The raw put: true when inserted or equal, false on any failure or difference.
bool RawPut(const std::string& key) {
  const char* values[3] = {key.c_str(), kScopeKey.c_str(), kPayload.data()};
  const int lengths[3] = {0, 0, static_cast<int>(kPayload.size())};
  const int formats[3] = {0, 0, 1};
  const Oid types[3] = {0, 0, 17};  // bytea
  ++g_raw_statements;
  PGresult* ins = PQexecParams(g_raw, kRawInsert, 3, types, values, lengths, formats, 0);
  const bool inserted = PQresultStatus(ins) == PGRES_COMMAND_OK;
  PQclear(ins);
  if (!inserted) return false;
  ++g_raw_statements;
  PGresult* res = PQexecParams(g_raw, kRawRead, 2, nullptr, values, nullptr, nullptr, 0);
  bool equal = false;
  if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1) {
    size_t n = 0;
    unsigned char* stored =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(res, 0, 0)), &n);
    equal =
        stored != nullptr && n == kPayload.size() && std::memcmp(stored, kPayload.data(), n) == 0;
    PQfreemem(stored);
  }
  PQclear(res);
  return equal;
}

// Both sides put inside an open transaction, as the store does inside its caller's: the time is
// the two statements' round trips and the client's work, not the commit's flush.
void BM_PutSession(benchmark::State& state) {
  const Context ctx = Context::Background();
  zelnor::Result<orm::Session> tx = g_db.Begin(ctx);
  if (!tx) {
    state.SkipWithError(tx.error().Text().c_str());
    return;
  }
  const int64_t before = g_session_statements.load();
  for (auto _ : state) {
    zelnor::Result<bool> put =
        np::putPayloadInserted<np::NativeCoreCallPO>(ctx, *tx, kScopeKey, NextKey("s"), kPayload);
    if (!put || !*put) {
      state.SkipWithError(put ? "not inserted" : put.error().Text().c_str());
      break;
    }
  }
  state.counters["statements"] = benchmark::Counter(
      static_cast<double>(g_session_statements.load() - before) / state.iterations());
  (void)tx->Commit(ctx);
}

void BM_PutRawLibpq(benchmark::State& state) {
  PQclear(PQexec(g_raw, "BEGIN"));
  const int64_t before = g_raw_statements;
  for (auto _ : state) {
    if (!RawPut(NextKey("r"))) {
      state.SkipWithError(PQerrorMessage(g_raw));
      break;
    }
  }
  state.counters["statements"] =
      benchmark::Counter(static_cast<double>(g_raw_statements - before) / state.iterations());
  PQclear(PQexec(g_raw, "COMMIT"));
}

void PrintPutRatio(const zelnor::bench::RatioReporter& reporter) {
  auto r = reporter.RatioOf("BM_PutRawLibpq", "BM_PutSession");
  auto sa = reporter.Counter("BM_PutSession", "statements");
  auto sb = reporter.Counter("BM_PutRawLibpq", "statements");
  if (!r || !sa || !sb) return;
  if (*sa != *sb) {
    std::printf("statements per put differ: session %g, raw %g; no ratio\n", *sa, *sb);
    return;
  }
  std::printf("write-once put, raw libpq time / session time: %.3fx (target >= 0.8x)\n", r->real);
  std::printf("statements per put: session %g (its observer), raw %g\n", *sa, *sb);
}

int RunWithDatabase(const std::string& dsn) {
  const Context ctx = Context::Background();
  orm::Options options;
  options.observer.after = [](const Context&, const orm::StatementInfo&,
                              const orm::StatementResult&) { ++g_session_statements; };
  auto db = orm::Open(ctx, orm::kPostgres, dsn, options);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().Text().c_str());
    return 1;
  }
  g_db = *db;
  if (zelnor::Status st = zelnor::testsupport::CreateHostTables(ctx, g_db); !st) {
    std::fprintf(stderr, "tables: %s\n", st.error().Text().c_str());
    return 1;
  }
  g_raw = PQconnectdb(dsn.c_str());
  if (PQstatus(g_raw) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(g_raw));
    return 1;
  }
  PQclear(PQexec(g_raw, "SET TimeZone = 'UTC'"));
  BENCHMARK(BM_PutSession)->Unit(benchmark::kMicrosecond);
  BENCHMARK(BM_PutRawLibpq)->Unit(benchmark::kMicrosecond);
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintCanonicalRatios(reporter);
  PrintPutRatio(reporter);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zelnor::bench::InitializePaired(argc, argv, 5);
  const int rc = zelnor::bench::RunInScratchDatabase(
      "nativeprotocol_bench",
      [](const std::string& dsn) {
        const int rc = RunWithDatabase(dsn);
        if (g_raw != nullptr) PQfinish(g_raw);
        g_db.Close();
        g_db = orm::Session();
        return rc;
      },
      [] {
        std::printf(
            "nativeprotocol_bench: ZELNOR_TEST_POSTGRES_DSN is not set, the put is skipped\n");
        zelnor::bench::RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        PrintCanonicalRatios(reporter);
        return 0;
      });
  benchmark::Shutdown();
  return rc;
}
