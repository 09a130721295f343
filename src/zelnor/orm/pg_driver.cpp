// The PostgreSQL dialect on libpq's asynchronous API: statements are sent with PQsendQueryParams
// and the socket is polled together with an eventfd that the context's cancellation writes to, so a
// cancelled or expired context cancels the statement on the server (PQcancel) without any thread of
// our own.

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "zelnor/base/strings.h"
#include "zelnor/orm/driver.h"

namespace zelnor::orm::internal {

namespace {

// What information_schema shows of the catalogues, for the introspection queries below (c: the
// relation, n: its schema, a: a column, t: its type, bt: a domain's base type).
// A relation of the current user's view: a table, view, foreign or partitioned table of a schema
// that is not another session's temporary one, that the user owns (through a role) or holds some
// right on.
constexpr std::string_view kTableVisible =
    "(pg_catalog.pg_has_role(c.relowner, 'USAGE') OR pg_catalog.has_table_privilege(c.oid, "
    "'SELECT, INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER') OR "
    "pg_catalog.has_any_column_privilege(c.oid, 'SELECT, INSERT, UPDATE, REFERENCES'))";
// A column shown: not a system or dropped one, of such a relation, with a right on the column.
constexpr std::string_view kColumnVisible =
    "a.attnum > 0 AND NOT a.attisdropped AND c.relkind IN ('r', 'v', 'f', 'p') AND NOT "
    "pg_catalog.pg_is_other_temp_schema(c.relnamespace) AND (pg_catalog.pg_has_role(c.relowner, "
    "'USAGE') OR pg_catalog.has_column_privilege(c.oid, a.attnum, 'SELECT, INSERT, UPDATE, "
    "REFERENCES'))";
// The column's data_type text: ARRAY, a built-in type's name without modifiers (a domain's base
// type), or USER-DEFINED. A built-in type is one of pg_catalog's, compared by the schema's OID so
// that the query joins no namespace for it.
constexpr std::string_view kColumnDataType =
    "CASE WHEN t.typtype = 'd' THEN CASE WHEN bt.typelem <> 0 AND bt.typlen = -1 THEN 'ARRAY' "
    "WHEN bt.typnamespace = 'pg_catalog'::regnamespace THEN pg_catalog.format_type(t.typbasetype, "
    "NULL) ELSE 'USER-DEFINED' END ELSE CASE WHEN t.typelem <> 0 AND t.typlen = -1 THEN 'ARRAY' "
    "WHEN t.typnamespace = 'pg_catalog'::regnamespace THEN pg_catalog.format_type(a.atttypid, "
    "NULL) ELSE 'USER-DEFINED' END END";

// Type OIDs (pg_type.h).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kJsonOid = 114;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestamptzOid = 1184;
constexpr Oid kJsonbOid = 3802;

// How long a cancelled statement may take to stop before its connection is given up.
constexpr auto kCancelGrace = std::chrono::seconds(10);

// The session settings every connection gets: times in UTC and ISO form, floats in their shortest
// exact form.
constexpr const char* kSessionSetup =
    "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, MDY'; SET IntervalStyle = 'postgres'; "
    "SET extra_float_digits = 3";

Error ErrorFromResult(const PGresult* res) {
  auto field = [res](int code) -> std::string {
    const char* v = PQresultErrorField(res, code);
    return v == nullptr ? std::string() : std::string(v);
  };
  DbError db;
  db.dialect = "postgres";
  db.severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
  if (db.severity.empty()) db.severity = field(PG_DIAG_SEVERITY);
  db.sqlstate = field(PG_DIAG_SQLSTATE);
  db.message = field(PG_DIAG_MESSAGE_PRIMARY);
  db.detail = field(PG_DIAG_MESSAGE_DETAIL);
  db.hint = field(PG_DIAG_MESSAGE_HINT);
  db.schema = field(PG_DIAG_SCHEMA_NAME);
  db.table = field(PG_DIAG_TABLE_NAME);
  db.column = field(PG_DIAG_COLUMN_NAME);
  db.constraint = field(PG_DIAG_CONSTRAINT_NAME);
  if (db.message.empty()) {
    std::string_view msg = PQresultErrorMessage(res);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.remove_suffix(1);
    db.message = std::string(msg);
  }
  std::string text = fmt::format(
      "{}: {} (SQLSTATE {})", db.severity.empty() ? "ERROR" : db.severity, db.message, db.sqlstate);
  return Error::Typed(std::move(text), std::move(db));
}

Error ConnectionError(PGconn* conn, std::string_view what) {
  std::string_view msg = conn == nullptr ? "out of memory" : PQerrorMessage(conn);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.remove_suffix(1);
  DbError db;
  db.dialect = "postgres";
  db.sqlstate = "08006";
  db.message = std::string(msg);
  return Error::Typed(fmt::format("{}: {}", what, msg), std::move(db));
}

// How a column's text cells convert, by its type.
CellType CellTypeOf(Oid type) {
  switch (type) {
    case kBoolOid:
      return CellType::kBool;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid:
      return CellType::kInt;
    case kFloat4Oid:
    case kFloat8Oid:
      return CellType::kFloat;
    case kByteaOid:
      return CellType::kBytea;
    case kJsonOid:
    case kJsonbOid:
      return CellType::kJson;
    case kDateOid:
    case kTimestampOid:
    case kTimestamptzOid:
      return CellType::kTime;
    default:
      return CellType::kText;
  }
}

// Whether bytea text decodes (CellValue fails only on a hex form with a non-hex pair).
bool ByteaDecodes(std::string_view text) { return HexByteaDecodes(text); }

// The rows of a result left in libpq's PGresult, which it owns: record mapping reads the cells in
// place, without a Value per cell.
class PgCells final : public CellSource {
 public:
  PgCells(PGresult* res, std::vector<CellType> types) : res_(res), types_(std::move(types)) {}
  ~PgCells() override { PQclear(res_); }
  PgCells(const PgCells&) = delete;
  PgCells& operator=(const PgCells&) = delete;

