/*
 * Runs the template audit log functions against real PostgreSQL databases, a main one and a
 * separate operations one, because the same calls must behave alike on both handle types. The
 * fixture opens the second database with the clock and statement recorder of the first, so that
 * times can be predicted and statements counted on either side. The table is built once from the
 * record and once from the migration text, and the same edge cases then run on each result. A last
 * test pages through rows that share one timestamp, where just the id can settle the order.
 */
#include "zelnor/database/publishing/templates/audit_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"

namespace zelnor::database {
namespace {

using std::chrono::seconds;

class TemplateAuditLogTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // tested here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    main_ = Database(db_, true);
    // The operations database: a second database on the same server, same clock and recorder.
    Result<std::unique_ptr<testsupport::TestDatabase>> ops =
        testsupport::TestDatabase::Create(std::getenv("ZELNOR_TEST_POSTGRES_DSN"));
    ZELNOR_ASSERT_OK(ops);
    ops_database_ = std::move(*ops);
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer = statements_.Observer();
    Result<orm::Session> session = orm::Open(ctx_, "postgres", ops_database_->dsn(), options);
    ZELNOR_ASSERT_OK(session);
    ops_ = OperationsDatabase(*session, true);
  }
  // GoogleTest calls TearDown even when SetUp stopped early, so ops_ may still be a default handle
  // here. The session is closed and its handle dropped before the database object it was opened on
  // goes away, and the base class comes last because SetUp called it first.
  void TearDown() override {
    ops_.DB.Close();
    ops_ = OperationsDatabase();
    ops_database_.reset();
    PostgresSessionTest::TearDown();
  }

  // Adds one row through the function under test and returns it with the id and time filled in.
  // The check is an EXPECT because a GoogleTest ASSERT returns without a value and cannot stand in
  // a function that returns one.
  template <class H>
  TemplateAuditLogPO Log(const H& db, int64_t templateID, const std::string& action,
                         int64_t operatorID) {
    TemplateAuditLogPO log;
    log.TemplateID = templateID;
    log.Action = action;
    log.OperatorID = operatorID;
    Status st = CreateTemplateAuditLog(db, ctx_, &log);
    ZELNOR_EXPECT_OK(st);
    return log;
  }
  // A failed result is reported as a test failure and yields an empty vector, so the comparison in
  // the caller can still run.
  static std::vector<int64_t> IDs(const Result<std::vector<TemplateAuditLogPO>>& rows) {
    ZELNOR_EXPECT_OK(rows);
    std::vector<int64_t> ids;
    if (rows) {
      for (const TemplateAuditLogPO& r : *rows) ids.push_back(r.ID);
    }
    return ids;
  }

