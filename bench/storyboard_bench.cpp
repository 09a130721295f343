// Storyboard resource lists and the clip version scope backfill against the same statements over
// raw libpq, on the same server in the same run:
//   - resource list edits (AddResourceIDToStoryboard, then RemoveResourceIDsFromStoryboard of the
//     same id) from 16 writers on one connection each, all on one storyboard and spread over
//     1,000 storyboards;
//   - EnsureResourceVersionStoryboardScope over 10^5 tracks of 20 clips each (1,000 storyboards)
//     with 10^4 unscoped clip ids, reset before every run (a tenth of both under bench/run-smoke).
// The raw side sends the statement texts the store sent (taken from its observer once at start):
// the locked read, the list edited by hand and written back; the schema checks, the pending read,
// the track scan 200 rows at a time decoding each clip's "id", and one update a storyboard (its
// clip ids as one array). Prints the store/raw speed ratio of the medians and the statements per
// operation of each side; a ratio is printed only when the counts agree (target at least 0.8x).
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/storyboards/documents.h"
#include "zelnor/database/publishing/storyboards/records.h"
#include "zelnor/database/publishing/storyboards/schema.h"
#include "zelnor/orm/session.h"
#include "zelnor/orm/value.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int kWriters = 16;
constexpr int kSpreadStoryboards = 1000;
constexpr int kClipsPerTrack = 20;
// 10^5 tracks and 10^4 pending clip ids; a tenth of each under the smoke run (SmokeRun), which
// keeps its seeding short.
int g_tracks = 100000;
int g_pending = 10000;
constexpr int kScanBatch = 200;

std::vector<db::Database> g_stores;  // one single-connection pool per writer
std::vector<PGconn*> g_raw;          // one connection per writer

// The captured texts: a list edit (BEGIN, locked read, update, COMMIT) and the backfill's
// statements before its first scan (schema checks, pending read, track table check), then the
// scan and the update.
std::vector<Sent> g_edit;
std::vector<Sent> g_backfill_head;
std::string g_scan_sql;
std::string g_update_sql;

std::string StoryboardID(const char* side, int n) {
  return std::string(side) + "-" + std::to_string(n);
}

// Each side's edits of each writer are numbered across runs: an even edit adds the writer's id,
// the odd one after it removes it again, so the list stays short and every edit writes (a run
// that stops after an add leaves the removal to the next run).
std::atomic<int64_t> g_next[2][kWriters];
int64_t NextEdit(Side side, int writer) {
  return g_next[static_cast<int>(side)][writer].fetch_add(1);
}

std::string ResourceID(int writer, int64_t i) {
  return "w" + std::to_string(writer) + "-" + std::to_string(i / 2);
}

bool StoreEdit(const db::Database& store, const std::string& storyboard, int writer, int64_t i,
               std::string* error) {
  const Context ctx = Context::Background();
  const std::string id = ResourceID(writer, i);
  Status st = i % 2 == 0 ? db::AddResourceIDToStoryboard(store, ctx, storyboard, id)
                         : db::RemoveResourceIDsFromStoryboard(store, ctx, storyboard,
                                                               std::vector<std::string>{id});
  if (!st.ok()) *error = st.error().Text();
  return st.ok();
}

bool RawCommand(PGconn* conn, const std::string& sql, std::string* error) {
  PGresult* res = RawExecValues(conn, sql, {}, error);
  if (res == nullptr) return false;
  PQclear(res);
  return true;
}

// The locked read, the list changed by hand, the write with the revision bump.
bool RawEdit(PGconn* conn, const std::string& storyboard, int writer, int64_t i,
             std::string* error) {
  const std::string id = ResourceID(writer, i);
  if (!RawCommand(conn, g_edit[0].sql, error)) return false;
  auto body = [&]() -> bool {
    PGresult* res = RawExec(conn, g_edit[1].sql, {storyboard}, error);
    if (res == nullptr) return false;
    if (PQntuples(res) != 1) {
      *error = "no storyboard " + storyboard;
      PQclear(res);
      return false;
    }
    const int column = PQfnumber(res, "resource_id_list");
    std::vector<std::string> list;
    if (!PQgetisnull(res, 0, column)) {
      Result<json::Value> doc = json::Parse(PQgetvalue(res, 0, column));
      if (!doc || !doc->IsArray()) {
        *error = "bad list";
        PQclear(res);
        return false;
      }
      for (const json::Value& v : doc->Items()) list.push_back(v.AsString());
    }
    ReadEveryValue(res);
    if (i % 2 == 0) {
      if (std::find(list.begin(), list.end(), id) != list.end()) return true;
      list.push_back(id);
    } else {
      std::erase(list, id);
    }
    std::string text = "[";
    for (const std::string& s : list) text += (text.size() > 1 ? "," : "") + json::Quote(s);
    text += "]";
    const std::string now = orm::FormatTimestampPostgres(
        Time::Now().UTC().Truncate(std::chrono::microseconds(1)).UnixMicro());
    PGresult* updated = RawExec(conn, g_edit[2].sql, {text, now, storyboard}, error);
    if (updated == nullptr) return false;
    PQclear(updated);
    return true;
  };
  if (!body()) {
    PQclear(PQexec(conn, "ROLLBACK"));
    return false;
  }
  return RawCommand(conn, g_edit[3].sql, error);
}

