// The generation wait delivery lease against the same statements over raw libpq, on the same
// server in the same run: 16 workers, each on a connection of its own, walk the same 10,000
// deliveries in the same order (every delivery is claimed by all 16; one claim wins) and the winner
// runs the rest of the cycle: freeze (the resume request of a delivery without batches), prepare
// the post and record the runtime's acceptance. Each delivery has its own run, paused on the
// delivery's session. Both sides read one fixed clock (the store's session clock, which the claim
// is given as its `now`), so a lease once taken never runs out during a run and every second
// successful claim of a delivery is a double holder.
//
// The raw side sends the statement texts the store sent (taken from its observer once at start)
// with the delivery's and run's ids of its own, bound as text, reads every value it needs and makes
// the same decisions: a claim changes one row or loses; the run is locked and checked, the lease
// counted, the delivery row locked and checked again; every final delivery update must change one
// row. Prints cycles per second of each side (a cycle: one delivery claimed, frozen, prepared and
// accepted), the store/raw ratio of the medians, the statements per claim attempt of each side (a
// ratio only when they agree) and the double holders (deliveries claimed or prepared more than
// once; must be 0, or the program fails).
//
// Every benchmark run takes a block of fresh deliveries seeded before the first run (one block
// per repetition and side). Under bench/run-smoke (SmokeRun) a run walks 64 deliveries. Needs
// ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its own,
// dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationwait/delivery.h"
#include "zelnor/database/native/generationwait/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/orm/value.h"

namespace {

using zelnor::Context;
using zelnor::Result;
using zelnor::Status;
using zelnor::Time;
using zelnor::bench::Check;
using zelnor::bench::Sent;
using zelnor::bench::Side;
namespace db = zelnor::database;
namespace orm = zelnor::orm;

constexpr int kWaitWorkers = 16;
constexpr int64_t kWaitDeliveries = 10000;
constexpr int64_t kWaitSmokeDeliveries = 64;
constexpr char kWaitParentSession[] = "sess-parent";
constexpr char kWaitChildSession[] = "sess-child";
constexpr char kWaitStreamKey[] = "stream-child";
constexpr char kWaitPayload[] =
    R"({"session_id":"sess-parent","tool_results":[{"tool_call_id":"call-1","generations":[{"generation_id":"g1","status":"succeeded"}]}]})";
constexpr char kWaitTemplate[] = "tpl";

const Context g_ctx = Context::Background();
Time g_now;                          // the one clock reading of both sides
std::vector<db::Database> g_stores;  // one single-connection pool per worker, on the fixed clock
std::vector<PGconn*> g_raw;          // one connection per worker

int64_t g_per_run = kWaitDeliveries;  // deliveries a benchmark run walks
int g_blocks = 0;                     // blocks of fresh deliveries seeded
std::atomic<int> g_next_block{0};

std::string WaitDeliveryID(const std::string& block, int64_t i) {
  return "d" + block + "-" + std::to_string(i);
}
std::string WaitRunID(const std::string& block, int64_t i) {
  return "r" + block + "-" + std::to_string(i);
}

// Who won each delivery's claim and prepare, by block: the double-holder check.
struct WaitTally {
  std::mutex mu;
  std::map<std::string, int> claims;    // delivery id -> successful claims
  std::map<std::string, int> prepares;  // delivery id -> successful prepares
};
WaitTally g_tally;

// ---- the store's cycle -------------------------------------------------------------------------

// One worker's turn on a delivery: the claim, and for its winner freeze, prepare and acceptance.
// False with the error on a failure (a lost claim is no failure; anything lost after a won claim
// is).
bool StoreWaitCycle(const db::Database& store, const std::string& deliveryID, bool* won,
                    bool* prepared, std::string* error) {
  *won = *prepared = false;
  Result<db::AgentGenerationWaitDelivery> d =
      db::ClaimAgentGenerationWaitDelivery(store, g_ctx, deliveryID, store.DB.Now());
  if (!d) {
    if (d.error().Is(db::ErrGenerationWaitConflict)) return true;
    return *error = "claim: " + d.error().Text(), false;
  }
  *won = true;
  Status st = db::FreezeAgentGenerationWaitDelivery(store, g_ctx, *d, {}, orm::Json(kWaitPayload));
  if (!st) return *error = "freeze: " + st.error().Text(), false;
  d->RequestBody = kWaitPayload;  // as the host holds the frozen request
  d->IdempotencyKey = d->DeliveryID;
  st = db::PrepareAgentGenerationWaitPost(store, g_ctx, &*d);
  if (!st) return *error = "prepare: " + st.error().Text(), false;
  *prepared = true;
  st =
      db::RecordAgentGenerationWaitAcceptance(store, g_ctx, &*d, kWaitChildSession, kWaitStreamKey);
  if (!st) return *error = "acceptance: " + st.error().Text(), false;
  return true;
}

// ---- the raw side ------------------------------------------------------------------------------

// The store's statements of one winning cycle, operation by operation, and of a lost claim, with
// the ids they bound.
struct WaitStatements {
  std::vector<Sent> claim, lostClaim, freeze, prepare, acceptance;
  std::string deliveryID, runID;
};
WaitStatements g_sent;

// A result of the raw side: the libpq result, cleared when it goes.
class RawResult {
 public:
  explicit RawResult(PGresult* res) : res_(res) {}
  RawResult(RawResult&& other) noexcept : res_(std::exchange(other.res_, nullptr)) {}
  RawResult(const RawResult&) = delete;
  RawResult& operator=(const RawResult&) = delete;
  ~RawResult() {
    if (res_ != nullptr) PQclear(res_);
  }
  bool ok() const { return res_ != nullptr; }
  int rows() const { return PQntuples(res_); }
  bool changedOne() const { return std::strcmp(PQcmdTuples(res_), "1") == 0; }
  // The value of `column` in the first row ("" for NULL or a missing column).
  std::string_view Get(const char* column) const {
    const int c = PQfnumber(res_, column);
    if (c < 0 || PQgetisnull(res_, 0, c)) return {};
    return PQgetvalue(res_, 0, c);
  }
  bool IsNull(const char* column) const {
    const int c = PQfnumber(res_, column);
    return c < 0 || PQgetisnull(res_, 0, c);
  }
  // Every value, as the store maps whole rows.
  void ReadAll() const {
    for (int r = 0; r < PQntuples(res_); ++r) {
      for (int c = 0; c < PQnfields(res_); ++c) benchmark::DoNotOptimize(PQgetvalue(res_, r, c));
    }
  }

