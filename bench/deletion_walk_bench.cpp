// The account-deletion inventory walk (InventoryAccountDeletion) against a raw-libpq run of the
// same keyset statements, on the same server in the same run, for identities with 10^3, 10^4 and
// 10^5 rows across the walked tables (each size in a schema of its own): projects 10%, threads
// 20%, personal keys 5%, shares 10%, resource versions 10%, templates 10%, workflow apps 5% with
// as many app versions, agent runs 10%, agent tasks 10%, workflow runs 5%. Every project lies in
// the identity's owned workspace, so all of them close and every id list of the walk is as long as
// it gets (10^4 project ids at the largest size, bound as one array; a table that fills its first
// page reads the rest through a cursor).
// The raw side replays the statements the store sent (captured once per size, cursors included)
// and reads every value; it builds no inventory. Prints per size the store/raw ratio of the
// medians (target at least 0.8x), the statements of a walk against the sum over tables of
// ceil(rows / 500) and against the pages actually read (the rest is the walk's constant: schema
// checks, key discovery, the users, workspaces and members, the transaction), the walk's peak
// memory (the process's peak resident set above what it held before, reset before each size) and
// the inventory's JSON size.
// The 10^5 size is left out under bench/run-smoke.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/inventory.h"
#include "zelnor/database/accounts/accountdeletionsteps/publications.h"
#include "zelnor/database/accounts/accountdeletionsteps/reader.h"
#include "zelnor/database/accounts/accountdeletionsteps/walk_tables_testing.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

// One identity size: its schema, its store session and raw connection, and what was measured
// before the benchmarks ran.
struct WalkSize {
  int rows = 0;
  orm::Session session;
  PGconn* raw = nullptr;
  std::vector<Sent> statements;  // one walk as the store sent it
  int64_t pages = 0;             // the sum over walked tables of floor(rows / 500) + 1
  int64_t ceil_pages = 0;        // the sum over walked tables of ceil(rows / 500)
  size_t json = 0;               // bytes of the inventory's JSON
  int64_t peak_kb = 0;           // peak resident memory of one walk above the start
};
std::vector<WalkSize> g_sizes;

const db::AccountDeletionIdentity kIdentity{.GlobalUID = "g1"};

// The walked tables with their share of the rows, in percent.
struct Share {
  const char* table;
  int percent;
};
constexpr Share kShares[] = {{"projects", 10},
                             {"threads", 20},
                             {"personal_api_keys", 5},
                             {"shares", 10},
                             {"resource_versions_v2", 10},
                             {"templates", 10},
                             {"workflow_apps", 5},
                             {"workflow_app_versions", 5},
                             {"agent_platform_runs", 10},
                             {"agent_platform_tasks", 10},
                             {"workflow_runs", 5}};

int64_t Rows(const WalkSize& size, const char* table) {
  for (const Share& s : kShares) {
    if (std::string_view(s.table) == table) return int64_t{size.rows} * s.percent / 100;
  }
  return 0;
}