// The clip ids of one clip_info text: each element's string "id", trimmed, non-empty.
void RawClipIDs(const char* text, std::vector<std::string>* out) {
  out->clear();
  Result<json::Value> doc = json::Parse(text, json::ReadOptions{json::Duplicates::kLastWins});
  if (!doc || !doc->IsArray()) return;
  for (const json::Value& e : doc->Items()) {
    if (!e.IsNull() && !e.IsObject()) {
      out->clear();
      return;
    }
    if (e.IsNull()) continue;
    const json::Value* id = e.FindFold("id");
    if (id == nullptr || !id->IsString()) continue;
    std::string_view trimmed = TrimSpace(id->AsString());
    if (!trimmed.empty()) out->emplace_back(trimmed);
  }
}

bool RawBackfill(PGconn* conn, std::string* error) {
  std::unordered_set<std::string> pending;
  for (const Sent& s : g_backfill_head) {
    PGresult* res = RawExecSent(conn, s, error);
    if (res == nullptr) return false;
    if (s.sql.starts_with("SELECT DISTINCT clip_id")) {
      for (int r = 0; r < PQntuples(res); ++r) {
        std::string_view trimmed = TrimSpace(PQgetvalue(res, r, 0));
        if (!trimmed.empty()) pending.emplace(trimmed);
      }
    }
    PQclear(res);
  }
  std::map<std::string, std::string> owners;
  std::unordered_set<std::string> ambiguous;
  std::vector<std::string> ids;
  std::string after;
  const std::string batch = std::to_string(kScanBatch);
  for (;;) {
    PGresult* res = RawExec(conn, g_scan_sql, {after, batch}, error);
    if (res == nullptr) return false;
    const int rows = PQntuples(res);
    for (int r = 0; r < rows; ++r) {
      const std::string storyboard = PQgetvalue(res, r, 1);
      if (TrimSpace(storyboard).empty() || PQgetisnull(res, r, 2)) continue;
      RawClipIDs(PQgetvalue(res, r, 2), &ids);
      for (std::string& clip : ids) {
        if (!pending.contains(clip) || ambiguous.contains(clip)) continue;
        auto known = owners.find(clip);
        if (known != owners.end() && known->second != storyboard) {
          owners.erase(known);
          ambiguous.insert(clip);
          continue;
        }
        owners[clip] = storyboard;
      }
    }
    if (rows > 0) after = PQgetvalue(res, rows - 1, 0);
    PQclear(res);
    if (rows < kScanBatch) break;
  }
  std::map<std::string, std::vector<std::string>> byStoryboard;
  for (const auto& [clip, storyboard] : owners) byStoryboard[storyboard].push_back(clip);
  for (const auto& [storyboard, clips] : byStoryboard) {
    // The store's one update a storyboard, its clips as one array: "clip_id = ANY($2)".
    PGresult* res = RawExec(conn, g_update_sql, {storyboard, RawArray(clips)}, error);
    if (res == nullptr) return false;
    PQclear(res);
  }
  return true;
}

// ---- benchmarks

std::string SpreadStoryboard(const char* side, int writer, int64_t i) {
  // Each writer's add and its removal land on the same storyboard.
  return StoryboardID(side, static_cast<int>((writer + kWriters * (i / 2)) % kSpreadStoryboards));
}