 private:
  PGresult* res_;
};

// One worker's raw connection on one delivery: sends the captured statements with this delivery's
// ids.
class RawWaitCycle {
 public:
  RawWaitCycle(PGconn* conn, std::string deliveryID, std::string runID, std::string* error)
      : conn_(conn), delivery_(std::move(deliveryID)), run_(std::move(runID)), error_(error) {}

  bool Run(bool* won, bool* prepared) {
    *won = *prepared = false;
    if (!Claim(won)) return false;
    if (!*won) return true;
    if (!Freeze()) return Named("freeze");
    if (!Prepare()) return Named("prepare");
    *prepared = true;
    return Acceptance() || Named("acceptance");
  }

 private:
  // False, with the operation's name ahead of the error.
  bool Named(const char* operation) {
    *error_ = std::string(operation) + ": " + *error_;
    return false;
  }
  RawResult Exec(const Sent& s) {
    std::vector<std::optional<std::string>> values;
    values.reserve(s.params.size());
    for (const std::optional<std::string>& v : s.params) {
      if (v && *v == g_sent.deliveryID) {
        values.emplace_back(delivery_);
      } else if (v && *v == g_sent.runID) {
        values.emplace_back(run_);
      } else {
        values.push_back(v);
      }
    }
    return RawResult(zelnor::bench::RawExecNullable(conn_, s.sql, values, error_));
  }
  bool Control(const Sent& s) { return Exec(s).ok(); }
  // A refusal: the rollback the store sends (the last statement of a lost claim), and `why` as the
  // error, ahead of the server's message when a statement failed.
  bool Refuse(const char* why) {
    std::string cause = std::move(*error_);
    Control(g_sent.lostClaim[2]);
    *error_ = cause.empty() ? std::string(why) : std::string(why) + ": " + cause;
    return false;
  }
  // The final delivery update of an operation: exactly one row, else the lease was lost.
  bool FencedUpdate(const Sent& s, const char* lost) {
    {
      RawResult update = Exec(s);
      if (update.ok() && update.changedOne()) return true;
    }
    return Refuse(lost);
  }

