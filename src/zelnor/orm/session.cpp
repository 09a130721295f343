#include "zelnor/orm/session.h"

#include <utility>

#include "zelnor/orm/driver.h"

namespace zelnor::orm {

using internal::Lease;
using internal::Pool;
using internal::SessionAccess;
using internal::TxState;

// ---- results ------------------------------------------------------------------------------------

ResultSet::ResultSet(std::vector<std::string> columns, std::vector<Value> values,
                     int64_t rows_affected)
    : columns_(std::move(columns)), values_(std::move(values)), rows_affected_(rows_affected) {}

int ResultSet::ColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// ---- pool ---------------------------------------------------------------------------------------

namespace internal {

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

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Reset();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { Reset(); }

void Lease::Reset() {
  if (conn_ != nullptr && pool_ != nullptr) pool_->Give(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

Pool::Pool(std::unique_ptr<Dialect> dialect, const Options& options)
    : dialect_(std::move(dialect)), max_open_(options.max_open), max_idle_(options.max_idle) {
  if (int limit = dialect_->connection_limit(); limit > 0) max_open_ = limit;
  if (max_idle_ < 0) max_idle_ = 0;
}

Pool::~Pool() = default;

Result<Lease> Pool::Acquire(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (Error e = ctx.Err(); !e.IsNil()) return Fail(e);
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(conn));
    }
    if (max_open_ <= 0 || open_ < max_open_) {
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
    if (!ctx.WaitFor(lock, cv_, [&] { return !idle_.empty() || open_ < max_open_; })) {
      Error e = ctx.Err();
      return Fail(e.IsNil() ? context::Canceled : e);
    }
  }
}

void Pool::Give(std::unique_ptr<Conn> conn) {
  const bool reusable = conn->Healthy() && conn->OutsideTransaction();
  std::unique_lock<std::mutex> lock(mu_);
  if (reusable && static_cast<int>(idle_.size()) < max_idle_) {
    idle_.push_back(std::move(conn));
    cv_.notify_one();
    return;
  }
  --open_;
  cv_.notify_one();
  lock.unlock();
  conn.reset();
}

void Pool::CloseIdle() {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing.swap(idle_);
    open_ -= static_cast<int>(closing.size());
    cv_.notify_all();
  }
}

Result<ResultSet> Run(const Context& ctx, const Session& s, std::string_view sql,
                      std::span<const Arg> args) {
  const std::shared_ptr<Pool>& pool = SessionAccess::pool(s);
  if (pool == nullptr) return Fail(ErrNotOpen);
  Statement stmt;
  if (Status st = Compile(sql, args, pool->dialect().numbered_placeholders(), &stmt); !st.ok()) {
    return Fail(st.error());
  }
  if (const std::shared_ptr<TxState>& tx = SessionAccess::tx(s)) {
    std::lock_guard<std::mutex> lock(tx->mu);
    if (tx->done) return Fail(ErrTxDone);
    return tx->lease->Execute(ctx, stmt);
  }
  Result<Lease> lease = pool->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return (*lease)->Execute(ctx, stmt);
}

namespace {

Result<ResultSet> RunOn(const Context& ctx, Lease& lease, std::string sql) {
  Statement stmt;
  stmt.sql = std::move(sql);
  return lease->Execute(ctx, stmt);
}

// Ends a transaction: COMMIT or ROLLBACK on its connection, then gives the connection back.
Status Finish(const Context& ctx, TxState& tx, bool commit) {
  std::lock_guard<std::mutex> lock(tx.mu);
  if (tx.done) return ErrTxDone;
  tx.done = true;
  Result<ResultSet> rs =
      RunOn(commit ? ctx : Context::Background(), tx.lease, commit ? "COMMIT" : "ROLLBACK");
  if (!rs && commit) {
    // A failed COMMIT (for instance cancelled before it reached the server) leaves the transaction
    // open.
    [[maybe_unused]] Result<ResultSet> rb = RunOn(Context::Background(), tx.lease, "ROLLBACK");
  }
  tx.lease.Reset();
  if (!rs) return rs.error();
  if (commit && rs->command() == "ROLLBACK") return ErrTxCommitRollback;
  return Ok();
}

}  // namespace

}  // namespace internal

// ---- session ------------------------------------------------------------------------------------

Session::Session() = default;
Session::~Session() = default;
Session::Session(const Session&) = default;
Session& Session::operator=(const Session&) = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

std::string_view Session::Dialect() const {
  return pool_ == nullptr ? std::string_view() : pool_->dialect().name();
}

const Clock& Session::clock() const {
  static const Clock kSystem = SystemClock();
  return clock_ != nullptr && *clock_ ? *clock_ : kSystem;
}

Time Session::Now() const { return clock()().UTC().Truncate(std::chrono::microseconds(1)); }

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

