/*
 * Runs SQL for Session values, which are cheap handles sharing a connection pool. A statement is
 * compiled with its arguments, then goes either to the connection pinned by the session's
 * transaction or dedicated connection, or to one leased from the pool for that statement alone. On
 * a pinned connection, Pinned::mu serialises statements and Pinned::state_mu guards the short
 * state changes; mu is taken first, and the pool's own mutex last. A transaction is tied to the
 * context it began with, whose end rolls it back at once or, if a statement is running, when that
 * statement's turn ends.
 */
#include "zelnor/orm/session.h"

#include <time.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "zelnor/orm/driver.h"

namespace zelnor::orm {

using internal::Lease;
using internal::Pool;
using internal::SessionAccess;
using internal::TxState;

// ---- results ------------------------------------------------------------------------------------

ResultSet::ResultSet(std::vector<std::string> columns, std::vector<Value> values,
                     int64_t rows_affected)
    : columns_(std::move(columns)), values_(std::move(values)), rows_affected_(rows_affected) {
  // Values lie row after row, so 6 values under 3 columns make 2 rows. Without columns the
  // division would be by zero, so such a result has 0 rows and only rows_affected_ tells what it
  // did.
  rows_ = columns_.empty() ? 0 : values_.size() / columns_.size();
}

// Keeps the driver's cells as they are and leaves their conversion to MaterializeCells, so the row
// count has to be passed in.
ResultSet::ResultSet(std::vector<std::string> columns,
                     std::shared_ptr<const internal::CellSource> cells, size_t rows,
                     int64_t rows_affected)
    : columns_(std::move(columns)),
      cells_(std::move(cells)),
      rows_(rows),
      rows_affected_(rows_affected) {}

// Converts the cells in row order, which puts cell (r, c) at r * columns + c: with 3 columns, cell
// (1, 2) becomes value 5. The source is released only after the values are in place, and cells_ is
// null from then on.
void ResultSet::MaterializeCells() const {
  std::vector<Value> values;
  values.reserve(rows_ * columns_.size());
  for (size_t r = 0; r < rows_; ++r) {
    for (size_t c = 0; c < columns_.size(); ++c) {
      // The driver leaves only cells whose conversion cannot fail in its result.
      Result<Value> v = CellValue(cells_->At(r, c));
      values.push_back(v ? std::move(*v) : Value());
    }
  }
  values_ = std::move(values);
  cells_.reset();
}

// The match is exact, including case. With duplicate column names the first one wins, and -1 means
// there is none.
int ResultSet::ColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// ---- pool ---------------------------------------------------------------------------------------

namespace internal {

// Doubles each quote inside the name so that it cannot end the identifier early: a"b becomes
// "a""b".
std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// The connection already held goes back to its pool before the new one is taken over. Without the
// self-check, a self-move would give away the very connection it should keep.
Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Reset();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { Reset(); }

// Leaves the lease empty, so a second call or the destructor does nothing more. pool_ is cleared
// last because it keeps the pool alive during Give.
void Lease::Reset() {
  if (conn_ != nullptr && pool_ != nullptr) pool_->Give(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

// Like Reset, but the connection is closed and never reused, for when its state can no longer be
// relied on.
void Lease::Discard() {
  if (conn_ != nullptr && pool_ != nullptr) pool_->Drop(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

Pool::Pool(std::unique_ptr<Dialect> dialect, const Options& options)
    : dialect_(std::move(dialect)),
      observer_(options.observer),
      observed_(options.observer.before != nullptr || options.observer.after != nullptr),
      max_open_(options.max_open),
      max_idle_(options.max_idle) {
  // A positive limit from the dialect overrides the option: a limit of 1 turns a max_open of 10
  // into 1. Otherwise the option stands, and zero or less there means no bound, as Acquire reads
  // it.
  if (int limit = dialect_->connection_limit(); limit > 0) max_open_ = limit;
  if (max_idle_ < 0) max_idle_ = 0;
}

Pool::~Pool() = default;

namespace {
void PollBound(const TxState* tx);
}  // namespace

// Tries three ways in turn: reuse the connection returned last, open a new one below the limit, or
// wait and start over. Each pass asks the context first, so a caller whose context has ended gets
// its error even when a connection is idle.
Result<Lease> Pool::Acquire(const Context& ctx) {
  // The context is asked only while mu_ is not held: asking may end it (a passed deadline), and
  // its callbacks (the rollback of a bound transaction) give connections back.
  for (;;) {
    if (Error e = ctx.Err(); !e.IsNil()) return Fail(e);
    std::vector<std::shared_ptr<TxState>> due;  // destroyed after the lock is released
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Conn> conn = std::move(idle_.back());
        idle_.pop_back();
        return Lease(shared_from_this(), std::move(conn));
      }
      if (max_open_ <= 0 || open_ < max_open_) {
        // The slot is counted before the lock is dropped, so that callers arriving during the slow
        // Connect cannot exceed the limit. A failed Connect gives the slot back and wakes one
        // waiter, which may now try for itself.
        ++open_;
        lock.unlock();
        Result<std::unique_ptr<Conn>> conn = dialect_->Connect(ctx);
        if (!conn) {
          lock.lock();
          --open_;
          cv_.notify_one();
          return Fail(conn.error());
        }
        return Lease(shared_from_this(), std::move(*conn));
      }
      // Full: wait for a connection, or until the next deadline of a watched transaction.
      std::optional<Context::Clock::time_point> next;
      const auto now = Context::Clock::now();
      // Drops transactions that are gone, moves those past their deadline to due, and keeps the
      // earliest remaining deadline: with 5 s and 2 s left, next is the one in 2 s. The deadline
      // is read unchecked because Begin watches only transactions that have one.
      std::erase_if(watched_, [&](const std::weak_ptr<TxState>& w) {
        std::shared_ptr<TxState> tx = w.lock();
        if (tx == nullptr) return true;
        if (*tx->deadline <= now) {
          due.push_back(std::move(tx));
          return true;
        }
        if (!next || *tx->deadline < *next) next = tx->deadline;
        return false;
      });
      if (due.empty()) {
        // max_open_ is positive on this path, so comparing open_ with it is enough. Whatever ends
        // the wait, the loop checks everything again, since another caller may have taken the
        // connection first.
        ctx.WaitFor(
            lock, cv_, [&] { return !idle_.empty() || open_ < max_open_; }, next);
        continue;
      }
    }
    // Asked, a context whose deadline passed ends, and its transaction gives its connection back.
    for (const std::shared_ptr<TxState>& tx : due) PollBound(tx.get());
  }
}

void Pool::Watch(const std::shared_ptr<TxState>& tx) {
  std::lock_guard<std::mutex> lock(mu_);
  // Sweeps out dead entries only when the size is a multiple of 32 (32, 64, 96), which spreads the
  // cost over many calls. The references are weak, so being watched does not keep a transaction
  // alive.
  if (watched_.size() >= 32 && watched_.size() % 32 == 0) {
    std::erase_if(watched_, [](const std::weak_ptr<TxState>& w) { return w.expired(); });
  }
  watched_.push_back(tx);
}

void Pool::Give(std::unique_ptr<Conn> conn) {
  // A connection still inside a transaction must not become idle, or the next borrower would work
  // within that transaction.
  const bool reusable = conn->Healthy() && conn->OutsideTransaction();
  std::unique_lock<std::mutex> lock(mu_);
  if (reusable && static_cast<int>(idle_.size()) < max_idle_) {
    // An idle connection still counts as open, so open_ stays as it is here; it drops only when
    // the connection is closed below.
    idle_.push_back(std::move(conn));
    cv_.notify_one();
    return;
  }
  --open_;
  cv_.notify_one();
  lock.unlock();
  conn.reset();
}

void Pool::Drop(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
    cv_.notify_one();
  }
  // Closing happens outside the lock, so a slow close does not hold up other users of the pool.
  conn.reset();
}

void Pool::CloseIdle() {
  // Declared outside the locked block so that the connections are destroyed after the lock is
  // released. Several slots may become free at once, hence notify_all instead of notify_one.
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing.swap(idle_);
    open_ -= static_cast<int>(closing.size());
    cv_.notify_all();
  }
}

namespace {

// The span points into stmt.params, so the statement must outlive the returned info.
StatementInfo InfoOf(const Statement& stmt, int depth) {
  return StatementInfo{stmt.sql, std::span<const Value>(stmt.params), depth};
}

// Runs send() (which sends stmt and returns its result) between the observer's calls.
template <class Send>
Result<ResultSet> Observed(const Context& ctx, const StatementObserver& obs, const Statement& stmt,
                           int depth, bool cleanup, Send&& send) {
  // A context that has already ended stops the statement before either observer call.
  if (Error e = ctx.Err(); !e.IsNil()) return Fail(e);
  const StatementInfo info = InfoOf(stmt, depth);
  if (obs.before) {
    // The observer may refuse a statement by returning an error, and then after is not called.
    // Cleanup statements such as ROLLBACK go ahead regardless, so a refusal cannot keep a
    // transaction open.
    Status st = obs.before(ctx, info);
    if (!st && !cleanup) return Fail(st.error());
  }
  // The clock starts after before() and is read ahead of after(), so the duration leaves out the
  // observer's own time.
  const auto start = std::chrono::steady_clock::now();
  Result<ResultSet> rs = send();
  if (obs.after) {
    StatementResult result;
    if (rs) {
      result.rows = rs->rows_affected();
    } else {
      result.err = rs.error();
    }
    result.duration = std::chrono::steady_clock::now() - start;
    obs.after(ctx, info, result);
  }
  return rs;
}

// Sends one statement on conn; the pool's observer (when set) sees it.
Result<ResultSet> Send(const Context& ctx, const Pool& pool, Conn& conn, const Statement& stmt,
                       int depth, bool cleanup = false) {
  const StatementObserver* obs = pool.observer();
  if (obs == nullptr) return conn.Execute(ctx, stmt);
  return Observed(ctx, *obs, stmt, depth, cleanup, [&] { return conn.Execute(ctx, stmt); });
}

Status SendScript(const Context& ctx, const Pool& pool, Conn& conn, std::string_view script,
                  int depth) {
  const StatementObserver* obs = pool.observer();
  if (obs == nullptr) return conn.ExecScript(ctx, script);
  // The script is copied into a Statement only for the observer to see; the connection gets the
  // original text. The empty ResultSet merely carries success through Observed.
  Statement stmt;
  stmt.sql = std::string(script);
  Result<ResultSet> rs = Observed(ctx, *obs, stmt, depth, false, [&]() -> Result<ResultSet> {
    if (Status st = conn.ExecScript(ctx, script); !st) return Fail(st.error());
    return ResultSet();
  });
  if (!rs) return Fail(rs.error());
  return Ok();
}

// For the BEGIN, COMMIT and ROLLBACK of a transaction: they take no parameters and are reported at
// depth 1.
Result<ResultSet> RunOn(const Context& ctx, const Pool& pool, Conn& conn, std::string sql,
                        bool cleanup = false) {
  Statement stmt;
  stmt.sql = std::move(sql);
  return Send(ctx, pool, conn, stmt, 1, cleanup);
}

// 0 outside a transaction, 1 directly inside one, 2 inside its first level of savepoint, and so
// on.
int DepthOf(const Session& s) {
  return s.InTransaction() ? static_cast<int>(SessionAccess::savepoint_depth(s)) + 1 : 0;
}

// Rolls back a bound transaction whose context ended and gives its connection back (a dedicated
// connection stays with its session). Called with pin.state_mu held and the connection not busy.
void AbandonLocked(TxState& tx, Pinned& pin) {
  // Set before any early return, so that no later turn or Finish uses the transaction, even if the
  // rollback below fails.
  tx.done = true;
  Conn* conn = pin.lease.get();
  if (pin.released || conn == nullptr) return;
  // AbortBound may have interrupted this connection to stop a running statement; that request must
  // not hit the rollback too.
  conn->ClearInterrupt();
  bool ok = conn->Healthy();
  if (ok) {
    const StatementObserver* obs = tx.pool->observer();
    if (obs == nullptr) {
      ok = conn->AbortTransaction();
    } else {
      // AbortTransaction takes no SQL, so this statement exists only for the observer. The
      // background context is needed because the transaction's own has ended, and Observed would
      // return before sending anything.
      Statement stmt;
      stmt.sql = "ROLLBACK";
      Result<ResultSet> rs =
          Observed(Context::Background(), *obs, stmt, 1, true, [&]() -> Result<ResultSet> {
            if (!conn->AbortTransaction()) {
              return Fail(Errorf("orm: the rollback was not sent"));
            }
            return ResultSet();
          });
      ok = rs.has_value();
    }
  }
  if (!tx.own_connection) return;  // a broken dedicated connection fails its next statement
  // After a failed rollback the server may still hold the transaction open, so the connection is
  // closed instead of going back to the pool.
  if (ok) {
    pin.lease.Reset();
  } else {
    pin.lease.Discard();
  }
}

// The callback of a bound transaction's context: rolls the transaction back now, or, when a
// statement runs on its connection, interrupts the statement and leaves the rollback to it.
void AbortBound(const std::shared_ptr<TxState>& tx) {
  Error cause = tx->ctx.Err();
  if (cause.IsNil()) cause = context::Canceled;
  Pinned& pin = *tx->pin;
  std::lock_guard<std::mutex> lock(pin.state_mu);
  // Nothing is left to do once Finish has begun or an earlier call has recorded a cause.
  if (tx->done || !tx->aborted.IsNil()) return;
  tx->aborted = cause;
  // The thread running the statement owns the connection now. Storing tx in pin.abandon hands the
  // rollback to Turn::Leave and keeps the state alive until then.
  if (pin.busy) {
    pin.abandon = tx;
    if (Conn* conn = pin.lease.get(); conn != nullptr) conn->Interrupt();
    return;
  }
  AbandonLocked(*tx, pin);
}

// Asks the transaction's context, so that a passed deadline rolls it back before it is used.
void PollBound(const TxState* tx) {
  // Asking may end the context and so run AbortBound, which locks state_mu and, through the
  // returned lease, the pool's mutex. Neither may be held by the caller.
  if (tx == nullptr || !tx->deadline) return;
  [[maybe_unused]] Error e = tx->ctx.Err();
}

// A turn on a pinned connection: mu held for its whole length, the connection marked busy.
class Turn {
 public:
  Turn(const std::shared_ptr<TxState>& tx, Pinned& pin) : tx_(tx.get()), pin_(pin), lock_(pin.mu) {
    std::lock_guard<std::mutex> g(pin.state_mu);
    // The aborted check comes first because AbandonLocked also sets done; in the other order the
    // caller would get ErrTxDone instead of the context's error.
    if (tx_ != nullptr && !tx_->aborted.IsNil()) {
      err_ = tx_->aborted;
    } else if (tx_ != nullptr && tx_->done) {
      err_ = ErrTxDone;
    } else if (pin.released) {
      // The function given to WithDedicatedConnection has returned, and a copy of its session is
      // still being used.
      err_ = ErrConnDone;
    } else {
      pin.busy = true;
      conn_ = pin.lease.get();
    }
  }
  ~Turn() {
    // Covers the paths that return without calling Leave. Leave clears conn_, so the turn is not
    // ended twice.
    if (conn_ != nullptr) Leave();
  }
  Conn* conn() const { return conn_; }
  const Error& err() const { return err_; }

