// Shot version numbering and generation job observations against the same statements over raw
// libpq, on the same server in the same run, 16 writers on one connection each:
//   - CreateNextShotResourceVersion with the active mark (BEGIN, the scope's advisory lock, MAX,
//     the deactivating UPDATE, INSERT, COMMIT) into one scope, and spread over 1,000 scopes;
//   - MutateGenerationJob over 1,000 jobs (BEGIN, the locked read, the guarded UPDATE of the seven
//     columns with the next revision, COMMIT); a tenth of the scopes and jobs under bench/run-smoke.
// The raw side sends the statement texts the store sent (taken from its observer once at start)
// with its own values: the lock key, the number one above the MAX it read, a new id and creation
// time, and the job's metadata decoded, its revision raised and encoded again. Prints operations/s
// of both sides and the store/raw speed ratio of the medians with the statements per operation;
// a ratio is printed only when the counts agree (target at least 0.8x).
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/ids.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/storyboards/generation_jobs.h"
#include "zelnor/database/publishing/storyboards/records.h"
#include "zelnor/database/publishing/storyboards/shot_versions.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int kWriters = 16;
// 1,000 scopes and jobs; a tenth under the smoke run.
int g_scopes = 1000;
int g_jobs = 1000;

std::vector<db::Database> g_stores;  // one single-connection pool per writer
std::vector<PGconn*> g_raw;          // one connection per writer

// What a captured argument stands for, so the raw side can send its own value in its place.
enum class Arg { kSame, kProject, kKey, kID, kNumber, kTime, kEditID, kStoryboard, kMetadata };

struct Template {
  Sent sent;
  std::vector<Arg> args;
};

std::vector<Template> g_next;    // create next: BEGIN, lock, MAX, UPDATE, INSERT, COMMIT
std::vector<Template> g_mutate;  // mutation: BEGIN, locked read, UPDATE, COMMIT

std::string LockKey(const std::string& project) {
  return "shot_resource_version\x1f" + project + "\x1fshot\x1fimage";
}

db::ShotResourceVersionPO NextVersion(const std::string& project) {
  db::ShotResourceVersionPO v;
  v.ProjectID = project;
  v.ShotName = "shot";
  v.ResourceID = "res";
  v.ResourceType = "image";
  v.IsActive = true;
  v.GenerationSource = "bench";
  return v;
}

// The scope of a writer's i-th creation: its side's one hot scope, or one of g_scopes.
std::string Scope(const char* side, bool spread, int writer, int64_t i) {
  if (!spread) return std::string(side) + "-hot";
  return std::string(side) + "-" + std::to_string((writer + kWriters * i) % g_scopes);
}

std::string JobID(const char* side, int writer, int64_t i) {
  return std::string(side) + "-job-" + std::to_string((writer + kWriters * i) % g_jobs);
}
std::string JobStoryboard(const std::string& job) { return "sb-" + job; }

bool StoreNext(const db::Database& store, const std::string& project, std::string* error) {
  db::ShotResourceVersionPO v = NextVersion(project);
  Status st = db::CreateNextShotResourceVersion(store, Context::Background(), &v);
  if (!st.ok()) *error = st.error().Text();
  return st.ok();
}

Result<bool> Observe(db::EditHistoryPO&, db::GenerationRecoveryMetadata&) { return true; }

bool StoreMutate(const db::Database& store, const std::string& job, std::string* error) {
  db::EditHistoryPO row;
  Status st =
      db::MutateGenerationJob(store, Context::Background(), JobStoryboard(job), job, Observe, &row);
  if (!st.ok()) *error = st.error().Text();
  return st.ok();
}

// The arguments of one raw statement: the captured ones with the call's values in their places.
struct Values {
  std::string project, key, id, number, time, edit, storyboard, metadata;
};

std::vector<std::optional<std::string>> Bind(const Template& t, const Values& v) {
  std::vector<std::optional<std::string>> out = t.sent.params;
  for (size_t i = 0; i < out.size(); ++i) {
    switch (t.args[i]) {
      case Arg::kSame:
        break;
      case Arg::kProject:
        out[i] = v.project;
        break;
      case Arg::kKey:
        out[i] = v.key;
        break;
      case Arg::kID:
        out[i] = v.id;
        break;
      case Arg::kNumber:
        out[i] = v.number;
        break;
      case Arg::kTime:
        out[i] = v.time;
        break;
      case Arg::kEditID:
        out[i] = v.edit;
        break;
      case Arg::kStoryboard:
        out[i] = v.storyboard;
        break;
      case Arg::kMetadata:
        out[i] = v.metadata;
        break;
    }
  }
  return out;
}