  Cell At(size_t row, size_t column) const override {
    const int r = static_cast<int>(row), c = static_cast<int>(column);
    const int length = PQgetlength(res_, r, c);
    // NULL reads as an empty value: only those need asking.
    if (length == 0 && PQgetisnull(res_, r, c) != 0) return Cell{{}, types_[column], true};
    return Cell{std::string_view(PQgetvalue(res_, r, c), static_cast<size_t>(length)),
                types_[column], false};
  }

 private:
  PGresult* res_;
  std::vector<CellType> types_;
};

class PgConn final : public Conn {
 public:
  PgConn(PGconn* conn, int wake_fd) : conn_(conn), wake_fd_(wake_fd), cancel_(PQgetCancel(conn)) {}
  ~PgConn() override {
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
    if (conn_ != nullptr) PQfinish(conn_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  Result<ResultSet> Execute(const Context& ctx, const Statement& stmt) override {
    if (Error e = ctx.Err(); !e.IsNil()) return Fail(e);
    if (interrupted_.load(std::memory_order_acquire)) return Fail(context::Canceled);
    if (Status st = Settle(); !st) return Fail(st.error());
    const size_t n = stmt.params.size();
    // Parameters: text format, except bytea (binary); types left to the server except where the
    // value's own type must count (integers, floats, booleans, times, bytes).
    // The parameter arrays live in the connection and keep their capacity between statements.
    std::vector<Oid>& types = types_;
    std::vector<const char*>& values = values_;
    std::vector<int>& lengths = lengths_;
    std::vector<int>& formats = formats_;
    std::vector<std::string>& texts = texts_;
    types.assign(n, 0);
    values.assign(n, nullptr);
    lengths.assign(n, 0);
    formats.assign(n, 0);
    if (texts.size() < n) texts.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const Value& v = stmt.params[i];
      switch (v.kind()) {
        case Value::Kind::kNull:
          continue;
        case Value::Kind::kInt: {
          // Written into the connection's buffer: no string is made a parameter.
          char buf[24];
          auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.int_value());
          texts[i].assign(buf, p);
          types[i] = kInt8Oid;
          break;
        }
        case Value::Kind::kFloat: {
          double d = v.float_value();
          if (d != d) {
            texts[i] = "NaN";
          } else if (d == std::numeric_limits<double>::infinity()) {
            texts[i] = "Infinity";
          } else if (d == -std::numeric_limits<double>::infinity()) {
            texts[i] = "-Infinity";
          } else {
            char buf[32];
            auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
            texts[i].assign(buf, p);
          }
          types[i] = kFloat8Oid;
          break;
        }
        case Value::Kind::kBool:
          texts[i] = v.bool_value() ? "t" : "f";
          types[i] = kBoolOid;
          break;
        case Value::Kind::kTime:
          texts[i] = FormatTimestampPostgres(v.time_micros());
          types[i] = kTimestamptzOid;
          break;
        case Value::Kind::kBytes:
          values[i] = v.text().data();
          lengths[i] = static_cast<int>(v.text().size());
          formats[i] = 1;
          types[i] = kByteaOid;
          continue;
        case Value::Kind::kText:
        case Value::Kind::kJson:
          values[i] = v.text().c_str();
          continue;
      }
      values[i] = texts[i].c_str();
    }
    if (PQsendQueryParams(conn_, stmt.sql.c_str(), static_cast<int>(n), types.data(), values.data(),
                          lengths.data(), formats.data(), 0) == 0) {
      return Fail(ConnectionError(conn_, "send statement"));
    }
    // The connection blocks while sending: the server has the whole statement by now.
    if (stmt.meanwhile != nullptr) (*stmt.meanwhile)();
    return Await(ctx);
  }