  // The Part's edge cases on one database.
  template <class H>
  void EdgeCases(const H& db) {
    // The rows are made in time order: a at t0, b 300 ms later and c 10 s after b. Newest first is
    // therefore c, b, a in the checks below.
    const Time t0 = clock_.Now();
    TemplateAuditLogPO a = Log(db, 7, "submit", 3);
    // A caller's time is replaced by the current one.
    TemplateAuditLogPO b;
    b.TemplateID = 7;
    b.Action = "approve";
    b.OperatorID = 4;
    b.CreatedAt = t0.Add(-std::chrono::hours(24 * 365));
    b.ExtraData = R"({"from":1,"to":2})";
    b.OldPublished = false;
    b.NewPublished = true;
    clock_.Advance(std::chrono::milliseconds(300));  // same second, later instant
    ZELNOR_ASSERT_OK(CreateTemplateAuditLog(db, ctx_, &b));
    EXPECT_EQ(b.CreatedAt, clock_.StoredNow());
    clock_.Advance(seconds(10));
    TemplateAuditLogPO c = Log(db, 8, "approve", 3);

    // A limit of 0 means no limit for this list, unlike ListRecentAuditLogs below, where 0 gives
    // no rows and -1 gives them all.
    Result<std::vector<TemplateAuditLogPO>> of7 = ListTemplateAuditLogs(db, ctx_, 7, 0, 0);
    EXPECT_EQ(IDs(of7), (std::vector<int64_t>{b.ID, a.ID}));
    ZELNOR_ASSERT_OK(of7);
    EXPECT_EQ((*of7)[0].CreatedAt, b.CreatedAt);
    // The text comes back in PostgreSQL's jsonb form, which puts shorter keys first and a space
    // after each colon and comma, so it differs from the string that was stored.
    EXPECT_EQ((*of7)[0].ExtraData, R"({"to": 2, "from": 1})");
    EXPECT_EQ((*of7)[0].NewPublished, std::optional<bool>(true));
    EXPECT_EQ((*of7)[1].ExtraData, "{}");  // empty takes the default
    // A flag that was not set is read back as absent, not as false.
    EXPECT_FALSE((*of7)[1].OldPublished.has_value());
    // Template 7 has the rows b and a; an offset of 1 skips b and leaves a.
    EXPECT_EQ(IDs(ListTemplateAuditLogs(db, ctx_, 7, 1, 1)), (std::vector<int64_t>{a.ID}));
    Result<int64_t> n = CountTemplateAuditLogs(db, ctx_, 7);
    ZELNOR_ASSERT_OK(n);
    EXPECT_EQ(*n, 2);
    // A negative limit and a negative offset count as not given, so both rows of operator 3 come
    // back.
    EXPECT_EQ(IDs(ListAuditLogsByOperator(db, ctx_, 3, -1, -5)),
              (std::vector<int64_t>{c.ID, a.ID}));
    EXPECT_EQ(IDs(ListAuditLogsByAction(db, ctx_, "approve", 1, 0)), (std::vector<int64_t>{c.ID}));
    // Inclusive at both ends: one instant gives the rows of exactly that instant.
    EXPECT_EQ(IDs(ListAuditLogsInTimeRange(db, ctx_, b.CreatedAt, b.CreatedAt, 0, 0)),
              (std::vector<int64_t>{b.ID}));
    EXPECT_EQ(IDs(ListAuditLogsInTimeRange(db, ctx_, a.CreatedAt, c.CreatedAt, 0, 0)),
              (std::vector<int64_t>{c.ID, b.ID, a.ID}));
    EXPECT_TRUE(IDs(ListRecentAuditLogs(db, ctx_, 0)).empty());
    EXPECT_EQ(IDs(ListRecentAuditLogs(db, ctx_, -1)), (std::vector<int64_t>{c.ID, b.ID, a.ID}));
    std::vector<int64_t> newest;
    // Each new id goes to the front, so the vector is already newest first. Cutting 22 ids to 20
    // drops the two oldest of the loop, and a limit of 20 must also leave out a, b and c.
    for (int i = 0; i < 22; ++i) {
      clock_.Advance(seconds(1));
      newest.insert(newest.begin(), Log(db, 9, "sort", 5).ID);
    }
    newest.resize(20);
    EXPECT_EQ(IDs(ListRecentAuditLogs(db, ctx_, 20)), newest);
    // Nothing is validated; the database refuses what does not fit.
    TemplateAuditLogPO odd = Log(db, 9, "renamed", 5);
    EXPECT_GT(odd.ID, 0);
    TemplateAuditLogPO too_long;
    too_long.Action = std::string(51, 'x');
    EXPECT_FALSE(CreateTemplateAuditLog(db, ctx_, &too_long).ok());
  }

  const Context ctx_ = Context::Background();
  Database main_;
  OperationsDatabase ops_;
  std::unique_ptr<testsupport::TestDatabase> ops_database_;
};

TEST_F(TemplateAuditLogTest, FromTheRecordOnTheMainDatabase) {
  // The second round shows that set-up can be repeated on a table that already exists.
  for (int i = 0; i < 2; ++i) ZELNOR_ASSERT_OK(EnsureTemplateAuditLogTable(main_));
  Result<std::vector<orm::ColumnInfo>> cols = db_.Columns(ctx_, "template_audit_logs");
  ZELNOR_ASSERT_OK(cols);
  for (const orm::ColumnInfo& c : *cols) {
    if (c.name != "id") {
      EXPECT_TRUE(c.nullable) << c.name;
    }
    // With no default in the database, the time of a row has to come from the code that inserts
    // it.
    if (c.name == "created_at") {
      EXPECT_FALSE(c.default_sql.has_value());
    }
  }
  Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "template_audit_logs");
  ZELNOR_ASSERT_OK(indexes);
  std::vector<std::string> names;
  for (const orm::IndexInfo& i : *indexes) {
    if (!i.primary) names.push_back(i.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"idx_template_audit_logs_created_at",
                                             "idx_template_audit_logs_operator_id",
                                             "idx_template_audit_logs_template_id"}));
  EdgeCases(main_);
}

