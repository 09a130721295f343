// State-survey upserts against the same transaction over raw libpq, on the same server in the same
// run, 32 clients on one connection each: every client reports the "onboarding" survey of a user
// whose response exists, so each upsert is BEGIN at READ COMMITTED, SHOW transaction_isolation,
// the pair's advisory lock, the read of the stored response, its UPDATE and COMMIT:
//   - on 32 distinct (user, type) pairs, one per client (no lock waits);
//   - on one pair for all 32 clients (every upsert queues on the pair's lock).
// The raw side sends the statement texts the store sent (taken from its observer once at start)
// with its own values: the user, the lock key, the response id it read and the update time.
// Prints upserts/s of both sides and the store/raw speed ratio of the medians with the statements
// per upsert; a ratio is printed only when the counts agree (target at least 0.8x).
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/accounts/accounts/surveys.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int kClients = 32;
constexpr std::string_view kType = "onboarding";

std::vector<db::Database> g_stores;  // one single-connection pool per client
std::vector<PGconn*> g_raw;          // one connection per client

// What a captured argument stands for, so the raw side can send its own value in its place.
enum class Arg { kSame, kUser, kKey, kResponse, kTime };

struct Template {
  Sent sent;
  std::vector<Arg> args;
};
std::vector<Template> g_upsert;  // BEGIN, SHOW, lock, SELECT, UPDATE, COMMIT

// The user of a client: its own (distinct pairs) or its side's one hot user.
int64_t User(int64_t base, bool hot, int client) { return hot ? base : base + 1 + client; }
constexpr int64_t kStoreUsers = 1000;
constexpr int64_t kRawUsers = 2000;
constexpr int64_t kCaptureUser = 9000;

db::UserSurveyResponsePO Report(int64_t user) {
  db::UserSurveyResponsePO r;
  r.UserID = user;
  r.SurveyType = std::string(kType);
  r.Status = "completed";
  r.Answers.fields["step"] = json::Value::Int(3);
  r.Metadata.fields["client"] = json::Value::String("bench");
  return r;
}

bool StoreUpsert(const db::Database& store, int64_t user, std::string* error) {
  const db::UserSurveyResponsePO r = Report(user);
  Result<db::UserSurveyResponsePO> out =
      db::UpsertUserSurveyResponse(store, Context::Background(), &r);
  if (!out) *error = out.error().Text();
  return out.has_value();
}

struct Values {
  std::string user, key, response, time;
};

bool RawUpsert(PGconn* conn, int64_t user, std::string* error) {
  Values v;
  v.user = std::to_string(user);
  v.key = std::to_string(db::SurveyStateLockKey(user, kType));
  v.time = Time::FromUnixMicro(Time::Now().UnixMicro()).UTC().FormatRFC3339Nano();
  for (size_t i = 0; i < g_upsert.size(); ++i) {
    const Template& t = g_upsert[i];
    std::vector<std::optional<std::string>> params = t.sent.params;
    for (size_t p = 0; p < params.size(); ++p) {
      switch (t.args[p]) {
        case Arg::kSame:
          break;
        case Arg::kUser:
          params[p] = v.user;
          break;
        case Arg::kKey:
          params[p] = v.key;
          break;
        case Arg::kResponse:
          params[p] = v.response;
          break;
        case Arg::kTime:
          params[p] = v.time;
          break;
      }
    }
    PGresult* res = RawExecNullable(conn, t.sent.sql, params, error);
    bool ok = res != nullptr;
    if (ok && i == 1 &&
        (PQntuples(res) != 1 || std::string(PQgetvalue(res, 0, 0)) != "read committed")) {
      *error = "not read committed";
      ok = false;
    }
    if (ok && i == 3) {
      const int column = PQfnumber(res, "response_id");
      if (PQntuples(res) != 1 || column < 0) {
        *error = "no stored response of user " + v.user;
        ok = false;
      } else {
        v.response = PQgetvalue(res, 0, column);
      }
    }
    if (!ok) {
      if (res != nullptr) PQclear(res);
      if (t.sent.sql != "COMMIT") PQclear(PQexec(conn, "ROLLBACK"));
      return false;
    }
    ReadEveryValue(res);
  }
  return true;
}

// ---- benchmarks

