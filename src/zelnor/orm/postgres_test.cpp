// Behaviours of the PostgreSQL dialect: cancellation, row locks under concurrency, advisory locks,
// isolation, server errors.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/lists.h"
#include "zelnor/orm/records_testing.h"
#include "zelnor/orm/session.h"

namespace zelnor::orm {
namespace {

using testsupport::Probe;

// Runs each dialect behaviour against a real server and checks the outcome the caller sees: an
// error value, an SQLSTATE, a row count or the recorded statements. Tests that need contention
// open a second session or thread next to db_, so one connection can hold a lock or sleep while
// another watches, cancels or competes. Tables are created inside each test before the sessions
// that use them. Setup and final checks run on ctx_, and only the statement meant to be
// interrupted gets a derived context with a deadline or a cancel.
class PostgresTest : public testsupport::PostgresSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

// Ends a running statement in two ways and expects a different error for each: a deadline gives
// DeadlineExceeded, an explicit cancel gives Canceled. The sleeps last a minute or more, so a
// prompt failure can only come from the cancellation.
TEST_F(PostgresTest, SleepingStatementIsCancelledByItsContext) {
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(50));
  Result<int64_t> r = db_.Exec(ctx, "SELECT pg_sleep(60)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), context::DeadlineExceeded);

  // Cancelled from another thread while it runs.
  auto [ctx2, cancel2] = WithCancel(ctx_);
  // Sleeping 61 seconds instead of 60 gives the second statement its own text, so the poll cannot
  // mistake the first one for it. The poll compares the whole query text, so it does not count
  // itself either.
  std::thread canceller([&, c = cancel2] {
    // Wait until the statement is running on the server, then cancel.
    for (int i = 0; i < 2000; ++i) {
      Result<ResultSet> rs =
          db_.Query(ctx_,
                    "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT "
                    "pg_sleep(61)' AND state = 'active'");
      if (rs && rs->At(0, 0).int_value() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Runs even when the poll gave up after 2000 rounds, so the main thread is not left in the
    // sleep for the full 61 seconds.
    c();
  });
  Result<int64_t> r2 = db_.Exec(ctx2, "SELECT pg_sleep(61)");
  // The join comes before the assertions because a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error(), context::Canceled);

  // The pool's connections still work.
  Result<ResultSet> ok = db_.Query(ctx_, "SELECT 1");
  ZELNOR_ASSERT_OK(ok);
}

// What a statement runs meanwhile runs once it is on the server, and before its result is read:
// here the statement waits for a lock that only meanwhile lets go, which it sees waiting from
// another connection. It runs once, also for a statement that fails on the server, and not at
// all for one refused before it is sent.
TEST_F(PostgresTest, MeanwhileRunsWhileTheServerWorksOnTheStatement) {
  // The server shows the low 32 bits of a bigint advisory key as objid in pg_locks. This key fits
  // in 32 bits, so comparing objid with the key itself finds the lock.
  constexpr int64_t kKey = 7240511;
  const std::string waiting =
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = " +
      std::to_string(kKey);
  // A session-level advisory lock belongs to the connection that took it, and only that connection
  // can release it. The dedicated connection makes sure that the lock and the later unlock go to
  // the same server session.
  ZELNOR_ASSERT_OK(db_.WithDedicatedConnection(ctx_, [&](Session& holder) -> Status {
    ZELNOR_EXPECT_OK(holder.Exec(ctx_, "SELECT pg_advisory_lock(?)", kKey));
    int runs = 0;
    bool sawWaiting = false;
    // Polls through db_, as holder only keeps the lock and the transaction's connection is busy
    // with the blocked statement. It unlocks whether or not the wait was seen, so the transaction
    // can go on and the failure shows up in the check of sawWaiting.
    const std::function<void()> release = [&] {
      ++runs;
      for (int i = 0; i < 2000 && !sawWaiting; ++i) {
        Result<ResultSet> rs = db_.Query(ctx_, waiting);
        sawWaiting = rs && rs->At(0, 0).int_value() > 0;
        if (!sawWaiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(holder.Exec(ctx_, "SELECT pg_advisory_unlock(?)", kKey).has_value());
    };
    // Had meanwhile waited for the result, the lock would end the statement.
    ZELNOR_EXPECT_OK(db_.Transaction(ctx_, [&](Session& tx) -> Status {
      // SET LOCAL ends with the transaction, so the timeout does not stay on a connection that
      // goes back to the pool.
      ZELNOR_RETURN_IF_ERROR(tx.Exec(ctx_, "SET LOCAL lock_timeout = '5s'"));
      Result<ResultSet> rs =
          tx.QueryArgsMeanwhile(ctx_, "SELECT pg_advisory_xact_lock(?), 7 AS n", {kKey}, release);
      ZELNOR_RETURN_IF_ERROR(rs);
      // The lock function returns void, so the constant 7 in the second column is what proves that
      // the statement's own result came back after the callback had run.
      EXPECT_EQ(rs->At(0, 1).int_value(), 7);
      return Ok();
    }));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(sawWaiting);
    return Ok();
  }));

  int runs = 0;
  const std::function<void()> count = [&] { ++runs; };
  // The division by zero is found by the server, after the statement was sent, so the callback
  // still runs and the count goes from 0 to 1.
  EXPECT_FALSE(db_.QueryArgsMeanwhile(ctx_, "SELECT 1 / 0", {}, count).has_value());
  EXPECT_EQ(runs, 1);
  // The explicit length 3 keeps the NUL inside the string; building it from the bare literal would
  // stop after "a". The refusal comes before sending, so the count stays at 1.
  EXPECT_TRUE(db_.QueryArgsMeanwhile(ctx_, "SELECT ?", {std::string("a\0b", 3)}, count)
                  .error()
                  .Is(ErrNulInText));
  EXPECT_EQ(runs, 1);
  Result<ResultSet> page =
      db_.Table("pg_class").Select("1 AS one").Limit(1).RowsMeanwhile(ctx_, count);
  ZELNOR_EXPECT_OK(page);
  // The query builder's variant calls the callback once too, which takes the count from 1 to 2.
  EXPECT_EQ(runs, 2);
}

// The insert succeeds first, so a count of 0 afterwards can only mean that the interrupted
// statement took the whole transaction back with it.
TEST_F(PostgresTest, CancelledStatementInTransactionRollsItBack) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Probe>(ctx_));
  // The 50 ms start before the transaction does. The transaction and its insert therefore use
  // ctx_, and only the sleep gets the short context.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(50));
  Status st = db_.Transaction(ctx_, [&](Session& tx) -> Status {
    Probe p;
    p.Code = "in-tx";
    if (Status s = tx.Create(ctx_, &p); !s) return Fail(s.error());
    Result<int64_t> r = tx.Exec(ctx, "SELECT pg_sleep(60)");
    return r ? Ok() : Status(r.error());
  });
  EXPECT_EQ(st.error(), context::DeadlineExceeded);
  EXPECT_EQ(db_.Model<Probe>().Count(ctx_), Result<int64_t>(0));
}

// Lets 16 threads drain a table of 400 jobs, one job per transaction. Each row lock is held until
// its claim commits, and the other workers skip the locked row instead of queueing for it.
TEST_F(PostgresTest, SixteenWorkersClaimWithSkipLockedAndNoRowTwice) {
  ZELNOR_ASSERT_OK(db_.ExecScript(
      ctx_,
      "CREATE TABLE jobs (id bigserial PRIMARY KEY, claimed_by text NOT NULL DEFAULT '');"
      "CREATE TABLE claims (job_id bigint NOT NULL, worker integer NOT NULL);"
      "INSERT INTO jobs (claimed_by) SELECT '' FROM generate_series(1, 400);"));
  constexpr int kWorkers = 16;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  // Each thread writes only the element at its own index, and the main thread reads the vector
  // after the joins, so the counters need no lock. Elements of a vector<int> are separate memory
  // locations; those of a vector<bool> would not be.
  std::vector<int> claimed(kWorkers, 0);
  for (int w = 0; w < kWorkers; ++w) {
    // w is captured by value because the loop changes it while earlier threads are still running.
    // The other captures are references to locals that outlive the joins.
    workers.emplace_back([&, w] {
      // Each worker has its own pool, so its own connection.
      Result<Session> own = OpenSession();
      if (!own) {
        ++failures;
        return;
      }
      for (;;) {
        bool got = false;
        Status st = own->Transaction(ctx_, [&](Session& tx) -> Status {
          int64_t id = 0;
          Result<bool> found = tx.Table("jobs")
                                   .Select("id")
                                   .Where("claimed_by = ''")
                                   .Order("id")
                                   .Limit(1)
                                   .ForUpdate()
                                   .SkipLocked()
                                   .ScanRow(ctx_, &id);
          if (!found) return Fail(found.error());
          // No row means that every remaining job is claimed or locked by another worker. The
          // transaction ends normally with got still false, and that is what ends the worker's
          // loop.
          if (!*found) return Ok();
          got = true;
          if (Result<int64_t> r = tx.Exec(ctx_, "UPDATE jobs SET claimed_by = ? WHERE id = ?",
                                          "w" + std::to_string(w), id);
              !r) {
            return Fail(r.error());
          }
          // Written in the same transaction as the UPDATE, so a claim is recorded exactly when the
          // job's mark is committed.
          Result<int64_t> r =
              tx.Exec(ctx_, "INSERT INTO claims (job_id, worker) VALUES (?, ?)", id, w);
          return r ? Ok() : Status(r.error());
        });
        // Checked before got, which is already true when the UPDATE or INSERT fails. A failed
        // transaction must not be counted as a claim.
        if (!st.ok()) {
          ++failures;
          return;
        }
        if (!got) return;
        ++claimed[static_cast<size_t>(w)];
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The claims table has no unique key, so a job claimed twice would leave two rows here instead
  // of an error. No duplicates together with a total of 400 rows means one claim for each job.
  std::vector<std::tuple<int64_t, int64_t>> dup;
  ZELNOR_ASSERT_OK(db_.Scan(
      ctx_, &dup, "SELECT job_id, count(*) FROM claims GROUP BY job_id HAVING count(*) > 1"));
  EXPECT_TRUE(dup.empty());
  EXPECT_EQ(db_.Table("claims").Count(ctx_), Result<int64_t>(400));
  EXPECT_EQ(db_.Table("jobs").Where("claimed_by = ''").Count(ctx_), Result<int64_t>(0));
  int busy_workers = 0;
  for (int c : claimed) busy_workers += c > 0 ? 1 : 0;
  // If a single worker had taken all the jobs, the test would have shown nothing about concurrent
  // claims.
  EXPECT_GT(busy_workers, 1);
}

// The table is migrated before the transaction, because a read-only transaction could not create
// it. Inside, one commit from another connection must stay invisible, and one write must be
// refused.
TEST_F(PostgresTest, ReadOnlyRepeatableReadTransaction) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Probe>(ctx_));
  TxOptions options;
  options.isolation = Isolation::kRepeatableRead;
  options.read_only = true;
  Status st = db_.Transaction(
      ctx_,
      [&](Session& tx) -> Status {
        std::string level;
        Result<bool> got = tx.ScanRow(ctx_, &level, "SHOW transaction_isolation");
        EXPECT_TRUE(got.has_value() && *got);
        EXPECT_EQ(level, "repeatable read");
        // The snapshot holds: a commit from elsewhere after the first read is not seen.
        int64_t before = tx.Model<Probe>().Count(ctx_).value_or(-1);
        Probe p;
        p.Code = "outside";
        // Goes through db_ and not tx, so it runs on another connection and commits at once while
        // the read-only transaction is still open.
        ZELNOR_EXPECT_OK(db_.Create(ctx_, &p));
        EXPECT_EQ(tx.Model<Probe>().Count(ctx_), Result<int64_t>(before));
        Probe q;
        q.Code = "inside";
        Status write = tx.Create(ctx_, &q);
        // 25006 is the SQLSTATE for a write in a read-only transaction. Returning this status
        // makes Transaction report failure as well.
        EXPECT_EQ(SqlState(write.error()), "25006") << write.error().Text();
        return write;
      },
      options);
  EXPECT_FALSE(st.ok());
  // Only the row "outside" remains: it was committed on its own, and "inside" was never written.
  EXPECT_EQ(db_.Model<Probe>().Count(ctx_), Result<int64_t>(1));
}

TEST_F(PostgresTest, AdvisoryTransactionLocks) {
  // Both transactions stay open together, so each has its own connection. Locks taken twice within
  // one session would not conflict.
  Result<Session> a = db_.Begin(ctx_);
  Result<Session> b = db_.Begin(ctx_);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ZELNOR_ASSERT_OK(a->AdvisoryXactLock(ctx_, 42));
  EXPECT_EQ(b->TryAdvisoryXactLock(ctx_, 42), Result<bool>(false));
  // With true the lock is asked for in shared mode. That still fails, because a holds key 42
  // exclusively; key 43 is free and is granted.
  EXPECT_EQ(b->TryAdvisoryXactLock(ctx_, 42, true), Result<bool>(false));
  EXPECT_EQ(b->TryAdvisoryXactLock(ctx_, 43), Result<bool>(true));
  // A blocked lock wait ends with the context.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(50));
  EXPECT_EQ(b->AdvisoryXactLock(ctx, 42).error(), context::DeadlineExceeded);
  // Cancelling the blocked wait is a statement error, which aborts b's transaction, so b is rolled
  // back while a can still commit.
  ZELNOR_ASSERT_OK(b->Rollback(ctx_));
  ZELNOR_ASSERT_OK(a->Commit(ctx_));

  // Key 42 is free again because transaction locks end with their transaction. Now c holds it
  // shared: d may share it, but cannot take it exclusively while c has it.
  Result<Session> c = db_.Begin(ctx_);
  Result<Session> d = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(c->AdvisoryXactLock(ctx_, 42, true));
  EXPECT_EQ(d->TryAdvisoryXactLock(ctx_, 42, true), Result<bool>(true));
  EXPECT_EQ(d->TryAdvisoryXactLock(ctx_, 42, false), Result<bool>(false));
  ZELNOR_ASSERT_OK(c->Rollback(ctx_));
  ZELNOR_ASSERT_OK(d->Rollback(ctx_));
}

// One transaction holds a row FOR UPDATE while others ask for a conflicting FOR SHARE lock. NoWait
// turns the conflict into an error, SkipLocked turns it into a missing row.
TEST_F(PostgresTest, RowLockWaitPolicies) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Probe>(ctx_));
  Probe p;
  p.Code = "locked";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  Result<Session> holder = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(holder);
  Probe out;
  ZELNOR_ASSERT_OK(holder->Model<Probe>().WhereKey(p).ForUpdate().First(ctx_, &out));

  Result<Session> other = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(other);
  Status nowait = other->Model<Probe>().WhereKey(p).ForShare().NoWait().First(ctx_, &out);
  // 55P03 means that a lock was not available. The error aborts this transaction, so the next
  // policy is tried in a new one.
  EXPECT_EQ(SqlState(nowait.error()), "55P03") << nowait.error().Text();
  ZELNOR_ASSERT_OK(other->Rollback(ctx_));

  Result<Session> skipper = db_.Begin(ctx_);
  // Skipping the only matching row leaves an empty result, which First reports as not found. This
  // is no server error, so the same transaction can go on to the plain read below.
  EXPECT_EQ(skipper->Model<Probe>().WhereKey(p).ForShare().SkipLocked().First(ctx_, &out).error(),
            ErrRecordNotFound);
  // A plain read is not blocked.
  ZELNOR_EXPECT_OK(skipper->Model<Probe>().WhereKey(p).First(ctx_, &out));
  ZELNOR_ASSERT_OK(skipper->Rollback(ctx_));
  ZELNOR_ASSERT_OK(holder->Commit(ctx_));
}

// Provokes a unique violation, a check violation and a syntax error, and looks at both the
// rendered text and the separate fields of DbError.
TEST_F(PostgresTest, ServerErrorsKeepMessageAndDiagnostics) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Probe>(ctx_));
  Probe a;
  a.Code = "same";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &a));
  Probe b;
  b.Code = "same";
  Status st = db_.Create(ctx_, &b);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().Text(),
      "ERROR: duplicate key value violates unique constraint \"idx_probes_code\" (SQLSTATE 23505)");
  const DbError* db = st.error().As<DbError>();
  // Asserted rather than expected, because the lines below dereference the pointer.
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->dialect, "postgres");
  EXPECT_EQ(db->constraint, "idx_probes_code");
  EXPECT_EQ(db->table, "probes");
  EXPECT_EQ(db->detail, "Key (code)=(same) already exists.");

  Probe c;
  // A code not used before keeps the unique index out of the way, so the check constraint on Small
  // is the one that fails, with SQLSTATE 23514.
  c.Code = "neg";
  c.Small = -1;
  Status check = db_.Create(ctx_, &c);
  EXPECT_EQ(SqlState(check.error()), "23514");
  EXPECT_EQ(check.error().As<DbError>()->constraint, "chk_probes_small");

  Result<int64_t> syntax = db_.Exec(ctx_, "SELEC 1");
  EXPECT_EQ(SqlState(syntax.error()), "42601");
}