  // Ends the turn. Returns the cause of a rollback that a context's end asked for during the turn
  // (nil when none), which replaces the statement's own outcome.
  Error Leave() {
    std::shared_ptr<TxState> abandoned;
    {
      // Clearing busy and picking up the deferred rollback happen under one hold of state_mu.
      // AbortBound therefore either sees busy and leaves the rollback here, or sees it cleared and
      // does the rollback itself; it cannot fall between the two.
      std::lock_guard<std::mutex> g(pin_.state_mu);
      conn_ = nullptr;
      pin_.busy = false;
      abandoned = std::move(pin_.abandon);
      if (abandoned != nullptr) AbandonLocked(*abandoned, pin_);
    }
    // The state may go with the last reference, outside the lock.
    return abandoned != nullptr ? abandoned->aborted : Error();
  }

 private:
  const TxState* tx_;
  Pinned& pin_;
  // Released only after the destructor body has run, so the next turn starts after a deferred
  // rollback is complete.
  std::lock_guard<std::mutex> lock_;
  Conn* conn_ = nullptr;
  Error err_;
};

// Runs send(ctx) on the connection of a session bound to a transaction or a dedicated connection.
template <class R, class SendFn>
R OnPinned(const Context& ctx, const Session& s, SendFn&& send) {
  // The session must have a transaction or a dedicated connection, which the callers check. A
  // transaction begun on a dedicated connection shares that connection's pin, so both ways lead to
  // the same locks.
  const std::shared_ptr<TxState>& tx = SessionAccess::tx(s);
  Pinned& pin = tx != nullptr ? *tx->pin : *SessionAccess::dedicated(s);
  PollBound(tx.get());
  Turn turn(tx, pin);
  if (turn.conn() == nullptr) return Fail(turn.err());
  R out;
  // With 2 s left for the transaction and 5 s for the caller, the statement gets 2 s. If the
  // caller's deadline is earlier, ctx already stops it in time.
  if (tx != nullptr && tx->deadline && (!ctx.Deadline() || *tx->deadline < *ctx.Deadline())) {
    // The transaction's deadline comes first: the statement stops there.
    auto [bounded, cancel] = WithDeadline(ctx, *tx->deadline);
    out = send(bounded, *turn.conn());
    cancel();
  } else {
    out = send(ctx, *turn.conn());
  }
  // Asked while the connection is still marked busy, so a deadline that passed during the
  // statement is left for Leave to handle. Even a statement that succeeded then returns the
  // context's error, because its work has been rolled back.
  PollBound(tx.get());
  if (Error aborted = turn.Leave(); !aborted.IsNil()) return Fail(aborted);
  return out;
}

// Refuses a statement whose text parameters the database would cut at a NUL byte.
Status CheckTextParams(const Dialect& dialect, const Statement& stmt) {
  if (dialect.text_holds_nul()) return Ok();
  // Only text and JSON values are searched. The reported position counts from 1, so params[0] is
  // parameter 1.
  for (size_t i = 0; i < stmt.params.size(); ++i) {
    const Value& v = stmt.params[i];
    if ((v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kJson) &&
        v.text().find('\0') != std::string::npos) {
      return Errorf("parameter %d: %w", static_cast<int>(i + 1), ErrNulInText);
    }
  }
  return Ok();
}

}  // namespace

// Compiles and checks the statement before choosing a connection, so bad arguments fail without
// taking one from the pool.
Result<ResultSet> Run(const Context& ctx, const Session& s, std::string_view sql,
                      std::vector<Arg>&& args, bool cleanup,
                      const std::function<void()>* meanwhile) {
  const std::shared_ptr<Pool>& pool = SessionAccess::pool(s);
  if (pool == nullptr) return Fail(ErrNotOpen);
  Statement stmt;
  stmt.meanwhile = meanwhile;
  if (Status st = CompileTaking(sql, args, pool->dialect().numbered_placeholders(), &stmt); !st) {
    return Fail(st.error());
  }
  if (Status st = CheckTextParams(pool->dialect(), stmt); !st) return Fail(st.error());
  if (s.InTransaction() || s.OnDedicatedConnection()) {
    const int depth = DepthOf(s);
    return OnPinned<Result<ResultSet>>(ctx, s, [&](const Context& c, Conn& conn) {
      return Send(c, *pool, conn, stmt, depth, cleanup);
    });
  }
  // The lease returns its connection when this function ends. Two calls on an unpinned session may
  // thus use different connections, and settings made by one need not be seen by the next.
  Result<Lease> lease = pool->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return Send(ctx, *pool, *lease->get(), stmt, 0, cleanup);
}

// Chooses the connection as Run does but sends the script as it is, with no arguments and no
// placeholder handling.
Status RunScript(const Context& ctx, const Session& s, std::string_view script) {
  const std::shared_ptr<Pool>& pool = SessionAccess::pool(s);
  if (pool == nullptr) return ErrNotOpen;
  if (s.InTransaction() || s.OnDedicatedConnection()) {
    const int depth = DepthOf(s);
    Result<ResultSet> rs =
        OnPinned<Result<ResultSet>>(ctx, s, [&](const Context& c, Conn& conn) -> Result<ResultSet> {
          if (Status st = SendScript(c, *pool, conn, script, depth); !st) {
            return Fail(st.error());
          }
          return ResultSet();
        });
    if (!rs) return Fail(rs.error());
    return Ok();
  }
  Result<Lease> lease = pool->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return SendScript(ctx, *pool, *lease->get(), script, 0);
}

namespace {

// Ends a transaction: COMMIT or ROLLBACK on its connection, then gives the connection back (unless
// it is a dedicated connection, which stays with its session). Once it has begun, the end of the
// transaction's context no longer touches it.
Status Finish(const Context& ctx, TxState& tx, bool commit) {
  Pinned& pin = *tx.pin;
  // A commit past the deadline has to fail, so the context is asked first. A rollback wants the
  // same outcome either way and skips this.
  if (commit) PollBound(&tx);
  Status out;
  {
    // Waits for a statement still running on the connection, then keeps others off it until the
    // transaction has ended.
    std::lock_guard<std::mutex> turn(pin.mu);
    {
      std::lock_guard<std::mutex> g(pin.state_mu);
      if (!tx.aborted.IsNil()) {
        // Rolled back when its context ended: a commit fails with the context's error, a
        // rollback has nothing left to do.
        return commit ? Status(tx.aborted) : Ok();
      }
      if (tx.done) return ErrTxDone;
      // Set before the statement is sent: from here AbortBound returns early and does not
      // interrupt the COMMIT or send a second ROLLBACK.
      tx.done = true;
      if (pin.released) return ErrConnDone;
    }
    Conn& conn = *pin.lease.get();
    // A rollback runs with the background context, so the caller's cancellation cannot stop it,
    // and as cleanup, so the observer cannot refuse it. A commit is open to both.
    Result<ResultSet> rs = RunOn(commit ? ctx : Context::Background(), *tx.pool, conn,
                                 commit ? "COMMIT" : "ROLLBACK", !commit);
    if (!rs && commit) {
      // A failed COMMIT (for instance cancelled before it reached the server) leaves the
      // transaction open.
      [[maybe_unused]] Result<ResultSet> rb =
          RunOn(Context::Background(), *tx.pool, conn, "ROLLBACK", true);
    }
    if (tx.own_connection) {
      std::lock_guard<std::mutex> g(pin.state_mu);
      // Goes through Pool::Give, which closes the connection if it is unhealthy or still inside a
      // transaction, as it may be when the ROLLBACK above failed too.
      pin.lease.Reset();
    }
    if (!rs) {
      out = rs.error();
    } else if (commit && rs->command() == "ROLLBACK") {
      out = ErrTxCommitRollback;
    }
  }
  // Outside the locks: releasing waits for a callback in flight.
  tx.bound.Release();
  return out;
}

}  // namespace

}  // namespace internal

// ---- session ------------------------------------------------------------------------------------

Session::Session() = default;
Session::~Session() = default;
// Copies share the pool, the transaction and the clock, so a copy made inside a transaction still
// works within it.
Session::Session(const Session&) = default;
Session& Session::operator=(const Session&) = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

std::string_view Session::Dialect() const {
  return pool_ == nullptr ? std::string_view() : pool_->dialect().name();
}

const Clock& Session::clock() const {
  // Allocated once and never destroyed, so the reference stays valid even while other static
  // objects are being torn down.
  static const Clock& kSystem = *new Clock(SystemClock());
  return clock_ != nullptr && *clock_ ? *clock_ : kSystem;
}

Time Session::Now() const {
  if (clock_ == nullptr || !*clock_) {
    // The system clock read directly: SystemClock() also works out the local offset, which UTC()
    // would drop again, on every insert and update.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Cuts to whole microseconds: 123456789 ns becomes 123456000. The branch for a set clock
    // truncates in the same way, so both give times of equal precision.
    return Time::FromUnix(ts.tv_sec, ts.tv_nsec / 1000 * 1000);
  }
  return (*clock_)().UTC().Truncate(std::chrono::microseconds(1));
}

// Changes only the returned copy. An empty clock is accepted and makes clock() and Now() fall back
// to the system time.
Session Session::WithClock(Clock clock) const {
  Session s = *this;
  s.clock_ = std::make_shared<const Clock>(std::move(clock));
  return s;
}

Session Session::Unscoped() const {
  Session s = *this;
  s.unscoped_ = true;
  return s;
}

Session Session::WithoutNestedTransactions() const {
  Session s = *this;
  s.join_nested_ = true;
  return s;
}

// Closes only idle connections. Those in use are unaffected, and since the pool is shared, a later
// statement on any copy of the session can open a new one.
void Session::Close() {
  if (pool_ != nullptr) pool_->CloseIdle();
}

std::string Session::QuoteIdentifier(std::string_view name) { return internal::QuoteIdent(name); }

Result<int64_t> Session::ExecArgs(const Context& ctx, std::string_view sql,
                                  std::vector<Arg> args) const {
  Result<ResultSet> rs = internal::Run(ctx, *this, sql, std::move(args));
  if (!rs) return Fail(rs.error());
  return rs->rows_affected();
}

Result<ResultSet> Session::QueryArgs(const Context& ctx, std::string_view sql,
                                     std::vector<Arg> args) const {
  return internal::Run(ctx, *this, sql, std::move(args));
}

Result<ResultSet> Session::QueryArgsMeanwhile(const Context& ctx, std::string_view sql,
                                              std::vector<Arg> args,
                                              const std::function<void()>& meanwhile) const {
  // The callback is passed by address, which is enough because Run finishes with the statement
  // before returning.
  return internal::Run(ctx, *this, sql, std::move(args), false, &meanwhile);
}

Status Session::ExecScript(const Context& ctx, std::string_view script) const {
  return internal::RunScript(ctx, *this, script);
}

Status Session::Transaction(const Context& ctx, const std::function<Status(Session&)>& fn,
                            const TxOptions& options) const {
  if (pool_ == nullptr) return ErrNotOpen;
  if (tx_ != nullptr) {
    Session inner = *this;
    // Without a savepoint a failing fn undoes nothing by itself; its error just goes to the outer
    // function, which decides whether the transaction fails.
    if (join_nested_) return fn(inner);
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(tx_->pin->mu);
      std::lock_guard<std::mutex> state(tx_->pin->state_mu);
      if (!tx_->aborted.IsNil()) return tx_->aborted;
      if (tx_->done) return ErrTxDone;
      // The counter belongs to the transaction and not to the session, so siblings and deeper
      // levels get distinct names: sp1, sp2, sp3.
      id = ++tx_->next_savepoint;
    }
    const std::string name = "sp" + std::to_string(id);
    if (Result<int64_t> r = Exec(ctx, "SAVEPOINT " + name); !r) return Fail(r.error());
    inner.savepoint_depth_ = savepoint_depth_ + 1;
    Status st = fn(inner);
    // Undoes only what fn did and leaves the outer transaction usable. It runs on the background
    // context because a cancelled ctx may be the very reason fn failed.
    if (!st) {
      [[maybe_unused]] Result<ResultSet> r =
          internal::Run(Context::Background(), *this, "ROLLBACK TO SAVEPOINT " + name, {}, true);
    }
    return st;
  }
  Result<Session> tx = Begin(ctx, options);
  if (!tx) return Fail(tx.error());
  // Makes Commit and Rollback refuse the session given to fn, so that this function alone ends the
  // transaction.
  tx->tx_->explicit_begin = false;
  Status st = fn(*tx);
  if (!st) {
    [[maybe_unused]] Status rb = internal::Finish(Context::Background(), *tx->tx_, false);
    return st;
  }
  return internal::Finish(ctx, *tx->tx_, true);
}

