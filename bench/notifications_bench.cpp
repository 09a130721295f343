// The in-app notification store against the same statements over raw libpq, on the same server in
// the same run (paired, interleaved repetitions in a scratch database), at 10^3, 10^4 and 10^5
// notifications (each size in a schema of its own; a tenth of each under bench/run-smoke):
//   - the unread count of one user (GetUnreadNotificationCount, one statement);
//   - the first page of 20 of the user listing (ListPublishedNotifications: count, then page);
//   - mark-all of a user with every visible notification unread (MarkAllNotificationsAsRead: the
//     visible ids, the receipts among them, the rest inserted 100 rows a statement), the user's
//     receipts deleted before every run, untimed.
// Half the notifications are global, half targeted at three of 1,000 users; 5% are unpublished,
// 2% deleted. The counted user has read half of what it sees, every other user 1% of all. The raw
// side sends the texts the store sent (captured once at start); for mark-all it builds the receipt
// read and the inserts itself from the ids it reads, and the set-up checks that its texts equal
// the store's. Prints each pair's store/raw ratio with the statements per operation (a ratio only
// when the counts agree; target at least 0.8x) and how each operation grows with the table.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/engagement/notifications/notifications.h"
#include "zelnor/database/engagement/notifications/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/orm/value.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int kUsers = 1000;
constexpr int64_t kReader = 7;  // counted and listed; has read half of what it sees
constexpr int64_t kMarker = 8;  // marks all as read from nothing read
constexpr int kPageSize = 20;
constexpr size_t kInsertBatch = 100;

// One table size: its schema, the store and a raw connection on it, the captured statements.
struct Size {
  std::string name;  // "1e3"
  int notifications = 0;
  db::OperationsDatabase store;
  PGconn* raw = nullptr;
  std::vector<Sent> count;               // the unread count of kReader
  std::vector<Sent> page;                // the listing's count and page for kReader
  Sent visible;                          // mark-all's read of kMarker's visible ids
  std::string receipts;                  // its receipt read: the user, then the ids as one array
  std::string insert_head, insert_tail;  // its inserts around the rows
  size_t marked = 0;                     // receipts one mark-all inserts
};

std::vector<Size> g_sizes;

Status StoreCount(const Size& s) {
  Result<int64_t> n = db::GetUnreadNotificationCount(s.store, Context::Background(), kReader);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<db::NotificationPage> StorePage(const Size& s) {
  return db::ListPublishedNotifications(s.store, Context::Background(), kReader, std::nullopt, 0,
                                        kPageSize);
}

// The receipts of kMarker deleted on the raw connection (not counted).
bool ResetMarker(const Size& s) {
  PGresult* res = PQexec(
      s.raw,
      ("DELETE FROM zelnor_notification_reads WHERE user_id = " + std::to_string(kMarker)).c_str());
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "reset: %s", PQresultErrorMessage(res));
  PQclear(res);
  return ok;
}

// "$first,$first+1,..." for n parameters.
std::string Placeholders(size_t first, size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) out += (k > 0 ? ",$" : "$") + std::to_string(first + k);
  return out;
}

