// GetLatestProjectCoverResources of 500 projects against the same statement written by hand over
// raw libpq, on the same server in the same run. Each project has 20 versions of which some are
// candidates (ready default-version images and videos with an object key); 50,000 rows of other
// projects surround them. The raw side sends the statement text the session sent (taken from its
// observer once at start), binds the same values as text and reads every returned value into a
// map by project. Prints the session/raw ratio of the medians and the statements each side sent
// per call; a ratio is printed only when the counts agree. Works in a database of its own, created
// with a unique name and dropped at the end. Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message
// without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/projectcovers/covers.h"
#include "zelnor/database/workspace/projectcovers/records.h"
#include "zelnor/database/workspace/resources/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace orm = zelnor::orm;

constexpr int kProjects = 500;
constexpr int kVersionsPerProject = 20;
constexpr int kOtherRows = 50'000;

orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;
std::vector<std::string> g_ids;
std::string g_covers_sql;  // the session's statement, captured once

// ---- the two sides

bool SessionCovers() {
  auto covers = db::GetLatestProjectCoverResources(g_store, Context::Background(), g_ids);
  if (!covers || covers->size() != static_cast<size_t>(kProjects)) return false;
  benchmark::DoNotOptimize(covers);
  return true;
}

// The statement's values in placeholder order: the ids as one array, "default", "ready", the two
// media types, the empty key.
std::vector<std::string> RawParams() {
  std::string ids = "{";
  for (size_t i = 0; i < g_ids.size(); ++i) ids += (i == 0 ? "\"" : ",\"") + g_ids[i] + "\"";
  ids += "}";
  std::vector<std::string> params = {ids};
  for (const char* v : {"default", "ready", "image", "video", ""}) params.emplace_back(v);
  return params;
}

bool RawCovers(const std::string& sql, const std::vector<std::string>& params) {
  std::string error;
  PGresult* res = zelnor::bench::RawExec(g_raw, sql, params, &error);
  if (res == nullptr) {
    std::fprintf(stderr, "raw: %s", error.c_str());
    return false;
  }
  std::map<std::string, std::array<std::string, 8>> covers;
  for (int r = 0; r < PQntuples(res); ++r) {
    std::array<std::string, 8> row;
    for (int c = 0; c < 8 && c < PQnfields(res); ++c) row[c] = PQgetvalue(res, r, c);
    covers.insert_or_assign(row[0], std::move(row));
  }
  PQclear(res);
  benchmark::DoNotOptimize(covers);
  return covers.size() == static_cast<size_t>(kProjects);
}

void BM_CoversSession(benchmark::State& state) {
  RunCalls(state, Side::kStore, "session covers failed", SessionCovers);
}

void BM_CoversRawLibpq(benchmark::State& state) {
  const std::vector<std::string> params = RawParams();
  RunCalls(state, Side::kRaw, "raw covers failed", [&] { return RawCovers(g_covers_sql, params); });
}

BENCHMARK(BM_CoversSession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoversRawLibpq)->Unit(benchmark::kMicrosecond);

// ---- set-up

// 500 projects of 20 versions each (k counts a project's versions): every fifth version is a ready
// default image or video with a key, the others fail one condition each (status, media type, key,
// version); then the rows of other projects.
bool Seed(const Context& ctx) {
  if (!Check(g_session.AutoMigrate<db::ResourceVersionV2Descriptor>(ctx), "migrate")) return false;
  const std::string seed =
      "INSERT INTO resource_versions_v2 (resource_id, version_id, workspace_id, "
      "ostrande_workspace_id, project_id, thread_id, owner_user_id, name, media_type, "
      "resource_type, resource_from, status, nas_path, object_hash, oss_key, metadata, "
      "created_at, updated_at) "
      "SELECT 'res-' || i, CASE WHEN k % 5 = 4 THEN 'v2' ELSE 'default' END, '', 'ws-1', "
      "CASE WHEN i <= " +
      std::to_string(kProjects * kVersionsPerProject) + " THEN 'proj-' || (i % " +
      std::to_string(kProjects) +
      ") ELSE 'other-' || i END, 'thread-' || i, 7, 'name ' || i, "
      "CASE WHEN k % 5 = 2 THEN 'audio' WHEN k % 2 = 0 THEN 'video' ELSE 'image' END, 'image', "
      "'upload', CASE WHEN k % 5 = 1 THEN 'processing' ELSE 'ready' END, '/nas/' || i, 'hash', "
      "CASE WHEN k % 5 = 3 THEN '' ELSE 'objects/' || i END, '{\"width\": 1024, \"height\": 768}', "
      "now() - (i % 97) * interval '1 second', now() "
      "FROM generate_series(1, " +
      std::to_string(kProjects * kVersionsPerProject + kOtherRows) +
      ") AS i, LATERAL (SELECT i / " + std::to_string(kProjects) + " AS k) AS v";
  if (!Check(g_session.Exec(ctx, seed), "seed")) return false;
  if (!Check(g_session.Exec(ctx,
                            "CREATE INDEX idx_resource_versions_v2_project ON "
                            "resource_versions_v2 (project_id)"),
             "index")) {
    return false;
  }
  if (!Check(g_session.Exec(ctx, "ANALYZE resource_versions_v2"), "analyze")) return false;
  for (int p = 0; p < kProjects; ++p) g_ids.push_back("proj-" + std::to_string(p));
  return true;
}

// The session's statement for one call, which the raw side then replays once.
bool CaptureText() {
  bool ok = true;
  const std::vector<zelnor::bench::Sent> sent = zelnor::bench::Capture(SessionCovers, &ok);
  if (!ok) {
    std::fprintf(stderr, "session covers: not one cover per project\n");
    return false;
  }
  if (sent.size() != 1 || sent[0].params.size() != RawParams().size()) {
    std::fprintf(stderr, "unexpected statements: %zu, arguments %zu\n", sent.size(),
                 sent.empty() ? size_t{0} : sent[0].params.size());
    return false;
  }
  g_covers_sql = sent[0].sql;
  return RawCovers(g_covers_sql, RawParams());
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!zelnor::bench::OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  g_store = db::Database(g_session, false);
  if (!Seed(ctx) || !CaptureText()) return 1;

  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  zelnor::bench::PrintRatio(
      reporter, "BM_CoversSession", "BM_CoversRawLibpq",
      "GetLatestProjectCoverResources of " + std::to_string(kProjects) + " projects");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "covers_bench", zelnor::bench::Run);
}
