// Internal: the connection and dialect interfaces behind a Session, the pool, and statement
// compilation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/schema.h"
#include "zelnor/orm/session.h"
#include "zelnor/orm/value.h"

namespace zelnor::orm::internal {

// A statement in the dialect's own placeholder syntax with its parameters in order.
struct Statement {
  std::string sql;
  std::vector<Value> params;
  // Run by the driver once the statement is sent and before its result is read (SQLite's before
  // it runs); never when the statement fails before it is sent. Null for none.
  const std::function<void()>* meanwhile = nullptr;
};

// Rewrites "?" placeholders of sql for the dialect (numbered: "$1", "$2", ...; else "?"), expanding
// list arguments and splicing expressions; appends to out. Fails when the counts of placeholders
// and arguments differ.
Status Compile(std::string_view sql, std::span<const Arg> args, bool numbered, Statement* out);
// Compile that moves the argument values into the statement instead of copying them; args are
// spent afterwards.
Status CompileTaking(std::string_view sql, std::span<Arg> args, bool numbered, Statement* out);

// One database connection. Not thread-safe: the pool and transactions serialise its use.
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs one statement with parameters; the context cancels it.
  virtual Result<ResultSet> Execute(const Context& ctx, const Statement& stmt) = 0;
  // Runs a parameterless script of one or more statements.
  virtual Status ExecScript(const Context& ctx, std::string_view script) = 0;
  // False once the connection cannot be used again.
  virtual bool Healthy() = 0;
  // True when no transaction is open on it (or only the rollback that AbortTransaction sent).
  virtual bool OutsideTransaction() = 0;

  // Makes the statement running on the connection (on another thread) stop as if its context were
  // done, and the next one fail unsent until ClearInterrupt. Safe from any thread; never blocks.
  virtual void Interrupt() = 0;
  virtual void ClearInterrupt() = 0;
  // Rolls back the open transaction while no statement runs, waiting as little as the database
  // allows: PostgreSQL sends ROLLBACK and reads its answer when the connection is next used;
  // SQLite rolls back at once. False when the connection cannot be used again.
  virtual bool AbortTransaction() = 0;
};

// What differs between databases.
class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual std::string_view name() const = 0;
  virtual bool numbered_placeholders() const = 0;
  virtual bool supports_row_locks() const = 0;
  // Whether a text value may hold a NUL byte (PostgreSQL's text cannot: such a statement is refused
  // before it is sent, never cut at the NUL).
  virtual bool text_holds_nul() const { return true; }
  // Most connections a pool may hold for this database (0: no limit).
  virtual int connection_limit() const { return 0; }
  virtual Result<std::unique_ptr<Conn>> Connect(const Context& ctx) = 0;

  // DDL: the type of a column (without constraints).
  virtual std::string ColumnType(const FieldDef& field) const = 0;
  // The full definition of an auto-increment primary key column when it is declared inline
  // (SQLite's "integer PRIMARY KEY AUTOINCREMENT"); empty when the dialect uses a type and a
  // table-level key.
  virtual std::string InlineAutoIncrementKey(const FieldDef& field) const = 0;
  // BEGIN statement for the options.
  virtual std::string BeginStatement(const TxOptions& options) const = 0;

  // Schema inspector queries (with "?" placeholders).
  virtual Clause HasTableQuery(std::string_view table) const = 0;
  virtual Clause HasColumnQuery(std::string_view table, std::string_view column) const = 0;
  virtual Clause HasIndexQuery(std::string_view table, std::string_view index) const = 0;
  virtual Result<bool> HasConstraint(const Context& ctx, const Session& s, std::string_view table,
                                     std::string_view name) const = 0;
  virtual Result<std::vector<ColumnInfo>> Columns(const Context& ctx, const Session& s,
                                                  std::string_view table) const = 0;
  virtual Result<std::vector<IndexInfo>> Indexes(const Context& ctx, const Session& s,
                                                 std::string_view table) const = 0;
  virtual bool can_add_constraints() const = 0;
};

std::unique_ptr<Dialect> NewPostgresDialect(std::string dsn);
std::unique_ptr<Dialect> NewSqliteDialect(std::string dsn);

class Pool;
struct TxState;

