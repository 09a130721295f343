// Internal: the connection and dialect interfaces behind a Session, the pool, and statement
// compilation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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
};

// Rewrites "?" placeholders of sql for the dialect (numbered: "$1", "$2", ...; else "?"), expanding
// list arguments and splicing expressions; appends to out. Fails when the counts of placeholders
// and arguments differ.
Status Compile(std::string_view sql, std::span<const Arg> args, bool numbered, Statement* out);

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
  // True when no transaction is open on it.
  virtual bool OutsideTransaction() = 0;
};

// What differs between databases.
class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual std::string_view name() const = 0;
  virtual bool numbered_placeholders() const = 0;
  virtual bool supports_row_locks() const = 0;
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
  virtual bool can_add_constraints() const = 0;
};

std::unique_ptr<Dialect> NewPostgresDialect(std::string dsn);
std::unique_ptr<Dialect> NewSqliteDialect(std::string dsn);

class Pool;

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
  // A connection: an idle one, a new one under the limit, or the next one given back (waiting with
  // the context).
  Result<Lease> Acquire(const Context& ctx);
  void Give(std::unique_ptr<Conn> conn);
  // Closes a connection taken with Acquire, freeing its place under the limit.
  void Drop(std::unique_ptr<Conn> conn);
  void CloseIdle();

 private:
  std::unique_ptr<Dialect> dialect_;
  int max_open_;
  int max_idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
};

// A connection held by sessions rather than taken per statement: a transaction's, or a dedicated
// one (Session::WithDedicatedConnection). The mutex serialises the statements on it.
struct Pinned {
  std::mutex mu;
  Lease lease;
  bool released = false;  // a dedicated connection after its callback: closed
};

// The transaction a session is bound to: its connection (its own, or the dedicated connection of
// the session that began it) and its state, guarded by pin->mu.
struct TxState {
  std::shared_ptr<Pinned> pin;
  bool own_connection = true;  // false: the connection stays with the dedicated session
  bool done = false;
  bool explicit_begin = false;  // opened by Session::Begin
  uint32_t next_savepoint = 0;
};

struct SessionAccess {
  static const std::shared_ptr<Pool>& pool(const Session& s) { return s.pool_; }
  static const std::shared_ptr<TxState>& tx(const Session& s) { return s.tx_; }
  static const std::shared_ptr<Pinned>& dedicated(const Session& s) { return s.dedicated_; }
};

// Runs a statement on the session's transaction connection or on a pooled one.
Result<ResultSet> Run(const Context& ctx, const Session& s, std::string_view sql,
                      std::span<const Arg> args);

// "name" with inner quotes doubled.
std::string QuoteIdent(std::string_view name);

// A field's value as written: JSON fields bind as JSON text, a NOT NULL bytes field writes empty
// bytes rather than NULL.
Value BindField(const FieldDef& field, const void* record);
Value NormalizeForColumn(const FieldDef& field, Value v);

}  // namespace zelnor::orm::internal