void Session::Close() {
  if (pool_ != nullptr) pool_->CloseIdle();
}

std::string Session::QuoteIdentifier(std::string_view name) { return internal::QuoteIdent(name); }

Result<int64_t> Session::ExecArgs(const Context& ctx, std::string_view sql,
                                  std::vector<Arg> args) const {
  Result<ResultSet> rs = internal::Run(ctx, *this, sql, args);
  if (!rs) return Fail(rs.error());
  return rs->rows_affected();
}

Result<ResultSet> Session::QueryArgs(const Context& ctx, std::string_view sql,
                                     std::vector<Arg> args) const {
  return internal::Run(ctx, *this, sql, args);
}

Status Session::ExecScript(const Context& ctx, std::string_view script) const {
  if (pool_ == nullptr) return ErrNotOpen;
  if (tx_ != nullptr) {
    std::lock_guard<std::mutex> lock(tx_->mu);
    if (tx_->done) return ErrTxDone;
    return tx_->lease->ExecScript(ctx, script);
  }
  Result<Lease> lease = pool_->Acquire(ctx);
  if (!lease) return lease.error();
  return (*lease)->ExecScript(ctx, script);
}

Status Session::Transaction(const Context& ctx, const std::function<Status(Session&)>& fn,
                            const TxOptions& options) const {
  if (pool_ == nullptr) return ErrNotOpen;
  if (tx_ != nullptr) {
    Session inner = *this;
    if (join_nested_) return fn(inner);
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(tx_->mu);
      if (tx_->done) return ErrTxDone;
      id = ++tx_->next_savepoint;
    }
    const std::string name = "sp" + std::to_string(id);
    if (Result<int64_t> r = Exec(ctx, "SAVEPOINT " + name); !r) return r.error();
    inner.savepoint_depth_ = savepoint_depth_ + 1;
    Status st = fn(inner);
    if (!st.ok()) {
      [[maybe_unused]] Result<int64_t> r =
          Exec(Context::Background(), "ROLLBACK TO SAVEPOINT " + name);
    }
    return st;
  }
  Result<Session> tx = Begin(ctx, options);
  if (!tx) return tx.error();
  tx->tx_->explicit_begin = false;
  Status st = fn(*tx);
  if (!st.ok()) {
    [[maybe_unused]] Status rb = internal::Finish(Context::Background(), *tx->tx_, false);
    return st;
  }
  return internal::Finish(ctx, *tx->tx_, true);
}

Result<Session> Session::Begin(const Context& ctx, const TxOptions& options) const {
  if (pool_ == nullptr) return Fail(ErrNotOpen);
  if (tx_ != nullptr) return Fail(ErrInvalidTransaction);
  Result<Lease> lease = pool_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  Result<ResultSet> begun = internal::RunOn(ctx, *lease, pool_->dialect().BeginStatement(options));
  if (!begun) return Fail(begun.error());
  auto state = std::make_shared<TxState>();
  state->lease = std::move(*lease);
  state->explicit_begin = true;
  Session s = *this;
  s.tx_ = std::move(state);
  s.savepoint_depth_ = 0;
  return s;
}

Status Session::Commit(const Context& ctx) const {
  if (tx_ == nullptr || !tx_->explicit_begin || savepoint_depth_ != 0) return ErrInvalidTransaction;
  return internal::Finish(ctx, *tx_, true);
}

Status Session::Rollback(const Context& ctx) const {
  (void)ctx;
  if (tx_ == nullptr || !tx_->explicit_begin || savepoint_depth_ != 0) return ErrInvalidTransaction;
  return internal::Finish(Context::Background(), *tx_, false);
}

Status Session::AdvisoryXactLock(const Context& ctx, int64_t key, bool shared) const {
  if (pool_ == nullptr) return ErrNotOpen;
  if (Dialect() != kPostgres) {
    return Errorf("%w: advisory locks need PostgreSQL, not %q", ErrUnsupported, Dialect());
  }
  Result<int64_t> r = Exec(
      ctx, shared ? "SELECT pg_advisory_xact_lock_shared(?)" : "SELECT pg_advisory_xact_lock(?)",
      key);
  if (!r) return r.error();
  return Ok();
}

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
  return pool_->dialect().HasConstraint(ctx, *this, table, name);
}

Result<std::vector<ColumnInfo>> Session::Columns(const Context& ctx, std::string_view table) const {
  if (pool_ == nullptr) return Fail(ErrNotOpen);
  return pool_->dialect().Columns(ctx, *this, table);
}

// ---- opening ------------------------------------------------------------------------------------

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
    Result<Lease> first = pool->Acquire(ctx);
    if (!first) return Fail(first.error());
  }
  Session s;
  s.pool_ = std::move(pool);
  if (options.clock) s.clock_ = std::make_shared<const Clock>(std::move(options.clock));
  return s;
}

}  // namespace zelnor::orm