  // The run row locked, open on the parent session (and, for a post, without a pause conflict).
  bool RunLocked(const Sent& s, bool forPost) {
    RawResult r = Exec(s);
    if (!r.ok() || r.rows() != 1) return false;
    r.ReadAll();
    return r.Get("status") == "awaiting_tool_results" &&
           r.Get("platform_session_id") == kWaitParentSession &&
           !(forPost && r.Get("error_code") == "deferred_pause_conflict");
  }
  // The lease counted before any delivery lock.
  bool LeaseCounted(const Sent& s) {
    RawResult r = Exec(s);
    return r.ok() && r.rows() == 1 && r.Get("count") == "1";
  }
  // The delivery row locked, with the lease checked again on it; the row stays in `*out`.
  bool DeliveryLocked(const Sent& s, std::optional<RawResult>* out) {
    out->emplace(Exec(s));
    const RawResult& r = **out;
    if (!r.ok() || r.rows() != 1) return false;
    r.ReadAll();
    Result<int64_t> lease = orm::ParseTimestamp(r.Get("lease_until"));
    const std::string_view status = r.Get("status");
    return r.Get("fence") == fence_ && lease && *lease > g_now.UnixMicro() &&
           status != "consumed" && status != "canceled";
  }

  bool Claim(bool* won) {
    const std::vector<Sent>& c = g_sent.claim;
    if (!Control(c[0])) return false;
    {
      RawResult update = Exec(c[1]);
      if (!update.ok()) return Refuse("claim");
      if (!update.changedOne()) return Control(g_sent.lostClaim[2]);
    }
    RawResult row = Exec(c[2]);
    if (!row.ok() || row.rows() != 1) return Refuse("claim read back");
    row.ReadAll();
    fence_ = std::string(row.Get("fence"));
    if (!Control(c[3])) return false;
    *won = true;
    return true;
  }

  // The first four statements of freeze and prepare: BEGIN, the run locked and checked, the lease
  // counted, the delivery row locked and checked (left in `*row`).
  bool LockRunAndDelivery(const std::vector<Sent>& s, bool forPost, std::optional<RawResult>* row) {
    if (!Control(s[0])) return false;
    if (!RunLocked(s[1], forPost)) return Refuse("run");
    if (!LeaseCounted(s[2])) return Refuse("lease");
    if (!DeliveryLocked(s[3], row)) return Refuse("delivery");
    return true;
  }

  bool Freeze() {
    const std::vector<Sent>& f = g_sent.freeze;
    std::optional<RawResult> row;
    if (!LockRunAndDelivery(f, false, &row)) return false;
    if (!row->IsNull("request_json")) return Refuse("frozen already");
    {
      RawResult batches = Exec(f[4]);
      if (!batches.ok() || batches.rows() != 0) return Refuse("batches");
    }
    if (!FencedUpdate(f[5], "lease lost")) return false;
    return Control(f[6]);
  }

  bool Prepare() {
    const std::vector<Sent>& p = g_sent.prepare;
    std::optional<RawResult> row;
    if (!LockRunAndDelivery(p, true, &row)) return false;
    if (!row->Get("child_session_id").empty() || row->Get("request_body") != kWaitPayload ||
        row->Get("idempotency_key") != delivery_ ||
        // The deliveries are fresh: a first post stored before would be bound in place of now.
        !row->IsNull("first_post_at")) {
      return Refuse("request");
    }
    if (!FencedUpdate(p[4], "lease lost")) return false;
    return Control(p[5]);
  }

  bool Acceptance() {
    const std::vector<Sent>& a = g_sent.acceptance;
    if (!Control(a[0])) return false;
    if (!LeaseCounted(a[1])) return Refuse("lease");
    std::optional<RawResult> row;
    if (!DeliveryLocked(a[2], &row)) return Refuse("delivery");
    if (row->Get("run_id") != run_ || row->Get("ap_session_id") != kWaitParentSession ||
        !row->Get("child_session_id").empty()) {
      return Refuse("delivery");
    }
    if (!FencedUpdate(a[3], "lease lost")) return false;
    return Control(a[4]);
  }