TEST_F(PostgresTest, SessionSettingsAndServerTypes) {
  std::string tz;
  ASSERT_EQ(db_.ScanRow(ctx_, &tz, "SHOW TimeZone"), Result<bool>(true));
  EXPECT_EQ(tz, "UTC");

  const Time t = Time::Date(2024, 7, 1, 12, 0, 0, 250000000, 0);
  Time ts, tstz, date;
  ASSERT_EQ(db_.ScanRow(ctx_, &ts, "SELECT CAST(? AS timestamp)", t), Result<bool>(true));
  ASSERT_EQ(db_.ScanRow(ctx_, &tstz, "SELECT ?::timestamptz + interval '1 hour'", t),
            Result<bool>(true));
  ASSERT_EQ(db_.ScanRow(ctx_, &date, "SELECT CAST(? AS date)", t), Result<bool>(true));
  EXPECT_TRUE(ts.Equal(t));
  EXPECT_TRUE(tstz.Equal(t.Add(std::chrono::hours(1))));
  EXPECT_TRUE(date.Equal(Time::Date(2024, 7, 1, 0, 0, 0, 0, 0)));
  // Starts at a time that is not zero, so IsZero can only hold below if the scan really wrote the
  // zero time that went to the server and back.
  Time zero = Time::FromUnix(1, 0);
  ASSERT_EQ(db_.ScanRow(ctx_, &zero, "SELECT ?::timestamptz", Time()), Result<bool>(true));
  EXPECT_TRUE(zero.IsZero());

  // jsonb comes back re-rendered, as bytes; JSON binds into json, jsonb and text alike.
  Json doc;
  ASSERT_EQ(db_.ScanRow(ctx_, &doc, "SELECT ?::jsonb", Json(R"({"b":1,"a":[1e2]})")),
            Result<bool>(true));
  // jsonb stores the parsed value and not the input text: the keys come back with a before b, 1e2
  // as 100, and with the server's own spacing.
  EXPECT_EQ(doc.text, R"({"a": [100], "b": 1})");
  Result<ResultSet> rs = db_.Query(ctx_, "SELECT ?::json, jsonb_typeof(?), CAST(? AS text)",
                                   Json("[1]"), Json("{}"), Json("null"));
  ZELNOR_ASSERT_OK(rs);
  EXPECT_EQ(rs->At(0, 0).kind(), Value::Kind::kBytes);
  EXPECT_EQ(rs->At(0, 1).text(), "object");
  // The JSON literal null cast to text is the four-letter string, not an SQL NULL.
  EXPECT_EQ(rs->At(0, 2).text(), "null");

  // Integers, booleans and doubles keep their types where the statement does not say; text takes
  // the type its place asks for (a text argument where no type can be inferred needs a CAST).
  Result<ResultSet> typed =
      db_.Query(ctx_, "SELECT ? + 1, NOT ?, ? * 2, pg_typeof(CAST(? AS text))::text",
                int64_t{1} << 40, true, 1.5, "text");
  ZELNOR_ASSERT_OK(typed);
  // 1 << 40 does not fit in 32 bits. Were the argument sent without a type, the server would take
  // it for an integer like the literal 1 beside it, and the value would be out of range; 1.5 * 2
  // would fail in the same way.
  EXPECT_EQ(typed->At(0, 0).int_value(), (int64_t{1} << 40) + 1);
  EXPECT_FALSE(typed->At(0, 1).bool_value());
  EXPECT_EQ(typed->At(0, 2).float_value(), 3.0);
  EXPECT_EQ(typed->At(0, 3).text(), "text");
}

