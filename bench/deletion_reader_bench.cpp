// The account-deletion inventory table reader (DeletionInventoryRows) against the same statements
// over raw libpq, on the same server in the same run: 10^5 selected `threads` rows, read in keyset
// pages of 500 (200 full pages, then one empty), under two selections:
//   - by owner: "user_id = ANY(?)" with one user id, a parameter of a few bytes;
//   - by id: "thread_id = ANY(?)" with all 10^5 thread ids, as the walk selects the runs of every
//     inventoried thread. The reader repeats the selection in every page, so this array (about
//     1 MB of text) goes to the server 201 times per read, and the server unpacks it every time.
// 10^4 threads of another user stay unselected. A tenth of each under bench/run-smoke.
// The raw side sends the texts the store sent (taken from its observer once at start: the table
// check, the column metadata, the key catalogue, the first page and the page after a cursor) and
// keeps each row as a map from column to text, times turned into RFC 3339 UTC. Prints the
// store/raw speed ratio of the medians and both sides' statements per read (a ratio only when the
// counts agree; target at least 0.8x), and what the repeated id array costs: its bytes per read
// and the by-id read's time over the by-owner read's.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/reader.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

// 10^5 selected threads and 10^4 others; a tenth of each under the smoke run (SmokeRun).
int g_selected = 100000;
int g_others = 10000;

const std::vector<std::string> kWanted = {"thread_id",         "project_id",          "user_id",
                                          "current_chat_turn", "completed_chat_turn", "created_at"};

orm::Session g_session;  // the store's one connection
PGconn* g_raw = nullptr;

// One selection as each side sends it.
struct Selection {
  db::DeletionSelection store;  // for DeletionInventoryRows
  std::string array;            // the raw side's one parameter
  // The store's statements for this selection, captured once: the statements before the first
  // page, the first page and the page after a cursor.
  std::vector<Sent> head;
  std::string first_page;
  std::string next_page;
};
Selection g_by_owner;
Selection g_by_id;

std::string ThreadID(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "t%07d", i);
  return buf;
}

// ---- the two sides

Status StoreRead(const Selection& selection, size_t* rows) {
  db::AccountDeletionInventory inventory;
  Status st = db::DeletionInventoryRows(Context::Background(), inventory, "threads",
                                        selection.store, kWanted);
  if (!st) return Fail(st.error());
  *rows = (*inventory.Rows)["threads"].size();
  if (!inventory.Unchecked->empty()) return Errorf("unchecked: %s", inventory.Unchecked->front());
  return Ok();
}

// PostgreSQL's timestamptz text in UTC ("2024-03-01 12:00:00.5+00") as RFC 3339 ("...T...Z").
std::string RawTime(std::string_view text) {
  std::string out(text);
  if (out.size() > 10 && out[10] == ' ') out[10] = 'T';
  if (out.ends_with("+00")) out.replace(out.size() - 3, 3, "Z");
  return out;
}

// The head statements, then pages after the last thread_id read until a short page.
bool RawRead(const Selection& selection, size_t* count, std::string* error) {
  for (const Sent& s : selection.head) {
    PGresult* res = RawExecSent(g_raw, s, error);
    if (res == nullptr) return false;
    ReadEveryValue(res);
  }
  std::vector<std::map<std::string, std::string>> rows;
  std::string cursor;
  for (bool first = true;; first = false) {
    PGresult* res = first ? RawExec(g_raw, selection.first_page, {selection.array}, error)
                          : RawExec(g_raw, selection.next_page, {selection.array, cursor}, error);
    if (res == nullptr) return false;
    const int n = PQntuples(res);
    const int fields = PQnfields(res);
    for (int r = 0; r < n; ++r) {
      if (PQgetisnull(res, r, 0)) {
        *error = "null key";
        PQclear(res);
        return false;
      }
    }
    if (n > 0) cursor = PQgetvalue(res, n - 1, 0);
    for (int r = 0; r < n; ++r) {
      std::map<std::string, std::string>& row = rows.emplace_back();
      for (int c = 0; c < fields; ++c) {
        const char* name = PQfname(res, c);
        if (PQgetisnull(res, r, c)) {
          row[name];
        } else if (std::string_view(name) == "created_at") {
          row[name] = RawTime(PQgetvalue(res, r, c));
        } else {
          row[name] = PQgetvalue(res, r, c);
        }
      }
    }
    PQclear(res);
    if (n < db::kDeletionInventoryPageSize) break;
  }
  *count = rows.size();
  return true;
}

// ---- benchmarks

void StoreBenchmark(benchmark::State& state, const Selection& selection) {
  RunCalls(state, Side::kStore, "store read failed", [&]() -> Status {
    size_t rows = 0;
    Status st = StoreRead(selection, &rows);
    if (!st) return Fail(st.error());
    if (rows != static_cast<size_t>(g_selected)) return Errorf("store read %d rows", rows);
    return Ok();
  });
}
void RawBenchmark(benchmark::State& state, const Selection& selection) {
  RunCalls(state, Side::kRaw, "raw read failed", [&] {
    size_t rows = 0;
    std::string error;
    if (!RawRead(selection, &rows, &error)) std::fprintf(stderr, "raw: %s", error.c_str());
    return rows == static_cast<size_t>(g_selected);
  });
}

void BM_ByOwnerStore(benchmark::State& state) { StoreBenchmark(state, g_by_owner); }
void BM_ByOwnerRawLibpq(benchmark::State& state) { RawBenchmark(state, g_by_owner); }
void BM_ByIDStore(benchmark::State& state) { StoreBenchmark(state, g_by_id); }
void BM_ByIDRawLibpq(benchmark::State& state) { RawBenchmark(state, g_by_id); }