Result<Session> Session::Begin(const Context& ctx, const TxOptions& options) const {
  if (pool_ == nullptr) return Fail(ErrNotOpen);
  if (tx_ != nullptr) return Fail(ErrInvalidTransaction);
  auto state = std::make_shared<TxState>();
  state->explicit_begin = true;
  state->pool = pool_;
  const std::string begin = pool_->dialect().BeginStatement(options);
  if (dedicated_ != nullptr) {
    // On the dedicated connection, which must not be inside a transaction already (PostgreSQL
    // would only warn about a second BEGIN).
    internal::Turn turn(nullptr, *dedicated_);
    if (turn.conn() == nullptr) return Fail(turn.err());
    if (!turn.conn()->OutsideTransaction()) return Fail(ErrInvalidTransaction);
    Result<ResultSet> begun = internal::RunOn(ctx, *pool_, *turn.conn(), begin);
    if (!begun) return Fail(begun.error());
    state->pin = dedicated_;
    // Tells Finish and AbandonLocked to leave the connection pinned when the transaction ends,
    // since the dedicated session goes on using it.
    state->own_connection = false;
  } else {
    Result<Lease> lease = pool_->Acquire(ctx);
    if (!lease) return Fail(lease.error());
    Result<ResultSet> begun = internal::RunOn(ctx, *pool_, *lease->get(), begin);
    if (!begun) return Fail(begun.error());
    state->pin = std::make_shared<internal::Pinned>();
    state->pin->lease = std::move(*lease);
  }
  // Bound to ctx: its end rolls the transaction back (at once, when it has already ended).
  state->ctx = ctx;
  state->deadline = ctx.Deadline();
  // The weak reference keeps this registration from holding the transaction state alive after its
  // sessions are gone.
  state->bound = ctx.OnDone([weak = std::weak_ptr<TxState>(state)] {
    if (std::shared_ptr<TxState> tx = weak.lock()) internal::AbortBound(tx);
  });
  {
    // If ctx ended in the meantime, AbortBound has already dealt with the transaction, so the
    // cause is returned instead of a session that could not be used.
    std::lock_guard<std::mutex> g(state->pin->state_mu);
    if (!state->aborted.IsNil()) return Fail(state->aborted);
  }
  // Lets callers waiting in Acquire enforce this deadline and get the connection back. A dedicated
  // connection would not return to the pool, so watching it gains them nothing.
  if (state->deadline && state->own_connection) pool_->Watch(state);
  Session s = *this;
  s.tx_ = std::move(state);
  s.savepoint_depth_ = 0;
  return s;
}