TEST_F(PostgresTest, MigrationMapsFieldTypesToColumnTypes) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Probe>(ctx_));
  Result<std::vector<ColumnInfo>> columns = db_.Columns(ctx_, "probes");
  ZELNOR_ASSERT_OK(columns);
  // Maps a column name to its type and nullability. Comparing whole maps makes a missing or an
  // extra column fail, not only a wrong type, and leaves the column order out of the test.
  std::map<std::string, std::pair<std::string, bool>> got;
  for (const ColumnInfo& c : *columns) {
    got[c.name] = {c.data_type, c.nullable};
    EXPECT_TRUE(c.nullable_known) << c.name;
  }
  const std::map<std::string, std::pair<std::string, bool>> want = {
      {"id", {"bigint", false}},
      {"name", {"text", true}},
      {"code", {"character varying", false}},
      {"big", {"bigint", true}},
      {"medium", {"integer", true}},
      {"small", {"smallint", true}},
      {"ratio", {"double precision", true}},
      {"flag", {"boolean", true}},
      {"at", {"timestamp with time zone", true}},
      {"doc", {"jsonb", true}},
      {"blob", {"bytea", true}},
      {"maybe_text", {"text", true}},
      {"maybe_int", {"bigint", true}},
      {"maybe_at", {"timestamp with time zone", true}},
      {"status", {"text", false}},
      {"global_uid", {"text", true}},
      {"created_at", {"timestamp with time zone", true}},
      {"updated_at", {"timestamp with time zone", true}},
  };
  EXPECT_EQ(got, want);
  std::string def;
  ASSERT_EQ(
      db_.ScanRow(ctx_, &def,
                  "SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_probes_status_partial'"),
      Result<bool>(true));
  // The server prints the definition from its parsed form, so the schema name, the parentheses and
  // the ::text cast appear whatever spelling the migration used.
  EXPECT_EQ(def,
            "CREATE INDEX idx_probes_status_partial ON public.probes USING btree (status) WHERE "
            "(status <> "
            "'done'::text)");
  ASSERT_EQ(db_.ScanRow(ctx_, &def,
                        "SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_probes_code'"),
            Result<bool>(true));
  EXPECT_EQ(def, "CREATE UNIQUE INDEX idx_probes_code ON public.probes USING btree (code)");
}

