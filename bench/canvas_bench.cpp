// The canvas stores against the same statements written by hand over raw libpq, on the same server
// in the same run:
//   - BatchCreateCanvasElements of 1,000 elements (BEGIN, ten inserts of 100 rows, COMMIT, the
//     read-back in two IN reads of 500 ids);
//   - SaveCanvasSnapshot of a 1 MiB and a 20 MiB snapshot (BEGIN, the canvas lock, the demotion,
//     the insert, the project touch, COMMIT).
// The raw side replays the statement texts and arguments that the session sent for one call of the
// operation (captured from its observer at start), with fresh row ids in place of the captured
// ones, binds the values as text and reads every returned value. Between iterations, with the clock
// paused, the rows written are removed over a connection of their own, so every iteration starts
// from the same tables. Prints the session/raw ratio of the medians and the statements each side
// sent per operation; a ratio is printed only when the counts agree.
//
// Adding a pair: a Pair in kPairs (its two benchmark names and a description), the two benchmark
// functions (each sets its side's statements with SetStatements), and, when the raw side replays a
// session call, a Script captured in Prepare. Works in a database of its own, created with a unique
// name and dropped at the end. Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/ids.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/canvases/canvases.h"
#include "zelnor/database/workspace/canvases/records.h"
#include "zelnor/database/workspace/canvases/snapshots.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/obs/log.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace orm = zelnor::orm;

constexpr int kElements = 1'000;
constexpr int64_t kOwner = 7;
const char* const kProject = "bench-project";
const char* const kCanvas = "bench-canvas";

orm::Session g_session;
db::Database g_db;
PGconn* g_raw = nullptr;      // the raw side
PGconn* g_cleanup = nullptr;  // removes rows between iterations; counted by neither side

// ---- statements captured from the session

using Script = std::vector<zelnor::bench::Sent>;

// The statements the session sends for one call of fn.
template <class F>
Script Capture(F fn) {
  bool ok = true;
  return zelnor::bench::Capture(
      [&] {
        fn();
        return true;
      },
      &ok);
}

// ---- the raw side

// Runs one statement with text parameters and reads every value it returns; false on failure.
bool RawRun(PGconn* conn, const std::string& sql, const std::vector<const char*>& values) {
  std::string error;
  PGresult* res = zelnor::bench::RawExecValues(conn, sql, values, &error);
  if (res == nullptr) {
    std::fprintf(stderr, "raw: %.200s: %s", sql.c_str(), error.c_str());
    return false;
  }
  size_t bytes = 0;
  for (int r = 0; r < PQntuples(res); ++r) {
    for (int c = 0; c < PQnfields(res); ++c) bytes += PQgetlength(res, r, c);
  }
  benchmark::DoNotOptimize(bytes);
  PQclear(res);
  return true;
}

// Replays a captured script, each parameter equal to a key of `fresh` replaced by its value.
bool RawReplay(const Script& script, const std::map<std::string, std::string>& fresh) {
  for (const zelnor::bench::Sent& s : script) {
    std::vector<const char*> values;
    values.reserve(s.params.size());
    for (const std::optional<std::string>& p : s.params) {
      if (!p) {
        values.push_back(nullptr);
        continue;
      }
      auto it = fresh.find(*p);
      values.push_back(it == fresh.end() ? p->c_str() : it->second.c_str());
    }
    if (!RawRun(g_raw, s.sql, values)) return false;
  }
  return true;
}

// New ids for every id of a captured call.
std::map<std::string, std::string> FreshIDs(const std::vector<std::string>& captured) {
  std::map<std::string, std::string> fresh;
  for (const std::string& id : captured) fresh[id] = zelnor::NewUUIDv4();
  return fresh;
}

bool Cleanup(const char* sql) {
  PGresult* res = PQexec(g_cleanup, sql);
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "cleanup: %s", PQresultErrorMessage(res));
  PQclear(res);
  return ok;
}

// ---- BatchCreateCanvasElements

struct {
  Script script;
  std::vector<std::string> ids;
} g_batch;

