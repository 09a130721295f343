// Workflow app writes against the same statements over raw libpq: an owner's update with a new
// version (account-deletion guard off and on; the translations of the live version carried along)
// on one app per side, and 32 users, each on its own connection, liking and unliking one app.
// The raw side sends the texts the store sent, with the values the store derives from its reads
// (next version number, revision, new version id, times) derived the same way from its own reads.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/catalog/lookups.h"
#include "zelnor/workflow/catalog/versions.h"
#include "zelnor/workflow/store/schema.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::bench {
namespace {

namespace wf = zelnor::workflow;
using database::WorkflowAppPO;
using database::WorkflowAppVersionPO;

// Thread count of the like benchmarks and size of g_likers, since each thread picks its entry by
// worker number. The report lookup in Run spells the same number out in "threads:32", so the two
// have to change together.
constexpr int kLikers = 32;
constexpr int64_t kOwner = 7;

// A store and the app it updates. The app id also tells rawUpdate which captured parameters to
// rewrite, because the statements were recorded against this app.
struct updateSide {
  std::unique_ptr<wf::Store> store;
  int64_t app = 0;
};
// Store sides (guard off, guard on) each on an app of their own, and the raw sides likewise.
updateSide g_off, g_on;
// Apps the raw side updates. They differ from the store's apps, so versions added by one side do
// not lengthen the history the other side reads.
int64_t g_rawOffApp = 0, g_rawOnApp = 0;
PGconn* g_raw = nullptr;
// Statements of one store update per guard setting, recorded in Run before the benchmarks start.
// The replays copy each parameter list before changing it, so these stay as recorded.
std::vector<Sent> g_offSent, g_onSent;

// The two connections of one like worker: a store on its own session, and a raw libpq connection.
// Run fills all entries before the benchmarks are registered.
struct liker {
  std::unique_ptr<wf::Store> store;
  PGconn* raw = nullptr;
};
std::vector<liker> g_likers;
int64_t g_likeApp = 0, g_rawLikeApp = 0;
// Statements of one like and one unlike, recorded with user 1 on g_likeApp. rawSetLiked picks one
// list by direction and puts in its own app, user, time and count.
std::vector<Sent> g_likeSent, g_unlikeSent;

// ---- the store's side

Status storeUpdate(const wf::Store& store, int64_t app) {
  WorkflowAppPO patch;
  patch.Title = "Bench app";
  patch.Visibility = "private";
  patch.OutputType = "image";
  patch.AccessTier = "free";
  // The version number is left unset here; the store works it out from the app's latest version.
  // That is why the replay has to derive its own number too.
  WorkflowAppVersionPO v;
  v.SourceProjectID = "p-bench";
  v.SourceCanvasID = "c-bench";
  v.SnapshotJSON = orm::Json(R"({"nodes":[{"id":"n1"}],"edges":[]})");
  v.InterfaceJSON = orm::Json(R"({"inputs":[{"key":"prompt"}]})");
  v.Status = "published";
  v.CreatedBy = kOwner;
  Result<WorkflowAppPO> r =
      wf::UpdateWorkflowAppWithVersion(store, Context::Background(), kOwner, app, &patch, &v);
  if (!r) return Fail(r.error());
  return Ok();
}

// ---- the raw side

// The value of column `name` in the first row of res ("" when NULL or absent).
std::string column(PGresult* res, const char* name) {
  // PQfnumber gives -1 for a name the result does not have, which ends up as the same empty string
  // as a NULL or a result without rows. The returned string is a copy, so it outlives res.
  const int c = PQfnumber(res, name);
  if (c < 0 || PQntuples(res) == 0 || PQgetisnull(res, 0, c)) return "";
  return PQgetvalue(res, 0, c);
}

// Sends the update's captured statements for `app`, with the values derived from the reads.
bool rawUpdate(PGconn* conn, const std::vector<Sent>& sent, int64_t app, int64_t captured_app) {
  const std::string appText = std::to_string(app);
  const std::string capturedText = std::to_string(captured_app);
  const std::string now = Time::Now().FormatRFC3339Nano();
  // Values handed from one statement of the replay to later ones: the locked app row gives
  // published and revision, the latest version gives nextVersion, and the version insert gives
  // newID. The replay therefore depends on the statements keeping their recorded order.
  std::string published, revision, nextVersion, newID;
  for (const Sent& s : sent) {
    // Works on a copy, because the recorded list is shared by all replays and still has to hold
    // the captured app id next time.
    std::vector<std::optional<std::string>> params = s.params;
    for (auto& p : params) {
      // Swaps the app by value, wherever it appears among the parameters. With ids 900001 for the
      // store's app and 900003 for the raw one, each "900001" becomes "900003". The replacements
      // by position below run afterwards and win where both apply.
      if (p && *p == capturedText) p = appText;
    }
    // Statements are recognised by how their text begins, and FOR UPDATE sets the locking read
    // apart from other reads of the app. The parameter indexes below follow the column order of
    // these texts, so a change in the store's SQL means checking both.
    const bool appLock = s.sql.starts_with("SELECT \"workflow_apps\".*") &&
                         s.sql.find("FOR UPDATE") != std::string::npos;
    const bool latest = s.sql.starts_with("SELECT \"workflow_app_versions\".*");
    const bool insertVersion = s.sql.starts_with("INSERT INTO \"workflow_app_versions\"");
    const bool readTranslation = s.sql.starts_with("SELECT \"workflow_app_translations\"");
    const bool copyTranslation = s.sql.starts_with("INSERT INTO \"workflow_app_translations\"");
    const bool updateApp = s.sql.starts_with("UPDATE \"workflow_apps\" SET \"credit_cost_cent\"");
    if (insertVersion) {
      // The recorded number belongs to the captured update and would repeat on each replay, so the
      // number read in this replay replaces it. Both time parameters take the single time read at
      // the start of the call.
      params[3] = nextVersion;
      params[11] = now;
      params[12] = now;
    } else if (readTranslation) {
      // Reads the translations of the version that was live when this replay locked the app, not
      // of the one live during the capture.
      params[1] = published;
    } else if (copyTranslation) {
      // The copy belongs to the version this replay has just inserted, so it needs the id returned
      // by that insert.
      params[1] = newID;
      params[3] = now;
    } else if (updateApp) {
      params[9] = newID;
      // The revision goes up by one from the value read under the row lock: a locked row with
      // revision 4 is written back with 5.
      params[10] = std::to_string(std::stoll(revision) + 1);
      params[11] = now;
    }
    std::string error;
    PGresult* res = RawExecNullable(conn, s.sql, params, &error);
    if (res == nullptr) {
      std::fprintf(stderr, "raw update: %s", error.c_str());
      // A failed statement leaves its transaction open but aborted, and the connection is used
      // again, so it is rolled back here. A failed COMMIT has already ended the transaction and
      // needs no rollback.
      if (s.sql != "COMMIT") RawExecValues(conn, "ROLLBACK", {}, &error);
      return false;
    }
    if (appLock) {
      published = column(res, "published_version_id");
      revision = column(res, "admin_revision");
    } else if (latest) {
      // Next number from the latest version row: a freshly seeded app has version 1, so its first
      // replay inserts version 2 and the following one version 3.
      nextVersion = std::to_string(std::stoll(column(res, "version")) + 1);
    } else if (insertVersion) {
      newID = column(res, "id");
    }
    ReadEveryValue(res);
  }
  return true;
}

// Like or unlike as the store does it: lock, insert or delete, the count from the locked value.
bool rawSetLiked(PGconn* conn, int64_t app, int64_t user, bool liked) {
  const std::vector<Sent>& sent = liked ? g_likeSent : g_unlikeSent;
  const std::string now = Time::Now().FormatRFC3339Nano();
  // Set from the locked row, adjusted by the insert or delete, then sent by the counter update.
  // The row lock keeps the other workers from changing the count in between.
  int64_t count = 0;
  for (const Sent& s : sent) {
    std::vector<std::optional<std::string>> params = s.params;
    const bool lock = s.sql.find("FOR UPDATE") != std::string::npos;
    const bool change = s.sql.starts_with("INSERT INTO \"workflow_app_likes\"") ||
                        s.sql.starts_with("DELETE FROM \"workflow_app_likes\"");
    const bool counter = s.sql.starts_with("UPDATE \"workflow_apps\"");
    if (lock) {
      params[0] = std::to_string(app);
    } else if (s.sql.starts_with("INSERT")) {
      // The whole list is replaced, in the order app, user, time, because the recorded one names
      // user 1.
      params = {std::to_string(app), std::to_string(user), now};
    } else if (s.sql.starts_with("DELETE")) {
      params = {std::to_string(app), std::to_string(user)};
    } else if (counter) {
      params = {std::to_string(count), now, std::to_string(app)};
    }
    std::string error;
    PGresult* res = RawExecNullable(conn, s.sql, params, &error);
    if (res == nullptr) {
      std::fprintf(stderr, "raw like: %s", error.c_str());
      if (s.sql != "COMMIT") RawExecValues(conn, "ROLLBACK", {}, &error);
      return false;
    }
    if (lock) count = std::stoll(column(res, "like_count"));
    // PQcmdTuples gives the affected rows as text. The count moves only when a row really changed,
    // and an unlike never takes it below zero: 4 becomes 5 after a new like, stays 4 when no row
    // was inserted, and 0 stays 0 on an unlike.
    if (change && std::atoll(PQcmdTuples(res)) > 0) count += liked ? 1 : (count > 0 ? -1 : 0);
    ReadEveryValue(res);
  }
  return true;
}

// ---- benchmarks

void BM_UpdateGuardOffStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "update failed",
           [] { return storeUpdate(*g_off.store, g_off.app); });
}
void BM_UpdateGuardOffRawLibpq(benchmark::State& state) {
  // g_off.app is passed as the captured id, since g_offSent was recorded on it; the statements
  // then run against g_rawOffApp.
  RunCalls(state, Side::kRaw, "raw update failed",
           [] { return rawUpdate(g_raw, g_offSent, g_rawOffApp, g_off.app); });
}
void BM_UpdateGuardOnStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "update failed", [] { return storeUpdate(*g_on.store, g_on.app); });
}
void BM_UpdateGuardOnRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw update failed",
           [] { return rawUpdate(g_raw, g_onSent, g_rawOnApp, g_on.app); });
}
void BM_LikesStore(benchmark::State& state) {
  // Worker w acts as user 1000 + w, so no two workers share a like row, yet all of them compete
  // for the lock on the one app row. Even calls like and odd calls unlike, so each pair leaves the
  // table as it was.
  RunWriters(state, Side::kStore, "likes/s", 1, [](int w, int64_t i, std::string* e) {
    Result<wf::SetWorkflowAppLikedResult> r = wf::SetWorkflowAppLiked(
        *g_likers[w].store, Context::Background(), g_likeApp, 1000 + w, i % 2 == 0);
    if (!r) *e = r.error().Text();
    return r.has_value();
  });
}
void BM_LikesRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "likes/s", 1, [](int w, int64_t i, std::string* e) {
    if (!rawSetLiked(g_likers[w].raw, g_rawLikeApp, 1000 + w, i % 2 == 0)) {
      *e = "raw like failed";
      return false;
    }
    return true;
  });
}

