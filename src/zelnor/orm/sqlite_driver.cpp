// The SQLite dialect on sqlite3. A statement is interrupted through the progress handler once its
// context is done; waits for a locked database poll the context too.

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "zelnor/base/strings.h"
#include "zelnor/orm/driver.h"

namespace zelnor::orm::internal {

namespace {

// Runs SQL on SQLite databases through the sqlite3 C API and answers questions about their schema.
// The dialect opens connections and builds catalog queries; each connection owns its sqlite3
// handle, a cache of prepared statements and a Watch. Before a statement runs, the connection puts
// the caller's context in the Watch, where the progress and busy handlers look it up while SQLite
// works. When either handler gives up, SQLite returns an interrupt or busy code, which is turned
// back into the context's error or a cancellation. Other failures become a DbError with an
// SQLSTATE.
constexpr size_t kStatementCacheSize = 64;
// How long a statement waits for a database locked by another connection.
constexpr auto kBusyWait = std::chrono::seconds(5);

// Byte order (memcmp, a shorter prefix first): the order of PostgreSQL's "C" collation.
int SqliteByteOrder(void*, int a_len, const void* a, int b_len, const void* b) {
  const int common = std::min(a_len, b_len);
  // With an empty side there is nothing to compare, and memcmp must not be given a pointer that
  // may be null.
  if (common > 0) {
    if (int c = std::memcmp(a, b, static_cast<size_t>(common)); c != 0) return c;
  }
  // On equal common bytes the length decides: "ab" against "abc" shares 2 equal bytes and gives
  // -1.
  return a_len < b_len ? -1 : (a_len > b_len ? 1 : 0);
}

// The key texts (without ASC/DESC) and the predicate of a CREATE INDEX statement as written.
struct SqliteIndexText {
  std::vector<std::string> keys;
  std::string predicate;
};

// Splits "CREATE [UNIQUE] INDEX name ON table (key, ...) [WHERE predicate]" at its top-level
// parentheses and commas, skipping quoted text ('...', "...", `...`, [...]).
bool SqliteAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One pass that tracks parenthesis depth. For "CREATE INDEX i ON t (lower(a) DESC, b) WHERE b > 0"
// the keys are "lower(a)" and "b", and the predicate is "b > 0". The order of the keys is that of
// the statement, which Indexes relies on to match them by position.
SqliteIndexText SplitCreateIndex(std::string_view sql) {
  SqliteIndexText out;
  int depth = 0;
  size_t open = std::string_view::npos;
  size_t item_start = 0;
  size_t close = std::string_view::npos;
  auto trim = [](std::string_view v) {
    while (!v.empty() && SqliteAsciiSpace(v.front())) v.remove_prefix(1);
    while (!v.empty() && SqliteAsciiSpace(v.back())) v.remove_suffix(1);
    return v;
  };
  auto add_key = [&](std::string_view item) {
    item = trim(item);
    for (std::string_view order : {"DESC", "ASC"}) {
      // The word must follow white space and leave something before it, so a column named "desc"
      // or "xdesc" keeps its full name.
      if (item.size() > order.size() && EqualFold(item.substr(item.size() - order.size()), order) &&
          SqliteAsciiSpace(item[item.size() - order.size() - 1])) {
        item = trim(item.substr(0, item.size() - order.size()));
        break;
      }
    }
    out.keys.emplace_back(item);
  };
  // The scan ends at the parenthesis that closes the key list, so parentheses and commas in the
  // predicate are not taken for keys.
  for (size_t i = 0; i < sql.size() && close == std::string_view::npos; ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char end = c == '[' ? ']' : c;
      for (++i; i < sql.size(); ++i) {
        if (sql[i] != end) continue;
        // Only quotes can be doubled; a bracketed name ends at its first ']'.
        if (end != ']' && i + 1 < sql.size() && sql[i + 1] == end) {
          ++i;  // a doubled quote inside the text
          continue;
        }
        break;
      }
      // Here i stands on the closing quote, and the loop's own increment steps past it.
      continue;
    }
    if (c == '(') {
      // Only the first parenthesis at depth 0 opens the key list; one inside a key, as in
      // "lower(a)", merely raises the depth to 2.
      if (depth++ == 0 && open == std::string_view::npos) {
        open = i;
        item_start = i + 1;
      }
    } else if (c == ')') {
      if (--depth == 0 && open != std::string_view::npos) {
        add_key(sql.substr(item_start, i - item_start));
        close = i;
      }
    } else if (c == ',' && depth == 1) {
      add_key(sql.substr(item_start, i - item_start));
      item_start = i + 1;
    }
  }
  // Without a closed list, the keys split off so far are returned with no predicate.
  if (close == std::string_view::npos) return out;
  std::string_view rest = trim(sql.substr(close + 1));
  if (rest.size() > 5 && EqualFold(rest.substr(0, 5), "WHERE") && SqliteAsciiSpace(rest[5])) {
    out.predicate = std::string(trim(rest.substr(5)));
  }
  return out;
}

// Tries the exact extended code first, then falls back to the primary code in the low byte.
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY, so it gets the same state as a
// plain busy error. An empty result means there is no matching state.
std::string_view SqlStateOf(int extended) {
  switch (extended) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return "23505";
    case SQLITE_CONSTRAINT_NOTNULL:
      return "23502";
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return "23503";
    case SQLITE_CONSTRAINT_CHECK:
      return "23514";
    default:
      break;
  }
  switch (extended & 0xff) {
    case SQLITE_CONSTRAINT:
      return "23000";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "55P03";
    case SQLITE_INTERRUPT:
      return "57014";
    default:
      return "";
  }
}