// The introspection of the catalogues answers as the information_schema views do, for every kind
// of column, table and name the schema below holds (the views are the reference: Columns,
// HasTable, HasColumn and HasIndex read the catalogues directly).
TEST_F(PostgresTest, IntrospectionAgreesWithTheInformationSchema) {
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, R"sql(
CREATE DOMAIN short_code AS varchar(8) NOT NULL;
CREATE DOMAIN tags AS text[];
CREATE DOMAIN mood_domain AS text;
CREATE TYPE mood AS ENUM ('ok', 'sad');
CREATE TYPE pair AS (a int, b text);
CREATE SEQUENCE ext_seq;
CREATE TABLE kinds (
  id bigserial PRIMARY KEY,
  ident int GENERATED ALWAYS AS IDENTITY,
  name varchar(40) NOT NULL DEFAULT 'x',
  price numeric(10, 2),
  at timestamptz DEFAULT now(),
  at_local timestamp(3),
  flags int[] NOT NULL DEFAULT '{}',
  grid text[][],
  code short_code,
  labels tags,
  feeling mood,
  feeling_text mood_domain,
  duo pair,
  doc jsonb,
  blob bytea,
  uid uuid DEFAULT gen_random_uuid(),
  span tstzrange,
  twice int GENERATED ALWAYS AS (ident * 2) STORED,
  counter bigint DEFAULT nextval('ext_seq'),
  "Mixed Case" text,
  dropped_one text
);
ALTER TABLE kinds DROP COLUMN dropped_one;
CREATE INDEX kinds_name_idx ON kinds (name);
CREATE TABLE "Quoted Table" ("x y" int);
CREATE TABLE parted (k int, v text) PARTITION BY RANGE (k);
CREATE TABLE parted_low PARTITION OF parted FOR VALUES FROM (0) TO (10);
CREATE INDEX parted_k_idx ON parted (k);
CREATE VIEW kinds_view AS SELECT id, name FROM kinds;
CREATE MATERIALIZED VIEW kinds_mat AS SELECT id FROM kinds;
CREATE INDEX kinds_mat_idx ON kinds_mat (id);
CREATE TEMP TABLE kinds_temp (t int);
)sql"));
  // Besides real tables the list holds names that could fool a catalogue lookup: a view, a
  // materialized view, a sequence, a temporary table outside the current schema, unknown names,
  // and KINDS, which differs from kinds only in case. What is right for each is asked of the
  // server, not written here.
  const std::vector<std::string> tables = {"kinds",      "Quoted Table", "parted",     "parted_low",
                                           "kinds_view", "kinds_mat",    "kinds_temp", "kinds_idx",
                                           "ext_seq",    "no_such",      "KINDS"};
  for (const std::string& table : tables) {
    SCOPED_TRACE(table);
    int64_t want_table = 0;
    ASSERT_EQ(db_.ScanRow(ctx_, &want_table,
                          "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                          "CURRENT_SCHEMA() AND table_name = ? AND table_type = 'BASE TABLE'",
                          table),
              Result<bool>(true));
    EXPECT_EQ(db_.HasTable(ctx_, table), Result<bool>(want_table > 0));

    // Has no filter on the table type, so the view's columns are compared too. For a name without
    // columns both sides must be empty, and Columns must still succeed.
    Result<ResultSet> want = db_.Query(
        ctx_,
        "SELECT column_name::text, data_type::text, is_nullable::text, column_default::text FROM "
        "information_schema.columns WHERE table_schema = CURRENT_SCHEMA() AND table_name = ? "
        "ORDER BY ordinal_position",
        table);
    ZELNOR_ASSERT_OK(want);
    Result<std::vector<ColumnInfo>> got = db_.Columns(ctx_, table);
    ZELNOR_ASSERT_OK(got);
    // Asserted first because the loop indexes both results by the same position. Going by
    // ordinal_position also checks the order of the columns.
    ASSERT_EQ(got->size(), want->size());
    for (size_t r = 0; r < want->size(); ++r) {
      const ColumnInfo& c = (*got)[r];
      EXPECT_EQ(c.name, want->At(r, 0).text());
      EXPECT_EQ(c.data_type, want->At(r, 1).text()) << c.name;
      EXPECT_EQ(c.nullable, want->At(r, 2).text() == "YES") << c.name;
      EXPECT_TRUE(c.nullable_known) << c.name;
      // An absent default must be told apart from one with text. The generated column twice, for
      // example, has a stored expression in the catalogues, but the view gives it no default.
      EXPECT_EQ(c.default_sql.has_value(), !want->At(r, 3).IsNull()) << c.name;
      if (!want->At(r, 3).IsNull()) EXPECT_EQ(c.default_sql.value_or(""), want->At(r, 3).text());
    }
    // The last two names are traps in pg_attribute: ctid is a system column, and a dropped column
    // keeps its row under a placeholder name. dropped_one was the 21st column of kinds, hence the
    // 21.
    for (const std::string column : {"id", "name", "Mixed Case", "dropped_one", "x y", "k", "t",
                                     "ctid", "........pg.dropped.21........"}) {
      int64_t want_column = 0;
      ASSERT_EQ(db_.ScanRow(ctx_, &want_column,
                            "SELECT count(*) FROM information_schema.columns WHERE table_schema = "
                            "CURRENT_SCHEMA() AND table_name = ? AND column_name = ?",
                            table, column),
                Result<bool>(true));
      EXPECT_EQ(db_.HasColumn(ctx_, table, column), Result<bool>(want_column > 0)) << column;
    }
    // Every index is tried with every table, so one that exists on a different table must answer
    // false. parted_low_k_idx is never created by name: the server makes it on the partition when
    // parted gets its index.
    for (const std::string index : {"kinds_pkey", "kinds_name_idx", "parted_k_idx",
                                    "parted_low_k_idx", "kinds_mat_idx", "no_such"}) {
      int64_t want_index = 0;
      ASSERT_EQ(db_.ScanRow(ctx_, &want_index,
                            "SELECT count(*) FROM pg_indexes WHERE schemaname = CURRENT_SCHEMA() "
                            "AND tablename = ? AND indexname = ?",
                            table, index),
                Result<bool>(true));
      EXPECT_EQ(db_.HasIndex(ctx_, table, index), Result<bool>(want_index > 0)) << index;
    }
  }
  // The columns above cover each branch of the data type's text.
  Result<std::vector<ColumnInfo>> kinds = db_.Columns(ctx_, "kinds");
  ZELNOR_ASSERT_OK(kinds);
  // Fixed expectations, so that a type reads as intended and not merely as the view says. Domains
  // show their base type (code is character varying, labels is ARRAY), while enums and composite
  // types are USER-DEFINED.
  std::map<std::string, std::string> types;
  for (const ColumnInfo& c : *kinds) types[c.name] = c.data_type;
  EXPECT_EQ(types["flags"], "ARRAY");
  EXPECT_EQ(types["labels"], "ARRAY");
  EXPECT_EQ(types["code"], "character varying");
  EXPECT_EQ(types["feeling"], "USER-DEFINED");
  EXPECT_EQ(types["feeling_text"], "text");
  EXPECT_EQ(types["duo"], "USER-DEFINED");
  EXPECT_EQ(types["at_local"], "timestamp without time zone");
  EXPECT_FALSE(types.contains("dropped_one"));
}