std::vector<db::CanvasElementPO> Elements() {
  std::vector<db::CanvasElementPO> out(kElements);
  for (int i = 0; i < kElements; ++i) {
    db::CanvasElementPO& e = out[i];
    e.CanvasID = kCanvas;
    e.ElementType = "image";
    e.PositionX = i * 1.5;
    e.PositionY = i * 2.5;
    e.Width = 320;
    e.Height = 240;
    e.ZIndex = i;
    e.Content = orm::Json(R"({"url":"https://example.invalid/a.png","alt":"element"})");
    e.MetaInfo = orm::Json(R"({"threadId":"t1","isThreadFirstElement":false})");
    e.ResourceID = "res-" + std::to_string(i);
    e.MessageID = "msg-" + std::to_string(i % 10);
  }
  return out;
}

void BM_BatchCreateCanvasElementsSession(benchmark::State& state) {
  const int64_t before = SentHere(Side::kStore);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<db::CanvasElementPO> elements = Elements();
    state.ResumeTiming();
    zelnor::Status st = db::BatchCreateCanvasElements(g_db, Context::Background(), &elements);
    if (!st.ok()) return state.SkipWithError(st.error().Text().c_str());
    state.PauseTiming();
    const bool cleaned = Cleanup("DELETE FROM canvas_elements");
    state.ResumeTiming();
    if (!cleaned) return state.SkipWithError("cleanup failed");
  }
  SetStatements(state, SentHere(Side::kStore) - before);
}

void BM_BatchCreateCanvasElementsRawLibpq(benchmark::State& state) {
  const int64_t before = SentHere(Side::kRaw);
  for (auto _ : state) {
    state.PauseTiming();
    const std::map<std::string, std::string> fresh = FreshIDs(g_batch.ids);
    state.ResumeTiming();
    if (!RawReplay(g_batch.script, fresh)) return state.SkipWithError("raw batch failed");
    state.PauseTiming();
    const bool cleaned = Cleanup("DELETE FROM canvas_elements");
    state.ResumeTiming();
    if (!cleaned) return state.SkipWithError("cleanup failed");
  }
  SetStatements(state, SentHere(Side::kRaw) - before);
}

// ---- SaveCanvasSnapshot

struct SnapshotCase {
  std::string content;
  Script script;
  std::string id;  // the captured row id
};
std::map<int, SnapshotCase> g_snapshots;  // by size in MiB

// Text of n bytes that does not compress much (as the JSON of a real canvas, escaped images and
// all, would not).
std::string SnapshotContent(size_t n) {
  static const char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/{}\":,";
  std::string out(n, ' ');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = kAlphabet[x % (sizeof kAlphabet - 1)];
  }
  return out;
}

zelnor::Result<db::CanvasStoragePO> SessionSave(int mib) {
  return db::SaveCanvasSnapshot(g_db, Context::Background(), kCanvas, kProject, "v-bench",
                                g_snapshots.at(mib).content, kOwner, 1'700'000'000'000);
}

void SaveSession(benchmark::State& state, int mib) {
  const int64_t before = SentHere(Side::kStore);
  for (auto _ : state) {
    zelnor::Result<db::CanvasStoragePO> saved = SessionSave(mib);
    if (!saved) return state.SkipWithError(saved.error().Text().c_str());
    state.PauseTiming();
    const bool cleaned = Cleanup("DELETE FROM canvas_storage");
    state.ResumeTiming();
    if (!cleaned) return state.SkipWithError("cleanup failed");
  }
  SetStatements(state, SentHere(Side::kStore) - before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(mib) << 20);
}

void SaveRaw(benchmark::State& state, int mib) {
  const SnapshotCase& c = g_snapshots.at(mib);
  const int64_t before = SentHere(Side::kRaw);
  for (auto _ : state) {
    state.PauseTiming();
    const std::map<std::string, std::string> fresh = FreshIDs({c.id});
    state.ResumeTiming();
    if (!RawReplay(c.script, fresh)) return state.SkipWithError("raw save failed");
    state.PauseTiming();
    const bool cleaned = Cleanup("DELETE FROM canvas_storage");
    state.ResumeTiming();
    if (!cleaned) return state.SkipWithError("cleanup failed");
  }
  SetStatements(state, SentHere(Side::kRaw) - before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(mib) << 20);
}