  Status ExecScript(const Context& ctx, std::string_view script) override {
    if (Error e = ctx.Err(); !e.IsNil()) return e;
    if (interrupted_.load(std::memory_order_acquire)) return context::Canceled;
    if (Status st = Settle(); !st) return Fail(st.error());
    std::string text(script);
    if (PQsendQuery(conn_, text.c_str()) == 0) return ConnectionError(conn_, "send script");
    Result<ResultSet> rs = Await(ctx);
    if (!rs) return Fail(rs.error());
    return Ok();
  }

  bool Healthy() override { return !broken_ && PQstatus(conn_) == CONNECTION_OK; }
  bool OutsideTransaction() override {
    return rollback_pending_ || PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

  void Interrupt() override {
    interrupted_.store(true, std::memory_order_release);
    woken_.store(true, std::memory_order_release);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(wake_fd_, &one, sizeof one);
  }
  void ClearInterrupt() override { interrupted_.store(false, std::memory_order_release); }

  bool AbortTransaction() override {
    if (PQsendQuery(conn_, "ROLLBACK") == 0) {
      broken_ = true;
      return false;
    }
    rollback_pending_ = true;
    return true;
  }

  // Reads the results of the statement just sent. The first error wins; otherwise the last result
  // with rows (or the last command) is returned.
  Result<ResultSet> Await(const Context& ctx) {
    Context::Registration registration;
    bool registered = false;
    bool cancelled = false;
    std::chrono::steady_clock::time_point give_up{};
    Error failure;
    ResultSet last;
    for (;;) {
      if (PQisBusy(conn_) == 0) {
        PGresult* res = PQgetResult(conn_);
        if (res == nullptr) break;
        ExecStatusType status = PQresultStatus(res);
        if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) {
          if (failure.IsNil()) failure = ErrorFromResult(res);
        } else if (status == PGRES_BAD_RESPONSE) {
          if (failure.IsNil()) failure = ConnectionError(conn_, "bad response");
        } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT ||
                   status == PGRES_COPY_BOTH) {
          if (failure.IsNil()) failure = Errorf("orm: COPY is not supported");
          broken_ = true;
        } else if (failure.IsNil()) {
          Result<ResultSet> rs = Convert(&res);
          if (!rs) {
            failure = rs.error();
          } else {
            last = std::move(*rs);
          }
        }
        if (res != nullptr) PQclear(res);
        continue;
      }
      if (!cancelled) {
        if (!registered) {
          registered = true;
          registration = ctx.OnDone([this] {
            woken_.store(true, std::memory_order_release);
            uint64_t one = 1;
            [[maybe_unused]] ssize_t w = write(wake_fd_, &one, sizeof one);
          });
        }
        if (interrupted_.load(std::memory_order_acquire) || !ctx.Err().IsNil()) {
          cancelled = true;
          give_up = std::chrono::steady_clock::now() + kCancelGrace;
          char errbuf[256];
          if (cancel_ == nullptr || PQcancel(cancel_, errbuf, sizeof errbuf) == 0) {
            broken_ = true;
            break;
          }
        }
      }
      int timeout_ms = -1;
      if (cancelled) {
        auto left = give_up - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
          broken_ = true;
          break;
        }
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      } else if (auto rem = ctx.Remaining()) {
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*rem).count());
      }
      pollfd fds[2] = {{PQsocket(conn_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int ready = poll(fds, cancelled ? 1 : 2, timeout_ms);
      if (ready < 0 && errno != EINTR) {
        broken_ = true;
        failure = Errorf("orm: poll: %s", std::string(strerror(errno)));
        break;
      }
      if (!cancelled && (fds[1].revents & POLLIN) != 0 &&
          woken_.exchange(false, std::memory_order_acq_rel)) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof count);
      }
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (PQconsumeInput(conn_) == 0) {
          broken_ = true;
          if (failure.IsNil()) failure = ConnectionError(conn_, "read result");
          break;
        }
      }
    }
    registration.Release();
    // A wake-up that raced with the end of the statement must not wake the next one.
    if (woken_.exchange(false, std::memory_order_acq_rel)) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof count);
    }
    if (cancelled) {
      // A cancel request can overtake the statement's end and hit the next statement on this
      // connection: it is not given back to the pool.
      broken_ = true;
      Error e = ctx.Err();
      return Fail(e.IsNil() ? context::Canceled : e);
    }
    if (!failure.IsNil()) return Fail(failure);
    return last;
  }

 private:
  // Reads the answer to the ROLLBACK that AbortTransaction sent, before the next statement.
  Status Settle() {
    if (!rollback_pending_) return Ok();
    rollback_pending_ = false;
    auto [ctx, cancel] = WithTimeout(Context::Background(), kCancelGrace);
    Result<ResultSet> rs = Await(ctx);
    cancel();
    if (!rs || PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      broken_ = true;
      return Errorf("orm: the connection's transaction was not rolled back: %s",
                    rs ? std::string("still open") : rs.error().Text());
    }
    return Ok();
  }

  // The result's rows. They stay in the PGresult, which the result set then owns (*res is set to
  // null), unless a bytea cell would not decode: such rows are made into values here, so that the
  // malformed text fails the statement.
  Result<ResultSet> Convert(PGresult** res_in) {
    PGresult* res = *res_in;
    const int rows = PQntuples(res);
    const int cols = PQnfields(res);
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(cols));
    std::vector<CellType> types(static_cast<size_t>(cols));
    bool bad_bytea = false;
    for (int c = 0; c < cols; ++c) {
      names.emplace_back(PQfname(res, c));
      types[static_cast<size_t>(c)] = CellTypeOf(PQftype(res, c));
      if (types[static_cast<size_t>(c)] != CellType::kBytea) continue;
      for (int r = 0; r < rows && !bad_bytea; ++r) {
        bad_bytea = PQgetisnull(res, r, c) == 0 &&
                    !ByteaDecodes(std::string_view(PQgetvalue(res, r, c),
                                                   static_cast<size_t>(PQgetlength(res, r, c))));
      }
    }
    int64_t affected = rows;
    const char* tuples = PQcmdTuples(res);
    if (tuples != nullptr && *tuples != '\0') affected = std::strtoll(tuples, nullptr, 10);
    std::string command = PQcmdStatus(res);
    if (rows > 0 && cols > 0 && !bad_bytea) {
      auto cells = std::make_shared<const PgCells>(res, std::move(types));
      *res_in = nullptr;
      ResultSet rs(std::move(names), std::move(cells), static_cast<size_t>(rows), affected);
      rs.set_command(std::move(command));
      return rs;
    }
    std::vector<Value> values;
    values.reserve(static_cast<size_t>(rows) * static_cast<size_t>(cols));
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        Cell cell{{}, types[static_cast<size_t>(c)], PQgetisnull(res, r, c) != 0};
        if (!cell.null) {
          cell.text =
              std::string_view(PQgetvalue(res, r, c), static_cast<size_t>(PQgetlength(res, r, c)));
        }
        Result<Value> v = CellValue(cell);
        if (!v) return Fail(v.error());
        values.push_back(std::move(*v));
      }
    }
    ResultSet rs(std::move(names), std::move(values), affected);
    rs.set_command(std::move(command));
    return rs;
  }

  PGconn* conn_;
  int wake_fd_;
  PGcancel* cancel_;
  std::atomic<bool> woken_{false};  // the context's callback wrote to wake_fd_
  std::atomic<bool> interrupted_{false};
  bool rollback_pending_ = false;  // a ROLLBACK was sent and its answer not yet read
  std::vector<Oid> types_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::vector<std::string> texts_;
  bool broken_ = false;
};

