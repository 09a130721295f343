// The project store against the same statements written by hand over raw libpq, on the same server
// in the same run:
//   - CreateProject and UpdateProject of a workspace project, with the account-deletion guard on
//     (BEGIN, the shared fence locks, the fence read, the project reads, the write, COMMIT) and off
//     (the write alone);
//   - a filtered workspace list page at offset 4,000: 10^4 projects of a workspace among 10^5,
//     "canvas" projects (canvas and regular ones, about 4,950 of the workspace's seeded projects)
//     without ad-agent ones, 20 a page (the workspace's legacy ids, then the page). The page is
//     full from the start, whichever benchmarks (and their creates) run before it.
// The raw side sends the statement texts that the session sent for the same operation (taken from
// its observer once at start, and checked to be identical), binds the same values as text and reads
// every returned value. Prints the session/raw ratio of the medians and the statements each side
// sent per operation; a ratio is printed only when the counts agree. Works in a database of its
// own, created with a unique name and dropped at the end. Needs ZELNOR_TEST_POSTGRES_DSN (skips
// with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/projectstore/projects.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace orm = zelnor::orm;

constexpr int kProjects = 100'000;
constexpr int kWorkspaces = 10;  // 10^4 projects each
constexpr int kListOffset = 4'000;
constexpr int kListSize = 20;
constexpr int64_t kOwner = 7;
const char* const kWorkspace = "pub-3";  // the benchmarked workspace; its legacy id is ws-3

orm::Session g_session;
db::Database g_guarded;
db::Database g_plain;
PGconn* g_raw = nullptr;
int64_t g_next_id = 0;

// The session's statements of each operation, as the raw side replays them.
struct Texts {
  std::vector<std::string> create_on, create_off, update_on, update_off, list;
} g_texts;

std::string Text(const zelnor::Time& t) { return t.FormatRFC3339Nano(); }

// ---- the raw side

// Runs one statement with text parameters and reads every value it returns; false on failure.
bool RawRun(const std::string& sql, const std::vector<std::string>& params) {
  std::string error;
  PGresult* res = zelnor::bench::RawExec(g_raw, sql, params, &error);
  if (res == nullptr) {
    std::fprintf(stderr, "raw: %s: %s", sql.c_str(), error.c_str());
    return false;
  }
  zelnor::bench::ReadEveryValue(res);
  return true;
}

std::vector<std::string> LockIDs(std::vector<std::string> keys) {
  std::vector<std::string> ids;
  for (const std::string& k : db::UniqueDeletionKeys(std::move(keys))) {
    ids.push_back(std::to_string(db::DeletionFenceLockID(k)));
  }
  return ids;
}

// BEGIN, a shared lock per key, the fence read.
bool RawGuardOpen(const std::vector<std::string>& texts, size_t& next,
                  const std::vector<std::string>& keys) {
  if (!RawRun(texts[next++], {})) return false;
  for (const std::string& id : LockIDs(keys)) {
    if (!RawRun(texts[next++], {id})) return false;
  }
  return RawRun(texts[next++], {RawArray(db::UniqueDeletionKeys(keys))});
}

bool RawCreate(bool guard, const std::string& id, const zelnor::Time& now) {
  const std::vector<std::string>& texts = guard ? g_texts.create_on : g_texts.create_off;
  size_t next = 0;
  if (guard && !RawGuardOpen(texts, next,
                             {db::DeletionFenceKey("user", std::to_string(kOwner)),
                              db::DeletionFenceKey("workspace", kWorkspace)})) {
    return false;
  }
  // project_id, user_id, workspace_id, ostrande_workspace_id, main_thread_id, title, thumbnail,
  // share_image_key, last_activity_at, work_dir, docker_config, type, version, created_at,
  // updated_at.
  if (!RawRun(texts[next++], {id, std::to_string(kOwner), "", kWorkspace, "", "bench", "", "",
                              Text(now), "", "", "canvas", "v1", Text(now), Text(now)})) {
    return false;
  }
  return !guard || RawRun(texts[next++], {});
}