void BM_SaveCanvasSnapshot1MiBSession(benchmark::State& state) { SaveSession(state, 1); }
void BM_SaveCanvasSnapshot1MiBRawLibpq(benchmark::State& state) { SaveRaw(state, 1); }
void BM_SaveCanvasSnapshot20MiBSession(benchmark::State& state) { SaveSession(state, 20); }
void BM_SaveCanvasSnapshot20MiBRawLibpq(benchmark::State& state) { SaveRaw(state, 20); }

BENCHMARK(BM_BatchCreateCanvasElementsSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchCreateCanvasElementsRawLibpq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveCanvasSnapshot1MiBSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveCanvasSnapshot1MiBRawLibpq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveCanvasSnapshot20MiBSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveCanvasSnapshot20MiBRawLibpq)->Unit(benchmark::kMillisecond);

// The pairs printed at the end.
struct Pair {
  const char* session;
  const char* raw;
  const char* what;
};
const Pair kPairs[] = {
    {"BM_BatchCreateCanvasElementsSession", "BM_BatchCreateCanvasElementsRawLibpq",
     "BatchCreateCanvasElements of 1,000 elements"},
    {"BM_SaveCanvasSnapshot1MiBSession", "BM_SaveCanvasSnapshot1MiBRawLibpq",
     "SaveCanvasSnapshot of 1 MiB"},
    {"BM_SaveCanvasSnapshot20MiBSession", "BM_SaveCanvasSnapshot20MiBRawLibpq",
     "SaveCanvasSnapshot of 20 MiB"},
};

// ---- set-up

// The tables, the project the saves touch, and the scripts the raw side replays.
bool Prepare(const Context& ctx) {
  if (!Check(db::EnsureCanvasUniqueConstraint(g_db), "canvases") ||
      !Check(db::EnsureCanvasElementUniqueConstraint(g_db), "canvas elements") ||
      !Check(g_session.AutoMigrate<db::CanvasStoragePO, db::ProjectPO>(ctx), "migrate")) {
    return false;
  }
  db::ProjectPO p;
  p.ProjectID = kProject;
  p.UserID = kOwner;
  p.Title = "bench";
  if (!Check(g_session.Create(ctx, &p), "project")) return false;

  std::vector<db::CanvasElementPO> elements = Elements();
  bool ok = true;
  g_batch.script = Capture(
      [&] { ok = Check(db::BatchCreateCanvasElements(g_db, ctx, &elements), "batch create"); });
  for (const db::CanvasElementPO& e : elements) g_batch.ids.push_back(e.ID);
  ok = ok && Cleanup("DELETE FROM canvas_elements") &&
       RawReplay(g_batch.script, FreshIDs(g_batch.ids));
  ok = ok && Cleanup("DELETE FROM canvas_elements");

  for (int mib : {1, 20}) {
    SnapshotCase& c = g_snapshots[mib];
    c.content = SnapshotContent(static_cast<size_t>(mib) << 20);
    zelnor::Result<db::CanvasStoragePO> saved;
    c.script = Capture([&] { saved = SessionSave(mib); });
    ok = ok && Check(saved, "save");
    if (saved) c.id = saved->ID;
    ok = ok && RawReplay(c.script, FreshIDs({c.id})) && Cleanup("DELETE FROM canvas_storage");
  }
  if (ok) {
    std::printf("captured statements: batch create %zu, save 1 MiB %zu, save 20 MiB %zu\n",
                g_batch.script.size(), g_snapshots[1].script.size(), g_snapshots[20].script.size());
  }
  return ok;
}

// The stores log at Info; the lines are formatted (as in production) and dropped.
class DiscardLogger final : public zelnor::obs::Logger {
 public:
  bool Enabled(zelnor::obs::Level) const override { return true; }
  void Write(zelnor::obs::Level, std::string_view message,
             const zelnor::obs::Fields&) noexcept override {
    benchmark::DoNotOptimize(message.data());
  }
};

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!zelnor::bench::OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  g_db = db::Database(g_session, false);
  g_cleanup = zelnor::bench::ConnectRaw(dsn);
  if (g_cleanup == nullptr) return 1;
  if (!Prepare(ctx)) return 1;

  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Pair& p : kPairs) zelnor::bench::PrintRatio(reporter, p.session, p.raw, p.what);
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "canvas_bench", zelnor::bench::Run);
}