void BM_ListEditHotStore(benchmark::State& state) {
  RunWriters(state, Side::kStore, "edits/s", 1, [&](int w, int64_t, std::string* error) {
    return StoreEdit(g_stores[static_cast<size_t>(w)], "store-hot", w, NextEdit(Side::kStore, w),
                     error);
  });
}
void BM_ListEditHotRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "edits/s", 1, [&](int w, int64_t, std::string* error) {
    return RawEdit(g_raw[static_cast<size_t>(w)], "raw-hot", w, NextEdit(Side::kRaw, w), error);
  });
}
void BM_ListEditSpreadStore(benchmark::State& state) {
  RunWriters(state, Side::kStore, "edits/s", 1, [&](int w, int64_t, std::string* error) {
    const int64_t n = NextEdit(Side::kStore, w);
    return StoreEdit(g_stores[static_cast<size_t>(w)], SpreadStoryboard("store", w, n), w, n,
                     error);
  });
}
void BM_ListEditSpreadRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "edits/s", 1, [&](int w, int64_t, std::string* error) {
    const int64_t n = NextEdit(Side::kRaw, w);
    return RawEdit(g_raw[static_cast<size_t>(w)], SpreadStoryboard("raw", w, n), w, n, error);
  });
}

// Every version row unscoped again (not timed, not counted).
void ResetScopes(benchmark::State& state) {
  state.PauseTiming();
  PQclear(PQexec(g_raw[0], "UPDATE resource_versions SET storyboard_id = NULL"));
  state.ResumeTiming();
}