  PGconn* conn_;
  std::string delivery_, run_;
  std::string* error_;
  std::string fence_;
};

// ---- the benchmarks ----------------------------------------------------------------------------

// The loop of both sides: every worker's i-th iteration takes delivery i of the run's block.
template <class Cycle>
void RunWaitCycles(benchmark::State& state, Side side, Cycle cycle) {
  if (state.thread_index() == 0) ++g_next_block;
  int block = -1;
  std::vector<std::string> claimed, prepared;
  zelnor::bench::RunWriters(state, side, "attempts/s", 1,
                            [&](int worker, int64_t i, std::string* error) {
                              if (block < 0)
                                block = g_next_block.load() - 1;  // after the start barrier
                              if (block >= g_blocks)
                                return *error = "no fresh deliveries left", false;
                              if (i >= g_per_run)
                                return *error = "more iterations than deliveries", false;
                              const std::string b = std::to_string(block);
                              const std::string delivery = WaitDeliveryID(b, i);
                              bool won = false, posted = false;
                              if (!cycle(worker, delivery, WaitRunID(b, i), &won, &posted, error))
                                return false;
                              if (won) claimed.push_back(delivery);
                              if (posted) prepared.push_back(delivery);
                              return true;
                            });
  // A cycle is a delivery claimed, frozen, prepared and accepted.
  state.counters["cycles/s"] =
      benchmark::Counter(static_cast<double>(prepared.size()), benchmark::Counter::kIsRate);
  std::lock_guard lock(g_tally.mu);
  for (const std::string& d : claimed) ++g_tally.claims[d];
  for (const std::string& d : prepared) ++g_tally.prepares[d];
}

void BM_WaitLeaseStore(benchmark::State& state) {
  RunWaitCycles(state, Side::kStore,
                [](int w, const std::string& delivery, const std::string&, bool* won,
                   bool* prepared, std::string* error) {
                  return StoreWaitCycle(g_stores[static_cast<size_t>(w)], delivery, won, prepared,
                                        error);
                });
}

void BM_WaitLeaseRawLibpq(benchmark::State& state) {
  RunWaitCycles(
      state, Side::kRaw,
      [](int w, const std::string& delivery, const std::string& run, bool* won, bool* prepared,
         std::string* error) {
        return RawWaitCycle(g_raw[static_cast<size_t>(w)], delivery, run, error).Run(won, prepared);
      });
}

// ---- seeds -------------------------------------------------------------------------------------

// `n` copies of the template row of `Record` (key "tpl") whose columns in `ids` become the
// given prefix followed by the copy's number.
template <class Record>
bool SeedCopies(const db::Database& store, const std::string& key,
                const std::map<std::string, std::string>& ids, int64_t n) {
  const orm::Schema& schema = Record::OrmSchema();
  std::string columns, values;
  std::vector<orm::Arg> args;
  for (const orm::FieldDef& f : schema.fields()) {
    if (schema.FindColumn(f.column) == nullptr) continue;  // not stored
    const std::string quoted = orm::Session::QuoteIdentifier(f.column);
    if (!columns.empty()) columns += ", ", values += ", ";
    columns += quoted;
    auto it = ids.find(f.column);
    if (it == ids.end()) {
      values += quoted;
    } else {
      values += "CAST(? AS text) || g.i";
      args.emplace_back(it->second);
    }
  }
  const std::string table = orm::Session::QuoteIdentifier(schema.table());
  args.emplace_back(n - 1);
  args.emplace_back(std::string(kWaitTemplate));
  Result<int64_t> made = store.DB.ExecArgs(
      g_ctx,
      "INSERT INTO " + table + " (" + columns + ") SELECT " + values + " FROM " + table +
          " CROSS JOIN generate_series(0, CAST(? AS integer)) AS g(i) WHERE " +
          orm::Session::QuoteIdentifier(key) + " = ?",
      std::move(args));
  return Check(made, "seed copies");
}

// The template run (paused on the parent session) and delivery (new: "observing", unleased),
// then `blocks` blocks of g_per_run copies each, and a block "cap" of two for the captures.
bool SeedWaitBlocks(int blocks) {
  const db::Database& store = g_stores[0];
  db::AgentPlatformConversationPO conv;
  conv.ID = "conv-bench";
  conv.ProjectID = "p1";
  conv.ThreadID = "t-bench";
  conv.PlatformConversationID = "ap-conv";
  conv.LastPlatformSessionID = kWaitParentSession;
  if (!Check(store.DB.Create(g_ctx, &conv), "conversation")) return false;
  db::AgentPlatformRunPO run;
  run.RunID = kWaitTemplate;
  run.ConversationID = conv.ID;
  run.ProjectID = "p1";
  run.ThreadID = conv.ThreadID;
  run.ClientRunID = kWaitTemplate;
  run.PlatformConversationID = "ap-conv";
  run.PlatformSessionID = kWaitParentSession;
  run.PlatformStatus = "awaiting_tool_results";
  run.Status = "awaiting_tool_results";
  run.ContinuationContextJSON = orm::Json(R"({"generation_wait":{"tool_call_id":"call-1"}})");
  if (!Check(store.DB.Create(g_ctx, &run), "run")) return false;
  db::AgentGenerationWaitDelivery delivery;
  delivery.DeliveryID = kWaitTemplate;
  delivery.RunID = kWaitTemplate;
  delivery.APSessionID = kWaitParentSession;
  delivery.Status = std::string(db::kGenerationWaitObserving);
  delivery.CreatedAt = g_now;
  delivery.UpdatedAt = g_now;
  if (!Check(store.DB.Create(g_ctx, &delivery), "delivery")) return false;
  std::vector<std::pair<std::string, int64_t>> all{{"cap", 2}};
  for (int b = 0; b < blocks; ++b) all.emplace_back(std::to_string(b), g_per_run);
  for (const auto& [block, n] : all) {
    const std::string runs = WaitRunID(block, 0).substr(0, 2 + block.size());
    const std::string deliveries = WaitDeliveryID(block, 0).substr(0, 2 + block.size());
    if (!SeedCopies<db::AgentPlatformRunPO>(store, "run_id",
                                            {{"run_id", runs}, {"client_run_id", runs}}, n) ||
        !SeedCopies<db::AgentGenerationWaitDelivery>(
            store, "delivery_id", {{"delivery_id", deliveries}, {"run_id", runs}}, n)) {
      return false;
    }
  }
  g_blocks = blocks;
  return true;
}

// Captures the store's statements of a won cycle and of a lost claim (block "cap", delivery 0),
// and checks the raw side's cycle on delivery 1.
bool CaptureWaitCycle() {
  const db::Database& store = g_stores[0];
  g_sent.deliveryID = WaitDeliveryID("cap", 0);
  g_sent.runID = WaitRunID("cap", 0);
  bool ok = true;
  std::optional<db::AgentGenerationWaitDelivery> d;
  std::string error;
  g_sent.claim = zelnor::bench::Capture(
      [&] {
        Result<db::AgentGenerationWaitDelivery> c =
            db::ClaimAgentGenerationWaitDelivery(store, g_ctx, g_sent.deliveryID, store.DB.Now());
        if (c) d = *c;
        return Check(c, "claim");
      },
      &ok);
  if (!ok) return false;
  g_sent.lostClaim = zelnor::bench::Capture(
      [&] {
        Result<db::AgentGenerationWaitDelivery> c =
            db::ClaimAgentGenerationWaitDelivery(store, g_ctx, g_sent.deliveryID, store.DB.Now());
        return !c && c.error().Is(db::ErrGenerationWaitConflict);
      },
      &ok);
  if (!ok) return std::fprintf(stderr, "a second claim did not lose\n"), false;
  g_sent.freeze = zelnor::bench::Capture(
      [&] {
        return Check(
            db::FreezeAgentGenerationWaitDelivery(store, g_ctx, *d, {}, orm::Json(kWaitPayload)),
            "freeze");
      },
      &ok);
  d->RequestBody = kWaitPayload;
  d->IdempotencyKey = d->DeliveryID;
  g_sent.prepare = zelnor::bench::Capture(
      [&] { return Check(db::PrepareAgentGenerationWaitPost(store, g_ctx, &*d), "prepare"); }, &ok);
  g_sent.acceptance = zelnor::bench::Capture(
      [&] {
        return Check(db::RecordAgentGenerationWaitAcceptance(store, g_ctx, &*d, kWaitChildSession,
                                                             kWaitStreamKey),
                     "acceptance");
      },
      &ok);
  if (!ok) return false;
  const size_t want[] = {4, 3, 7, 6, 5};
  const std::vector<Sent>* got[] = {&g_sent.claim, &g_sent.lostClaim, &g_sent.freeze,
                                    &g_sent.prepare, &g_sent.acceptance};
  for (size_t k = 0; k < 5; ++k) {
    if (got[k]->size() != want[k]) {
      std::fprintf(stderr, "operation %zu sent %zu statements, expected %zu\n", k, got[k]->size(),
                   want[k]);
      for (const Sent& s : *got[k]) std::fprintf(stderr, "  %s\n", s.sql.c_str());
      return false;
    }
  }
  bool won = false, prepared = false;
  if (!RawWaitCycle(g_raw[0], WaitDeliveryID("cap", 1), WaitRunID("cap", 1), &error)
           .Run(&won, &prepared) ||
      !won || !prepared) {
    std::fprintf(stderr, "raw cycle: %s\n", error.empty() ? "claim lost" : error.c_str());
    return false;
  }
  // The raw cycle left its delivery as the store's left its own.
  const char* compare =
      "SELECT count(*) FROM agent_generation_wait_deliveries WHERE delivery_id IN (?, ?) AND "
      "status = 'accepted' AND fence = 1 AND attempts = 1 AND request_body = ? AND "
      "child_session_id = ?";
  int64_t same = 0;
  Result<bool> found =
      store.DB.ScanRow(g_ctx, &same, compare, WaitDeliveryID("cap", 0), WaitDeliveryID("cap", 1),
                       std::string(kWaitPayload), std::string(kWaitChildSession));
  if (!Check(found, "compare cycles")) return false;
  if (same != 2) return std::fprintf(stderr, "the two cycles left different rows\n"), false;
  return true;
}

// The deliveries claimed or prepared more than once, by the tally and by the rows.
int64_t DoubleHolders() {
  int64_t doubles = 0;
  for (const auto& [delivery, n] : g_tally.claims) doubles += n - 1;
  for (const auto& [delivery, n] : g_tally.prepares) doubles += n - 1;
  int64_t rows = 0;
  Result<bool> found = g_stores[0].DB.ScanRow(
      g_ctx, &rows,
      "SELECT count(*) FROM agent_generation_wait_deliveries WHERE fence > 1 OR attempts > 1");
  if (!Check(found, "double holders")) return -1;
  return doubles + rows;
}

// Every worker's session (on the fixed clock) and raw connection, opened at once: a connection
// takes tens of milliseconds on a busy server, and there are 32.
bool ConnectWaitWorkers(const std::string& dsn) {
  std::vector<orm::Session> sessions;
  if (!zelnor::bench::OpenWriters(g_ctx, dsn, kWaitWorkers, &sessions, &g_raw)) return false;
  const Time now = g_now;
  for (const orm::Session& session : sessions) {
    g_stores.emplace_back(session.WithClock([now] { return now; }), false);
  }
  return true;
}

int Run(const std::string& dsn, int blocks) {
  g_now = Time::Now().UTC().Truncate(std::chrono::microseconds(1));
  if (!ConnectWaitWorkers(dsn)) return 1;
  const db::Database& store = g_stores[0];
  if (!Check(store.DB.AutoMigrate<db::AgentPlatformRunPO, db::AgentPlatformConversationPO>(g_ctx),
             "migrate") ||
      !Check(zelnor::testsupport::CreateGenerationWaitTables(g_ctx, store.DB), "wait tables") ||
      !SeedWaitBlocks(blocks) || !CaptureWaitCycle()) {
    return 1;
  }
  g_tally.claims.clear();
  g_tally.prepares.clear();
  for (auto* b : {benchmark::RegisterBenchmark("BM_WaitLeaseStore", BM_WaitLeaseStore),
                  benchmark::RegisterBenchmark("BM_WaitLeaseRawLibpq", BM_WaitLeaseRawLibpq)}) {
    b->Threads(kWaitWorkers)->Iterations(g_per_run)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }

  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string what =
      "claim + freeze + prepare + acceptance, 16 connections contending for every one of " +
      std::to_string(g_per_run) + " deliveries (target >= 0.8x)";
  zelnor::bench::PrintRates(reporter, "BM_WaitLeaseStore", "BM_WaitLeaseRawLibpq", what,
                            "cycles/s");
  zelnor::bench::PrintRatio(reporter, "BM_WaitLeaseStore", "BM_WaitLeaseRawLibpq", what);
  const int64_t doubles = DoubleHolders();
  std::printf("double holders: %lld (must be 0)\n", static_cast<long long>(doubles));
  return doubles == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kRepetitions = 5;
  if (zelnor::bench::SmokeRun()) g_per_run = kWaitSmokeDeliveries;
  // One block of fresh deliveries per run: each repetition of each of the two benchmarks.
  const int blocks = 2 * zelnor::bench::Repetitions(argc, argv, kRepetitions);
  return zelnor::bench::RunStoreVsRaw(argc, argv, kRepetitions, "wait_lease_bench",
                                      [&](const std::string& dsn) { return Run(dsn, blocks); });
}