template <bool kHot>
void BM_UpsertStore(benchmark::State& state) {
  RunWriters(state, Side::kStore, "upserts/s", 1, [&](int c, int64_t, std::string* error) {
    return StoreUpsert(g_stores[static_cast<size_t>(c)], User(kStoreUsers, kHot, c), error);
  });
}
template <bool kHot>
void BM_UpsertRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "upserts/s", 1, [&](int c, int64_t, std::string* error) {
    return RawUpsert(g_raw[static_cast<size_t>(c)], User(kRawUsers, kHot, c), error);
  });
}

// ---- set-up

std::vector<Template> Templates(const std::vector<Sent>& sent, const Values& captured) {
  std::vector<Template> out;
  for (const Sent& s : sent) {
    Template t{s, {}};
    for (const std::optional<std::string>& p : s.params) {
      Arg a = Arg::kSame;
      if (p) {
        const std::tuple<const std::string&, Arg> known[] = {{captured.user, Arg::kUser},
                                                             {captured.key, Arg::kKey},
                                                             {captured.response, Arg::kResponse},
                                                             {captured.time, Arg::kTime}};
        for (const auto& [value, arg] : known) {
          if (!value.empty() && *p == value) a = arg;
        }
      }
      t.args.push_back(a);
    }
    out.push_back(std::move(t));
  }
  return out;
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  std::vector<orm::Session> sessions;
  if (!OpenWriters(ctx, dsn, kClients, &sessions, &g_raw)) return 1;
  for (const orm::Session& session : sessions) g_stores.emplace_back(session, false);
  const db::Database& store = g_stores[0];
  if (!Check(store.DB.AutoMigrate<db::UserSurveyResponsePO>(ctx), "migrate")) return 1;
  // Every pair has its response before any benchmark runs, so every upsert updates.
  std::string error;
  for (int64_t base : {kStoreUsers, kRawUsers}) {
    for (int c = -1; c < kClients; ++c) {
      if (!StoreUpsert(store, base + 1 + c, &error)) {
        std::fprintf(stderr, "seed: %s\n", error.c_str());
        return 1;
      }
    }
  }
  if (!StoreUpsert(store, kCaptureUser, &error)) return 1;
  bool ok = true;
  std::optional<db::UserSurveyResponsePO> updated;
  std::vector<Sent> sent = Capture(
      [&] {
        const db::UserSurveyResponsePO r = Report(kCaptureUser);
        Result<db::UserSurveyResponsePO> out = db::UpsertUserSurveyResponse(store, ctx, &r);
        if (out) updated = *out;
        return out.has_value();
      },
      &ok);
  if (!ok || !updated || sent.size() != 6 || !sent[4].sql.starts_with("UPDATE")) {
    std::fprintf(stderr, "unexpected statements of an upsert: %zu\n", sent.size());
    return 1;
  }
  Values captured;
  captured.user = std::to_string(kCaptureUser);
  captured.key = std::to_string(db::SurveyStateLockKey(kCaptureUser, kType));
  captured.response = updated->ResponseID;
  captured.time = Time::FromUnixMicro(updated->UpdatedAt.UnixMicro()).FormatRFC3339Nano();
  g_upsert = Templates(sent, captured);
  if (!RawUpsert(g_raw[0], kRawUsers, &error)) {
    std::fprintf(stderr, "raw: %s\n", error.c_str());
    return 1;
  }
  if (!Check(store.DB.Exec(ctx, "ANALYZE"), "analyze")) return 1;

  for (auto* b : {
           benchmark::RegisterBenchmark("BM_UpsertDistinctStore", BM_UpsertStore<false>),
           benchmark::RegisterBenchmark("BM_UpsertDistinctRawLibpq", BM_UpsertRawLibpq<false>),
           benchmark::RegisterBenchmark("BM_UpsertOnePairStore", BM_UpsertStore<true>),
           benchmark::RegisterBenchmark("BM_UpsertOnePairRawLibpq", BM_UpsertRawLibpq<true>),
       }) {
    b->Threads(kClients)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  for (const auto& [store_name, raw_name, what] :
       {std::tuple<const char*, const char*, const char*>{
            "BM_UpsertDistinctStore", "BM_UpsertDistinctRawLibpq",
            "state-survey upsert, 32 clients on 32 pairs (target >= 0.8x)"},
        {"BM_UpsertOnePairStore", "BM_UpsertOnePairRawLibpq",
         "state-survey upsert, 32 clients on one pair (target >= 0.8x)"}}) {
    PrintRatesAndRatio(reporter, store_name, raw_name, what, "upserts/s");
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 1, "surveys_bench", zelnor::bench::Run);
}
