#include "tests/support/database.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"

namespace zelnor::testsupport {

namespace {

std::string QuoteConnValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// A libpq connection closed when it goes out of scope.
using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Result<Conn> Connect(const std::string& dsn) {
  Conn conn(PQconnectdb(dsn.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return Fail(Errorf("connect to %s: %s", dsn, std::string(PQerrorMessage(conn.get()))));
  }
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

// Runs sql (one statement or a script) and returns the first column of the first row ("" when
// none).
Result<std::string> Run(PGconn* conn, const std::string& sql) {
  PGresult* res = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(res);
  Result<std::string> out = std::string();
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    out = Fail(Errorf("%s: %s", sql, std::string(PQresultErrorMessage(res))));
  } else if (PQntuples(res) > 0 && PQnfields(res) > 0) {
    out = std::string(PQgetvalue(res, 0, 0));
  }
  PQclear(res);
  return out;
}

Status RunOnServer(const std::string& dsn, const std::string& sql) {
  Result<Conn> conn = Connect(dsn);
  if (!conn) return Fail(conn.error());
  Result<std::string> r = Run(conn->get(), sql);
  return r ? Ok() : Status(r.error());
}

// How the reset reaches the database: a statement's first value ("" when none), and a script.
struct ResetRunner {
  std::function<Result<std::string>(const std::string&)> value;
  std::function<Status(const std::string&)> script;
};

// Brings a test database back to the state of a new one: every connection but the caller's is
// ended (and waited for, so that their session locks are gone), every schema is dropped with what
// it holds and an empty public schema is created as CREATE DATABASE makes it; large objects,
// database settings and the caller's own session locks go too.
Status ResetDatabaseWith(const ResetRunner& run, const std::string& name) {
  const std::string others =
      "FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
      "pg_backend_pid()";
  if (Result<std::string> r = run.value("SELECT count(pg_terminate_backend(pid)) " + others); !r) {
    return Fail(r.error());
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    Result<std::string> left = run.value("SELECT count(*) " + others);
    if (!left) return Fail(left.error());
    if (*left == "0") break;
    if (std::chrono::steady_clock::now() > give_up) {
      return Errorf("%s connections to %s did not end", *left, name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The schemas are listed and dropped in one statement, not in a PL/pgSQL block: the test's
  // backend would load the language for that block alone (about 10 ms of the server's time).
  Result<std::string> schemas = run.value(
      "SELECT coalesce(string_agg(quote_ident(nspname), ', '), '') FROM pg_namespace "
      "WHERE nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast') "
      "AND nspname NOT LIKE 'pg\\_temp\\_%' AND nspname NOT LIKE 'pg\\_toast\\_temp\\_%'");
  if (!schemas) return Fail(schemas.error());
  std::string script;
  if (!schemas->empty()) script = "DROP SCHEMA " + *schemas + " CASCADE;\n";
  return run.script(script + R"sql(
SELECT count(lo_unlink(oid)) FROM pg_largeobject_metadata;
SELECT pg_advisory_unlock_all();
CREATE SCHEMA public AUTHORIZATION pg_database_owner;
GRANT USAGE ON SCHEMA public TO PUBLIC;
COMMENT ON SCHEMA public IS 'standard public schema';
ALTER DATABASE )sql" +
                    name + " RESET ALL");
}

Status ResetDatabase(const std::string& dsn, const std::string& name) {
  Result<Conn> conn = Connect(dsn);
  if (!conn) return Fail(conn.error());
  PGconn* c = conn->get();
  return ResetDatabaseWith(ResetRunner{[c](const std::string& sql) { return Run(c, sql); },
                                       [c](const std::string& sql) -> Status {
                                         Result<std::string> r = Run(c, sql);
                                         return r ? Ok() : Status(r.error());
                                       }},
                           name);
}

// Test databases are pooled on the server and outlive the process that made them: creating one
// costs a copy of the template and a cold catalogue cache (about a quarter of a second of the
// server's time), and ctest runs every test in a process of its own. A process claims a database
// with a session-level advisory lock taken on its claim connection (one per server, open for the
// life of the process); the lock goes with the connection, so the databases of a process that has
// ended (normally or not) are free for the next one. A database is brought back to the state of a
// new one when it is taken, whoever used it before; one that cannot be reset is dropped.
//
// A server that scripts/test started for its run names a folder for file locks
// (ZELNOR_TEST_POSTGRES_LOCK_DIR; only the processes of this machine reach that server). There a
// process claims slot N with an exclusive lock on the folder's file slot-N.lock (released when the
// process ends, however it ends) and takes the database zt_slot_N: no claim connection, which on
// this machine costs about as much of the server's time as a test's own work (every new backend is
// a fork whose pages are copied on first write).
class DatabasePool {
 public:
  // A database of server_dsn, claimed by this process and reset; its name.
  Result<std::string> Take(const std::string& server_dsn) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < free_.size(); ++i) {
      if (free_[i].server_dsn != server_dsn) continue;
      std::string name = std::move(free_[i].name);
      const bool clean = free_[i].clean;
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
      if (clean) {
        MarkSlot(server_dsn, name, false);
        return name;
      }
      if (Ready(server_dsn, name)) return name;
    }
    if (const char* dir = std::getenv("ZELNOR_TEST_POSTGRES_LOCK_DIR");
        dir != nullptr && *dir != 0) {
      return TakeSlot(server_dsn, dir);
    }
    Result<PGconn*> claim = ClaimConnection(server_dsn);
    if (!claim) return Fail(claim.error());
    // The pooled databases no live process holds.
    PGresult* res =
        PQexec(*claim, "SELECT datname FROM pg_database WHERE datname LIKE 'zt\\_pool\\_%'");
    std::vector<std::string> names;
    if (PQresultStatus(res) == PGRES_TUPLES_OK) {
      for (int r = 0; r < PQntuples(res); ++r) names.emplace_back(PQgetvalue(res, r, 0));
    }
    PQclear(res);
    for (const std::string& name : names) {
      // A session takes an advisory lock it holds again: the databases this process holds (in
      // use by another of its tests) are not asked for.
      if (held_.contains(server_dsn + '\n' + name)) continue;
      Result<bool> claimed = TryClaim(*claim, name);
      if (!claimed) return Fail(claimed.error());
      if (!*claimed) continue;
      held_.insert(server_dsn + '\n' + name);
      if (Ready(server_dsn, name)) return name;
    }
    // None free: a new one, claimed before it exists so that no other process takes it first.
    const std::string name = "zt_pool_" + UniqueSuffix();
    Result<bool> claimed = TryClaim(*claim, name);
    if (!claimed) return Fail(claimed.error());
    if (!*claimed) return Fail(Errorf("claim test database %s: already claimed", name));
    held_.insert(server_dsn + '\n' + name);
    if (Status st = RunOnServer(server_dsn, "CREATE DATABASE " + name); !st.ok())
      return Fail(st.error());
    return name;
  }

  // Gives a database back for the next test of this process; it stays claimed. clean: the test
  // reset it on its own connection, so the next test takes it as it is (a slot says so in its
  // lock file, for the next process that takes it).
  void Put(std::string server_dsn, std::string name, bool clean) {
    std::lock_guard<std::mutex> lock(mu_);
    MarkSlot(server_dsn, name, clean);
    free_.push_back({std::move(server_dsn), std::move(name), clean});
  }

  // A suffix no other database name of the server has.
  static std::string UniqueSuffix() {
    static std::atomic<uint64_t> counter{0};
    std::random_device rd;
    return std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" +
           std::to_string(rd() % 1000000);
  }

 private:
  struct Entry {
    std::string server_dsn;
    std::string name;
    bool clean = false;
  };

  // A slot's lock file holds one byte 'c' while its database is known to be reset, and is empty
  // while a test may have written to it (a process that ends during a test leaves it so).
  void MarkSlot(const std::string& server_dsn, const std::string& name, bool clean) {
    auto it = slot_files_.find(server_dsn + '\n' + name);
    if (it == slot_files_.end()) return;
    const bool ok = clean ? ::pwrite(it->second, "c", 1, 0) == 1 : ::ftruncate(it->second, 0) == 0;
    if (!ok)
      std::fprintf(stderr, "mark test database %s: %s\n", name.c_str(), std::strerror(errno));
  }

  // The first slot whose lock file no process holds: its database, reset (or created when the
  // server has none of that name yet). A slot whose database cannot be reset gets a new one.
  Result<std::string> TakeSlot(const std::string& server_dsn, const std::string& dir) {
    for (int n = 0;; ++n) {
      const std::string name = "zt_slot_" + std::to_string(n);
      if (held_.contains(server_dsn + '\n' + name)) continue;
      const std::string path = dir + "/slot-" + std::to_string(n) + ".lock";
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return Fail(Errorf("open %s: %s", path, std::string(std::strerror(errno))));
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) continue;
        return Fail(Errorf("lock %s: %s", path, std::string(std::strerror(err))));
      }
      // Held for the life of the process: the descriptor is never closed.
      held_.insert(server_dsn + '\n' + name);
      slot_files_[server_dsn + '\n' + name] = fd;
      char mark = 0;
      if (::pread(fd, &mark, 1, 0) == 1 && mark == 'c') {
        MarkSlot(server_dsn, name, false);
        return name;
      }
      if (Ready(server_dsn, name)) return name;
      // Absent (a new server) or dropped as not resettable: made anew under the same name.
      if (Status st = RunOnServer(server_dsn, "CREATE DATABASE " + name); !st.ok()) {
        return Fail(st.error());
      }
      return name;
    }
  }