// A table with a range column, an exclusion constraint and an index on an expression. During is a
// plain string in C++ and gets its column type from the explicit Type call. The constraint
// compares only During, so two bookings that overlap clash even when their rooms differ.
struct Booking {
  int64_t ID = 0;
  std::string Room;
  std::string During;
  static const Schema& OrmSchema() {
    static const Schema schema =
        Declare<Booking>("bookings")
            .Field("ID", &Booking::ID)
            .PrimaryKey()
            .AutoIncrement()
            .Field("Room", &Booking::Room)
            .NotNull()
            .Field("During", &Booking::During)
            .Type("tstzrange")
            .NotNull()
            .Constraint("excl_bookings_during", "EXCLUDE USING gist (during WITH &&)")
            .AddIndex(IndexDef{"idx_bookings_lower_room", {"lower(room)"}, false, "", ""})
            .Build();
    return schema;
  }
};

TEST_F(PostgresTest, ExclusionConstraintsAndExpressionIndexes) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Booking>(ctx_));
  // The second run meets a table that already has its constraint and index, and must succeed
  // without trying to add them again.
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Booking>(ctx_));
  EXPECT_EQ(db_.HasConstraint(ctx_, "bookings", "excl_bookings_during"), Result<bool>(true));
  EXPECT_EQ(db_.HasIndex(ctx_, "bookings", "idx_bookings_lower_room"), Result<bool>(true));
  Booking a{0, "A", "[2024-01-01 10:00, 2024-01-01 11:00)"};
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &a));
  // Starts at 10:30, before the first booking ends at 11:00, so the ranges overlap and the server
  // answers 23P01, an exclusion violation. The ranges exclude their upper end, so a start at 11:00
  // would not clash.
  Booking b{0, "B", "[2024-01-01 10:30, 2024-01-01 12:00)"};
  Status st = db_.Create(ctx_, &b);
  EXPECT_EQ(SqlState(st.error()), "23P01") << st.error().Text();
}

