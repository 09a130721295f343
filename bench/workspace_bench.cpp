// The resource ownership resolver (Prime, then resolve of every row) over the database session,
// against the same batched statements written by hand over raw libpq on the same server in the same
// run: 1,000 resource rows over 300 projects (60 of them frozen sources of the legacy trending
// catalogue, 80 known only by their legacy workspace) and 200 legacy workspaces. Prints the
// session/raw time ratio and the statements each side sent per operation (the session's counted by
// its statement observer, the raw side's where it sends them); a ratio only when the counts agree.
// Works in a database of its own, created with a unique name and dropped at the end. Needs
// ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "tests/support/database.h"
#include "zelnor/base/context.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace orm = zelnor::orm;
namespace wo = zelnor::workspaceownership;

// The number of ids per IN list on the raw side. It decides how many statements Prime sends, and a
// ratio is printed only when both sides sent equally many, so it has to keep step with the
// resolver's own batches.
constexpr size_t kBatch = 100;

orm::Session g_db;
PGconn* g_raw = nullptr;
// Seed fills both vectors in step: g_want[i] is the owner expected for g_rows[i], and both
// benchmarks check every answer against it.
std::vector<wo::Columns> g_rows;
std::vector<std::string> g_want;

// ---- the raw side: the resolver's statements and rules, by hand

const char* const kRawProjects =
    "SELECT project_id, workspace_id, ostrande_workspace_id FROM projects WHERE project_id IN ";
// The left join keeps versions whose app is gone. Their slug is null, which PQgetvalue returns as
// an empty string, and LoadTrendingSources turns such rows down.
const char* const kRawTrendingSources =
    "SELECT a.slug, v.source_project_id, v.source_canvas_id FROM workflow_app_versions v "
    "LEFT JOIN workflow_apps a ON a.id = v.app_id "
    "WHERE v.version = 1 AND v.source_project_id IN ";
// The third column is true when another workspace carries the same public id, in which case the
// mapping is ambiguous and Prime fails.
const char* const kRawByLegacy =
    "SELECT mapping.workspace_id, mapping.ostrande_workspace_id, "
    "EXISTS (SELECT 1 FROM workspaces other "
    "WHERE other.ostrande_workspace_id = mapping.ostrande_workspace_id "
    "AND other.workspace_id <> mapping.workspace_id) AS conflicting_public_id "
    "FROM workspaces mapping WHERE mapping.workspace_id IN ";
// Looks only in the current schema and counts only real tables, so a view of the same name does
// not pass.
const char* const kRawHasTable =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
    "table_name = $1 AND table_type = 'BASE TABLE'";

// Builds the placeholder list, numbered from one as libpq expects: 3 gives "($1,$2,$3)". Zero
// would give "()", which is not valid SQL, so callers pass only the non-empty chunks made by
// Batches.
std::string InList(size_t n) {
  std::string s = "(";
  for (size_t i = 0; i < n; ++i) s += (i ? ",$" : "$") + std::to_string(i + 1);
  return s + ")";
}

// Runs sql with params; nullptr (after clearing) unless it returned rows.
PGresult* RawQuery(const std::string& sql, const std::vector<std::string>& params) {
  std::string error;
  PGresult* res = zelnor::bench::RawExec(g_raw, sql, params, &error);
  if (res == nullptr) std::fprintf(stderr, "raw query: %s", error.c_str());
  // The caller owns the result and must PQclear it on every path, early returns included.
  return res;
}

// Splits the ids in order into chunks of at most kBatch: 270 ids give 100, 100 and 70. Empty input
// gives no chunk, so the loops over it send nothing.
std::vector<std::vector<std::string>> Batches(const std::vector<std::string>& all) {
  std::vector<std::vector<std::string>> out;
  for (size_t start = 0; start < all.size(); start += kBatch) {
    out.emplace_back(all.begin() + start, all.begin() + std::min(all.size(), start + kBatch));
  }
  return out;
}