Status Session::Commit(const Context& ctx) const {
  // Refused outside a transaction, for one that Transaction manages, and within a savepoint, where
  // a COMMIT would end the outer work as well.
  if (tx_ == nullptr || !tx_->explicit_begin || savepoint_depth_ != 0) return ErrInvalidTransaction;
  return internal::Finish(ctx, *tx_, true);
}

// ctx goes unused so that a rollback still works after the caller's context has ended.
Status Session::Rollback(const Context& ctx) const {
  (void)ctx;
  if (tx_ == nullptr || !tx_->explicit_begin || savepoint_depth_ != 0) return ErrInvalidTransaction;
  return internal::Finish(Context::Background(), *tx_, false);
}

Status Session::WithDedicatedConnection(const Context& ctx,
                                        const std::function<Status(Session&)>& fn) const {
  if (pool_ == nullptr) return ErrNotOpen;
  if (tx_ != nullptr) {
    return Errorf("%w: a dedicated connection cannot be taken inside a transaction",
                  ErrInvalidTransaction);
  }
  if (pool_->dialect().connection_limit() == 1) {
    return Errorf(
        "%w: a dedicated connection would close the only connection of this %s database (in "
        "memory)",
        ErrUnsupported, Dialect());
  }
  Result<Lease> lease = pool_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto pin = std::make_shared<internal::Pinned>();
  pin->lease = std::move(*lease);
  Session s = *this;
  s.dedicated_ = pin;
  s.savepoint_depth_ = 0;
  Status st = fn(s);
  // Waits for a statement still running on a copy of the session. Setting released then makes
  // later use of such copies fail with ErrConnDone instead of reaching an empty lease.
  std::lock_guard<std::mutex> lock(pin->mu);
  std::lock_guard<std::mutex> state(pin->state_mu);
  pin->released = true;
  // Closed and not reused, so settings, temporary tables or an open transaction left behind by fn
  // do not reach the next borrower.
  pin->lease.Discard();
  return st;
}