  Result<PGconn*> ClaimConnection(const std::string& server_dsn) {
    for (const auto& [dsn, conn] : claims_) {
      if (dsn == server_dsn) return conn.get();
    }
    Result<Conn> conn = Connect(server_dsn);
    if (!conn) return Fail(conn.error());
    claims_.emplace_back(server_dsn, std::move(*conn));
    return claims_.back().second.get();
  }

  // Takes the claim on a database name (free when no live process holds it).
  static Result<bool> TryClaim(PGconn* claim, const std::string& name) {
    const char* params[] = {name.c_str()};
    PGresult* res = PQexecParams(claim, "SELECT pg_try_advisory_lock(2052459374, hashtext($1))", 1,
                                 nullptr, params, nullptr, nullptr, 0);
    Result<bool> out = false;
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) {
      out =
          Fail(Errorf("claim test database %s: %s", name, std::string(PQresultErrorMessage(res))));
    } else {
      out = std::string_view(PQgetvalue(res, 0, 0)) == "t";
    }
    PQclear(res);
    return out;
  }

  // Resets a claimed database; one that cannot be reset is dropped (and stays claimed, by a name
  // that no longer exists).
  static bool Ready(const std::string& server_dsn, const std::string& name) {
    Result<std::string> dsn = WithDatabaseName(server_dsn, name);
    if (dsn && ResetDatabase(*dsn, name).ok()) return true;
    Status st = RunOnServer(server_dsn, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    if (!st.ok()) std::fprintf(stderr, "drop test database: %s\n", st.error().Text().c_str());
    return false;
  }

  std::mutex mu_;
  std::vector<Entry> free_;
  std::vector<std::pair<std::string, Conn>> claims_;
  std::set<std::string> held_;  // server and name of every database this process has claimed
  std::map<std::string, int> slot_files_;  // server and name of each slot held -> its lock file
};

DatabasePool& Pool() {
  // Never destroyed: the claim connections end with the process, and with them its claims.
  static DatabasePool* pool = new DatabasePool;
  return *pool;
}

}  // namespace