// With a handle, the code and message are read from the connection's last error, so call this
// before any other sqlite3 call on it and before closing it. A failed open can leave no handle;
// then the text comes from the code alone.
Error SqliteError(sqlite3* db, int code) {
  DbError e;
  e.dialect = "sqlite";
  e.sqlite_code = db != nullptr ? sqlite3_extended_errcode(db) : code;
  e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  e.sqlstate = std::string(SqlStateOf(e.sqlite_code));
  // Copied first because e is moved in the same call; the DbError keeps its own message.
  std::string text = e.message;
  return Error::Typed(std::move(text), std::move(e));
}

// State shared with the SQLite callbacks. The flag is atomic so that Interrupt can be called from
// another thread while a statement runs; ctx and busy_since are plain fields and belong to the
// thread running the statement.
struct Watch {
  const Context* ctx = nullptr;
  std::chrono::steady_clock::time_point busy_since{};
  std::atomic<bool> interrupted{false};
};

// A nonzero return makes SQLite stop the running statement with SQLITE_INTERRUPT.
int ProgressHandler(void* arg) {
  const Watch* w = static_cast<const Watch*>(arg);
  if (w->interrupted.load(std::memory_order_acquire)) return 1;
  return w->ctx != nullptr && w->ctx->Done() ? 1 : 0;
}

// SQLite passes how many times it has already called the handler for this lock. Returning 0 gives
// up, and the statement fails with SQLITE_BUSY; returning 1 tries the lock again.
int BusyHandler(void* arg, int attempt) {
  Watch* w = static_cast<Watch*>(arg);
  if (w->interrupted.load(std::memory_order_acquire)) return 0;
  if (w->ctx != nullptr && w->ctx->Done()) return 0;
  auto now = std::chrono::steady_clock::now();
  // The first call of each wait restarts the clock, so kBusyWait limits one wait for a lock and
  // not the whole statement.
  if (attempt == 0) w->busy_since = now;
  if (now - w->busy_since > kBusyWait) return 0;
  // Attempts 0 to 9 sleep 1 ms for locks that are released quickly, later ones 5 ms. The short
  // sleeps also bound how late a cancelled context is noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 1 : 5));
  return 1;
}

