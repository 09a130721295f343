// The operator's TV edit against the same statements over raw libpq, on the same server in the same
// run (paired, interleaved repetitions in a scratch database), over 10^4 TV templates (10^3 under
// bench/run-smoke), each a member of one of four category tabs: UpdateTVTemplate with a label edit
// ("include") and new tab keys, film to music and back (two edits a call, so every call starts from
// the same labels), with the account-deletion guard off and on. An edit locks the template row,
// reads the member keys for the labeling version, takes the shared catalog lock, reads the catalog,
// deletes, unpins and upserts memberships, checks the category rule and updates the template; the
// guard adds its template read, fence locks, fence read, project reads and row lock. The raw side
// replays the texts the store sent (captured once) with the same values. Prints each pair's ratio
// and statements per call; a ratio only when the counts agree. Needs ZELNOR_TEST_POSTGRES_DSN
// (skips with a message without it).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/tv_labels.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

orm::Session g_session;
db::Database g_plain, g_guarded;
PGconn* g_raw = nullptr;

// One template per side of the guard, with the labeling versions of its two states.
struct Edited {
  int64_t id = 0;
  std::string filmVersion, musicVersion;
  std::vector<Sent> sent;
};
Edited g_off, g_on;

bool Edit(const db::Database& store, int64_t id, const char* tab, const std::string& version) {
  db::TVLabelEdit labels{"include", std::vector<std::string>{tab}};
  return db::UpdateTVTemplate(store, Context::Background(), id, {}, labels, std::nullopt, version,
                              1)
      .ok();
}

bool EditAndBack(const db::Database& store, const Edited& e) {
  return Edit(store, e.id, "music", e.filmVersion) && Edit(store, e.id, "film", e.musicVersion);
}

bool StoreOff() { return EditAndBack(g_plain, g_off); }
bool StoreOn() { return EditAndBack(g_guarded, g_on); }

void BM_TVEditStore(benchmark::State& s) { RunCalls(s, Side::kStore, "edit", StoreOff); }
void BM_TVEditRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw edit", [] { return RawReplaySent(g_raw, g_off.sent); });
}
void BM_TVEditGuardedStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "guarded edit", StoreOn);
}
void BM_TVEditGuardedRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw guarded edit", [] { return RawReplaySent(g_raw, g_on.sent); });
}
BENCHMARK(BM_TVEditStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TVEditRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TVEditGuardedStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TVEditGuardedRawLibpq)->Unit(benchmark::kMicrosecond);

bool Exec(const Context& ctx, const std::string& sql, const char* what) {
  Result<int64_t> r = g_session.Exec(ctx, sql);
  if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
  return r.has_value();
}

// The labeling version of template id as it stands.
bool VersionOf(const Context& ctx, int64_t id, std::string* out) {
  Result<db::LiveTVTemplateResult> live = db::LiveTVTemplate(g_plain, ctx, id);
  if (!live) {
    std::fprintf(stderr, "live template: %s\n", live.error().Text().c_str());
    return false;
  }
  *out = live->Version;
  return true;
}

// The two states of e's template: film (as seeded) and music.
bool Versions(const Context& ctx, Edited* e) {
  if (!VersionOf(ctx, e->id, &e->filmVersion)) return false;
  if (!Edit(g_plain, e->id, "music", e->filmVersion)) return false;
  if (!VersionOf(ctx, e->id, &e->musicVersion)) return false;
  return Edit(g_plain, e->id, "film", e->musicVersion);
}

bool Seed(const Context& ctx) {
  const int templates = SmokeRun() ? 1000 : 10000;
  if (!Check(g_session.AutoMigrate<db::ProjectPO, db::WorkspacePO, db::TemplatesPO,
                                   db::AccountDeletionFencePO>(ctx),
             "migrate")) {
    return false;
  }
  for (std::string_view sql : db::TVTableDDL()) {
    if (!Exec(ctx, std::string(sql), "tables")) return false;
  }
  db::WorkspacePO w;
  w.WorkspaceID = "ws-1";
  w.OstrandeWorkspaceID = "pub-1";
  db::ProjectPO p;
  p.ProjectID = "p1";
  p.UserID = 1;
  p.LegacyWorkspaceID = "ws-1";
  p.OstrandeWorkspaceID = "pub-1";
  p.Type = "canvas";
  if (!Check(g_session.Create(ctx, &w), "workspace") ||
      !Check(g_session.Create(ctx, &p), "project")) {
    return false;
  }
  if (!Exec(ctx,
            "INSERT INTO gallery_zelnor_tv_tabs (key, name, name_zh_cn, sort_order, is_visible) "
            "VALUES ('featured_canvas', 'Featured', '精选', 2, true), ('film', 'Film', '电影', 3, "
            "true), ('music', 'Music', '音乐', 4, true), ('news', 'News', '新闻', 5, true), "
            "('sport', 'Sport', '体育', 6, true)",
            "tabs") ||
      !Exec(ctx,
            "INSERT INTO templates (user_id, source_type, source_id, name, tag, status, "
            "is_published, publicly_visible, zelnor_tv_membership_managed, created_at, "
            "updated_at) SELECT 1, 'project', 'p1', 'template ' || g, ARRAY['zelnor_tv'], "
            "'approved', true, true, true, now(), now() FROM generate_series(1, " +
                std::to_string(templates) + ") g",
            "templates") ||
      !Exec(ctx,
            "INSERT INTO gallery_zelnor_tv_template_tabs (template_id, tab_key, is_member) "
            "SELECT id, (ARRAY['film','music','news','sport'])[id % 4 + 1], true FROM templates",
            "members") ||
      !Exec(ctx,
            "UPDATE gallery_zelnor_tv_template_tabs SET tab_key = 'film' "
            "WHERE template_id IN (1, 2)",
            "edited templates") ||
      !Exec(ctx, "ANALYZE", "analyze")) {
    return false;
  }
  g_off.id = 1;
  g_on.id = 2;
  return Versions(ctx, &g_off) && Versions(ctx, &g_on);
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  g_plain = db::Database(g_session, false);
  g_guarded = db::Database(g_session, false);
  if (!Seed(ctx)) return 1;
  if (!Check(g_guarded.EnableAccountDeletionGuards(ctx), "guards")) return 1;
  bool ok = true;
  g_off.sent = Capture(StoreOff, &ok);
  g_on.sent = Capture(StoreOn, &ok);
  if (!ok || g_off.sent.size() < 20 || g_on.sent.size() <= g_off.sent.size() ||
      !RawReplaySent(g_raw, g_off.sent) || !RawReplaySent(g_raw, g_on.sent) || !StoreOff() ||
      !StoreOn()) {
    std::fprintf(stderr, "capture failed\n");
    return 1;
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_TVEditStore", "BM_TVEditRawLibpq",
             "TV label and tab edit, guard off (two edits)");
  PrintRatio(reporter, "BM_TVEditGuardedStore", "BM_TVEditGuardedRawLibpq",
             "TV label and tab edit, guard on (two edits)");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "tv_labels_bench", zelnor::bench::Run);
}