Result<std::string> WithDatabaseName(const std::string& dsn, const std::string& dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err != nullptr ? err : "invalid connection string";
    PQfreemem(err);
    return Fail(Errorf("parse %q: %s", dsn, msg));
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string(o->keyword) == "dbname" || o->val == nullptr || *o->val == '\0') continue;
    out += std::string(o->keyword) + "=" + QuoteConnValue(o->val) + " ";
  }
  PQconninfoFree(opts);
  out += "dbname=" + QuoteConnValue(dbname);
  return out;
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(const std::string& server_dsn) {
  Result<std::string> name = Pool().Take(server_dsn);
  if (!name) return Fail(name.error());
  Result<std::string> dsn = WithDatabaseName(server_dsn, *name);
  if (!dsn) return Fail(dsn.error());
  return std::unique_ptr<TestDatabase>(new TestDatabase(server_dsn, *name, std::move(*dsn), true));
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::CreateWith(const std::string& server_dsn,
                                                               const std::string& create_options) {
  // Outside the pool's names: no other process claims it.
  const std::string name = "zt_own_" + DatabasePool::UniqueSuffix();
  Result<std::string> dsn = WithDatabaseName(server_dsn, name);
  if (!dsn) return Fail(dsn.error());
  if (Status st = RunOnServer(server_dsn, "CREATE DATABASE " + name + " " + create_options);
      !st.ok()) {
    return Fail(st.error());
  }
  return std::unique_ptr<TestDatabase>(new TestDatabase(server_dsn, name, std::move(*dsn), false));
}

// A pooled database goes back to the pool (the next test that takes it resets it); one made with
// options of its own is dropped.
TestDatabase::~TestDatabase() {
  if (reusable_) {
    Pool().Put(server_dsn_, name_, clean_);
    return;
  }
  Status st = RunOnServer(server_dsn_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  if (!st.ok()) ADD_FAILURE() << "drop test database: " << st.error().Text();
}

void TestDatabase::ResetThrough(const orm::Session& s) {
  if (!reusable_ || !s.IsOpen()) return;
  const Context ctx = Context::Background();
  const ResetRunner run{[&](const std::string& sql) -> Result<std::string> {
                          Result<orm::ResultSet> rs = s.Query(ctx, sql);
                          if (!rs) return Fail(rs.error());
                          if (rs->empty() || rs->At(0, 0).IsNull()) return std::string();
                          const orm::Value& v = rs->At(0, 0);
                          return v.kind() == orm::Value::Kind::kInt ? std::to_string(v.int_value())
                                                                    : v.text();
                        },
                        [&](const std::string& sql) { return s.ExecScript(ctx, sql); }};
  clean_ = ResetDatabaseWith(run, name_).ok();
}

orm::StatementObserver StatementRecorder::Observer() const {
  // The recorder records through its observer also when a fixture hands it out from a const method.
  StatementRecorder* self = const_cast<StatementRecorder*>(this);
  orm::StatementObserver o;
  o.before = [self](const Context&, const orm::StatementInfo& s) -> Status {
    std::lock_guard<std::mutex> lock(self->mu_);
    ++self->seen_;
    if (self->fail_at_ == 0 || self->seen_ < self->fail_at_ ||
        (self->seen_ > self->fail_at_ && !self->sticky_))
      return Ok();
    if (s.sql.starts_with("ROLLBACK")) return Ok();  // not refused anyway; not counted as refused
    self->statements_.push_back({std::string(s.sql),
                                 std::vector<orm::Value>(s.args.begin(), s.args.end()),
                                 s.depth,
                                 true,
                                 0,
                                 self->fault_,
                                 {}});
    return self->fault_;
  };
  o.after = [self](const Context&, const orm::StatementInfo& s, const orm::StatementResult& r) {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->statements_.push_back({std::string(s.sql),
                                 std::vector<orm::Value>(s.args.begin(), s.args.end()), s.depth,
                                 false, r.rows, r.err, r.duration});
  };
  return o;
}

std::vector<StatementRecorder::Statement> StatementRecorder::Statements() const {
  std::lock_guard<std::mutex> lock(mu_);
  return statements_;
}

std::vector<std::string> StatementRecorder::Sql() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.reserve(statements_.size());
  for (const Statement& s : statements_) out.push_back(s.sql);
  return out;
}

size_t StatementRecorder::Sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const Statement& s : statements_) n += s.refused ? 0 : 1;
  return n;
}

void StatementRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  statements_.clear();
}

void StatementRecorder::FailAt(size_t n, Error err, bool sticky) {
  std::lock_guard<std::mutex> lock(mu_);
  seen_ = 0;
  fail_at_ = n;
  sticky_ = sticky;
  fault_ = std::move(err);
}

void PostgresSessionTest::SetUp() {
  ZELNOR_REQUIRE_POSTGRES(server);
  Result<std::unique_ptr<TestDatabase>> created = TestDatabase::Create(server);
  ZELNOR_ASSERT_OK(created);
  database_ = std::move(*created);
  Result<orm::Session> s = OpenSession();
  ZELNOR_ASSERT_OK(s);
  db_ = std::move(*s);
}

PostgresSessionTest::~PostgresSessionTest() {
  if (database_ != nullptr) database_->ResetThrough(db_);
}

Result<orm::Session> PostgresSessionTest::OpenSession(orm::Options options) const {
  if (!options.clock) options.clock = clock_.AsClock();
  if (!options.observer.before && !options.observer.after) {
    options.observer = statements_.Observer();
  }
  return orm::Open(Context::Background(), orm::kPostgres, database_->dsn(), std::move(options));
}

void SqliteSessionTest::SetUp() {
  orm::Options options;
  options.clock = clock_.AsClock();
  options.observer = statements_.Observer();
  Result<orm::Session> s = orm::Open(Context::Background(), orm::kSqlite, ":memory:", options);
  ZELNOR_ASSERT_OK(s);
  db_ = std::move(*s);
}