bool RawUpdate(bool guard, const std::string& id, const std::string& title,
               const zelnor::Time& now) {
  const std::vector<std::string>& texts = guard ? g_texts.update_on : g_texts.update_off;
  size_t next = 0;
  if (guard) {
    // The stored project, then the guard's read of it.
    if (!RawRun(texts[next++], {id, "false"}) || !RawRun(texts[next++], {RawArray({id})})) {
      return false;
    }
    if (!RawGuardOpen(texts, next, {db::DeletionFenceKey("workspace", kWorkspace)})) return false;
    // The guard's read of the scope's projects: their ids as one array.
    if (!RawRun(texts[next++], {RawArray({id})})) return false;
    if (!RawRun(texts[next++],
                {title, Text(now), Text(now), id, "false", std::to_string(kOwner), kWorkspace})) {
      return false;
    }
    return RawRun(texts[next++], {});
  }
  return RawRun(texts[next++], {title, Text(now), Text(now), id, "false"});
}

bool RawList() {
  return RawRun(g_texts.list[0], {kWorkspace}) &&
         RawRun(g_texts.list[1], {kWorkspace, "canvas", "regular", "ad_agent", "ws-3", "canvas",
                                  "regular", "ad_agent"});
}

// ---- the session side

zelnor::Status SessionCreate(bool guard, const std::string& id) {
  db::ProjectPO p;
  p.ProjectID = id;
  p.UserID = kOwner;
  p.WorkspaceID = kWorkspace;
  p.Title = "bench";
  p.Type = "canvas";
  p.Version = "v1";
  p.LastActivityAt = g_session.Now();
  return db::CreateProject(guard ? g_guarded : g_plain, Context::Background(), &p);
}

zelnor::Status SessionUpdate(bool guard, const std::string& id, const std::string& title) {
  db::ProjectPO p;
  p.ProjectID = id;
  p.Title = title;
  return db::UpdateProject(guard ? g_guarded : g_plain, Context::Background(), &p);
}

const std::vector<std::string> kExcludeAdAgent = {"ad_agent"};

zelnor::Result<std::vector<db::ProjectPO>> SessionList() {
  return db::ListProjectsByWorkspaceIDWithFilters(g_plain, Context::Background(), kWorkspace,
                                                  kListOffset, kListSize, "canvas", "",
                                                  kExcludeAdAgent);
}

// ---- benchmarks: range(0) is the guard (1 on, 0 off)

std::string NextID(const char* prefix) { return prefix + std::to_string(++g_next_id); }

void BM_CreateProjectSession(benchmark::State& state) {
  const bool guard = state.range(0) != 0;
  RunCalls(state, Side::kStore, "", [&] { return SessionCreate(guard, NextID("bench-s-")); });
}

void BM_CreateProjectRawLibpq(benchmark::State& state) {
  const bool guard = state.range(0) != 0;
  RunCalls(state, Side::kRaw, "raw create failed",
           [&] { return RawCreate(guard, NextID("bench-r-"), g_session.Now()); });
}

void BM_UpdateProjectSession(benchmark::State& state) {
  const bool guard = state.range(0) != 0;
  RunCalls(state, Side::kStore, "", [&] { return SessionUpdate(guard, "upd-s", NextID("t")); });
}

void BM_UpdateProjectRawLibpq(benchmark::State& state) {
  const bool guard = state.range(0) != 0;
  RunCalls(state, Side::kRaw, "raw update failed",
           [&] { return RawUpdate(guard, "upd-r", NextID("t"), g_session.Now()); });
}

void BM_WorkspaceListPageSession(benchmark::State& state) {
  RunCalls(state, Side::kStore, "list failed", [] {
    auto page = SessionList();
    benchmark::DoNotOptimize(page);
    return page && page->size() == kListSize;
  });
}

void BM_WorkspaceListPageRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw list failed", RawList);
}

BENCHMARK(BM_CreateProjectSession)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateProjectRawLibpq)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateProjectSession)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateProjectRawLibpq)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkspaceListPageSession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkspaceListPageRawLibpq)->Unit(benchmark::kMicrosecond);