// Runs the templates in order; after(i, res, v) reads the i-th answer (false: stop), then every
// value of it is read. Rolls back on a failure before the COMMIT.
template <class After>
bool RawRun(PGconn* conn, const std::vector<Template>& templates, Values* v, After after,
            std::string* error) {
  for (size_t i = 0; i < templates.size(); ++i) {
    PGresult* res = RawExecNullable(conn, templates[i].sent.sql, Bind(templates[i], *v), error);
    if (res == nullptr || !after(i, res, v)) {
      if (res != nullptr) PQclear(res);
      if (templates[i].sent.sql != "COMMIT") PQclear(PQexec(conn, "ROLLBACK"));
      return false;
    }
    ReadEveryValue(res);
  }
  return true;
}

bool RawNext(PGconn* conn, const std::string& project, std::string* error) {
  Values v;
  v.project = project;
  v.key = LockKey(project);
  v.id = NewUUIDv4();
  v.time = Time::FromUnixMicro(Time::Now().UnixMicro()).FormatRFC3339Nano();
  return RawRun(
      conn, g_next, &v,
      [&](size_t i, PGresult* res, Values* values) {
        if (i != 2) return true;  // the MAX
        if (PQntuples(res) != 1) {
          *error = "no MAX";
          return false;
        }
        values->number = std::to_string(std::stoll(PQgetvalue(res, 0, 0)) + 1);
        return true;
      },
      error);
}

bool RawMutate(PGconn* conn, const std::string& job, std::string* error) {
  Values v;
  v.edit = job;
  v.storyboard = JobStoryboard(job);
  return RawRun(
      conn, g_mutate, &v,
      [&](size_t i, PGresult* res, Values* values) {
        if (i != 1) return true;  // the locked read
        const int column = PQfnumber(res, "metadata");
        if (PQntuples(res) != 1 || column < 0 || PQgetisnull(res, 0, column)) {
          *error = "no job " + job;
          return false;
        }
        db::GenerationRecoveryMetadata m;
        if (Status st = json::Unmarshal(PQgetvalue(res, 0, column), &m); !st.ok()) {
          *error = st.error().Text();
          return false;
        }
        m.Revision++;
        m.UpdatedAt = Time::Now().UTC();
        Result<std::string> text = json::Marshal(m);
        if (!text) {
          *error = text.error().Text();
          return false;
        }
        values->metadata = std::move(*text);
        return true;
      },
      error);
}

// ---- benchmarks

template <bool kSpread>
void BM_CreateNextStore(benchmark::State& state) {
  RunWriters(state, Side::kStore, "versions/s", 1, [&](int w, int64_t i, std::string* error) {
    return StoreNext(g_stores[static_cast<size_t>(w)], Scope("store", kSpread, w, i), error);
  });
}
template <bool kSpread>
void BM_CreateNextRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "versions/s", 1, [&](int w, int64_t i, std::string* error) {
    return RawNext(g_raw[static_cast<size_t>(w)], Scope("raw", kSpread, w, i), error);
  });
}
void BM_MutateStore(benchmark::State& state) {
  RunWriters(state, Side::kStore, "mutations/s", 1, [&](int w, int64_t i, std::string* error) {
    return StoreMutate(g_stores[static_cast<size_t>(w)], JobID("store", w, i), error);
  });
}
void BM_MutateRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "mutations/s", 1, [&](int w, int64_t i, std::string* error) {
    return RawMutate(g_raw[static_cast<size_t>(w)], JobID("raw", w, i), error);
  });
}

// ---- set-up