// Answers from two caches: project id to public workspace id, and legacy workspace id to public
// one. Prime fills both and Resolve only reads them, so Prime must have succeeded first. For the
// seeded rows Prime sends eight statements: three for projects, two table checks and one query for
// trending sources, and two for workspaces.
class RawResolver {
 public:
  bool Prime(const std::vector<wo::Columns>& rows) {
    std::vector<std::string> legacy;
    std::vector<std::string> project_ids;
    std::unordered_set<std::string> seen;
    for (const wo::Columns& row : rows) {
      // A legacy id needs a lookup only when the row has no public id, because the public id takes
      // precedence in Workspace.
      if (row.OstrandeWorkspaceID.empty() && !row.WorkspaceID.empty()) {
        legacy.push_back(row.WorkspaceID);
      }
      // Keeps each project id once, in order of first appearance. The comparison of counts further
      // down relies on the ids being distinct.
      if (!row.ProjectID.empty() && seen.insert(row.ProjectID).second) {
        project_ids.push_back(row.ProjectID);
      }
    }
    std::vector<wo::Columns> loaded;
    for (const std::vector<std::string>& batch : Batches(project_ids)) {
      PGresult* res = RawQuery(kRawProjects + InList(batch.size()), batch);
      if (res == nullptr) return false;
      for (int i = 0; i < PQntuples(res); ++i) {
        // The fields are copied in the column order of the query, before PQclear frees the memory
        // they point into.
        loaded.push_back({PQgetvalue(res, i, 0), PQgetvalue(res, i, 1), PQgetvalue(res, i, 2)});
      }
      PQclear(res);
    }
    // Fewer rows than ids means that some ids have no project row. These must prove to be trending
    // sources or Prime fails. With the seeded rows 270 ids are asked for, 216 are found and 54 go
    // on in a single chunk.
    if (loaded.size() != project_ids.size()) {
      std::unordered_set<std::string> read_ids;
      for (const wo::Columns& p : loaded) read_ids.insert(p.ProjectID);
      std::vector<std::string> missing;
      for (const std::string& id : project_ids) {
        if (!read_ids.contains(id)) missing.push_back(id);
      }
      for (const std::vector<std::string>& chunk : Batches(missing)) {
        if (!LoadTrendingSources(chunk)) return false;
      }
    }
    // The legacy ids of the projects are known only now, so the workspace lookup has to wait until
    // the projects are loaded. It then covers the ids of rows and projects together.
    for (const wo::Columns& p : loaded) {
      if (p.OstrandeWorkspaceID.empty() && !p.WorkspaceID.empty()) legacy.push_back(p.WorkspaceID);
    }
    std::vector<std::string> distinct;
    std::unordered_set<std::string> asked;
    for (const std::string& id : legacy) {
      // One malformed legacy id fails the whole Prime before any workspace statement is sent.
      if (!wo::ValidLegacyID(id)) return false;
      if (asked.insert(id).second) distinct.push_back(id);
    }
    for (const std::vector<std::string>& batch : Batches(distinct)) {
      PGresult* res = RawQuery(kRawByLegacy + InList(batch.size()), batch);
      if (res == nullptr) return false;
      for (int i = 0; i < PQntuples(res); ++i) {
        const std::string id = PQgetvalue(res, i, 0);
        const std::string pub = PQgetvalue(res, i, 1);
        // Stops on a shared public id (libpq returns a true boolean as "t"), on a malformed public
        // id, or on a legacy id returned twice, where emplace inserts nothing.
        if (PQgetvalue(res, i, 2)[0] == 't' || !wo::ValidPublicID(pub) ||
            !legacy_.emplace(id, pub).second) {
          PQclear(res);
          return false;
        }
      }
      PQclear(res);
      // An id without a workspace row simply yields no row, so each id of the batch is checked for
      // an answer.
      for (const std::string& id : batch) {
        if (!legacy_.contains(id)) return false;
      }
    }
    // Runs after legacy_ is complete, since a project known only by its legacy workspace is
    // translated through it.
    for (const wo::Columns& p : loaded) {
      const std::string* ws = Workspace(p.WorkspaceID, p.OstrandeWorkspaceID);
      if (ws == nullptr) return false;
      projects_[p.ProjectID] = *ws;
    }
    return true;
  }

  // The owner of row, or nullptr (every row of this benchmark is answered from the cache).
  const std::string* Resolve(const wo::Columns& row) {
    // A null result means an invalid or unknown workspace and is passed on as a failure; an empty
    // string means that the row names none. A row without a project is answered by its own
    // workspace alone.
    const std::string* own = Workspace(row.WorkspaceID, row.OstrandeWorkspaceID);
    if (own == nullptr || row.ProjectID.empty()) return own;
    auto it = projects_.find(row.ProjectID);
    if (it == projects_.end()) return nullptr;
    // A row that names both must agree with its project. A frozen source has the empty owner, so a
    // row that pairs it with a workspace is refused.
    if (!own->empty() && *own != it->second) return nullptr;
    return &it->second;
  }