bool Seed(const Context& ctx, WalkSize& size) {
  orm::Session& s = size.session;
  if (!Check(
          s.AutoMigrate<db::UserPO, db::PersonalAPIKeyPO, db::AccountDeletionFencePO,
                        db::WorkspacePO, db::WorkspaceMemberPO, db::ProjectPO, db::ThreadPO,
                        db::SharePO, db::TemplatesPO, db::WorkflowAppPO, db::WorkflowAppVersionPO>(
              ctx),
          "migrate") ||
      !Check(s.ExecScript(ctx, db::testsupport::kDeletionWalkHostTablesSQL), "host tables") ||
      !Check(s.ExecScript(ctx, db::kAccountDeletionAppIndexesSQL), "app indexes")) {
    return false;
  }
  auto n = [&](const char* table) { return std::to_string(Rows(size, table)); };
  const std::string projects = n("projects");
  const std::string threads = n("threads");
  const std::string at = "timestamptz '2024-03-01 12:00:00Z' + g * interval '1 second'";
  const std::vector<std::string> seed = {
      "INSERT INTO users (id, external_id, global_uid, email, created_at, updated_at) VALUES "
      "(1, 'e1', 'g1', 'a@x', '2024-01-01T00:00:00Z', now()), "
      "(2, 'e2', 'g1', 'b@x', '2024-01-01T00:00:01Z', now())",
      "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, owner_id, created_at) VALUES "
      "('w-own', 'pub-own', 1, '2024-02-01T00:00:00Z')",
      "INSERT INTO workspace_members (workspace_id, user_id, role, created_at, updated_at) VALUES "
      "('w-own', 1, 'owner', '2024-02-01T00:00:00Z', '2024-02-01T00:00:00Z')",
      "INSERT INTO projects (project_id, user_id, workspace_id, ostrande_workspace_id, "
      "main_thread_id, title, is_deleted, created_at, updated_at) SELECT 'p' || g, 1 + g % 2, "
      "'w-own', 'pub-own', '', 'p', false, " +
          at + ", now() FROM generate_series(1, " + projects + ") g",
      "INSERT INTO threads (thread_id, project_id, user_id, current_chat_turn, "
      "completed_chat_turn, "
      "created_at, updated_at) SELECT 't' || g, 'p' || (1 + g % " +
          projects + "), 1, g % 5, g % 3, " + at + ", now() FROM generate_series(1, " + threads +
          ") g",
      "INSERT INTO personal_api_keys (key_id, user_id, global_uid, workspace_id, name, "
      "secret_hash, "
      "request_id, created_at) SELECT 'key-' || g, 1, 'g1', 'pub-own', 'k', lpad(g::text, 64, "
      "'a'), "
      "'req-' || g, " +
          at + " FROM generate_series(1, " + n("personal_api_keys") + ") g",
      "INSERT INTO shares (share_id, user_id, project_id, thread_id, is_deleted, created_at, "
      "updated_at) SELECT 's' || g, 1, 'p' || (1 + g % " +
          projects + "), '', false, " + at + ", now() FROM generate_series(1, " + n("shares") +
          ") g",
      "INSERT INTO resource_versions_v2 (resource_id, version_id, project_id, created_at) SELECT "
      "'r' || g, 'v1', 'p' || (1 + g % " +
          projects + "), " + at + " FROM generate_series(1, " + n("resource_versions_v2") + ") g",
      "INSERT INTO templates (id, user_id, source_type, source_id, name, is_published, created_at, "
      "updated_at) SELECT g, 1, 'project', 'p' || (1 + g % " +
          projects + "), 't', true, " + at + ", now() FROM generate_series(1, " + n("templates") +
          ") g",
      "INSERT INTO workflow_apps (id, slug, title, owner_user_id, workspace_id, "
      "ostrande_workspace_id, "
      "visibility, status, output_type, created_at, updated_at) SELECT g, 'app-' || g, 'a', 1, "
      "'w-own', 'pub-own', 'public', 'published', 'image', " +
          at +
          ", now() FROM "
          "generate_series(1, " +
          n("workflow_apps") + ") g",
      "INSERT INTO workflow_app_versions (id, app_id, version, source_project_id, "
      "source_canvas_id, "
      "snapshot_json, interface_schema, status, created_by, created_at) SELECT g, g, 1, 'p' || (1 "
      "+ "
      "g % " +
          projects + "), 'c', '{}', '{}', 'published', 1, " + at + " FROM generate_series(1, " +
          n("workflow_app_versions") + ") g",
      "INSERT INTO agent_platform_runs SELECT 'run' || g, 'p' || (1 + g % " + projects +
          "), 't' || "
          "(1 + g % " +
          threads + "), 'task' || g, 'thread', 'conv', 'sess', 'completed', " + at +
          " FROM generate_series(1, " + n("agent_platform_runs") + ") g",
      "INSERT INTO agent_platform_tasks SELECT 'task' || g, 'p' || (1 + g % " + projects +
          "), 't' || "
          "(1 + g % " +
          threads + "), 1, 'run' || g, 'run' || g, 'completed', " + at +
          " FROM generate_series(1, " + n("agent_platform_tasks") + ") g",
      "INSERT INTO workflow_runs SELECT 'wr' || g, 'p' || (1 + g % " + projects +
          "), '', 1, "
          "'temporal', 'wf' || g, 'run' || g, 'completed', " +
          at + " FROM generate_series(1, " + n("workflow_runs") + ") g",
      "ANALYZE",
  };
  for (const std::string& sql : seed) {
    if (!Check(s.Exec(ctx, sql), "seed")) return false;
  }
  // The reader reads pages until a short one: a table of a multiple of 500 rows ends with an
  // empty page.
  size.pages = 0;
  size.ceil_pages = 0;
  for (const Share& share : kShares) {
    const int64_t rows = Rows(size, share.table);
    size.pages += rows / db::kDeletionInventoryPageSize + 1;
    size.ceil_pages += (rows + db::kDeletionInventoryPageSize - 1) / db::kDeletionInventoryPageSize;
  }
  return true;
}