// The captured statements as templates: each argument that equals one of the capture's own values
// is marked to be replaced.
std::vector<Template> Templates(const std::vector<Sent>& sent, const Values& captured) {
  std::vector<Template> out;
  for (const Sent& s : sent) {
    Template t{s, {}};
    for (const std::optional<std::string>& p : s.params) {
      Arg a = Arg::kSame;
      if (p) {
        const std::tuple<const std::string&, Arg> known[] = {
            {captured.project, Arg::kProject},
            {captured.key, Arg::kKey},
            {captured.id, Arg::kID},
            {captured.time, Arg::kTime},
            {captured.edit, Arg::kEditID},
            {captured.storyboard, Arg::kStoryboard},
            {captured.metadata, Arg::kMetadata}};
        for (const auto& [value, arg] : known) {
          if (!value.empty() && *p == value) a = arg;
        }
        if (s.sql.starts_with("INSERT") && *p == captured.number) a = Arg::kNumber;
      }
      t.args.push_back(a);
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool Seed(const Context& ctx, const db::Database& store) {
  if (!Check(db::EnsureShotResourceVersionsTable(&store), "shot versions table") ||
      !Check(store.DB.AutoMigrate<db::EditHistoryPO>(ctx), "migrate")) {
    return false;
  }
  db::GenerationRecoveryMetadata m;
  m.AuthorityNamespace = "bench";
  m.ProtocolVersion = 1;
  m.ClientRequestID = "req";
  m.RequestFingerprint = "fp";
  m.Slot = "video";
  m.Execution = "running";
  m.Revision = 1;
  m.UpdatedAt = Time::Now().UTC();
  for (const char* side : {"store", "raw", "capture"}) {
    for (int i = 0; i < g_jobs; ++i) {
      db::EditHistoryPO job;
      job.EditID = std::string(side) + "-job-" + std::to_string(i);
      job.StoryboardID = JobStoryboard(job.EditID);
      job.ClipID = "clip";
      job.EditType = "generate";
      job.ThreadID = "thread";
      job.Status = "generating";
      job.UserID = 7;
      if (!Check(db::SetGenerationRecoveryMetadata(&job, m), "metadata") ||
          !Check(db::CreateEditHistory(store, ctx, &job), "job")) {
        return false;
      }
    }
  }
  return Check(store.DB.Exec(ctx, "ANALYZE"), "analyze");
}

int Run(const std::string& dsn) {
  if (SmokeRun()) {
    g_scopes /= 10;
    g_jobs /= 10;
  }
  const Context ctx = Context::Background();
  std::vector<orm::Session> sessions;
  if (!OpenWriters(ctx, dsn, kWriters, &sessions, &g_raw)) return 1;
  for (const orm::Session& session : sessions) g_stores.emplace_back(session, false);
  const db::Database& store = g_stores[0];
  if (!Seed(ctx, store)) return 1;

  // The capture's own scope holds one active version, so its creation sends every statement.
  bool ok = true;
  std::string error;
  ok = StoreNext(store, "capture", &error);
  db::ShotResourceVersionPO version = NextVersion("capture");
  std::vector<Sent> next = Capture(
      [&] { return Check(db::CreateNextShotResourceVersion(store, ctx, &version), "create next"); },
      &ok);
  Values captured;
  captured.project = "capture";
  captured.key = LockKey("capture");
  captured.id = version.ID;
  captured.number = std::to_string(version.VersionNumber);
  captured.time = Time::FromUnixMicro(version.CreatedAt.UnixMicro()).FormatRFC3339Nano();
  g_next = Templates(next, captured);

  const std::string job = "capture-job-0";
  db::EditHistoryPO mutated;
  std::vector<Sent> mutate = Capture(
      [&] {
        return Check(
            db::MutateGenerationJob(store, ctx, JobStoryboard(job), job, Observe, &mutated),
            "mutate");
      },
      &ok);
  Values jobCaptured;
  jobCaptured.edit = job;
  jobCaptured.storyboard = JobStoryboard(job);
  jobCaptured.metadata = mutated.Metadata ? mutated.Metadata->text : "";
  g_mutate = Templates(mutate, jobCaptured);

  if (!ok || g_next.size() != 6 || g_mutate.size() != 4) {
    std::fprintf(stderr, "unexpected statements: create next %zu, mutate %zu (%s)\n", g_next.size(),
                 g_mutate.size(), error.c_str());
    return 1;
  }
  if (!RawNext(g_raw[0], "raw-check", &error) || !RawNext(g_raw[0], "raw-check", &error) ||
      !RawMutate(g_raw[0], "raw-job-0", &error)) {
    std::fprintf(stderr, "raw: %s\n", error.c_str());
    return 1;
  }

  for (auto* b : {
           benchmark::RegisterBenchmark("BM_CreateNextHotStore", BM_CreateNextStore<false>),
           benchmark::RegisterBenchmark("BM_CreateNextHotRawLibpq", BM_CreateNextRawLibpq<false>),
           benchmark::RegisterBenchmark("BM_CreateNextSpreadStore", BM_CreateNextStore<true>),
           benchmark::RegisterBenchmark("BM_CreateNextSpreadRawLibpq", BM_CreateNextRawLibpq<true>),
           benchmark::RegisterBenchmark("BM_MutateStore", BM_MutateStore),
           benchmark::RegisterBenchmark("BM_MutateRawLibpq", BM_MutateRawLibpq),
       }) {
    b->Threads(kWriters)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const std::string scopes = std::to_string(g_scopes);
  const std::string jobs = std::to_string(g_jobs);
  for (const auto& [store_name, raw_name, what, rate] :
       {std::tuple<const char*, const char*, std::string, const char*>{
            "BM_CreateNextHotStore", "BM_CreateNextHotRawLibpq",
            "create next, 16 writers, one scope (target >= 0.8x)", "versions/s"},
        {"BM_CreateNextSpreadStore", "BM_CreateNextSpreadRawLibpq",
         "create next, 16 writers over " + scopes + " scopes (target >= 0.8x)", "versions/s"},
        {"BM_MutateStore", "BM_MutateRawLibpq",
         "generation job mutation, 16 writers over " + jobs + " jobs (target >= 0.8x)",
         "mutations/s"}}) {
    if (reporter.Find(store_name) != nullptr && reporter.Find(raw_name) != nullptr) {
      PrintRates(reporter, store_name, raw_name, what, rate);
    }
    PrintRatio(reporter, store_name, raw_name, what);
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "shot_versions_bench", zelnor::bench::Run);
}