TEST_F(TemplateAuditLogTest, FromTheMigrationTextOnTheOperationsDatabase) {
  // The script runs twice, so it must succeed on a database that already has the table.
  for (int i = 0; i < 2; ++i) {
    Status st = ops_.DB.ExecScript(ctx_, kTemplateAuditLogMigrationSQL);
    ZELNOR_ASSERT_OK(st);
  }
  // Present already: the record's set-up leaves it as the migration made it.
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureTemplateAuditLogTable(ops_));
  EXPECT_EQ(statements_.Sent(), 1u);
  Result<std::vector<orm::IndexInfo>> indexes = ops_.DB.Indexes(ctx_, "template_audit_logs");
  ZELNOR_ASSERT_OK(indexes);
  // This count leaves nothing out, whereas the test above skips primary indexes before it
  // compares.
  EXPECT_EQ(indexes->size(), 6u);
  for (const orm::IndexInfo& i : *indexes) {
    if (i.name == "idx_template_audit_logs_template_time") {
      ASSERT_EQ(i.keys.size(), 2u);
      EXPECT_TRUE(i.keys[1].descending);
    }
  }
  Result<orm::ResultSet> comment =
      ops_.DB.Query(ctx_, "SELECT obj_description('template_audit_logs'::regclass, 'pg_class')");
  ZELNOR_ASSERT_OK(comment);
  EXPECT_FALSE(comment->At(0, 0).IsNull());
  EdgeCases(ops_);
  // The main database has none of the operations database's rows.
  ZELNOR_ASSERT_OK(EnsureTemplateAuditLogTable(main_));
  Result<int64_t> n = CountTemplateAuditLogs(main_, ctx_, 7);
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
}

// 1,000 rows of one instant, of one template, operator and action: every list, paged by 20, by 1
// and by 999, gives each row exactly once, newest first and the later id first among equals;
// whatever the plan, with the table's indexes and without them.
TEST_F(TemplateAuditLogTest, RowsOfOneInstantArePagedWhole) {
  ZELNOR_ASSERT_OK(EnsureTemplateAuditLogTable(main_));
  Result<int64_t> seeded = db_.Exec(
      ctx_,
      "INSERT INTO template_audit_logs (template_id, action, operator_id, extra_data, created_at) "
      "SELECT 7, 'sort', 3, '{}', '2026-01-02 03:04:05+00' FROM generate_series(1, 1000)");
  ZELNOR_ASSERT_OK(seeded);
  // The rows share one created_at, so id DESC alone gives the order that the lists must produce.
  Result<std::vector<int64_t>> ids =
      db_.Model<TemplateAuditLogPO>().Order("id DESC").Pluck<int64_t>(ctx_, "id");
  ZELNOR_ASSERT_OK(ids);
  const std::vector<int64_t>& newest = *ids;
  ASSERT_EQ(newest.size(), 1000u);
  // This is 2026-01-02 03:04:05 UTC, the instant written in the INSERT. It serves as both ends of
  // the range, which works because the range includes its ends.
  const Time at = Time::FromUnix(1767323045, 0);
  using Page = std::function<Result<std::vector<TemplateAuditLogPO>>(int limit, int offset)>;
  const std::vector<std::pair<const char*, Page>> lists = {
      {"of the template",
       [&](int l, int o) { return ListTemplateAuditLogs(main_, ctx_, 7, l, o); }},
      {"of the operator",
       [&](int l, int o) { return ListAuditLogsByOperator(main_, ctx_, 3, l, o); }},
      {"of the action",
       [&](int l, int o) { return ListAuditLogsByAction(main_, ctx_, "sort", l, o); }},
      {"in the time range",
       [&](int l, int o) { return ListAuditLogsInTimeRange(main_, ctx_, at, at, l, o); }},
  };
  // The indexed round has to come first, since the other one drops the indexes for good.
  for (bool indexed : {true, false}) {
    if (!indexed) {
      for (const char* index :
           {"idx_template_audit_logs_template_id", "idx_template_audit_logs_operator_id",
            "idx_template_audit_logs_created_at"}) {
        Result<int64_t> r = db_.Exec(ctx_, std::string("DROP INDEX IF EXISTS ") + index);
        ZELNOR_ASSERT_OK(r);
      }
    }
    for (const auto& [name, page] : lists) {
      for (int size : {20, 1, 999}) {
        SCOPED_TRACE(std::string(name) + (indexed ? ", indexed" : ", no index") + ", pages of " +
                     std::to_string(size));
        std::vector<int64_t> got;
        // Pages of 20 take 50 calls and pages of 1 take 1,000. Pages of 999 take two, at offsets 0
        // and 999, the second with a single row.
        for (int offset = 0; offset < 1000; offset += size) {
          const std::vector<int64_t> rows = IDs(page(size, offset));
          got.insert(got.end(), rows.begin(), rows.end());
        }
        // The set shows a lost or repeated row by its size; the next check also fixes the order.
        EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()).size(), 1000u);
        EXPECT_EQ(got, newest);
      }
    }
    EXPECT_EQ(IDs(ListRecentAuditLogs(main_, ctx_, 20)),
              std::vector<int64_t>(newest.begin(), newest.begin() + 20));
  }
}

}  // namespace
}  // namespace zelnor::database