class PostgresDialect final : public Dialect {
 public:
  explicit PostgresDialect(std::string dsn) : dsn_(std::move(dsn)) {}

  std::string_view name() const override { return kPostgres; }
  bool numbered_placeholders() const override { return true; }
  bool text_holds_nul() const override { return false; }
  bool supports_row_locks() const override { return true; }

  Result<std::unique_ptr<Conn>> Connect(const Context& ctx) override {
    if (Error e = ctx.Err(); !e.IsNil()) return Fail(e);
    const char* keys[] = {"dbname", nullptr};
    const char* vals[] = {dsn_.c_str(), nullptr};
    PGconn* conn = PQconnectStartParams(keys, vals, 1);
    if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) {
      Error e = ConnectionError(conn, "connect");
      if (conn != nullptr) PQfinish(conn);
      return Fail(e);
    }
    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
      PQfinish(conn);
      return Fail(Errorf("orm: eventfd: %s", std::string(strerror(errno))));
    }
    Context::Registration registration = ctx.OnDone([wake_fd] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = write(wake_fd, &one, sizeof one);
    });
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
      if (state == PGRES_POLLING_FAILED) {
        Error e = ConnectionError(conn, "connect");
        PQfinish(conn);
        close(wake_fd);
        return Fail(e);
      }
      if (Error e = ctx.Err(); !e.IsNil()) {
        PQfinish(conn);
        registration.Release();
        close(wake_fd);
        return Fail(e);
      }
      int timeout_ms = -1;
      if (auto rem = ctx.Remaining()) {
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*rem).count());
      }
      pollfd fds[2] = {{PQsocket(conn),
                        static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                       {wake_fd, POLLIN, 0}};
      int ready = poll(fds, 2, timeout_ms);
      if (ready < 0 && errno != EINTR) {
        PQfinish(conn);
        registration.Release();
        close(wake_fd);
        return Fail(Errorf("orm: poll: %s", std::string(strerror(errno))));
      }
      if (ready > 0 && fds[0].revents != 0) state = PQconnectPoll(conn);
    }
    registration.Release();
    uint64_t drained;
    [[maybe_unused]] ssize_t r = read(wake_fd, &drained, sizeof drained);
    // Notices ("relation already exists, skipping") are not errors; keep them off standard error.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    auto pg = std::make_unique<PgConn>(conn, wake_fd);
    if (Status st = pg->ExecScript(ctx, kSessionSetup); !st) return Fail(st.error());
    return std::unique_ptr<Conn>(std::move(pg));
  }

  std::string ColumnType(const FieldDef& f) const override {
    if (!f.sql_type.empty()) return f.sql_type;
    switch (f.kind) {
      case SqlKind::kText:
        return f.size > 0 ? fmt::format("varchar({})", f.size) : "text";
      case SqlKind::kInt16:
        return f.auto_increment ? "smallserial" : "smallint";
      case SqlKind::kInt32:
        return f.auto_increment ? "serial" : "integer";
      case SqlKind::kInt64:
        return f.auto_increment ? "bigserial" : "bigint";
      case SqlKind::kFloat32:
        return "real";
      case SqlKind::kFloat64:
        return "double precision";
      case SqlKind::kBool:
        return "boolean";
      case SqlKind::kTime:
        return "timestamptz";
      case SqlKind::kBytes:
        return "bytea";
      case SqlKind::kJson:
        return "jsonb";
    }
    return "text";
  }
  std::string InlineAutoIncrementKey(const FieldDef&) const override { return {}; }

  std::string BeginStatement(const TxOptions& o) const override {
    std::string s = "BEGIN";
    switch (o.isolation) {
      case Isolation::kDefault:
        break;
      case Isolation::kReadCommitted:
        s += " ISOLATION LEVEL READ COMMITTED";
        break;
      case Isolation::kRepeatableRead:
        s += " ISOLATION LEVEL REPEATABLE READ";
        break;
      case Isolation::kSerializable:
        s += " ISOLATION LEVEL SERIALIZABLE";
        break;
    }
    if (o.read_only) s += " READ ONLY";
    return s;
  }

  // The introspection queries read the system catalogues with the rules of the
  // information_schema views they replace (the same rows and texts: tables, views, foreign and
  // partitioned tables that the current user may see, columns not dropped): planning one of those
  // views cost a millisecond (tables) to several (columns) a call, and a migration or a reader of
  // generic rows asks for every table it touches.
  Clause HasTableQuery(std::string_view table) const override {
    return Clause{
        "SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
        "c.relnamespace WHERE n.nspname = CURRENT_SCHEMA() AND c.relname = ? AND c.relkind IN "
        "('r', 'p') AND n.oid <> pg_catalog.pg_my_temp_schema() AND NOT "
        "pg_catalog.pg_is_other_temp_schema(n.oid) AND " +
            std::string(kTableVisible),
        MakeArgs(table)};
  }
  Clause HasColumnQuery(std::string_view table, std::string_view column) const override {
    return Clause{
        "SELECT count(*) FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = "
        "a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = "
        "CURRENT_SCHEMA() AND c.relname = ? AND a.attname = ? AND " +
            std::string(kColumnVisible),
        MakeArgs(table, column)};
  }
  Clause HasIndexQuery(std::string_view table, std::string_view index) const override {
    return Clause{
        "SELECT count(*) FROM pg_catalog.pg_index x JOIN pg_catalog.pg_class c ON c.oid = "
        "x.indrelid JOIN pg_catalog.pg_class i ON i.oid = x.indexrelid JOIN "
        "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = CURRENT_SCHEMA() "
        "AND c.relname = ? AND i.relname = ? AND c.relkind IN ('r', 'm', 'p') AND i.relkind IN "
        "('i', 'I')",
        MakeArgs(table, index)};
  }
  Result<bool> HasConstraint(const Context& ctx, const Session& s, std::string_view table,
                             std::string_view name) const override {
    Result<ResultSet> rs = s.Query(ctx,
                                   "SELECT count(*) FROM pg_constraint c JOIN pg_class t ON t.oid "
                                   "= c.conrelid JOIN pg_namespace n "
                                   "ON n.oid = t.relnamespace WHERE n.nspname = CURRENT_SCHEMA() "
                                   "AND t.relname = ? AND c.conname = ?",
                                   table, name);
    if (!rs) return Fail(rs.error());
    return !rs->empty() && rs->At(0, 0).int_value() > 0;
  }
  // The schema is a subquery and a type's schema is compared by OID: a join of five catalogues
  // plans in about 0.35 ms where the join of all eight took 0.6 (and 11 ms against 13 in a new
  // backend, whose caches are cold), and a migration asks once a table that exists.
  Result<std::vector<ColumnInfo>> Columns(const Context& ctx, const Session& s,
                                          std::string_view table) const override {
    Result<ResultSet> rs = s.Query(
        ctx,
        "SELECT a.attname::text, " + std::string(kColumnDataType) +
            ", CASE WHEN a.attnotnull OR (t.typtype = 'd' AND t.typnotnull) THEN 'NO' ELSE 'YES' "
            "END, CASE WHEN a.attgenerated = '' THEN pg_catalog.pg_get_expr(d.adbin, d.adrelid) "
            "END FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
            "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid LEFT JOIN pg_catalog.pg_type bt ON "
            "t.typtype = 'd' AND t.typbasetype = bt.oid LEFT JOIN pg_catalog.pg_attrdef d ON "
            "d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE c.relnamespace = (SELECT n.oid "
            "FROM pg_catalog.pg_namespace n WHERE n.nspname = CURRENT_SCHEMA()) AND c.relname = ? "
            "AND " +
            std::string(kColumnVisible) + " ORDER BY a.attnum",
        table);
    if (!rs) return Fail(rs.error());
    std::vector<ColumnInfo> out;
    for (size_t r = 0; r < rs->size(); ++r) {
      ColumnInfo c;
      c.name = rs->At(r, 0).text();
      c.data_type = rs->At(r, 1).text();
      c.nullable_known = rs->At(r, 2).text() == "YES" || rs->At(r, 2).text() == "NO";
      c.nullable = rs->At(r, 2).text() == "YES";
      if (!rs->At(r, 3).IsNull()) c.default_sql = rs->At(r, 3).text();
      out.push_back(std::move(c));
    }
    return out;
  }
  Result<std::vector<IndexInfo>> Indexes(const Context& ctx, const Session& s,
                                         std::string_view table) const override {
    // One row per key column: pg_get_indexdef with a column number renders that key alone (a
    // column name or an expression); indkey 0 marks an expression, indoption bit 1 DESC.
    Result<ResultSet> rs = s.Query(
        ctx,
        "SELECT ic.relname, x.indisunique, x.indisprimary, "
        "pg_get_indexdef(x.indexrelid, k.n, true), x.indkey[k.n - 1] = 0, "
        "(x.indoption[k.n - 1]::int & 1) = 1, COALESCE(pg_get_expr(x.indpred, x.indrelid, true), "
        "'') FROM pg_index x JOIN pg_class ic ON ic.oid = x.indexrelid JOIN pg_class t ON t.oid = "
        "x.indrelid JOIN pg_namespace n ON n.oid = t.relnamespace CROSS JOIN LATERAL "
        "generate_series(1, x.indnkeyatts) AS k(n) WHERE n.nspname = CURRENT_SCHEMA() AND "
        "t.relname = ? ORDER BY ic.relname, k.n",
        table);
    if (!rs) return Fail(rs.error());
    std::vector<IndexInfo> out;
    for (size_t r = 0; r < rs->size(); ++r) {
      const std::string& name = rs->At(r, 0).text();
      if (out.empty() || out.back().name != name) {
        IndexInfo info;
        info.name = name;
        info.unique = rs->At(r, 1).bool_value();
        info.primary = rs->At(r, 2).bool_value();
        info.predicate = rs->At(r, 6).text();
        out.push_back(std::move(info));
      }
      out.back().keys.push_back(IndexKey{.text = rs->At(r, 3).text(),
                                         .expression = rs->At(r, 4).bool_value(),
                                         .descending = rs->At(r, 5).bool_value()});
    }
    return out;
  }
  bool can_add_constraints() const override { return true; }

 private:
  std::string dsn_;
};

}  // namespace

std::unique_ptr<Dialect> NewPostgresDialect(std::string dsn) {
  return std::make_unique<PostgresDialect>(std::move(dsn));
}

}  // namespace zelnor::orm::internal