 private:
  // Null means failure and the empty string means no workspace, so callers must keep the two
  // apart. The returned pointer refers to the argument, the static empty string or the cache, and
  // is valid only as long as that is.
  const std::string* Workspace(const std::string& legacy, const std::string& public_id) {
    static const std::string kNone;
    if (!public_id.empty()) return wo::ValidPublicID(public_id) ? &public_id : nullptr;
    if (legacy.empty()) return &kNone;
    auto it = legacy_.find(legacy);
    return it == legacy_.end() ? nullptr : &it->second;
  }

  // Accepts ids without a project row as frozen sources, recording an empty owner for each. Both
  // tables are checked first, which costs two extra statements per chunk.
  bool LoadTrendingSources(const std::vector<std::string>& ids) {
    for (const char* table : {"workflow_app_versions", "workflow_apps"}) {
      PGresult* res = RawQuery(kRawHasTable, {table});
      if (res == nullptr) return false;
      const bool has = std::strtoll(PQgetvalue(res, 0, 0), nullptr, 10) > 0;
      PQclear(res);
      if (!has) return false;
    }
    PGresult* res = RawQuery(kRawTrendingSources + InList(ids.size()), ids);
    if (res == nullptr) return false;
    for (int i = 0; i < PQntuples(res); ++i) {
      const std::string slug = PQgetvalue(res, i, 0);
      const std::string project = PQgetvalue(res, i, 1);
      // The slug must reproduce both the project id and the canvas id. A version that merely names
      // the project as its source is not enough.
      if (!slug.empty() && project == wo::LegacyTrendingSourceID("project", slug) &&
          PQgetvalue(res, i, 2) == wo::LegacyTrendingSourceID("canvas", slug)) {
        projects_[project] = "";
      }
    }
    PQclear(res);
    // Rows that failed the test above left no entry, so an id that is still absent makes Prime
    // fail.
    for (const std::string& id : ids) {
      if (!projects_.contains(id)) return false;
    }
    return true;
  }

  std::unordered_map<std::string, std::string> projects_;
  std::unordered_map<std::string, std::string> legacy_;
};

// ---- the benchmarks

void BM_PrimeAndResolveSession(benchmark::State& state) {
  const Context ctx = Context::Background();
  // The counter runs on across benchmarks and repetitions, so only the difference from this
  // starting value belongs to this run.
  const int64_t before = zelnor::bench::SentHere(zelnor::bench::Side::kStore);
  for (auto _ : state) {
    // A new resolver per iteration starts with empty caches, so each iteration sends all of its
    // statements again.
    wo::Resolver resolver(&g_db);
    if (zelnor::Status st = resolver.Prime(ctx, g_rows); !st.ok()) {
      state.SkipWithError(("prime: " + st.error().Text()).c_str());
      return;
    }
    for (size_t i = 0; i < g_rows.size(); ++i) {
      zelnor::Result<std::string> got = resolver.resolve(ctx, g_rows[i], true);
      // Every owner is compared with the expected one, so a wrong answer ends the benchmark with
      // an error instead of yielding a time.
      if (!got || *got != g_want[i]) {
        state.SkipWithError(("resolve: row " + std::to_string(i)).c_str());
        return;
      }
      benchmark::DoNotOptimize(got);
    }
  }
  zelnor::bench::SetStatements(state,
                               zelnor::bench::SentHere(zelnor::bench::Side::kStore) - before);
}

// Mirrors the session benchmark step by step, including the check of every owner, so that the two
// differ only in the resolver and the way statements are sent.
void BM_PrimeAndResolveRawLibpq(benchmark::State& state) {
  const int64_t before = zelnor::bench::SentHere(zelnor::bench::Side::kRaw);
  for (auto _ : state) {
    RawResolver resolver;
    if (!resolver.Prime(g_rows)) {
      state.SkipWithError("raw prime failed");
      return;
    }
    for (size_t i = 0; i < g_rows.size(); ++i) {
      const std::string* got = resolver.Resolve(g_rows[i]);
      if (got == nullptr || *got != g_want[i]) {
        state.SkipWithError(("raw resolve: row " + std::to_string(i)).c_str());
        return;
      }
      benchmark::DoNotOptimize(got);
    }
  }
  zelnor::bench::SetStatements(state, zelnor::bench::SentHere(zelnor::bench::Side::kRaw) - before);
}

// Registered during static initialization but run only from Run, after seeding. PrintRatio looks
// the pair up by these function names.
BENCHMARK(BM_PrimeAndResolveSession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrimeAndResolveRawLibpq)->Unit(benchmark::kMicrosecond);