class SqliteConn final : public Conn {
 public:
  // Takes ownership of db. SQLite keeps the address of watch_, so the object has to stay where it
  // was built. The progress handler runs about every 1000 virtual machine instructions.
  explicit SqliteConn(sqlite3* db) : db_(db) {
    sqlite3_progress_handler(db_, 1000, &ProgressHandler, &watch_);
    sqlite3_busy_handler(db_, &BusyHandler, &watch_);
  }
  // Statements are finalized first: sqlite3_close_v2 would otherwise keep the connection alive
  // until the last of them is gone.
  ~SqliteConn() override {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  // A context that is done or a pending interrupt stops the call before the meanwhile callback
  // runs. That callback finishes before SQLite starts on the statement.
  Result<ResultSet> Execute(const Context& ctx, const Statement& stmt) override {
    if (Error e = ctx.Err(); !e.IsNil()) return Fail(e);
    if (watch_.interrupted.load(std::memory_order_acquire)) return Fail(context::Canceled);
    if (stmt.meanwhile != nullptr) (*stmt.meanwhile)();
    watch_.ctx = &ctx;
    Result<ResultSet> out = Run(ctx, stmt);
    // The context belongs to the caller and may be gone after the return, so the handlers must not
    // keep its address.
    watch_.ctx = nullptr;
    return out;
  }

  Status ExecScript(const Context& ctx, std::string_view script) override {
    if (Error e = ctx.Err(); !e.IsNil()) return e;
    if (watch_.interrupted.load(std::memory_order_acquire)) return context::Canceled;
    watch_.ctx = &ctx;
    Status st = RunScript(ctx, script);
    watch_.ctx = nullptr;
    return st;
  }

  bool Healthy() override { return true; }
  // SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK.
  bool OutsideTransaction() override { return sqlite3_get_autocommit(db_) != 0; }

  // Only sets the flag, which the handlers and the next Execute or ExecScript read. It stays set,
  // and new statements are refused, until ClearInterrupt.
  void Interrupt() override { watch_.interrupted.store(true, std::memory_order_release); }
  void ClearInterrupt() override { watch_.interrupted.store(false, std::memory_order_release); }
  bool AbortTransaction() override {
    // SQLite rolls back by itself after some errors, and a second ROLLBACK would then fail.
    if (sqlite3_get_autocommit(db_) != 0) return true;
    // Calls RunScript directly because ExecScript refuses to work while the interrupt flag is set.
    // Autocommit is checked again to confirm that the transaction has ended.
    return RunScript(Context::Background(), "ROLLBACK").ok() && sqlite3_get_autocommit(db_) != 0;
  }

 private:
  // Busy and interrupt codes are often just the effect of a handler giving up, so they are
  // reported as the cause: first the context's own error, then Canceled. Any other code, such as a
  // constraint violation, is reported as it is even if the context is done by then.
  Error Failure(const Context& ctx, int rc) {
    // Extended result codes are switched on in Connect, so the primary code has to be masked out.
    const int primary = rc & 0xff;
    if ((primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY) && ctx.Done()) return ctx.Err();
    if ((primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY) &&
        watch_.interrupted.load(std::memory_order_acquire)) {
      return context::Canceled;
    }
    return SqliteError(db_, rc);
  }

  // Returns a statement owned by cache_; callers must not finalize it, and it is valid only until
  // a later Prepare empties the cache.
  Result<sqlite3_stmt*> Prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
    if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
    // SQLite reports success with no statement for text that holds only white space or comments.
    if (st == nullptr) return Fail(Errorf("orm: empty statement"));
    // For "SELECT 1; SELECT 2" SQLite compiles the first statement and leaves tail at the rest,
    // which would otherwise be dropped silently.
    if (tail != nullptr && !IsBlank(std::string_view(tail, sql.data() + sql.size() - tail))) {
      sqlite3_finalize(st);
      return Fail(Errorf("orm: one statement expected (use ExecScript for scripts): %s", sql));
    }
    // A full cache is emptied as a whole: the 65th distinct text finalizes the 64 before it. None
    // of them is running, since Run resets its statement before it returns.
    if (cache_.size() >= kStatementCacheSize) {
      for (auto& [k, v] : cache_) sqlite3_finalize(v);
      cache_.clear();
    }
    cache_.emplace(sql, st);
    return st;
  }