// Mark-all by hand: the visible ids, the receipts among them, the rest inserted with one time in
// batches of 100. The texts sent are appended to `texts` when given.
bool RawMarkAll(const Size& s, std::vector<std::string>* texts, std::string* error) {
  auto sent = [&](const std::string& sql) {
    if (texts != nullptr) texts->push_back(sql);
  };
  PGresult* res = RawExecSent(s.raw, s.visible, error);
  if (res == nullptr) return false;
  sent(s.visible.sql);
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(PQntuples(res)));
  for (int r = 0; r < PQntuples(res); ++r) ids.emplace_back(PQgetvalue(res, r, 0));
  PQclear(res);
  if (ids.empty()) return true;

  const std::string user = std::to_string(kMarker);
  std::string sql = s.receipts;
  std::string array = "{";
  for (size_t k = 0; k < ids.size(); ++k) array += (k > 0 ? "," : "") + ids[k];
  array += "}";
  std::vector<std::string> params = {user, array};
  res = RawExec(s.raw, sql, params, error);
  if (res == nullptr) return false;
  sent(sql);
  std::unordered_set<std::string> seen;
  for (int r = 0; r < PQntuples(res); ++r) seen.emplace(PQgetvalue(res, r, 0));
  PQclear(res);
  std::vector<std::string> unread;
  for (std::string& id : ids) {
    if (!seen.contains(id)) unread.push_back(std::move(id));
  }
  if (unread.empty()) return true;

  const std::string now = orm::FormatTimestampPostgres(
      Time::Now().UTC().Truncate(std::chrono::microseconds(1)).UnixMicro());
  for (size_t start = 0; start < unread.size(); start += kInsertBatch) {
    const size_t n = std::min(kInsertBatch, unread.size() - start);
    sql = s.insert_head;
    params.clear();
    for (size_t k = 0; k < n; ++k) {
      sql += (k > 0 ? ",(" : "(") + Placeholders(3 * k + 1, 3) + ")";
      params.insert(params.end(), {user, unread[start + k], now});
    }
    sql += s.insert_tail;
    res = RawExec(s.raw, sql, params, error);
    if (res == nullptr) return false;
    sent(sql);
    PQclear(res);
  }
  return true;
}

// ---- benchmarks

void BM_UnreadCountStore(benchmark::State& state, const Size* s) {
  RunCalls(state, Side::kStore, "count failed", [s] { return StoreCount(*s); });
}
void BM_UnreadCountRawLibpq(benchmark::State& state, const Size* s) {
  RunCalls(state, Side::kRaw, "raw count failed", [s] { return RawReplaySent(s->raw, s->count); });
}
void BM_ListPageStore(benchmark::State& state, const Size* s) {
  RunCalls(state, Side::kStore, "page failed", [s]() -> Status {
    Result<db::NotificationPage> page = StorePage(*s);
    if (!page) return Fail(page.error());
    benchmark::DoNotOptimize(page->Notifications.data());
    return Ok();
  });
}
void BM_ListPageRawLibpq(benchmark::State& state, const Size* s) {
  RunCalls(state, Side::kRaw, "raw page failed", [s] { return RawReplaySent(s->raw, s->page); });
}