// A missing table is created with its indexes in one script (one implicit transaction: a failure
// leaves no table without its indexes); a table that exists is completed from one question about
// its columns and one about its indexes, however many it declares.
TEST_F(PostgresTest, MigrationCreatesATableWithItsIndexesInOneStatement) {
  statements_.Clear();
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Booking>(ctx_));
  std::vector<std::string> sql = statements_.Sql();
  // Asserted because the next lines index into the list. The table and its index must both be
  // found in the same recorded entry, sql[1].
  ASSERT_EQ(sql.size(), 2u) << ::testing::PrintToString(sql);
  EXPECT_NE(sql[1].find("CREATE TABLE IF NOT EXISTS"), std::string::npos) << sql[1];
  EXPECT_NE(sql[1].find("CREATE INDEX IF NOT EXISTS \"idx_bookings_lower_room\""),
            std::string::npos)
      << sql[1];

  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, "DROP INDEX idx_bookings_lower_room"));
  // Cleared after the DROP INDEX, so that only the statements of the second migration are counted.
  statements_.Clear();
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Booking>(ctx_));
  sql = statements_.Sql();
  // The table, its columns, its indexes, the missing index, the constraint.
  ASSERT_EQ(sql.size(), 5u) << ::testing::PrintToString(sql);
  EXPECT_NE(sql[3].find("CREATE INDEX IF NOT EXISTS \"idx_bookings_lower_room\""),
            std::string::npos)
      << sql[3];
  EXPECT_EQ(db_.HasIndex(ctx_, "bookings", "idx_bookings_lower_room"), Result<bool>(true));
}