// 10^5 projects over ten workspaces (legacy-only projects among them), the workspace mapping and
// the fence table; two projects to update.
bool Seed(const Context& ctx) {
  if (!Check(g_session.AutoMigrate<db::ProjectPO, db::WorkspacePO, db::AccountDeletionFencePO>(ctx),
             "migrate")) {
    return false;
  }
  for (int w = 0; w < kWorkspaces; ++w) {
    db::WorkspacePO ws;
    ws.WorkspaceID = "ws-" + std::to_string(w);
    ws.OstrandeWorkspaceID = "pub-" + std::to_string(w);
    if (!Check(g_session.Create(ctx, &ws), "workspace")) return false;
  }
  // Every fourth project is known only by its legacy id; types cycle through four values.
  const std::string seed =
      "INSERT INTO projects (project_id, user_id, workspace_id, ostrande_workspace_id, title, "
      "type, is_deleted, version, last_activity_at, created_at, updated_at) "
      "SELECT 'seed-' || i, i % 1000, CASE WHEN i % 4 = 0 THEN 'ws-' || (i % " +
      std::to_string(kWorkspaces) +
      ") ELSE '' END, CASE WHEN i % 4 = 0 THEN '' ELSE 'pub-' || (i % " +
      std::to_string(kWorkspaces) +
      ") END, 'project ' || i, (ARRAY['canvas','regular','ad_agent','video_editor'])[1 + (i / "
      "10) % 4], i % 97 = 0, 'v1', now() - i * interval '1 second', now(), now() "
      "FROM generate_series(1, " +
      std::to_string(kProjects) + ") AS i";
  if (!Check(g_session.Exec(ctx, seed), "seed")) return false;
  if (!Check(g_session.Exec(ctx, "ANALYZE projects"), "analyze")) return false;
  for (const char* id : {"upd-s", "upd-r"}) {
    db::ProjectPO p;
    p.ProjectID = id;
    p.UserID = kOwner;
    p.WorkspaceID = kWorkspace;
    if (!Check(g_session.Create(ctx, &p), "update target")) return false;
  }
  return true;
}

// The texts the session sends for one call of fn.
template <class F>
std::vector<std::string> Capture(F fn, bool* ok) {
  return zelnor::bench::Texts(zelnor::bench::Capture([&] { return fn(); }, ok));
}

bool CaptureTexts() {
  bool ok = true;
  g_texts.create_on =
      Capture([&] { return Check(SessionCreate(true, "capture-1"), "create"); }, &ok);
  g_texts.create_off =
      Capture([&] { return Check(SessionCreate(false, "capture-2"), "create"); }, &ok);
  g_texts.update_on =
      Capture([&] { return Check(SessionUpdate(true, "upd-s", "c1"), "update"); }, &ok);
  g_texts.update_off =
      Capture([&] { return Check(SessionUpdate(false, "upd-s", "c2"), "update"); }, &ok);
  g_texts.list = Capture(
      [&] {
        auto page = SessionList();
        if (!Check(page, "list")) return false;
        if (page->size() == kListSize) return true;
        std::fprintf(stderr, "list: the page holds %zu projects, not %d\n", page->size(),
                     kListSize);
        return false;
      },
      &ok);
  if (g_texts.create_on.size() != 6 || g_texts.create_off.size() != 1 ||
      g_texts.update_on.size() != 8 || g_texts.update_off.size() != 1 || g_texts.list.size() != 2) {
    std::fprintf(stderr, "unexpected statement counts: %zu %zu %zu %zu %zu\n",
                 g_texts.create_on.size(), g_texts.create_off.size(), g_texts.update_on.size(),
                 g_texts.update_off.size(), g_texts.list.size());
    return false;
  }
  // The raw side replays them; one pass each proves that its values fit.
  const zelnor::Time now = g_session.Now();
  ok = ok && RawCreate(true, "capture-3", now) && RawCreate(false, "capture-4", now) &&
       RawUpdate(true, "upd-r", "c3", now) && RawUpdate(false, "upd-r", "c4", now) && RawList();
  return ok;
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!zelnor::bench::OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  if (!Seed(ctx)) return 1;
  g_plain = db::Database(g_session, false);
  g_guarded = db::Database(g_session, false);
  if (!Check(g_guarded.EnableAccountDeletionGuards(ctx), "guard")) return 1;
  if (!CaptureTexts()) return 1;

  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* arg : {"1", "0"}) {
    const std::string guard = std::string(arg) == "1" ? "guard on" : "guard off";
    zelnor::bench::PrintRatio(reporter, std::string("BM_CreateProjectSession/") + arg,
                              std::string("BM_CreateProjectRawLibpq/") + arg,
                              "CreateProject, " + guard);
    zelnor::bench::PrintRatio(reporter, std::string("BM_UpdateProjectSession/") + arg,
                              std::string("BM_UpdateProjectRawLibpq/") + arg,
                              "UpdateProject, " + guard);
  }
  zelnor::bench::PrintRatio(reporter, "BM_WorkspaceListPageSession", "BM_WorkspaceListPageRawLibpq",
                            "workspace list page at offset 4000 (10^4 of 10^5 projects)");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "projects_bench", zelnor::bench::Run);
}