// ---- the two sides

Status StoreWalk(const WalkSize& size, db::AccountDeletionInventory* out) {
  Result<db::AccountDeletionInventory> inv = db::InventoryAccountDeletion(
      db::Database(size.session, false), Context::Background(), kIdentity);
  if (!inv) return Fail(inv.error());
  if (!db::DeletionListOrEmpty(inv->Unchecked).empty()) {
    return Errorf("unchecked: %s", inv->Unchecked->front());
  }
  if (out != nullptr) *out = std::move(*inv);
  return Ok();
}

// The process's resident set, current or peak, in kB.
int64_t ResidentKB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::string_view(field).size());
  }
  return 0;
}

// One walk on each side (checked), its texts captured, its peak memory and JSON size measured.
bool Prepare(WalkSize& size) {
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident set
  const int64_t before = ResidentKB("VmRSS:");
  db::AccountDeletionInventory inv;
  bool ok = true;
  size.statements = Capture([&] { return Check(StoreWalk(size, &inv), "walk"); }, &ok);
  if (!ok) return false;
  Result<std::string> text = json::Marshal(inv);
  if (!Check(text, "marshal")) return false;
  size.json = text->size();
  size.peak_kb = ResidentKB("VmHWM:") - before;
  int64_t rows = 0;
  for (const auto& [key, list] : db::DeletionListOrEmpty(inv.Rows))
    rows += static_cast<int64_t>(list.size());
  if (rows != size.rows) {
    std::fprintf(stderr, "walk of %d rows read %lld\n", size.rows, static_cast<long long>(rows));
    return false;
  }
  return RawReplaySent(size.raw, size.statements);
}

void StoreBenchmark(benchmark::State& state, const WalkSize& size) {
  RunCalls(state, Side::kStore, "walk failed",
           [&]() -> Status { return StoreWalk(size, nullptr); });
}
void RawBenchmark(benchmark::State& state, const WalkSize& size) {
  RunCalls(state, Side::kRaw, "raw walk failed",
           [&] { return RawReplaySent(size.raw, size.statements); });
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  for (WalkSize& size : g_sizes) {
    const std::string schema = "walk_" + std::to_string(size.rows);
    if (!AdminExec(dsn.c_str(), "CREATE SCHEMA " + schema)) return 1;
    Result<orm::Session> session = OpenStore(ctx, InSchema(dsn, schema), 1);
    if (!Check(session, "open")) return 1;
    size.session = *session;
    size.raw = ConnectRaw(InSchema(dsn, schema));
    if (size.raw == nullptr || !Seed(ctx, size) || !Prepare(size)) return 1;
  }

  for (const WalkSize& size : g_sizes) {
    const std::string n = std::to_string(size.rows);
    for (auto* b :
         {benchmark::RegisterBenchmark(("BM_Walk" + n + "Store").c_str(),
                                       [&size](benchmark::State& s) { StoreBenchmark(s, size); }),
          benchmark::RegisterBenchmark(("BM_Walk" + n + "RawLibpq").c_str(),
                                       [&size](benchmark::State& s) { RawBenchmark(s, size); })}) {
      b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  for (const WalkSize& size : g_sizes) {
    const std::string n = std::to_string(size.rows);
    const std::string store = "BM_Walk" + n + "Store";
    PrintRatio(reporter, store, "BM_Walk" + n + "RawLibpq",
               "inventory walk of " + n + " rows (target >= 0.8x)");
    const auto* figures = reporter.Find(store);
    std::printf(
        "inventory walk of %s rows: %.1f ms, %zu statements = sum of ceil(rows/500) %lld + %lld "
        "(pages read %lld, the last one short or empty, + %lld), peak memory %lld kB, JSON %zu "
        "bytes\n",
        n.c_str(), figures != nullptr ? figures->real : 0.0, size.statements.size(),
        static_cast<long long>(size.ceil_pages),
        static_cast<long long>(static_cast<int64_t>(size.statements.size()) - size.ceil_pages),
        static_cast<long long>(size.pages),
        static_cast<long long>(static_cast<int64_t>(size.statements.size()) - size.pages),
        static_cast<long long>(size.peak_kb), size.json);
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  zelnor::bench::g_sizes = {{.rows = 1000}, {.rows = 10000}};
  if (!zelnor::bench::SmokeRun()) zelnor::bench::g_sizes.push_back({.rows = 100000});
  return zelnor::bench::RunStoreVsRaw(argc, argv, 3, "deletion_walk_bench", zelnor::bench::Run);
}