  Result<ResultSet> Run(const Context& ctx, const Statement& stmt) {
    Result<sqlite3_stmt*> prepared = Prepare(stmt.sql);
    if (!prepared) return Fail(prepared.error());
    sqlite3_stmt* st = *prepared;
    // Runs on every way out. The reset makes the cached statement reusable and ends its hold on
    // the database; clearing the bindings drops pointers into the caller's parameters.
    struct Reset {
      sqlite3_stmt* st;
      ~Reset() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      }
    } reset{st};
    // SQLite treats an unbound parameter as NULL, so a missing value would go unnoticed without
    // this check.
    if (static_cast<size_t>(sqlite3_bind_parameter_count(st)) != stmt.params.size()) {
      return Fail(Errorf("orm: the statement takes %d parameters, %d given",
                         sqlite3_bind_parameter_count(st), stmt.params.size()));
    }
    for (size_t i = 0; i < stmt.params.size(); ++i) {
      const Value& v = stmt.params[i];
      // SQLite numbers parameters from 1.
      const int idx = static_cast<int>(i + 1);
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case Value::Kind::kNull:
          rc = sqlite3_bind_null(st, idx);
          break;
        case Value::Kind::kInt:
        case Value::Kind::kBool:
          rc = sqlite3_bind_int64(st, idx, v.int_value());
          break;
        case Value::Kind::kFloat:
          rc = sqlite3_bind_double(st, idx, v.float_value());
          break;
        case Value::Kind::kText:
        case Value::Kind::kJson:
          // SQLITE_STATIC binds without a copy. The text lives in stmt.params, which outlasts the
          // run, and Reset clears the binding before Run returns.
          rc = sqlite3_bind_text64(st, idx, v.text().data(), v.text().size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
          break;
        case Value::Kind::kBytes:
          rc = sqlite3_bind_blob64(st, idx, v.text().data(), v.text().size(), SQLITE_STATIC);
          break;
        case Value::Kind::kTime: {
          std::string t = FormatTimestampSqlite(v.time_micros());
          // The formatted string dies at the end of this case, so SQLite has to make its own copy.
          rc = sqlite3_bind_text64(st, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
    }
    const int cols = sqlite3_column_count(st);
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      const char* name = sqlite3_column_name(st, c);
      names.emplace_back(name == nullptr ? "" : name);
    }
    // Values of all rows in one list, row by row: with 3 columns, row 1, column 2 (both from 0) is
    // at index 5.
    std::vector<Value> values;
    int64_t rows = 0;
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Fail(Failure(ctx, rc));
      ++rows;
      for (int c = 0; c < cols; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER:
            values.push_back(Value::Int(sqlite3_column_int64(st, c)));
            break;
          case SQLITE_FLOAT:
            values.push_back(Value::Float(sqlite3_column_double(st, c)));
            break;
          case SQLITE_TEXT: {
            const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
            // The length is read after sqlite3_column_text and the bytes are copied, because the
            // pointer is valid only until the next step or reset. Taking the length explicitly
            // keeps embedded zero bytes.
            values.push_back(
                Value::Text(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, c)))));
            break;
          }
          case SQLITE_BLOB: {
            const char* p = static_cast<const char*>(sqlite3_column_blob(st, c));
            const size_t n = static_cast<size_t>(sqlite3_column_bytes(st, c));
            // SQLite returns a null pointer for a blob of length zero.
            values.push_back(Value::Bytes(p == nullptr ? std::string() : std::string(p, n)));
            break;
          }
          // SQLITE_NULL is the one type left.
          default:
            values.emplace_back();
            break;
        }
      }
    }
    // sqlite3_changes64 keeps the count of the last write, so a read-only statement reports its
    // own number of rows instead.
    const int64_t affected = sqlite3_stmt_readonly(st) != 0 ? rows : sqlite3_changes64(db_);
    return ResultSet(std::move(names), std::move(values), affected);
  }

  // Compiles and runs one statement at a time, so a later statement can use a table created by an
  // earlier one. It opens no transaction: after a failure, the statements before it stay in effect
  // unless the script or the caller has a transaction open. Statements are not cached, and rows
  // are discarded.
  Status RunScript(const Context& ctx, std::string_view script) {
    std::string text(script);
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail);
      if (rc != SQLITE_OK) return SqliteError(db_, rc);
      p = tail;
      if (st == nullptr) continue;  // white space or a comment
      for (;;) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) continue;
        break;
      }
      if (rc != SQLITE_DONE) {
        // The error is built before the statement is finalized, while the connection still holds
        // its details.
        Error e = Failure(ctx, rc);
        sqlite3_finalize(st);
        return e;
      }
      sqlite3_finalize(st);
    }
    return Ok();
  }

  sqlite3* db_;
  Watch watch_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