// One mark-all per iteration, from nothing read (the reset is neither timed nor counted).
template <class Mark>
void RunMarkAll(benchmark::State& state, Side side, const Size& s, Mark mark) {
  const int64_t before = SentHere(side);
  for (auto _ : state) {
    state.PauseTiming();
    const bool reset = ResetMarker(s);
    state.ResumeTiming();
    std::string error = "reset failed";
    if (!reset || !mark(&error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  SetStatements(state, SentHere(side) - before);
}
void BM_MarkAllStore(benchmark::State& state, const Size* s) {
  RunMarkAll(state, Side::kStore, *s, [s](std::string* error) {
    Status st = db::MarkAllNotificationsAsRead(s->store, Context::Background(), kMarker);
    if (!st) *error = st.error().Text();
    return st.ok();
  });
}
void BM_MarkAllRawLibpq(benchmark::State& state, const Size* s) {
  RunMarkAll(state, Side::kRaw, *s,
             [s](std::string* error) { return RawMarkAll(*s, nullptr, error); });
}

// ---- set-up

bool Seed(const Context& ctx, const orm::Session& session, int n) {
  const db::OperationsDatabase ops(session, false);
  if (!Check(db::EnsureNotificationTables(&ops), "set-up")) return false;
  const std::string count = std::to_string(n);
  const std::string users = std::to_string(kUsers);
  // Notification i: global when even, else targeted at users i, i+333 and i+667 (mod 1,000, from
  // 1); unpublished when i % 20 == 0, deleted when i % 50 == 0; one second apart.
  const std::string notifications =
      "INSERT INTO zelnor_notifications (title, content, cover_image, extra_info, category, "
      "origin, target_type, target_uids, is_published, is_deleted, created_at, updated_at) "
      "SELECT 'title ' || i, 'content of notification ' || i, '', '{}', CASE WHEN i % 4 = 0 "
      "THEN 'promo' ELSE 'news' END, '', CASE WHEN i % 2 = 0 THEN 'global' ELSE 'targeted' END, "
      "CASE WHEN i % 2 = 0 THEN NULL ELSE ARRAY[i % " +
      users + " + 1, (i + 333) % " + users + " + 1, (i + 667) % " + users +
      " + 1]::bigint[] END, i % 20 <> 0, i % 50 = 0, "
      "now() - (" +
      count + " - i) * interval '1 second', now() FROM generate_series(1, " + count + ") AS i";
  const std::string reader =
      "INSERT INTO zelnor_notification_reads (user_id, notification_id, read_at) SELECT " +
      std::to_string(kReader) + ", id, now() FROM zelnor_notifications WHERE id % 4 < 2";
  const std::string others =
      "INSERT INTO zelnor_notification_reads (user_id, notification_id, read_at) SELECT u, i, "
      "now() FROM generate_series(1, " +
      users + ") AS u, LATERAL generate_series(1 + u % 100, " + count +
      ", 100) AS i WHERE u NOT IN (" + std::to_string(kReader) + ", " + std::to_string(kMarker) +
      ")";
  return Check(session.Exec(ctx, notifications), "notifications") &&
         Check(session.Exec(ctx, reader), "reader's receipts") &&
         Check(session.Exec(ctx, others), "receipts") &&
         Check(session.Exec(ctx, "ANALYZE"), "analyze");
}

// Captures the store's statements of each operation on `s`, derives the raw mark-all's texts and
// checks that the raw side sends what the store sent.
bool CaptureStatements(Size* s) {
  bool ok = true;
  s->count = Capture([s] { return Check(StoreCount(*s), "count"); }, &ok);
  s->page = Capture(
      [s] {
        Result<db::NotificationPage> page = StorePage(*s);
        return Check(page, "page") && page->Notifications.size() == kPageSize;
      },
      &ok);
  if (!ResetMarker(*s)) return false;
  std::vector<Sent> mark = Capture(
      [s] {
        return Check(db::MarkAllNotificationsAsRead(s->store, Context::Background(), kMarker),
                     "mark-all");
      },
      &ok);
  if (!ok || s->count.size() != 1 || s->page.size() != 2 || mark.size() < 3) {
    std::fprintf(stderr, "%s: unexpected statements (count %zu, page %zu, mark-all %zu)\n",
                 s->name.c_str(), s->count.size(), s->page.size(), mark.size());
    return false;
  }
  Result<int64_t> left = db::GetUnreadNotificationCount(s->store, Context::Background(), kMarker);
  if (!Check(left, "count after mark-all") || *left != 0) return false;
  s->visible = mark[0];
  const std::string& receipts = mark[1].sql;
  const size_t in = receipts.find("= ANY($2)");
  const std::string& insert = mark[2].sql;
  const size_t values = insert.find(") VALUES ");
  const size_t conflict = insert.find(" ON CONFLICT");
  if (in == std::string::npos || values == std::string::npos || conflict == std::string::npos) {
    std::fprintf(stderr, "%s: unexpected mark-all texts\n", s->name.c_str());
    return false;
  }
  s->receipts = receipts;
  s->insert_head = insert.substr(0, values + 9);
  s->insert_tail = insert.substr(conflict);
  s->marked = 0;
  for (size_t i = 2; i < mark.size(); ++i) s->marked += mark[i].params.size() / 3;

  std::vector<std::string> texts;
  std::string error;
  if (!ResetMarker(*s) || !RawMarkAll(*s, &texts, &error)) {
    std::fprintf(stderr, "%s: raw mark-all: %s\n", s->name.c_str(), error.c_str());
    return false;
  }
  if (texts != Texts(mark)) {
    std::fprintf(stderr, "%s: the raw mark-all sends other texts than the store\n",
                 s->name.c_str());
    return false;
  }
  return RawReplaySent(s->raw, s->count) && RawReplaySent(s->raw, s->page);
}

bool OpenSize(const Context& ctx, const std::string& dsn, int n, Size* s) {
  s->notifications = n;
  s->name = "1e" + std::to_string(std::to_string(n).size() - 1);
  const std::string schema = "notifications_" + s->name;
  if (!AdminExec(dsn.c_str(), "CREATE SCHEMA " + schema)) return false;
  const std::string in = InSchema(dsn, schema);
  Result<orm::Session> session = OpenStore(ctx, in, 1);
  if (!Check(session, "open")) return false;
  s->store = db::OperationsDatabase(*session, false);
  s->raw = ConnectRaw(in);
  return s->raw != nullptr && Seed(ctx, *session, n) && CaptureStatements(s);
}

// "what: store x A then x B, raw libpq x C then x D": the median time of each size over the one
// before.
void PrintGrowth(const RatioReporter& reporter, const std::string& store, const std::string& raw,
                 const std::string& what) {
  std::string line = what + " growth per tenfold table:";
  for (const auto& [side, base] : {std::pair{"store", store}, std::pair{"raw libpq", raw}}) {
    line += std::string(" ") + side;
    for (size_t i = 1; i < g_sizes.size(); ++i) {
      const std::optional<Ratio> r =
          reporter.RatioOf(base + "/" + g_sizes[i].name, base + "/" + g_sizes[i - 1].name);
      char buf[64];
      std::snprintf(buf, sizeof buf, " %s->%s x%.1f", g_sizes[i - 1].name.c_str(),
                    g_sizes[i].name.c_str(), r ? r->real : 0.0);
      line += buf;
    }
    line += ";";
  }
  line.pop_back();
  std::printf("%s\n", line.c_str());
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  // A tenth of each size under the smoke run, which only proves that the program works.
  const int scale = SmokeRun() ? 10 : 1;
  g_sizes.resize(3);
  for (size_t i = 0; i < g_sizes.size(); ++i) {
    const int n = (i == 0 ? 1000 : i == 1 ? 10000 : 100000) / scale;
    if (!OpenSize(ctx, dsn, n, &g_sizes[i])) return 1;
  }

  struct Pair {
    const char* store;
    const char* raw;
    void (*store_fn)(benchmark::State&, const Size*);
    void (*raw_fn)(benchmark::State&, const Size*);
    benchmark::TimeUnit unit;
    const char* what;
  };
  const Pair pairs[] = {
      {"BM_UnreadCountStore", "BM_UnreadCountRawLibpq", BM_UnreadCountStore, BM_UnreadCountRawLibpq,
       benchmark::kMicrosecond, "unread count"},
      {"BM_ListPageStore", "BM_ListPageRawLibpq", BM_ListPageStore, BM_ListPageRawLibpq,
       benchmark::kMicrosecond, "user listing, page of 20 with its total"},
      {"BM_MarkAllStore", "BM_MarkAllRawLibpq", BM_MarkAllStore, BM_MarkAllRawLibpq,
       benchmark::kMillisecond, "mark-all from nothing read"},
  };
  for (const Size& s : g_sizes) {
    for (const Pair& p : pairs) {
      benchmark::RegisterBenchmark((std::string(p.store) + "/" + s.name).c_str(), p.store_fn, &s)
          ->Unit(p.unit)
          ->UseRealTime();
      benchmark::RegisterBenchmark((std::string(p.raw) + "/" + s.name).c_str(), p.raw_fn, &s)
          ->Unit(p.unit)
          ->UseRealTime();
    }
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Pair& p : pairs) {
    for (const Size& s : g_sizes) {
      std::string what =
          std::string(p.what) + ", " + std::to_string(s.notifications) + " notifications";
      if (std::string(p.store) == "BM_MarkAllStore") {
        what += ", " + std::to_string(s.marked) + " receipts";
      }
      PrintRatio(reporter, std::string(p.store) + "/" + s.name, std::string(p.raw) + "/" + s.name,
                 what + " (target >= 0.8x)");
    }
    PrintGrowth(reporter, p.store, p.raw, p.what);
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "notifications_bench", zelnor::bench::Run);
}