// PostgreSQL holds this lock until the transaction ends and has no call to release it sooner.
// Outside a transaction it is gone as soon as the statement completes.
Status Session::AdvisoryXactLock(const Context& ctx, int64_t key, bool shared) const {
  if (pool_ == nullptr) return ErrNotOpen;
  if (Dialect() != kPostgres) {
    return Errorf("%w: advisory locks need PostgreSQL, not %q", ErrUnsupported, Dialect());
  }
  Result<int64_t> r = Exec(
      ctx, shared ? "SELECT pg_advisory_xact_lock_shared(?)" : "SELECT pg_advisory_xact_lock(?)",
      key);
  if (!r) return Fail(r.error());
  return Ok();
}

// Returns at once instead of waiting: false means the lock is held elsewhere, while an error means
// the question could not be answered.
Result<bool> Session::TryAdvisoryXactLock(const Context& ctx, int64_t key, bool shared) const {
  if (pool_ == nullptr) return Fail(ErrNotOpen);
  if (Dialect() != kPostgres) {
    return Fail(Errorf("%w: advisory locks need PostgreSQL, not %q", ErrUnsupported, Dialect()));
  }
  Result<ResultSet> rs = Query(
      ctx,
      shared ? "SELECT pg_try_advisory_xact_lock_shared(?)" : "SELECT pg_try_advisory_xact_lock(?)",
      key);
  if (!rs) return Fail(rs.error());
  return !rs->empty() && rs->At(0, 0).bool_value();
}