class SqliteDialect final : public Dialect {
 public:
  explicit SqliteDialect(std::string dsn) : dsn_(std::move(dsn)) {}

  std::string_view name() const override { return kSqlite; }
  bool numbered_placeholders() const override { return false; }
  bool supports_row_locks() const override { return false; }
  // Each connection to a private in-memory database would see its own empty one, so those are held
  // to a single connection. An empty dsn counts too, because Connect opens it as ":memory:".
  int connection_limit() const override {
    const bool memory =
        dsn_ == ":memory:" || dsn_.empty() || dsn_.find("mode=memory") != std::string::npos;
    return memory ? 1 : 0;
  }

  Result<std::unique_ptr<Conn>> Connect(const Context& ctx) override {
    if (Error e = ctx.Err(); !e.IsNil()) return Fail(e);
    sqlite3* db = nullptr;
    // SQLITE_OPEN_URI allows names such as "file:x?mode=memory". SQLITE_OPEN_NOMUTEX turns off
    // SQLite's locking of the connection, so two threads must not use one connection at the same
    // time.
    int rc = sqlite3_open_v2(
        dsn_.empty() ? ":memory:" : dsn_.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
      Error e = SqliteError(db, rc);
      // A failed open usually still returns a handle, which has to be closed. The error has copied
      // its message by then.
      sqlite3_close_v2(db);
      return Fail(e);
    }
    sqlite3_extended_result_codes(db, 1);
    // PostgreSQL's "C" collation under its name, so that SQL written for both dialects (a CHECK
    // that compares ids, say) can ask for byte order with COLLATE "C".
    rc = sqlite3_create_collation_v2(db, "C", SQLITE_UTF8, nullptr, SqliteByteOrder, nullptr);
    if (rc != SQLITE_OK) {
      Error e = SqliteError(db, rc);
      sqlite3_close_v2(db);
      return Fail(e);
    }
    return std::unique_ptr<Conn>(std::make_unique<SqliteConn>(db));
  }

  // SQLite stores every integer width in the same way, so all of them share one type. A type given
  // in sql_type is used for text fields only.
  std::string ColumnType(const FieldDef& f) const override {
    switch (f.kind) {
      case SqlKind::kText:
        return f.sql_type.empty() ? "text" : f.sql_type;
      case SqlKind::kInt16:
      case SqlKind::kInt32:
      case SqlKind::kInt64:
        return "integer";
      case SqlKind::kFloat32:
      case SqlKind::kFloat64:
        return "real";
      case SqlKind::kBool:
        return "numeric";
      case SqlKind::kTime:
        return "datetime";
      case SqlKind::kBytes:
        return "blob";
      case SqlKind::kJson:
        return "text";
    }
    return "text";
  }
  // SQLite accepts AUTOINCREMENT only on an "integer PRIMARY KEY" column, so type and key are
  // written together in the column definition.
  std::string InlineAutoIncrementKey(const FieldDef& f) const override {
    (void)f;
    return "integer PRIMARY KEY AUTOINCREMENT";
  }

  std::string BeginStatement(const TxOptions&) const override { return "BEGIN"; }