void DialectSessionTest::SetUp() {
  if (GetParam() == orm::kSqlite) {
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer = statements_.Observer();
    Result<orm::Session> s = orm::Open(Context::Background(), orm::kSqlite, ":memory:", options);
    ZELNOR_ASSERT_OK(s);
    db_ = std::move(*s);
    return;
  }
  ZELNOR_REQUIRE_POSTGRES(server);
  Result<std::unique_ptr<TestDatabase>> created = TestDatabase::Create(server);
  ZELNOR_ASSERT_OK(created);
  database_ = std::move(*created);
  Result<orm::Session> s = OpenSession();
  ZELNOR_ASSERT_OK(s);
  db_ = std::move(*s);
}

DialectSessionTest::~DialectSessionTest() {
  if (database_ != nullptr) database_->ResetThrough(db_);
}

Result<orm::Session> DialectSessionTest::OpenSession(orm::Options options) const {
  if (database_ == nullptr) return Fail(Errorf("no second session on %s", GetParam()));
  if (!options.clock) options.clock = clock_.AsClock();
  if (!options.observer.before && !options.observer.after) {
    options.observer = statements_.Observer();
  }
  return orm::Open(Context::Background(), orm::kPostgres, database_->dsn(), std::move(options));
}

Status CopyTemplateRows(const Context& ctx, const orm::Session& db, const std::string& table,
                        const std::string& key, const std::map<std::string, std::string>& overrides,
                        int64_t from, int64_t to) {
  Result<std::vector<orm::ColumnInfo>> columns = db.Columns(ctx, table);
  if (!columns) return Fail(columns.error());
  std::string names;
  std::string values;
  for (const orm::ColumnInfo& c : *columns) {
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += c.name;
    auto it = overrides.find(c.name);
    values += it == overrides.end() ? "t." + c.name : it->second;
  }
  const std::string quoted = orm::Session::QuoteIdentifier(table);
  const std::string keyColumn = "t." + orm::Session::QuoteIdentifier(key);
  Result<int64_t> copied = db.Exec(
      ctx,
      "INSERT INTO " + quoted + " (" + names + ") SELECT " + values + " FROM " + quoted +
          " t, generate_series(?::bigint, ?::bigint) AS i WHERE " + keyColumn + " = 'template'",
      from, to);
  if (!copied) return Fail(copied.error());
  Result<int64_t> dropped = db.Exec(ctx, "DELETE FROM " + quoted + " WHERE " +
                                             orm::Session::QuoteIdentifier(key) + " = 'template'");
  if (!dropped) return Fail(dropped.error());
  return Ok();
}

}  // namespace zelnor::testsupport