// A connection taken from the pool; gives it back when destroyed (or drops it when it is unusable
// or still inside a transaction).
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();
  Conn* operator->() const { return conn_.get(); }
  Conn* get() const { return conn_.get(); }
  // Gives the connection back now.
  void Reset();
  // Closes the connection instead of giving it back (its session state goes with it).
  void Discard();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::unique_ptr<Dialect> dialect, const Options& options);
  ~Pool();

  const Dialect& dialect() const { return *dialect_; }
  // The statement observer of the options, or nullptr when none is set.
  const StatementObserver* observer() const { return observed_ ? &observer_ : nullptr; }
  // A connection: an idle one, a new one under the limit, or the next one given back (waiting with
  // the context).
  Result<Lease> Acquire(const Context& ctx);
  void Give(std::unique_ptr<Conn> conn);
  // Keeps an eye on a bound transaction with a deadline that holds a connection of the pool: while
  // the pool waits for a connection, it asks the transaction's context when the deadline passes,
  // which rolls the transaction back and gives its connection back.
  void Watch(const std::shared_ptr<TxState>& tx);
  // Closes a connection taken with Acquire, freeing its place under the limit.
  void Drop(std::unique_ptr<Conn> conn);
  void CloseIdle();

 private:
  std::unique_ptr<Dialect> dialect_;
  StatementObserver observer_;
  bool observed_ = false;
  int max_open_;
  int max_idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  std::vector<std::weak_ptr<TxState>> watched_;
};

// A connection held by sessions rather than taken per statement: a transaction's, or a dedicated
// one (Session::WithDedicatedConnection).
//
// Two locks. mu serialises the sessions' own use of the connection and is held for a whole
// statement. state_mu guards the fields below it (and the state of the transaction on the
// connection); it is held only for short steps, never across a statement or a call into a
// context, so that the callback of a context-bound transaction (which may run on any thread, also
// on the one inside a statement) can always take it at once. Whoever takes mu marks the connection
// busy under state_mu for the statement's duration; the callback rolls back itself only when it is
// not busy, and otherwise interrupts the statement and leaves the rollback to the thread in it.
struct Pinned {
  std::mutex mu;
  std::mutex state_mu;
  Lease lease;
  bool released = false;  // a dedicated connection after its callback: closed
  bool busy = false;      // a statement (or the end of a transaction) runs on it
  // A bound transaction whose context ended during the statement: the statement's thread rolls it
  // back when the statement returns.
  std::shared_ptr<TxState> abandon;
};

// The transaction a session is bound to: its connection (its own, or the dedicated connection of
// the session that began it) and its state. done and aborted are guarded by pin->state_mu,
// next_savepoint by pin->mu.
struct TxState {
  std::shared_ptr<Pinned> pin;
  std::shared_ptr<Pool> pool;
  bool own_connection = true;  // false: the connection stays with the dedicated session
  bool done = false;
  Error aborted;                // the context's error once its end rolled the transaction back
  bool explicit_begin = false;  // opened by Session::Begin
  uint32_t next_savepoint = 0;
  Context ctx;  // the context the transaction is bound to
  std::optional<Context::Clock::time_point> deadline;
  Context::Registration bound;  // last: unregistered first when the state goes
};

struct SessionAccess {
  static const std::shared_ptr<Pool>& pool(const Session& s) { return s.pool_; }
  static const std::shared_ptr<TxState>& tx(const Session& s) { return s.tx_; }
  static const std::shared_ptr<Pinned>& dedicated(const Session& s) { return s.dedicated_; }
  static uint32_t savepoint_depth(const Session& s) { return s.savepoint_depth_; }
};

// Runs a statement on the session's transaction connection or on a pooled one. A cleanup
// statement (ROLLBACK TO SAVEPOINT) is reported to the observer but not refused by it.
Result<ResultSet> Run(const Context& ctx, const Session& s, std::string_view sql,
                      std::vector<Arg>&& args, bool cleanup = false,
                      const std::function<void()>* meanwhile = nullptr);
// Runs a parameterless script likewise.
Status RunScript(const Context& ctx, const Session& s, std::string_view script);

// "name" with inner quotes doubled.
std::string QuoteIdent(std::string_view name);

// A field's value as written: JSON fields bind as JSON text, a NOT NULL bytes field writes empty
// bytes rather than NULL.
Value BindField(const FieldDef& field, const void* record);
Value NormalizeForColumn(const FieldDef& field, Value v);

}  // namespace zelnor::orm::internal