// The 1,000 rows and their owners, and the tables they name.
bool Seed(const Context& ctx) {
  using zelnor::database::ProjectPO;
  using zelnor::database::WorkflowAppPO;
  using zelnor::database::WorkflowAppVersionPO;
  using zelnor::database::WorkspacePO;
  if (!Check(g_db.AutoMigrate<WorkspacePO, ProjectPO, WorkflowAppPO, WorkflowAppVersionPO>(ctx),
             "migrate")) {
    return false;
  }
  for (int w = 0; w < 200; ++w) {
    WorkspacePO ws;
    ws.WorkspaceID = "ws-" + std::to_string(w);
    ws.OstrandeWorkspaceID = "pub-" + std::to_string(w);
    if (!Check(g_db.Create(ctx, &ws), "workspace")) return false;
  }
  std::vector<std::string> project_ids;
  std::map<std::string, std::string> owner;  // project -> public workspace ("" for frozen)
  // Project p belongs to workspace p % 200, so project 250 belongs to ws-50. The first 60 are
  // frozen sources: they get an app and a version but no project row, which sends them down the
  // trending path.
  for (int p = 0; p < 300; ++p) {
    const std::string w = std::to_string(p % 200);
    if (p < 60) {
      const std::string slug = "app-" + std::to_string(p);
      WorkflowAppPO app;
      app.ID = p + 1;
      app.Slug = slug;
      app.Title = slug;
      app.Visibility = "public";
      app.Status = "published";
      app.OutputType = "video";
      WorkflowAppVersionPO v;
      v.AppID = p + 1;
      v.Version = 1;
      // Both source ids are derived from the slug with the same function the resolver checks them
      // with; any other value would be refused.
      v.SourceProjectID = wo::LegacyTrendingSourceID("project", slug);
      v.SourceCanvasID = wo::LegacyTrendingSourceID("canvas", slug);
      v.SnapshotJSON = orm::Json("{}");
      v.InterfaceJSON = orm::Json("{}");
      v.Status = "published";
      if (!Check(g_db.Create(ctx, &app), "app") || !Check(g_db.Create(ctx, &v), "version")) {
        return false;
      }
      project_ids.push_back(v.SourceProjectID);
      owner[project_ids.back()] = "";
      continue;
    }
    project_ids.push_back("proj-" + std::to_string(p));
    ProjectPO project;
    project.ProjectID = project_ids.back();
    project.LegacyWorkspaceID = "ws-" + w;
    // Projects 60 to 139 carry only the legacy workspace and force a lookup; from 140 on the
    // public id is stored as well.
    project.OstrandeWorkspaceID = p < 140 ? "" : "pub-" + w;
    if (!Check(g_db.Create(ctx, &project), "project")) return false;
    owner[project_ids.back()] = "pub-" + w;
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string& project = project_ids[i % 300];
    wo::Columns row{project, "", ""};
    // Rows alternate between three shapes: project only, project with legacy workspace, and
    // project with public workspace. Frozen projects stay project only, since they have no owner
    // to agree with. The substr(4) drops "pub-", so "pub-61" becomes "ws-61".
    if (i % 3 == 1 && !owner[project].empty()) {
      row.WorkspaceID = "ws-" + owner[project].substr(4);
    } else if (i % 3 == 2 && !owner[project].empty()) {
      row.OstrandeWorkspaceID = owner[project];
    }
    // Every tenth row names only a legacy workspace; row 230 becomes ws-30 and expects pub-30. As
    // 300 is a multiple of ten, this always hits the same projects, which leaves 270 distinct
    // project ids among the rows.
    if (i % 10 == 0) row = wo::Columns{"", "ws-" + std::to_string(i % 200), ""};
    g_rows.push_back(row);
    g_want.push_back(row.ProjectID.empty() ? "pub-" + std::to_string(i % 200) : owner[project]);
  }
  return true;
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  // Seeding needs the open session, and both must succeed before the benchmarks run, since these
  // read the globals filled here.
  if (!zelnor::bench::OpenStoreAndRaw(ctx, dsn, &g_db, &g_raw) || !Seed(ctx)) return 1;

  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  zelnor::bench::PrintRatio(reporter, "BM_PrimeAndResolveSession", "BM_PrimeAndResolveRawLibpq",
                            "Prime and resolve of 1000 rows");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "workspace_bench", zelnor::bench::Run);
}