void BM_BackfillStore(benchmark::State& state) {
  const int64_t before = SentHere(Side::kStore);
  for (auto _ : state) {
    ResetScopes(state);
    if (Status st = db::EnsureResourceVersionStoryboardScope(&g_stores[0], Context::Background());
        !st.ok()) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
  }
  SetStatements(state, SentHere(Side::kStore) - before);
}
void BM_BackfillRawLibpq(benchmark::State& state) {
  const int64_t before = SentHere(Side::kRaw);
  for (auto _ : state) {
    ResetScopes(state);
    std::string error;
    if (!RawBackfill(g_raw[0], &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  SetStatements(state, SentHere(Side::kRaw) - before);
}

// ---- set-up

bool AddStoryboard(const Context& ctx, const db::Database& store, const std::string& id) {
  db::StoryboardPO sb;
  sb.ID = id;
  sb.ProjectID = "p-" + id;
  sb.ThreadID = "t-" + id;
  return Check(db::CreateStoryboard(store, ctx, &sb), "storyboard");
}

bool Seed(const Context& ctx, const db::Database& store) {
  if (!Check(
          store.DB.AutoMigrate<db::StoryboardPO, db::StoryboardTrackPO, db::ResourceVersionPO>(ctx),
          "migrate")) {
    return false;
  }
  for (const char* side : {"store", "raw"}) {
    if (!AddStoryboard(ctx, store, std::string(side) + "-hot")) return false;
    for (int i = 0; i < kSpreadStoryboards; ++i) {
      if (!AddStoryboard(ctx, store, StoryboardID(side, i))) return false;
    }
  }
  // Track i of storyboard bf-(i % 1000) holds clips c-i-1 .. c-i-20; the pending versions are one
  // clip each of 10^4 distinct tracks.
  const std::string tracks =
      "INSERT INTO storyboard_tracks (id, storyboard_id, type, track_order, volume, hidden, "
      "clip_info, clip_revision, created_at, updated_at) SELECT 't-' || lpad(i::text, 6, '0'), "
      "'bf-' || (i % " +
      std::to_string(kSpreadStoryboards) +
      "), 'video', 0, 30, false, "
      "(SELECT jsonb_agg(jsonb_build_object('id', 'c-' || i || '-' || k, 'resource_id', 'r-' || k, "
      "'start_time', k, 'end_time', k + 1, 'source_start', 0, 'source_end', 1, 'clip_order', k, "
      "'is_user_modified', false, 'status', 'ready', 'created_at', '2024-01-02T03:04:05Z', "
      "'updated_at', '2024-01-02T03:04:05Z')) FROM generate_series(1, " +
      std::to_string(kClipsPerTrack) + ") AS k), 0, now(), now() FROM generate_series(1, " +
      std::to_string(g_tracks) + ") AS i";
  const std::string versions =
      "INSERT INTO resource_versions (id, clip_id, resource_id, resource_type, version_number, "
      "is_default, is_active, created_at) SELECT 'v-' || j, 'c-' || ((j * 7919) % " +
      std::to_string(g_tracks) + " + 1) || '-' || (j % " + std::to_string(kClipsPerTrack) +
      " + 1), 'r', 'video', 1, false, true, now() FROM generate_series(1, " +
      std::to_string(g_pending) + ") AS j";
  return Check(store.DB.Exec(ctx, tracks), "tracks") &&
         Check(store.DB.Exec(ctx, versions), "versions") &&
         Check(store.DB.Exec(ctx, "ANALYZE"), "analyze");
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  std::vector<orm::Session> sessions;
  if (!OpenWriters(ctx, dsn, kWriters, &sessions, &g_raw)) return 1;
  for (const orm::Session& session : sessions) g_stores.emplace_back(session, false);
  const db::Database& store = g_stores[0];
  if (!Seed(ctx, store)) return 1;

  bool ok = true;
  std::string error;
  g_edit = Capture([&] { return StoreEdit(store, "store-0", 0, 0, &error); }, &ok);
  std::vector<Sent> backfill = Capture(
      [&] { return Check(db::EnsureResourceVersionStoryboardScope(&store, ctx), "backfill"); },
      &ok);
  for (const Sent& s : backfill) {
    if (s.sql.starts_with("SELECT id, storyboard_id, clip_info")) {
      g_scan_sql = s.sql;
    } else if (s.sql.starts_with("UPDATE resource_versions")) {
      g_update_sql = s.sql;
    } else if (g_scan_sql.empty()) {
      g_backfill_head.push_back(s);
    }
  }
  if (!ok || g_edit.size() != 4 || g_scan_sql.empty() || g_update_sql.empty()) {
    std::fprintf(stderr, "unexpected statements: edit %zu, backfill %zu (%s)\n", g_edit.size(),
                 backfill.size(), error.c_str());
    return 1;
  }
  if (!StoreEdit(store, "store-0", 0, 1, &error) || !RawEdit(g_raw[0], "raw-0", 0, 0, &error) ||
      !RawEdit(g_raw[0], "raw-0", 0, 1, &error)) {
    std::fprintf(stderr, "edit: %s\n", error.c_str());
    return 1;
  }
  PQclear(PQexec(g_raw[0], "UPDATE resource_versions SET storyboard_id = NULL"));
  if (!RawBackfill(g_raw[0], &error)) {
    std::fprintf(stderr, "raw backfill: %s\n", error.c_str());
    return 1;
  }

  for (auto* b :
       {benchmark::RegisterBenchmark("BM_ListEditHotStore", BM_ListEditHotStore),
        benchmark::RegisterBenchmark("BM_ListEditHotRawLibpq", BM_ListEditHotRawLibpq),
        benchmark::RegisterBenchmark("BM_ListEditSpreadStore", BM_ListEditSpreadStore),
        benchmark::RegisterBenchmark("BM_ListEditSpreadRawLibpq", BM_ListEditSpreadRawLibpq)}) {
    b->Threads(kWriters)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_BackfillStore", BM_BackfillStore),
                  benchmark::RegisterBenchmark("BM_BackfillRawLibpq", BM_BackfillRawLibpq)}) {
    b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const std::string backfill_what = "scope backfill, " + std::to_string(g_tracks) +
                                    " tracks of 20 clips, " + std::to_string(g_pending) +
                                    " pending ids (target >= 0.8x)";
  for (const auto& [store_name, raw_name, what] :
       {std::tuple<const char*, const char*, std::string>{
            "BM_ListEditHotStore", "BM_ListEditHotRawLibpq",
            "resource list edits, 16 writers, one storyboard (target >= 0.8x)"},
        {"BM_ListEditSpreadStore", "BM_ListEditSpreadRawLibpq",
         "resource list edits, 16 writers over 1,000 storyboards (target >= 0.8x)"},
        {"BM_BackfillStore", "BM_BackfillRawLibpq", backfill_what}}) {
    if (reporter.Find(store_name) != nullptr && reporter.Find(raw_name) != nullptr &&
        std::string(store_name).starts_with("BM_ListEdit")) {
      PrintRates(reporter, store_name, raw_name, what, "edits/s");
    }
    PrintRatio(reporter, store_name, raw_name, what);
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  if (zelnor::bench::SmokeRun()) {
    zelnor::bench::g_tracks /= 10;
    zelnor::bench::g_pending /= 10;
  }
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "storyboard_bench", zelnor::bench::Run);
}