// ---- schema inspector ---------------------------------------------------------------------------

namespace {

// The dialect supplies the query and its first cell is read as a count. No rows, like a count of
// 0, means the object does not exist.
Result<bool> CountPositive(const Context& ctx, const Session& s, const internal::Clause& q) {
  Result<ResultSet> rs = s.QueryArgs(ctx, q.sql, q.args);
  if (!rs) return Fail(rs.error());
  return !rs->empty() && rs->At(0, 0).int_value() > 0;
}

}  // namespace

Result<bool> Session::HasTable(const Context& ctx, std::string_view table) const {
  if (pool_ == nullptr) return Fail(ErrNotOpen);
  return CountPositive(ctx, *this, pool_->dialect().HasTableQuery(table));
}

Result<bool> Session::HasColumn(const Context& ctx, std::string_view table,
                                std::string_view column) const {
  if (pool_ == nullptr) return Fail(ErrNotOpen);
  return CountPositive(ctx, *this, pool_->dialect().HasColumnQuery(table, column));
}

Result<bool> Session::HasIndex(const Context& ctx, std::string_view table,
                               std::string_view index) const {
  if (pool_ == nullptr) return Fail(ErrNotOpen);
  return CountPositive(ctx, *this, pool_->dialect().HasIndexQuery(table, index));
}