TEST_F(PostgresTest, ArrayParameters) {
  ZELNOR_ASSERT_OK(db_.ExecScript(
      ctx_,
      "CREATE TABLE tagged (id bigint, tags text[]);"
      "INSERT INTO tagged VALUES (1, '{a,b}'), (2, '{c}'), (3, '{\"x y\",\"q\\\"\"}');"));
  EXPECT_EQ(db_.Table("tagged").Where("id = ANY(?)", Array(std::vector<int64_t>{1, 3})).Count(ctx_),
            Result<int64_t>(2));
  // The && operator asks for at least one common element: row 1 has b and row 3 has "x y", so two
  // rows match.
  EXPECT_EQ(db_.Table("tagged")
                .Where("tags && ?", Array(std::vector<std::string>{"b", "x y"}))
                .Count(ctx_),
            Result<int64_t>(2));
  // An empty array is a valid argument that matches nothing, so no special case is needed as it
  // would be for an empty IN list.
  EXPECT_EQ(db_.Table("tagged").Where("id = ANY(?)", Array(std::vector<int64_t>{})).Count(ctx_),
            Result<int64_t>(0));
  std::string tags;
  ASSERT_EQ(db_.ScanRow(ctx_, &tags, "SELECT tags FROM tagged WHERE id = 3"), Result<bool>(true));
  EXPECT_EQ(ParseTextArray(tags),
            Result<std::vector<std::string>>(std::vector<std::string>{"x y", "q\""}));
  // What goes in comes back.
  const std::vector<std::string> odd = {"",        "NULL",       "a,b", "{}", "back\\slash",
                                        "quote\"", "\\\"\\\\\"", "ünï"};
  // Each element would be misread if it were written bare: an unquoted NULL means a null element,
  // an empty string vanishes, and commas, braces, quotes and backslashes are array syntax.
  ASSERT_EQ(db_.ScanRow(ctx_, &tags, "SELECT CAST(? AS text[])::text", Array(odd)),
            Result<bool>(true));
  EXPECT_EQ(ParseTextArray(tags), Result<std::vector<std::string>>(odd)) << tags;
}