// ---- seeds

// Apps take ids far from every other number the statements carry, so a replay can tell them apart.
Result<int64_t> seedApp(const wf::Store& store, const std::string& slug, int64_t id) {
  WorkflowAppPO app;
  app.ID = id;
  app.Slug = slug;
  app.Title = "Bench " + slug;
  app.OwnerUserID = kOwner;
  // The same workspace and project ids as the project row Run creates before it seeds the apps.
  app.OstrandeWorkspaceID = "ws-bench";
  app.Visibility = "private";
  app.Status = "draft";
  app.OutputType = "image";
  WorkflowAppVersionPO v;
  v.Version = 1;
  v.SourceProjectID = "p-bench";
  v.SourceCanvasID = "c-bench";
  v.SnapshotJSON = orm::Json(R"({"nodes":[]})");
  v.InterfaceJSON = orm::Json(R"({"inputs":[]})");
  v.Status = "published";
  v.CreatedBy = kOwner;
  // Has to come before the translation insert, which takes the new version's id from v.
  if (Status st = wf::CreateWorkflowAppWithVersion(store, Context::Background(), &app, &v); !st) {
    return Fail(st.error());
  }
  // The live version has translations, so every update carries them to its new version.
  Result<int64_t> t = store.db().Exec(
      Context::Background(),
      "INSERT INTO workflow_app_translations (app_id, version_id, translations, updated_at) "
      "VALUES (?, ?, '{\"fr\": {\"title\": \"Appli\"}}', now())",
      app.ID, v.ID);
  if (!t) return Fail(t.error());
  return app.ID;
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  Result<orm::Session> admin = OpenStore(ctx, dsn);
  if (!Check(admin, "open")) return 1;
  wf::Store seed(*admin);
  if (!Check(wf::EnsureTables(seed, ctx), "ensure tables")) return 1;
  // The fence and project tables have to exist before the project is seeded and the guards are
  // enabled further down.
  if (!Check(admin->AutoMigrate<database::AccountDeletionFencePO, database::ProjectPO>(ctx),
             "deletion tables")) {
    return 1;
  }
  database::ProjectPO project;
  project.ProjectID = "p-bench";
  project.UserID = kOwner;
  project.OstrandeWorkspaceID = "ws-bench";
  if (!Check(admin->Create(ctx, &project), "seed project")) return 1;

  Result<orm::Session> writer = OpenStore(ctx, dsn, 1);
  if (!Check(writer, "open writer")) return 1;
  // Both stores are built from the same session, so the guard set on g_on below is what separates
  // the two measurements.
  g_off.store = std::make_unique<wf::Store>(*writer);
  g_on.store = std::make_unique<wf::Store>(*writer);
  database::Database guarded(*writer, false);
  if (!Check(guarded.EnableAccountDeletionGuards(ctx), "guard")) return 1;
  wf::SetAccountDeletionDatabase(g_on.store.get(), guarded);
  g_raw = ConnectRaw(dsn);
  if (g_raw == nullptr) return 1;

  struct seeded {
    const char* slug;
    int64_t* id;
  };
  // Ids are given out in list order, from 900001 for "off" to 900006 for "raw-likes". They must
  // not equal another parameter, such as owner 7 or a small version number, because rawUpdate
  // replaces every parameter that matches the captured app.
  int64_t next = 900001;
  for (seeded s : {seeded{"off", &g_off.app}, seeded{"on", &g_on.app},
                   seeded{"raw-off", &g_rawOffApp}, seeded{"raw-on", &g_rawOnApp},
                   seeded{"likes", &g_likeApp}, seeded{"raw-likes", &g_rawLikeApp}}) {
    Result<int64_t> id = seedApp(seed, s.slug, next++);
    if (!Check(id, "seed app")) return 1;
    *s.id = *id;
  }

  bool ok = true;
  // Each capture performs a real update, which takes the store's app to version 2. The trial
  // replays below do the same for the raw apps, so both sides start measuring with equally long
  // histories.
  g_offSent = Capture([&] { return Check(storeUpdate(*g_off.store, g_off.app), "update"); }, &ok);
  g_onSent = Capture([&] { return Check(storeUpdate(*g_on.store, g_on.app), "update"); }, &ok);
  g_likeSent = Capture(
      [&] { return Check(wf::SetWorkflowAppLiked(*g_off.store, ctx, g_likeApp, 1, true), "like"); },
      &ok);
  // Runs after the like capture on purpose: user 1 needs an existing like for the delete to remove
  // a row. Afterwards the app is back to no likes.
  g_unlikeSent = Capture(
      [&] {
        return Check(wf::SetWorkflowAppLiked(*g_off.store, ctx, g_likeApp, 1, false), "unlike");
      },
      &ok);
  if (!ok) return 1;
  // One raw call of each kind checks the replay before anything is measured.
  if (!rawUpdate(g_raw, g_offSent, g_rawOffApp, g_off.app) ||
      !rawUpdate(g_raw, g_onSent, g_rawOnApp, g_on.app) ||
      !rawSetLiked(g_raw, g_rawLikeApp, 1, true) || !rawSetLiked(g_raw, g_rawLikeApp, 1, false)) {
    return 1;
  }

  g_likers.resize(kLikers);
  for (int w = 0; w < kLikers; ++w) {
    Result<orm::Session> s = OpenStore(ctx, dsn, 1);
    if (!Check(s, "open liker")) return 1;
    g_likers[w].store = std::make_unique<wf::Store>(*s);
    g_likers[w].raw = ConnectRaw(dsn);
    if (g_likers[w].raw == nullptr) return 1;
  }

  // Every update adds a version (and, guard on, one more row to the scope's source reads), so each
  // side runs the same fixed number of updates on its own app.
  const int updates = SmokeRun() ? 5 : 200;
  for (auto [name, fn] : std::vector<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"BM_UpdateGuardOffStore", BM_UpdateGuardOffStore},
           {"BM_UpdateGuardOffRawLibpq", BM_UpdateGuardOffRawLibpq},
           {"BM_UpdateGuardOnStore", BM_UpdateGuardOnStore},
           {"BM_UpdateGuardOnRawLibpq", BM_UpdateGuardOnRawLibpq}}) {
    // The fixed count becomes part of the reported name, as in "/iterations:200/real_time", and
    // the ratio lookups below rebuild that suffix from the same variable.
    benchmark::RegisterBenchmark(name, fn)->Iterations(updates)->UseRealTime()->Unit(
        benchmark::kMicrosecond);
  }
  for (auto [name, fn] : std::vector<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"BM_LikesStore", BM_LikesStore}, {"BM_LikesRawLibpq", BM_LikesRawLibpq}}) {
    // No fixed iteration count is needed here, because alternating likes and unlikes do not make
    // the tables grow.
    benchmark::RegisterBenchmark(name, fn)->Threads(kLikers)->UseRealTime()->Unit(
        benchmark::kMicrosecond);
  }
  RatioReporter ratios;
  benchmark::RunSpecifiedBenchmarks(&ratios);
  const std::string it = "/iterations:" + std::to_string(updates) + "/real_time";
  PrintRatio(ratios, "BM_UpdateGuardOffStore" + it, "BM_UpdateGuardOffRawLibpq" + it,
             "update with a new version, guard off");
  PrintRatio(ratios, "BM_UpdateGuardOnStore" + it, "BM_UpdateGuardOnRawLibpq" + it,
             "update with a new version, guard on");
  PrintRatesAndRatio(ratios, "BM_LikesStore/real_time/threads:32",
                     "BM_LikesRawLibpq/real_time/threads:32", "32 users liking one app", "likes/s");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "workflow_app_write_bench",
                                      zelnor::bench::Run);
}