Result<bool> Session::HasConstraint(const Context& ctx, std::string_view table,
                                    std::string_view name) const {
  if (pool_ == nullptr) return Fail(ErrNotOpen);
  // Passing the session along makes the dialect's queries run on its transaction, so they see
  // changes not yet committed there.
  return pool_->dialect().HasConstraint(ctx, *this, table, name);
}

Result<std::vector<ColumnInfo>> Session::Columns(const Context& ctx, std::string_view table) const {
  if (pool_ == nullptr) return Fail(ErrNotOpen);
  return pool_->dialect().Columns(ctx, *this, table);
}

Result<std::vector<IndexInfo>> Session::Indexes(const Context& ctx, std::string_view table) const {
  if (pool_ == nullptr) return Fail(ErrNotOpen);
  return pool_->dialect().Indexes(ctx, *this, table);
}

// ---- opening ------------------------------------------------------------------------------------

namespace {

// The dialect of UnconnectedSession: a name and no database.
class UnconnectedDialect final : public internal::Dialect {
 public:
  explicit UnconnectedDialect(std::string name) : name_(std::move(name)) {}

  std::string_view name() const override { return name_; }
  bool numbered_placeholders() const override { return false; }
  bool supports_row_locks() const override { return false; }
  // Each statement of an unconnected session ends here, as the pool has no connection to reuse.
  // The queries returned below are therefore never sent.
  Result<std::unique_ptr<internal::Conn>> Connect(const Context&) override { return Fail(Err()); }
  std::string ColumnType(const FieldDef&) const override { return "text"; }
  std::string InlineAutoIncrementKey(const FieldDef&) const override { return {}; }
  std::string BeginStatement(const TxOptions&) const override { return "BEGIN"; }
  internal::Clause HasTableQuery(std::string_view table) const override {
    return internal::Clause{"SELECT ?", MakeArgs(table)};
  }
  internal::Clause HasColumnQuery(std::string_view table, std::string_view) const override {
    return internal::Clause{"SELECT ?", MakeArgs(table)};
  }
  internal::Clause HasIndexQuery(std::string_view table, std::string_view) const override {
    return internal::Clause{"SELECT ?", MakeArgs(table)};
  }
  Result<bool> HasConstraint(const Context&, const Session&, std::string_view,
                             std::string_view) const override {
    return Fail(Err());
  }
  Result<std::vector<ColumnInfo>> Columns(const Context&, const Session&,
                                          std::string_view) const override {
    return Fail(Err());
  }
  Result<std::vector<IndexInfo>> Indexes(const Context&, const Session&,
                                         std::string_view) const override {
    return Fail(Err());
  }
  bool can_add_constraints() const override { return false; }