// ---- set-up

bool Seed(const Context& ctx) {
  if (!Check(g_session.AutoMigrate<db::ThreadPO>(ctx), "migrate")) return false;
  const std::string threads =
      "INSERT INTO threads (thread_id, user_id, project_id, current_chat_turn, "
      "completed_chat_turn, created_at, updated_at, last_activity_at) SELECT 't' || lpad(g::text, "
      "7, '0'), CASE WHEN g <= " +
      std::to_string(g_selected) +
      " THEN 1 ELSE 2 END, 'p' || (g % "
      "1000), g % 7, g % 5, timestamptz '2024-03-01 12:00:00Z' + g * interval '1.5 second', now(), "
      "now() FROM generate_series(1, " +
      std::to_string(g_selected + g_others) + ") AS g";
  return Check(g_session.Exec(ctx, threads), "threads") &&
         Check(g_session.Exec(ctx, "ANALYZE threads"), "analyze");
}

// Runs the store's read of `selection` over `probe` (the same condition with fewer values, so
// that it reads three short pages) while capturing, and keeps its texts.
bool CaptureTexts(Selection* selection, const db::DeletionSelection& probe) {
  bool ok = true;
  std::vector<Sent> sent = Capture(
      [&] {
        db::AccountDeletionInventory inventory;
        return Check(
            db::DeletionInventoryRows(Context::Background(), inventory, "threads", probe, kWanted),
            "capture");
      },
      &ok);
  for (const Sent& s : sent) {
    if (s.sql.find("LIMIT 500") == std::string::npos) {
      if (selection->first_page.empty()) selection->head.push_back(s);
    } else if (selection->first_page.empty()) {
      selection->first_page = s.sql;
    } else if (selection->next_page.empty()) {
      selection->next_page = s.sql;
    }
  }
  if (!ok || selection->first_page.empty() || selection->next_page.empty()) {
    std::fprintf(stderr, "unexpected statements: %zu\n", sent.size());
    return false;
  }
  return true;
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  Result<orm::Session> session = OpenStore(ctx, dsn, 1);
  if (!Check(session, "open")) return 1;
  g_session = *session;
  g_raw = ConnectRaw(dsn);
  if (g_raw == nullptr || !Seed(ctx)) return 1;

  const std::vector<int64_t> owner = {1};
  g_by_owner.store = {g_session, {db::DeletionIn(g_session, "user_id", owner)}};
  g_by_owner.array = "{1}";
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(g_selected));
  for (int i = 1; i <= g_selected; ++i) ids.push_back(ThreadID(i));
  g_by_id.store = {g_session, {db::DeletionIn(g_session, "thread_id", ids)}};
  g_by_id.array = RawArray(ids);
  const std::vector<std::string> few(ids.begin(), ids.begin() + 1001);
  if (!CaptureTexts(&g_by_owner, g_by_owner.store) ||
      !CaptureTexts(&g_by_id, {g_session, {db::DeletionIn(g_session, "thread_id", few)}})) {
    return 1;
  }
  // Both sides read every selected row once before any benchmark runs.
  for (const Selection* s : {&g_by_owner, &g_by_id}) {
    size_t store_rows = 0;
    size_t raw_rows = 0;
    std::string error;
    if (!Check(StoreRead(*s, &store_rows), "store read") || !RawRead(*s, &raw_rows, &error) ||
        store_rows != static_cast<size_t>(g_selected) || raw_rows != store_rows) {
      std::fprintf(stderr, "seed check: store %zu rows, raw %zu rows %s\n", store_rows, raw_rows,
                   error.c_str());
      return 1;
    }
  }

  for (auto* b : {benchmark::RegisterBenchmark("BM_ByOwnerStore", BM_ByOwnerStore),
                  benchmark::RegisterBenchmark("BM_ByOwnerRawLibpq", BM_ByOwnerRawLibpq),
                  benchmark::RegisterBenchmark("BM_ByIDStore", BM_ByIDStore),
                  benchmark::RegisterBenchmark("BM_ByIDRawLibpq", BM_ByIDRawLibpq)}) {
    b->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const std::string rows = std::to_string(g_selected) + " selected threads rows";
  for (const auto& [store_name, raw_name, what] :
       {std::tuple<const char*, const char*, std::string>{
            "BM_ByOwnerStore", "BM_ByOwnerRawLibpq",
            "inventory read by owner, " + rows + " (target >= 0.8x)"},
        {"BM_ByIDStore", "BM_ByIDRawLibpq",
         "inventory read by " + std::to_string(g_selected) + " ids, " + rows +
             " (target >= 0.8x)"}}) {
    PrintRatio(reporter, store_name, raw_name, what);
  }
  const std::optional<double> pages = reporter.Counter("BM_ByIDStore", "statements");
  const std::optional<Ratio> cost = reporter.RatioOf("BM_ByIDStore", "BM_ByOwnerStore");
  if (pages && cost) {
    const double page_statements = *pages - static_cast<double>(g_by_id.head.size());
    std::printf(
        "repeated id array: %zu bytes, sent with each of %g pages (%.1f MB per read); by-id read "
        "/ by-owner read time %.2f (store)\n",
        g_by_id.array.size(), page_statements,
        static_cast<double>(g_by_id.array.size()) * page_statements / 1e6, cost->real);
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  if (zelnor::bench::SmokeRun()) {
    zelnor::bench::g_selected /= 10;
    zelnor::bench::g_others /= 10;
  }
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "deletion_reader_bench", zelnor::bench::Run);
}
