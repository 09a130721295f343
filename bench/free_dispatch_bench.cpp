// Free-generation dispatch against a hand-written SKIP LOCKED loop over raw libpq. 16 and 32
// workers, each on its own connection and each with an ability of its own, run the dispatch loop
// (dispatch a batch, claim each reservation for submission, release it) over 10^3 and 10^5 waiting
// tickets spread over 1 and over 100 workspaces, which all workers share; 10 loops a worker, a
// worker whose ability ran dry putting its released tickets back in the queue outside the timing
// (pools and budget are seeded with room for it). The raw side takes the
// same locks (ability pool; workspace pools FOR UPDATE SKIP LOCKED; tickets; then run, pools,
// budget, ticket and node run for the claim and the release) and makes the same updates. Prints
// reservations/s, the p99 of one loop iteration, statements per reservation, duplicate
// reservations and the ratio of the rates; then RecordCanvasFreeCheck calls/s on one ability and
// how long a run cancellation of 20,000 open tickets holds its locks.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/common/workflowjob/workflowjob.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/freegeneration/policy.h"
#include "zelnor/workflow/freequeue/cancel.h"
#include "zelnor/workflow/freequeue/dispatch.h"
#include "zelnor/workflow/freequeue/pools.h"
#include "zelnor/workflow/freequeue/records.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::bench {
namespace {

namespace wf = zelnor::workflow;
namespace fg = zelnor::workflow::freegeneration;

// Also the number of abilities seeded per scope, a0 to a31. Worker w dispatches only ability a<w>,
// so the thread counts registered in Run() must not exceed this.
constexpr int kMaxWorkers = 32;
// Both sides use it as the batch size, so a loop looks at the same number of candidates at most.
constexpr int kBatch = 8;

std::vector<int> ticketCounts() {
  return SmokeRun() ? std::vector<int>{1000} : std::vector<int>{1000, 100000};
}
// Loop iterations of one benchmark. A worker whose ability has run dry puts its released tickets
// back in the queue (outside the timing), so the small queue is measured over as many loops as the
// large one.
int iterationsFor(int) {
  if (SmokeRun()) return 2;
  // With 1000 tickets an ability has 31 or 32, which four full batches of 8 use up. With 100000 it
  // has 3125, and ten loops take at most 80.
  return 10;
}
int checkIterations() { return SmokeRun() ? 10 : 100; }
int cancelTickets() { return SmokeRun() ? 2000 : 20000; }

std::string scopeOf(const std::string& side, int tickets, int workspaces) {
  return side + "-" + std::to_string(tickets) + "-" + std::to_string(workspaces);
}
// There is one run per scope, so the claims and releases of all workers in a scope queue on the
// same run row and the same budget row.
std::string runOf(const std::string& scope) { return "run-" + scope; }

// The dispatch time: every seeded ticket is eligible and far from its deadline.
Time dispatchNow() { return Time::Date(2026, 12, 15, 12, 0, 0, 0, 0); }

// Run() fills this as an aggregate, so the order of the members counts. The two scopes hold equal
// seeds, and each side changes only its own.
struct scenario {
  int tickets = 0;
  int workspaces = 0;
  std::string store, raw;  // scopes
};
std::vector<scenario> g_scenarios;

struct worker {
  std::unique_ptr<wf::Store> store;
  PGconn* raw = nullptr;
};
// Indexed by the benchmark's thread index and filled before the benchmarks start. The worker
// threads read it without a lock, so it must not grow while they run.
std::vector<worker> g_workers;

// (ticket, epoch) pairs handed out, per scope, and the duplicates among them.
std::mutex g_mu;
// The epoch is part of the key because tickets are reused: recycle() leaves allocation_epoch alone
// and the next reservation raises it. A ticket that comes back as epoch 2 is no duplicate; the
// same ticket with the same epoch twice is one.
std::map<std::string, std::set<std::pair<std::string, int64_t>>> g_handed;
std::map<std::string, int64_t> g_duplicates;
// Milliseconds per loop iteration, keyed by scope and thread count, for example store-1000-1/16.
// Repetitions add to the same list.
std::map<std::string, std::vector<double>> g_latencies;

void handedOut(const std::string& scope, const std::string& ticket, int64_t epoch) {
  std::lock_guard lock(g_mu);
  if (!g_handed[scope].emplace(ticket, epoch).second) ++g_duplicates[scope];
}

// Takes g_mu itself, so a caller must not hold it.
double p99(const std::string& key) {
  std::lock_guard lock(g_mu);
  return Quantile(g_latencies[key], 0.99);
}

// ---- the store's loop -------------------------------------------------------------------------

bool storeLoop(int w, const std::string& scope, int* reserved, std::string* error) {
  const wf::Store& store = *g_workers[w].store;
  const Context ctx = Context::Background();
  // The fixed time stands in for the clock, so the seeded eligibility and deadlines hold whatever
  // day the benchmark runs.
  const Time now = dispatchNow();
  Result<std::vector<fg::Ticket>> got =
      wf::DispatchCanvasFree(store, ctx, scope, "a" + std::to_string(w), now, kBatch);
  if (!got) {
    *error = got.error().Text();
    return false;
  }
  for (const fg::Ticket& t : *got) {
    // Recorded before the claim, so that a ticket handed out twice is counted even when the claim
    // of the second worker then fails.
    handedOut(scope, t.ID, t.AllocationEpoch);
    Result<wf::Receipt> r =
        wf::ClaimCanvasFreeSubmit(store, ctx, t.ID, t.AllocationEpoch, "job-" + t.ID, now);
    if (!r) {
      *error = r.error().Text();
      return false;
    }
    // The release follows the claim with the same ticket and epoch. Each ticket goes through both
    // before the next one starts, as in the raw loop.
    if (Status st = wf::FinishCanvasFreeProvider(store, ctx, t.ID, t.AllocationEpoch, now); !st) {
      *error = st.error().Text();
      return false;
    }
  }
  *reserved = static_cast<int>(got->size());
  return true;
}

// ---- the raw loop -----------------------------------------------------------------------------

PGresult* raw(PGconn* c, const std::string& sql,
              const std::vector<std::optional<std::string>>& params, std::string* error) {
  PGresult* res = RawExecNullable(c, sql, params, error);
  // A failed statement leaves the transaction aborted, and PostgreSQL refuses further work until
  // it is rolled back. Doing this here lets the callers simply return false.
  if (res == nullptr) {
    std::string ignored;
    RawExecValues(c, "ROLLBACK", {}, &ignored);
  }
  return res;
}
// A missing column and a NULL read as an empty string. So does a row that is not there, because
// PQgetisnull answers 1 for a row out of range.
std::string text(PGresult* res, int row, const char* column) {
  const int c = PQfnumber(res, column);
  return c < 0 || PQgetisnull(res, row, c) ? std::string() : PQgetvalue(res, row, c);
}
// Empty text becomes 0, which the dispatch loop uses: a lookup of the highest id that finds no row
// gives a round end of 0.
int64_t number(PGresult* res, int row, const char* column) {
  const std::string t = text(res, row, column);
  return t.empty() ? 0 : std::stoll(t);
}

// The frame of a ticket change: the unlocked read, then run, ability pool, workspace pool, budget
// and ticket locked in that order. Leaves the transaction open; answers the locked pools' counts.
struct rawFrame {
  std::string run, scope, ability, workspace;
  // aw and au are the ability pool's waiting and in-use counts, ww and wu those of the workspace
  // pool. They are valid only while the transaction that read them holds its locks.
  int64_t aw = 0, au = 0, ww = 0, wu = 0, epoch = 0;
};
bool rawLockFrame(PGconn* c, const std::string& ticket, rawFrame* f, std::string* e) {
  PGresult* t =
      raw(c,
          "SELECT workflow_run_id, execution_scope, ability_key, ostrande_workspace_id FROM "
          "canvas_free_generation_admissions WHERE ticket_id = $1 LIMIT 1",
          {ticket}, e);
  if (t == nullptr) return false;
  // These keys are needed to name the rows to lock, so they are read before the transaction. The
  // statements in this benchmark never change them on an existing ticket; whatever can change is
  // read again under the locks.
  f->run = text(t, 0, "workflow_run_id");
  f->scope = text(t, 0, "execution_scope");
  f->ability = text(t, 0, "ability_key");
  f->workspace = text(t, 0, "ostrande_workspace_id");
  PQclear(t);
  // The order is what keeps concurrent workers from waiting on each other in a circle. The
  // dispatch transaction also goes from ability pool to workspace pool to ticket. The loop below
  // picks results by position in this list, with BEGIN as 0, so a new entry shifts those indexes.
  const std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>> locks = {
      {"BEGIN", {}},
      {"SELECT * FROM workflow_runs WHERE workflow_run_id = $1 LIMIT 1 FOR UPDATE", {f->run}},
      {"SELECT * FROM canvas_free_generation_pools WHERE execution_scope = $1 AND pool_type = "
       "'ability' "
       "AND pool_key = $2 LIMIT 1 FOR UPDATE",
       {f->scope, f->ability}},
      {"SELECT * FROM canvas_free_generation_pools WHERE execution_scope = $1 AND pool_type = "
       "'workspace' "
       "AND pool_key = $2 LIMIT 1 FOR UPDATE",
       {f->scope, f->workspace}},
      {"SELECT * FROM canvas_free_generation_run_budgets WHERE workflow_run_id = $1 LIMIT 1 FOR "
       "UPDATE",
       {f->run}},
      {"SELECT * FROM canvas_free_generation_admissions WHERE ticket_id = $1 LIMIT 1 FOR UPDATE",
       {ticket}},
  };
  for (size_t i = 0; i < locks.size(); ++i) {
    PGresult* res = raw(c, locks[i].first, locks[i].second, e);
    if (res == nullptr) return false;
    if (i == 2) {
      f->aw = number(res, 0, "waiting_count");
      f->au = number(res, 0, "in_use_count");
    }
    if (i == 3) {
      f->ww = number(res, 0, "waiting_count");
      f->wu = number(res, 0, "in_use_count");
    }
    if (i == 5) f->epoch = number(res, 0, "allocation_epoch");
    ReadEveryValue(res);
  }
  // The caller now owns an open transaction and has to end it with COMMIT; on a failure raw() has
  // already rolled it back.
  return true;
}
// Writes absolute counts, the locked read plus a change, so it must run in the transaction that
// filled f. The claim passes -1 and 0, the release 0 and -1: an in-use count of 5 becomes 4 on
// release, in both pools.
bool rawPools(PGconn* c, const rawFrame& f, int64_t dw, int64_t du, std::string* e) {
  for (const auto& [key, kind, waiting, in_use] :
       {std::tuple{f.ability, "ability", f.aw, f.au},
        std::tuple{f.workspace, "workspace", f.ww, f.wu}}) {
    PGresult* res =
        raw(c,
            "UPDATE canvas_free_generation_pools SET waiting_count = $1, in_use_count = $2 "
            "WHERE execution_scope = $3 AND pool_type = $4 AND pool_key = $5",
            {std::to_string(waiting + dw), std::to_string(in_use + du), f.scope, kind, key}, e);
    if (res == nullptr) return false;
    PQclear(res);
  }
  return true;
}
// Runs the statements in order and stops at the first failure, which raw() has rolled back by
// then. Rows are dropped unread, so it suits only statements whose answer is not needed.
bool rawExecAll(
    PGconn* c,
    const std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>>& s,
    std::string* e) {
  for (const auto& [sql, params] : s) {
    PGresult* res = raw(c, sql, params, e);
    if (res == nullptr) return false;
    PQclear(res);
  }
  return true;
}

bool rawClaimAndFinish(PGconn* c, const std::string& ticket, const std::string& now,
                       std::string* e) {
  rawFrame f;
  // The work takes two transactions: the claim commits the ticket as submitting, then the release
  // locks everything anew and frees the slot.
  if (!rawLockFrame(c, ticket, &f, e)) return false;
  // The node run is locked last, after the whole frame. Its id is the ticket id with n- in front,
  // as seedScope writes it.
  PGresult* node =
      raw(c, "SELECT * FROM workflow_node_runs WHERE node_run_id = $1 LIMIT 1 FOR UPDATE",
          {"n-" + ticket}, e);
  if (node == nullptr) return false;
  PQclear(node);
  // A reserved ticket still counts as waiting, so the waiting count falls here and not at the
  // reservation. The in-use count was raised at the reservation and stays until the release.
  if (!rawPools(c, f, -1, 0, e)) return false;
  // The budget update sets the column to itself: it costs a row write like a real change but
  // leaves the value as it was.
  if (!rawExecAll(
          c,
          {{"UPDATE canvas_free_generation_run_budgets SET reserved_events = reserved_events WHERE "
            "workflow_run_id = $1",
            {f.run}},
           {"UPDATE canvas_free_generation_admissions SET status = 'submitting', submit_intent_at "
            "= $1, "
            "generation_started_at = $1, provider_job_id = $2, history_reserved = 0 WHERE "
            "ticket_id = $3",
            {now, "job-" + ticket, ticket}},
           {"COMMIT", {}}},
          e)) {
    return false;
  }
  // A second frame is needed because the COMMIT gave up the locks. Other workers may have changed
  // the workspace pool since, and writing from f would undo their counts.
  rawFrame g;
  if (!rawLockFrame(c, ticket, &g, e)) return false;
  if (!rawPools(c, g, 0, -1, e)) return false;
  return rawExecAll(
      c,
      {{"UPDATE canvas_free_generation_admissions SET status = 'released', slot_held = FALSE, "
        "provider_terminal_at = $1, released_at = $1 WHERE ticket_id = $2",
        {now, ticket}},
       {"COMMIT", {}}},
      e);
}

bool rawLoop(int w, const std::string& scope, int* reserved, std::string* e) {
  PGconn* c = g_workers[w].raw;
  const std::string ability = "a" + std::to_string(w);
  const std::string now = dispatchNow().FormatRFC3339Nano();
  // This transaction lasts over the whole batch, so the ability pool and every workspace pool
  // locked on the way stay locked until the COMMIT near the end.
  if (!rawExecAll(c, {{"BEGIN", {}}}, e)) return false;
  PGresult* pool =
      raw(c,
          "SELECT * FROM canvas_free_generation_pools WHERE execution_scope = $1 AND pool_type = "
          "'ability' AND pool_key = $2 LIMIT 1 FOR UPDATE",
          {scope, ability}, e);
  if (pool == nullptr) return false;
  int64_t in_use = number(pool, 0, "in_use_count");
  const int64_t waiting = number(pool, 0, "waiting_count");
  const int64_t limit = number(pool, 0, "in_use_limit");
  std::string cursor_at = text(pool, 0, "scan_eligible_at");
  int64_t cursor_id = number(pool, 0, "scan_id");
  int64_t end = number(pool, 0, "scan_round_end_id");
  ReadEveryValue(pool);
  // 0 means that no scan round is open. The highest ticket id of the ability then becomes the end
  // of the new round, so tickets added later wait for the next one.
  if (end == 0) {
    PGresult* top =
        raw(c,
            "SELECT id FROM canvas_free_generation_admissions WHERE execution_scope = $1 AND "
            "ability_key = $2 ORDER BY id DESC LIMIT 1",
            {scope, ability}, e);
    if (top == nullptr) return false;
    end = number(top, 0, "id");
    PQclear(top);
  }
  // The candidates are read without locks, so their state may be out of date by the time the loop
  // reaches them. That is why the status is checked again once the ticket is locked.
  std::string sql =
      "SELECT id, ticket_id, eligible_at, queue_deadline_at, ostrande_workspace_id FROM "
      "canvas_free_generation_admissions WHERE execution_scope = $1 AND ability_key = $2 AND "
      "status = 'waiting' "
      "AND eligible_at <= $3 AND id <= $4";
  std::vector<std::optional<std::string>> params = {scope, ability, now, std::to_string(end)};
  // Continues after the last ticket looked at. Comparing the pair keeps tickets with the same
  // eligible_at apart by id. Parameters 5 and 6 are bound only when the text mentions them.
  if (!cursor_at.empty()) {
    sql += " AND (eligible_at, id) > ($5, $6)";
    params.push_back(cursor_at);
    params.push_back(std::to_string(cursor_id));
  }
  sql += " ORDER BY eligible_at ASC, id ASC LIMIT " + std::to_string(kBatch);
  PGresult* cands = raw(c, sql, params, e);
  if (cands == nullptr) return false;
  std::vector<std::string> got;
  const int n = PQntuples(cands);
  // The round is finished: the cursor goes back to the start and nothing is reserved, which makes
  // runLoop recycle the released tickets. These keep their eligible_at and id and so lie behind
  // the old cursor; without the reset the scan would not find them again.
  if (n == 0) {
    PQclear(cands);
    return rawExecAll(
        c,
        {{"UPDATE canvas_free_generation_pools SET scan_eligible_at = NULL, scan_id = 0, "
          "scan_round_end_id = 0 WHERE execution_scope = $1 AND pool_type = 'ability' AND pool_key "
          "= $2",
          {scope, ability}},
         {"COMMIT", {}}},
        e);
  }
  // in_use grows with each reservation, so the limit also holds inside a batch: with 6 in use and
  // a limit of 8, two tickets are taken.
  for (int i = 0; i < n && in_use < limit; ++i) {
    const std::string ticket = text(cands, i, "ticket_id");
    const std::string ws = text(cands, i, "ostrande_workspace_id");
    // The cursor moves on before the checks, so a ticket skipped below is not tried again in this
    // round but waits for the next.
    cursor_at = text(cands, i, "eligible_at");
    cursor_id = number(cands, i, "id");
    // The workers share the workspaces, and each holds the pools it locked until its COMMIT.
    // Waiting here could let two workers block each other by taking pools in a different order;
    // SKIP LOCKED gives up the ticket instead.
    PGresult* wsp =
        raw(c,
            "SELECT * FROM canvas_free_generation_pools WHERE execution_scope = $1 AND pool_type = "
            "'workspace' AND pool_key = $2 FOR UPDATE SKIP LOCKED",
            {scope, ws}, e);
    if (wsp == nullptr) return false;
    // No row here means that another worker holds the pool. With a single workspace this can skip
    // a whole batch, and the loop then ends with no reservation although tickets are waiting.
    if (PQntuples(wsp) == 0 || number(wsp, 0, "in_use_count") >= number(wsp, 0, "in_use_limit")) {
      PQclear(wsp);
      continue;
    }
    // Read anew for each ticket. A row locked by the same transaction is not skipped, so the
    // second ticket of a workspace sees the in-use count that the first one wrote.
    const int64_t ww = number(wsp, 0, "waiting_count"), wu = number(wsp, 0, "in_use_count");
    ReadEveryValue(wsp);
    PGresult* t = raw(
        c,
        "SELECT * FROM canvas_free_generation_admissions WHERE ticket_id = $1 LIMIT 1 FOR UPDATE",
        {ticket}, e);
    if (t == nullptr) return false;
    // Each reservation gets a new epoch, 1 for a freshly seeded ticket and 2 after one recycling,
    // which is what tells the reservations of one ticket apart in g_handed.
    const int64_t epoch = number(t, 0, "allocation_epoch") + 1;
    // Booleans arrive as text here, t or f. Without this check a ticket that changed after the
    // candidate read could be reserved again.
    const bool open = text(t, 0, "status") == "waiting" && text(t, 0, "cancel_requested") == "f";
    ReadEveryValue(t);
    if (!open) continue;
    // The waiting count is written back unchanged and only in_use rises, since a reserved ticket
    // counts as waiting until its claim.
    if (!rawExecAll(
            c,
            {{"UPDATE canvas_free_generation_admissions SET status = 'reserved', allocation_epoch "
              "= $1, "
              "slot_held = TRUE, reserved_until = $2::timestamptz + interval '600 seconds' WHERE "
              "ticket_id = $3",
              {std::to_string(epoch), now, ticket}},
             {"UPDATE canvas_free_generation_pools SET waiting_count = $1, in_use_count = $2 WHERE "
              "execution_scope = $3 AND pool_type = 'workspace' AND pool_key = $4",
              {std::to_string(ww), std::to_string(wu + 1), scope, ws}}},
            e)) {
      return false;
    }
    ++in_use;
    handedOut(scope, ticket, epoch);
    got.push_back(ticket);
  }
  PQclear(cands);
  // The ability pool is written once for the batch, with the final in-use count, the cursor and
  // the round's end. It has been locked since the first read, so no other worker could change it
  // in between.
  if (!rawExecAll(
          c,
          {{"UPDATE canvas_free_generation_pools SET waiting_count = $1, in_use_count = $2, "
            "scan_eligible_at = $3, scan_id = $4, scan_round_end_id = $5 WHERE execution_scope = "
            "$6 AND "
            "pool_type = 'ability' AND pool_key = $7",
            {std::to_string(waiting), std::to_string(in_use), cursor_at, std::to_string(cursor_id),
             std::to_string(end), scope, ability}},
           {"COMMIT", {}}},
          e)) {
    return false;
  }
  // Only after the COMMIT, because rawClaimAndFinish opens transactions of its own on this same
  // connection.
  for (const std::string& ticket : got) {
    if (!rawClaimAndFinish(c, ticket, now, e)) return false;
  }
  *reserved = static_cast<int>(got.size());
  return true;
}

// ---- the benchmarks ---------------------------------------------------------------------------

// Puts the released tickets of worker w's ability back in the queue, as waiting tickets that hold
// no history (pools and budget were seeded with room for every round).
bool recycle(int w, const std::string& scope, std::string* error) {
  // Goes through the store's session for both sides, so the raw side's statement count is not
  // touched. The epoch is not reset, and the pools' waiting counts are not raised again; the extra
  // count added in seedScope covers that.
  Result<int64_t> done = g_workers[w].store->db().Exec(
      Context::Background(),
      "UPDATE canvas_free_generation_admissions SET status = 'waiting', slot_held = FALSE, "
      "reserved_until = NULL, submit_intent_at = NULL, generation_started_at = NULL, "
      "provider_job_id = '', "
      "provider_terminal_at = NULL, released_at = NULL, history_reserved = 0 WHERE execution_scope "
      "= ? AND "
      "ability_key = ? AND status = 'released'",
      scope, "a" + std::to_string(w));
  if (!done) *error = done.error().Text();
  return done.has_value();
}

void runLoop(benchmark::State& state, Side side, const std::string& scope) {
  const int w = state.thread_index();
  // The statement count runs on across benchmarks, so this run's share is the difference to this
  // starting value.
  const int64_t before = SentHere(side);
  int64_t uncounted = 0;  // the recycling's statements
  int64_t reservations = 0;
  const std::string key = scope + "/" + std::to_string(state.threads());
  for (auto _ : state) {
    int reserved = 0;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = side == Side::kStore ? storeLoop(w, scope, &reserved, &error)
                                         : rawLoop(w, scope, &reserved, &error);
    // SkipWithError does not leave the loop by itself, so the break is needed.
    if (!ok) {
      state.SkipWithError(error.c_str());
      break;
    }
    const double millis =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Zero also comes up when the workspace pools were locked by others, not only when the ability
    // ran dry. The iteration still counts with its latency, which was taken before the recycling,
    // and adds no reservations.
    if (reserved == 0) {
      state.PauseTiming();
      const int64_t sent = SentHere(Side::kStore);
      const bool recycled = recycle(w, scope, &error);
      // Recycling always sends on the store's session, so only the store side has something to
      // subtract.
      if (side == Side::kStore) uncounted += SentHere(Side::kStore) - sent;
      state.ResumeTiming();
      if (!recycled) {
        state.SkipWithError(error.c_str());
        break;
      }
    }
    {
      std::lock_guard lock(g_mu);
      g_latencies[key].push_back(millis);
    }
    reservations += reserved;
  }
  state.counters["reservations/s"] =
      benchmark::Counter(static_cast<double>(reservations), benchmark::Counter::kIsRate);
  // Averaged over the threads, unlike the rate above, so that Run() can set it against the
  // statements counter.
  state.counters["reservations"] =
      benchmark::Counter(static_cast<double>(reservations), benchmark::Counter::kAvgThreads);
  SetStatements(state, SentHere(side) - before - uncounted);
}

void BM_CheckStore(benchmark::State& state) {
  const int w = state.thread_index();
  // Shared by all threads and kept across repetitions, so no ordinal is used twice and a worker's
  // own ticket sees rising numbers.
  static std::atomic<int64_t> ordinal{0};
  RunCalls(state, Side::kStore, "check", [&]() -> Status {
    return wf::RecordCanvasFreeCheck(*g_workers[w].store, Context::Background(),
                                     "check-" + std::to_string(w), ++ordinal, 1);
  });
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- the seed ---------------------------------------------------------------------------------

bool seedScope(const Context& ctx, const orm::Session& db, const std::string& scope, int tickets,
               int workspaces, int abilities, const std::string& status = "waiting") {
  // Everything in a scope hangs on this one run: the budget, the pools, a template ticket and its
  // copies, inserted in that order because the later statements read the earlier rows.
  const std::string run = runOf(scope);
  wf::WorkflowRunPO r;
  r.WorkflowRunID = run;
  r.WorkflowID = "wf";
  r.WorkflowVersion = 1;
  r.PlanChecksum = "sum";
  r.SourceType = "canvas";
  r.SourceID = "src";
  r.ProjectID = "proj";
  r.CanvasID = "canvas";
  r.UserID = 1;
  r.Status = "running";
  r.EventStreamID = "es";
  r.CanvasFreeOrigin = "interactive_canvas";
  if (!Check(db.Create(ctx, &r), "run")) return false;
  wf::CanvasFreeRunBudgetPO budget;
  budget.WorkflowRunID = run;
  budget.Limit = int64_t{1} << 40;
  // Matches the copies below, which reserve 1000 events each: 1000 tickets give 1000000, far under
  // the limit of 2^40.
  budget.ReservedEvents = int64_t{tickets} * 1000;
  if (!Check(db.Create(ctx, &budget), "budget")) return false;
  std::vector<wf::CanvasFreePoolPO> pools;
  // Pools start with a waiting count of 0; the last seed statement sets the real one once the
  // tickets exist. The limits are set high so that the locks, not the limits, decide what a worker
  // gets.
  auto pool = [&](std::string_view kind, const std::string& key, int64_t waiting) {
    wf::CanvasFreePoolPO p;
    p.ExecutionScope = scope;
    p.PoolType = std::string(kind);
    p.PoolKey = key;
    p.WaitingCount = waiting;
    p.WaitingLimit = 1000000;
    p.InUseLimit = 1000000;
    p.ConfigRevision = 1;
    p.ConfigHash = "bench";
    pools.push_back(p);
  };
  for (int a = 0; a < abilities; ++a) pool(wf::kFreePoolAbility, "a" + std::to_string(a), 0);
  for (int k = 0; k < workspaces; ++k) pool(wf::kFreePoolWorkspace, "ws-" + std::to_string(k), 0);
  if (!Check(db.CreateInBatches(ctx, &pools, 500), "pools")) return false;
  // One template ticket through the record, then the rest copied from it.
  wf::CanvasFreeAdmissionPO t;
  fg::Ticket& k = t.Ticket;
  k.ID = "tmpl-" + scope;
  k.NodeRunID = "tmpl-" + scope;
  k.WorkflowRunID = run;
  k.WorkspaceID = "ws-0";
  k.ActorUserID = 1;
  k.CampaignID = "spring";
  // No pool or worker uses the ability none, and the template is in state released. So it is
  // neither dispatched nor recycled nor counted as waiting, although it stays in the table.
  k.AbilityKey = "none";
  k.MediaType = "image";
  k.ExecutionScope = scope;
  k.State = "released";
  k.EnqueuedAt = dispatchNow().Add(-std::chrono::hours(1));
  // One hour before the dispatch time. The copies add one microsecond per ticket, at most 0.1 s
  // for 100000 tickets, so all stay eligible and have a fixed scan order.
  k.EligibleAt = k.EnqueuedAt;
  k.QueueDeadlineAt = dispatchNow().Add(std::chrono::hours(24));
  k.NextCheckAt = k.EligibleAt;
  k.FrozenInput.bytes = "{}";
  k.ExecutionPlan.bytes = "{}";
  k.RuleSnapshot.bytes = "{}";
  t.FreeUsageStatus = "pending";
  t.ReservationLeaseSeconds = 600;
  if (!Check(db.Create(ctx, &t), "template ticket")) return false;
  const std::string n = std::to_string(tickets);
  // Ticket g goes to workspace g % workspaces and ability g % abilities. With 100 workspaces and
  // 32 abilities, ticket 133 lands in ws-33 and a5, and one ability meets 25 different workspaces.
  // The count at the end must come after the insert of the tickets it counts.
  const std::vector<std::string> statements = {
      "INSERT INTO canvas_free_generation_admissions (ticket_id, node_run_id, workflow_run_id, "
      "ostrande_workspace_id, actor_user_id, campaign_id, ability_key, media_type, "
      "execution_scope, status, "
      "enqueued_at, eligible_at, queue_deadline_at, next_check_at, allocation_epoch, slot_held, "
      "cancel_requested, free_usage_status, reservation_lease_seconds, history_reserved, "
      "history_consumed, "
      "last_check_ordinal, frozen_input, execution_plan, rule_snapshot, provider_job_id, "
      "provider_task_id, "
      "project_id, canvas_id, local_workspace_id, grant_id, owner_task_queue, gateway_environment, "
      "input_hash, "
      "config_hash, created_at, updated_at) SELECT '" +
          scope + "-' || g, 'n-" + scope +
          "-' || g, "
          "workflow_run_id, 'ws-' || (g % " +
          std::to_string(workspaces) + "), actor_user_id, campaign_id, 'a' || (g % " +
          std::to_string(abilities) + "), media_type, execution_scope, '" + status +
          "', enqueued_at, "
          "eligible_at + g * interval '1 microsecond', queue_deadline_at, next_check_at, 0, FALSE, "
          "FALSE, 'pending', "
          "600, 1000, 0, 0, frozen_input, execution_plan, rule_snapshot, '', '', '', '', '', '', "
          "'', '', '', '', now(), "
          "now() FROM canvas_free_generation_admissions, generate_series(0, " +
          n + " - 1) g WHERE ticket_id = 'tmpl-" + scope + "'",
      "INSERT INTO workflow_node_runs (node_run_id, workflow_run_id, node_id, node_type, "
      "node_interface, attempt, "
      "status, idempotency_key) SELECT 'n-" +
          scope + "-' || g, '" + run +
          "', 'n' || g, 'task', 'media.generate.image', "
          "1, 'running', 'n-" +
          scope + "-' || g FROM generate_series(0, " + n + " - 1) g",
      // Each pool counts exactly its waiting tickets.
      "UPDATE canvas_free_generation_pools p SET waiting_count = (SELECT count(*) FROM "
      "canvas_free_generation_admissions a WHERE a.execution_scope = p.execution_scope AND "
      "a.status IN "
      "('waiting','reserved') AND ((p.pool_type = 'ability' AND a.ability_key = p.pool_key) OR "
      "(p.pool_type = "
      "'workspace' AND a.ostrande_workspace_id = p.pool_key))) WHERE p.execution_scope = '" +
          scope + "'",
  };
  for (const std::string& sql : statements) {
    if (!Check(db.Exec(ctx, sql), "seed")) return false;
  }
  // Recycled tickets leave the waiting counts again: room for every round.
  return Check(
      db.Exec(ctx,
              "UPDATE canvas_free_generation_pools SET waiting_count = waiting_count + 1000000000 "
              "WHERE execution_scope = ?",
              scope),
      "seed room");
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  Result<orm::Session> admin = OpenStore(ctx, dsn);
  if (!Check(admin, "open")) return 1;
  wf::Store adminStore(*admin);
  if (!Check(admin->AutoMigrate<wf::WorkflowRunPO, wf::WorkflowNodeRunPO>(ctx), "migrate"))
    return 1;
  if (!Check(wf::EnsureCanvasFreeGenerationSchema(adminStore, ctx), "free schema")) return 1;
  for (int tickets : ticketCounts()) {
    for (int workspaces : {1, 100}) {
      scenario s{tickets, workspaces, scopeOf("store", tickets, workspaces),
                 scopeOf("raw", tickets, workspaces)};
      if (!seedScope(ctx, *admin, s.store, tickets, workspaces, kMaxWorkers)) return 1;
      if (!seedScope(ctx, *admin, s.raw, tickets, workspaces, kMaxWorkers)) return 1;
      g_scenarios.push_back(s);
    }
  }
  // The checks: one waiting ticket per worker in one ability pool.
  if (!seedScope(ctx, *admin, "check", kMaxWorkers, 1, 1)) return 1;
  // Ticket ids end up as check-0 to check-31, the names BM_CheckStore uses: split_part of check-5
  // is 5. The template is left out because its second part is no number. The large reservation
  // gives the repeated checks history to draw on.
  if (!Check(admin->Exec(ctx,
                         "UPDATE canvas_free_generation_admissions SET ticket_id = 'check-' || "
                         "split_part(ticket_id, '-', 2), history_reserved = 1000000 WHERE "
                         "execution_scope = 'check' "
                         "AND ticket_id <> 'tmpl-check'"),
             "check tickets")) {
    return 1;
  }
  // Raised along with the tickets: 32 of them now hold 1000000 events each, 32 million together,
  // and the run's total has to cover that.
  if (!Check(admin->Exec(
                 ctx,
                 "UPDATE canvas_free_generation_run_budgets SET reserved_events = 1000000000 WHERE "
                 "workflow_run_id = 'run-check'"),
             "check budget")) {
    return 1;
  }
  // Comes after the bulk inserts and before the measurement, so that the planner works with the
  // real table sizes on both sides.
  if (!Check(admin->Exec(ctx, "ANALYZE"), "analyze")) return 1;

  std::vector<orm::Session> sessions;
  std::vector<PGconn*> raws;
  if (!OpenWriters(ctx, dsn, kMaxWorkers, &sessions, &raws)) return 1;
  for (int w = 0; w < kMaxWorkers; ++w) {
    g_workers.push_back(worker{std::make_unique<wf::Store>(sessions[w]), raws[w]});
  }
  for (const scenario& s : g_scenarios) {
    // Both thread counts and their repetitions use the same scope one after another, so scan
    // cursors, epochs and released tickets carry over. With 16 threads only the abilities a0 to
    // a15 are dispatched.
    for (int threads : {16, 32}) {
      const std::string name = std::to_string(s.tickets) + "x" + std::to_string(s.workspaces);
      benchmark::RegisterBenchmark(
          ("BM_DispatchStore/" + name).c_str(),
          [scope = s.store](benchmark::State& st) { runLoop(st, Side::kStore, scope); })
          ->Threads(threads)
          ->Iterations(iterationsFor(s.tickets))
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(
          ("BM_DispatchRawLibpq/" + name).c_str(),
          [scope = s.raw](benchmark::State& st) { runLoop(st, Side::kRaw, scope); })
          ->Threads(threads)
          ->Iterations(iterationsFor(s.tickets))
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("BM_CheckStore", BM_CheckStore)
      ->Threads(16)
      ->Iterations(checkIterations())
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  RatioReporter ratios;
  benchmark::RunSpecifiedBenchmarks(&ratios);

  // Duplicates turn the exit code to 1 but do not stop the run, so the remaining figures are still
  // printed.
  int rc = 0;
  for (const scenario& s : g_scenarios) {
    for (int threads : {16, 32}) {
      const std::string name = std::to_string(s.tickets) + "x" + std::to_string(s.workspaces);
      const int iterations = iterationsFor(s.tickets);
      // Has to match the name Google Benchmark gives the registered run. A name that is not found
      // reads as 0 in the lines below, and the ratio then prints as 0 instead of dividing by zero.
      const std::string suffix = "/iterations:" + std::to_string(iterations) +
                                 "/real_time/threads:" + std::to_string(threads);
      const std::string store = "BM_DispatchStore/" + name + suffix;
      const std::string raw = "BM_DispatchRawLibpq/" + name + suffix;
      const std::string what = "dispatch loop, " + std::to_string(s.tickets) + " tickets in " +
                               std::to_string(s.workspaces) + " workspaces, " +
                               std::to_string(threads) + " workers";
      const double sr = ratios.Counter(store, "reservations/s").value_or(0);
      const double rr = ratios.Counter(raw, "reservations/s").value_or(0);
      const double sres = ratios.Counter(store, "reservations").value_or(0);
      const double rres = ratios.Counter(raw, "reservations").value_or(0);
      // Taken as a figure per iteration and multiplied by the iterations before the division: 30
      // statements over 10 iterations with 40 reservations print as 7.50.
      const double ss = ratios.Counter(store, "statements").value_or(0);
      const double rs = ratios.Counter(raw, "statements").value_or(0);
      std::printf(
          "%s: store %.0f reservations/s, raw libpq %.0f reservations/s; ratio %.3fx; p99 store "
          "%.1f ms, "
          "raw %.1f ms; statements per reservation store %.2f, raw %.2f\n",
          what.c_str(), sr, rr, rr > 0 ? sr / rr : 0.0,
          p99(s.store + "/" + std::to_string(threads)), p99(s.raw + "/" + std::to_string(threads)),
          sres > 0 ? ss * iterations / sres : 0.0, rres > 0 ? rs * iterations / rres : 0.0);
    }
    // Locked only here because p99() in the loop above takes the same mutex, and a std::mutex
    // locked twice by one thread would deadlock.
    std::lock_guard lock(g_mu);
    std::printf("duplicate reservations, %d tickets in %d workspaces: store %lld, raw libpq %lld\n",
                s.tickets, s.workspaces, static_cast<long long>(g_duplicates[s.store]),
                static_cast<long long>(g_duplicates[s.raw]));
    if (g_duplicates[s.store] != 0 || g_duplicates[s.raw] != 0) rc = 1;
  }
  const std::string check =
      "BM_CheckStore/iterations:" + std::to_string(checkIterations()) + "/real_time/threads:16";
  std::printf("RecordCanvasFreeCheck on one ability, 16 workers: %.0f calls/s\n",
              ratios.Counter(check, "calls/s").value_or(0));

  // The run cancellation: how long its transaction holds the run's pools and tickets.
  if (!seedScope(ctx, *admin, "cancel", cancelTickets(), 100, 4)) return 1;
  // Starts after the seeding. The time runs from before the transaction begins until after it has
  // ended, so it is slightly longer than the locks are held.
  const auto start = std::chrono::steady_clock::now();
  Status canceled = admin->Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The run row is updated first and so locked first, the same order as in the ticket changes:
    // run, then pools and tickets.
    Result<int64_t> u = tx.Exec(
        ctx, "UPDATE workflow_runs SET status = 'canceled' WHERE workflow_run_id = 'run-cancel'");
    if (!u) return Fail(u.error());
    return wf::CancelCanvasFreeRunTx(tx, ctx, "run-cancel", dispatchNow());
  });
  const double held =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!Check(canceled, "run cancellation")) return 1;
  std::printf("run cancellation of %d open tickets: locks held %.0f ms\n", cancelTickets(), held);
  return rc;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 3, "free_dispatch_bench", zelnor::bench::Run);
}