 private:
  // Wraps ErrNoDatabase, so callers can test for it while the message still names the dialect.
  Error Err() const { return Errorf("%w (dialect %q)", ErrNoDatabase, name_); }
  std::string name_;
};

}  // namespace

// The session has a real pool, so its calls pass the ErrNotOpen checks and fail with ErrNoDatabase
// once they need a connection. Dialect() and the clock work as usual.
Session UnconnectedSession(std::string dialect, Options options) {
  Session s;
  s.pool_ =
      std::make_shared<Pool>(std::make_unique<UnconnectedDialect>(std::move(dialect)), options);
  if (options.clock) s.clock_ = std::make_shared<const Clock>(std::move(options.clock));
  return s;
}

Result<Session> Open(const Context& ctx, std::string_view dialect, std::string_view dsn,
                     Options options) {
  std::unique_ptr<internal::Dialect> d;
  if (dialect == kPostgres) {
    d = internal::NewPostgresDialect(std::string(dsn));
  } else if (dialect == kSqlite) {
    d = internal::NewSqliteDialect(std::string(dsn));
  } else {
    return Fail(Errorf("orm: unknown dialect %q", dialect));
  }
  auto pool = std::make_shared<Pool>(std::move(d), options);
  {
    // Connects once so that a bad dsn fails here and not at the first statement. The block returns
    // the lease before the session is built, leaving the connection idle for reuse if max_idle
    // allows.
    Result<Lease> first = pool->Acquire(ctx);
    if (!first) return Fail(first.error());
  }
  Session s;
  s.pool_ = std::move(pool);
  if (options.clock) s.clock_ = std::make_shared<const Clock>(std::move(options.clock));
  return s;
}

}  // namespace zelnor::orm