  Clause HasTableQuery(std::string_view table) const override {
    return Clause{"SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                  MakeArgs(table)};
  }
  Clause HasColumnQuery(std::string_view table, std::string_view column) const override {
    return Clause{"SELECT count(*) FROM pragma_table_info(?) WHERE name = ?",
                  MakeArgs(table, column)};
  }
  Clause HasIndexQuery(std::string_view table, std::string_view index) const override {
    return Clause{
        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND name = ?",
        MakeArgs(table, index)};
  }
  // Searches the stored CREATE TABLE text for the constraint name, quoted or bare, ignoring case.
  // A missing table gives false, not an error.
  Result<bool> HasConstraint(const Context& ctx, const Session& s, std::string_view table,
                             std::string_view name) const override {
    Result<ResultSet> rs =
        s.Query(ctx, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", table);
    if (!rs) return Fail(rs.error());
    if (rs->empty()) return false;
    const std::string sql = ToLower(rs->At(0, 0).text());
    const std::string want = ToLower(name);
    // The trailing space keeps "ck_a" from matching "ck_ab".
    for (const std::string& form :
         {"constraint " + Session::QuoteIdentifier(want) + " ", "constraint " + want + " "}) {
      if (sql.find(form) != std::string::npos) return true;
    }
    return false;
  }
  Result<std::vector<ColumnInfo>> Columns(const Context& ctx, const Session& s,
                                          std::string_view table) const override {
    Result<ResultSet> rs = s.Query(
        ctx, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?) ORDER BY cid",
        table);
    if (!rs) return Fail(rs.error());
    std::vector<ColumnInfo> out;
    for (size_t r = 0; r < rs->size(); ++r) {
      ColumnInfo c;
      c.name = rs->At(r, 0).text();
      c.data_type = rs->At(r, 1).text();
      c.nullable_known = !rs->At(r, 2).IsNull();
      c.nullable = rs->At(r, 2).int_value() == 0;
      if (!rs->At(r, 3).IsNull()) c.default_sql = rs->At(r, 3).text();
      out.push_back(std::move(c));
    }
    return out;
  }
  Result<std::vector<IndexInfo>> Indexes(const Context& ctx, const Session& s,
                                         std::string_view table) const override {
    Result<ResultSet> list = s.Query(
        ctx,
        "SELECT l.name, l.\"unique\", l.origin, m.sql FROM pragma_index_list(?) AS l LEFT JOIN "
        "sqlite_master AS m ON m.type = 'index' AND m.name = l.name ORDER BY l.name",
        table);
    if (!list) return Fail(list.error());
    std::vector<IndexInfo> out;
    for (size_t r = 0; r < list->size(); ++r) {
      IndexInfo info;
      info.name = list->At(r, 0).text();
      info.unique = list->At(r, 1).int_value() != 0;
      info.primary = list->At(r, 2).text() == "pk";
      // Expressions and the predicate exist only in the statement that created the index
      // (automatic indexes have none and hold plain columns).
      SqliteIndexText written;
      if (!list->At(r, 3).IsNull()) written = SplitCreateIndex(list->At(r, 3).text());
      info.predicate = written.predicate;
      // Rows with "key" = 0 are columns SQLite appends to find the table row; they are not part of
      // the declared key.
      Result<ResultSet> keys = s.Query(
          ctx,
          "SELECT cid, name, \"desc\" FROM pragma_index_xinfo(?) WHERE \"key\" = 1 ORDER BY "
          "seqno",
          info.name);
      if (!keys) return Fail(keys.error());
      for (size_t k = 0; k < keys->size(); ++k) {
        IndexKey key;
        key.descending = keys->At(k, 2).int_value() != 0;
        // SQLite reports cid -2 for an expression, which has no column name. Its text is taken
        // from the same position in the parsed statement and stays unset if that has fewer keys.
        if (keys->At(k, 0).int_value() == -2) {
          key.expression = true;
          if (k < written.keys.size()) key.text = written.keys[k];
        } else {
          key.text = keys->At(k, 1).text();
        }
        info.keys.push_back(std::move(key));
      }
      out.push_back(std::move(info));
    }
    return out;
  }
  bool can_add_constraints() const override { return false; }

 private:
  std::string dsn_;
};

}  // namespace

// Opens nothing yet; a bad dsn shows up as an error from Connect.
std::unique_ptr<Dialect> NewSqliteDialect(std::string dsn) {
  return std::make_unique<SqliteDialect>(std::move(dsn));
}

}  // namespace zelnor::orm::internal