// PostgreSQL text cannot hold a NUL byte: a text parameter with one is refused unsent instead of
// being cut at the NUL (which would read or write another value than the caller's).
TEST_F(PostgresTest, TextParameterWithNulByteIsRefusedUnsent) {
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_,
                                  "CREATE TABLE files (path text, body bytea, meta jsonb);"
                                  "INSERT INTO files VALUES ('media/a.png', NULL, NULL);"));
  // 11 bytes of path, the NUL and 12 more bytes make 24. Cut at the NUL, the value would be
  // exactly the stored path, so the where, list and array cases would match the row instead of
  // failing.
  const std::string cut("media/a.png\0/../../b.png", 24);
  struct Case {
    std::string name;
    std::function<Result<int64_t>()> run;
  };
  const std::vector<Case> cases = {
      {"where", [&] { return db_.Table("files").Where("path = ?", cut).Count(ctx_); }},
      {"update", [&] { return db_.Exec(ctx_, "UPDATE files SET path = ?", cut); }},
      {"insert", [&] { return db_.Exec(ctx_, "INSERT INTO files (path) VALUES (?)", cut); }},
      {"list",
       [&] {
         // The first element is harmless, so this shows that one bad element is enough to refuse
         // the whole list.
         return db_.Exec(ctx_, "DELETE FROM files WHERE ?",
                         IDIn(db_, "path", std::vector<std::string>{"x", cut}));
       }},
      {"array",
       [&] {
         return db_.Exec(ctx_, "DELETE FROM files WHERE path = ANY(?)",
                         Array(std::vector<std::string>{cut}));
       }},
      {"json",
       [&] {
         return db_.Exec(ctx_, "UPDATE files SET meta = ?",
                         Value::Json(std::string("{\"a\":\"\0\"}", 10)));
       }},
      {"in a transaction",
       [&]() -> Result<int64_t> {
         Status st = db_.Transaction(ctx_, [&](Session& tx) -> Status {
           Result<int64_t> n = tx.Exec(ctx_, "UPDATE files SET path = ?", cut);
           if (!n) return Fail(n.error());
           return Ok();
         });
         if (!st) return Fail(st.error());
         return 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so that Sent counts only what this case put on the wire. The
    // transaction case still sends its BEGIN and ROLLBACK, but not the UPDATE between them.
    statements_.Clear();
    const Result<int64_t> st = c.run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrNulInText)) << st.error().Text();
    EXPECT_EQ(statements_.Sent(), c.name == "in a transaction" ? 2u : 0u)  // BEGIN, ROLLBACK
        << ::testing::PrintToString(statements_.Sql());
  }
  // The row is still there with its old path, so none of the updates, inserts or deletes above
  // took effect.
  EXPECT_EQ(db_.Table("files").Pluck<std::string>(ctx_, "path"),
            Result<std::vector<std::string>>(std::vector<std::string>{"media/a.png"}));
  // Bytes keep their NUL bytes.
  const std::string bytes("a\0b", 3);
  ASSERT_EQ(db_.Exec(ctx_, "UPDATE files SET body = ?", Value::Bytes(bytes)), Result<int64_t>(1));
  std::string stored;
  ASSERT_EQ(db_.ScanRow(ctx_, &stored, "SELECT encode(body, 'hex') FROM files"),
            Result<bool>(true));
  // Reading the column as hex shows the NUL as 00 between 61 and 62, without depending on how
  // bytes are scanned back.
  EXPECT_EQ(stored, "610062");
}

TEST_F(PostgresTest, PoolWaitsForAConnectionWithTheContext) {
  Options options;
  options.max_open = 1;
  Result<Session> one = OpenSession(options);
  ZELNOR_ASSERT_OK(one);
  // The open transaction holds the pool's only connection, so the Exec below has to wait for one
  // until its 30 ms are over. The commit gives the connection back, and the last Exec succeeds.
  Result<Session> tx = one->Begin(ctx_);
  ZELNOR_ASSERT_OK(tx);
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(30));
  EXPECT_EQ(one->Exec(ctx, "SELECT 1").error(), context::DeadlineExceeded);
  ZELNOR_ASSERT_OK(tx->Commit(ctx_));
  ZELNOR_EXPECT_OK(one->Exec(ctx_, "SELECT 1"));
}

TEST_F(PostgresTest, LostConnectionFailsTheTransactionAndThePoolRecovers) {
  Status st = db_.Transaction(ctx_, [&](Session& tx) -> Status {
    int64_t pid = 0;
    if (Result<bool> r = tx.ScanRow(ctx_, &pid, "SELECT pg_backend_pid()"); !r)
      return Fail(r.error());
    // Sent through db_, so another connection ends the one that tx is using. The cast is there
    // because pid is bound as a 64-bit integer while the function takes an int.
    if (Result<int64_t> r = db_.Exec(ctx_, "SELECT pg_terminate_backend(?::int)", pid); !r)
      return Fail(r.error());
    Result<int64_t> after = tx.Exec(ctx_, "SELECT 1");
    return after ? Ok() : Status(after.error());
  });
  EXPECT_FALSE(st.ok());
  // Repeated, so that a dead connection handed out again by the pool would show up as a failed
  // query.
  for (int i = 0; i < 3; ++i) {
    Result<ResultSet> rs = db_.Query(ctx_, "SELECT 1");
    ZELNOR_EXPECT_OK(rs);
  }
}

}  // namespace
}  // namespace zelnor::orm
