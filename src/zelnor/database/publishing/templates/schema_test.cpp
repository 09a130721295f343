/*
 * Checks the schema upgrades of the template tables by running them on old or missing tables and
 * reading the result back from the database: column names, primary keys, an index and the rows
 * that were there before. The PostgreSQL tests go through the public functions with a Database
 * handle over the fixture's session, and open more sessions where runs must compete or a table
 * must be held. The SQLite tests call the internal copy-instance step inside a transaction of
 * their own, since that step works on an open one. Where statements are compared, the recorder
 * statements_ is cleared just before the call.
 */
#include "zelnor/database/publishing/templates/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/schema_internal.h"

namespace zelnor::database {
namespace {

using Strings = std::vector<std::string>;

// templates as an early release made it: none of the columns added later.
constexpr const char* kOldTemplates =
    "CREATE TABLE templates (id bigserial PRIMARY KEY, user_id bigint, name text, source_type "
    "text, source_id text, status text DEFAULT 'pending', is_published boolean, like_count bigint, "
    "view_count bigint, remix_count bigint, created_at timestamptz, updated_at timestamptz)";
// template_remixes keyed by project alone, without user_id or thread_id.
constexpr const char* kOldRemixes =
    "CREATE TABLE template_remixes (project_id text PRIMARY KEY, template_id bigint, created_at "
    "timestamptz)";

class TemplateSchemaTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base set-up returns from that function alone, so it is tested
    // again here before db_ is used to build the handle.
    if (IsSkipped() || HasFatalFailure()) return;
    handle_ = Database(db_, true);
  }
  // On an error this ends Run, not the calling test, which goes on with its next line; the failure
  // message carries the statement and the error text.
  void Run(const char* sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }
  // The two copies have different project ids, so both can take the thread_id '' and still be
  // distinct under the new key: (p1, '') and (p2, '').
  void OldTables() {
    Run(kOldTemplates);
    Run("INSERT INTO templates (name, status) VALUES ('old', 'approved')");
    Run(kOldRemixes);
    Run("INSERT INTO template_remixes VALUES ('p1', 1, now()), ('p2', 2, now())");
  }
  // Keeps the order in which the session reports the columns, which the comparison of the last six
  // names depends on. A failed read is recorded as a failure and gives an empty list.
  Strings ColumnNames(const char* table) {
    Strings names;
    Result<std::vector<orm::ColumnInfo>> cols = db_.Columns(ctx_, table);
    ZELNOR_EXPECT_OK(cols);
    if (cols) {
      for (const orm::ColumnInfo& c : *cols) names.push_back(c.name);
    }
    return names;
  }
  // Gives the key columns in key order, because (thread_id, project_id) would be another key than
  // the one expected. The list is empty when no index is marked primary.
  Strings PrimaryKey(const char* table) {
    Strings key;
    Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, table);
    ZELNOR_EXPECT_OK(indexes);
    if (indexes) {
      for (const orm::IndexInfo& i : *indexes) {
        if (!i.primary) continue;
        for (const orm::IndexKey& k : i.keys) key.push_back(k.text);
      }
    }
    return key;
  }
  bool Has(const Strings& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  const Context ctx_ = Context::Background();
  Database handle_;
};

TEST_F(TemplateSchemaTest, EnsureTemplatesTableTwice) {
  // The pass on the empty database has to come first: it creates the templates table that the
  // second pass drops and replaces by the old shape.
  for (bool old : {false, true}) {
    SCOPED_TRACE(old ? "old table" : "empty database");
    if (old) {
      Run("DROP TABLE templates");
      Run(kOldTemplates);
      Run("INSERT INTO templates (name, status) VALUES ('old', 'approved')");
    }
    // The second call finds everything in place and must succeed as well.
    for (int i = 0; i < 2; ++i) {
      Status st = EnsureTemplatesTable(handle_);
      ZELNOR_ASSERT_OK(st);
    }
    Strings cols = ColumnNames("templates");
    for (const char* c : {"source_project_type", "aspect_ratio", "skelt_template_id", "deleted_at",
                          "process_view_count", "copy_count"}) {
      EXPECT_TRUE(Has(cols, c)) << c;
    }
    Result<bool> index =
        db_.HasIndex(ctx_, "templates", "idx_templates_gallery_source_project_type");
    ZELNOR_ASSERT_OK(index);
    EXPECT_TRUE(*index);
    if (old) {
      // The added columns come in the order given, after the old ones; the old row is kept.
      const Strings tail(cols.end() - 6, cols.end());
      EXPECT_EQ(tail, (Strings{"source_project_type", "aspect_ratio", "skelt_template_id",
                               "deleted_at", "process_view_count", "copy_count"}));
      // The row was inserted before these columns existed, so 'canvas', '' and 0 can only have
      // come from the defaults of the added columns.
      std::vector<std::tuple<std::string, std::string, std::string, int64_t>> rows;
      ZELNOR_ASSERT_OK(
          db_.Scan(ctx_, &rows,
                   "SELECT name, source_project_type, skelt_template_id, copy_count FROM "
                   "templates"));
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0], std::make_tuple(std::string("old"), std::string("canvas"), std::string(""),
                                         int64_t{0}));
    }
  }
}

TEST_F(TemplateSchemaTest, ProcessStatsOnlyInDevAndBeta) {
  OldTables();
  struct Case {
    const char* env;
    bool acts;
  } cases[] = {{"prod", false}, {"", false}, {"pre", false}, {" Beta ", true}, {"DEV", true}};
  // " Beta " upgrades the old tables; "DEV" then runs on tables already upgraded, so it checks a
  // repeated run too, which is why the statement count below has a lower bound and no exact value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    statements_.Clear();
    Status st = EnsureTemplateProcessStatsSchema(handle_, ctx_, c.env);
    ZELNOR_ASSERT_OK(st);
    if (!c.acts) {
      EXPECT_EQ(statements_.Sent(), 0u);
      continue;
    }
    // Copied before ColumnNames and PrimaryKey send their own reads over the same session.
    const Strings sql = statements_.Sql();
    ASSERT_GE(sql.size(), 4u);
    EXPECT_EQ(sql[0], "BEGIN");
    EXPECT_EQ(sql[1], "SET LOCAL lock_timeout = '5s'");
    EXPECT_EQ(sql[2], "SELECT pg_advisory_xact_lock(hashtext('20261111_template_process_stats'))");
    EXPECT_EQ(sql.back(), "COMMIT");
    EXPECT_TRUE(Has(ColumnNames("templates"), "process_view_count"));
    EXPECT_TRUE(Has(ColumnNames("templates"), "copy_count"));
    EXPECT_TRUE(Has(ColumnNames("template_remixes"), "user_id"));
    EXPECT_EQ(PrimaryKey("template_remixes"), (Strings{"project_id", "thread_id"}));
  }
  Database none;
  // Without a session "prod" still succeeds, because the environment is tested before the session;
  // "dev" gets as far as the session test and fails there.
  ZELNOR_EXPECT_OK(EnsureTemplateProcessStatsSchema(none, ctx_, "prod"));
  Status nil = EnsureTemplateProcessStatsSchema(none, ctx_, "dev");
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().Text(), "template process stats database is nil");
}

TEST_F(TemplateSchemaTest, ProcessStatsConcurrentRunsSerialise) {
  OldTables();
  constexpr int kRuns = 8;
  // Transaction advisory locks make different sessions wait for each other, while one session can
  // take its own lock again, so each run gets its own session.
  std::vector<orm::Session> sessions;
  for (int i = 0; i < kRuns; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    sessions.push_back(*s);
  }
  std::vector<Status> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // i is captured by value since the loop changes it. results has its full size beforehand and
    // each thread writes its own element, so no two threads share one.
    threads.emplace_back([&, i] {
      results[i] = EnsureTemplateProcessStatsSchema(Database(sessions[i], true), ctx_, "dev");
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Status& st : results) ZELNOR_EXPECT_OK(st);
  EXPECT_EQ(PrimaryKey("template_remixes"), (Strings{"project_id", "thread_id"}));
  std::vector<std::tuple<std::string, std::string>> rows;
  ZELNOR_ASSERT_OK(db_.Scan(
      ctx_, &rows, "SELECT project_id, thread_id FROM template_remixes ORDER BY project_id"));
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::string>>{{"p1", ""}, {"p2", ""}}));
  for (orm::Session& s : sessions) s.Close();
}

TEST_F(TemplateSchemaTest, ProcessStatsGivesUpOnAHeldTableAndAddsNothing) {
  OldTables();
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  Result<orm::Session> holder = other->Begin(ctx_);
  ZELNOR_ASSERT_OK(holder);
  // The upgrade can still add both templates columns, then waits for this lock when it reaches
  // user_id and fails once the 5 seconds of lock_timeout are over.
  ZELNOR_ASSERT_OK(holder->Exec(ctx_, "LOCK TABLE template_remixes IN ACCESS EXCLUSIVE MODE"));
  Status st = EnsureTemplateProcessStatsSchema(handle_, ctx_, "beta");
  // Released before the assertions, so that a failed one cannot leave the test with the table
  // still locked.
  ZELNOR_ASSERT_OK(holder->Rollback(ctx_));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("add template process stats column UserID: "), std::string::npos)
      << st.error().Text();
  EXPECT_NE(st.error().Text().find("lock timeout"), std::string::npos) << st.error().Text();
  // Both columns had been added before the wait on template_remixes failed; that they are gone
  // shows the whole transaction was rolled back.
  EXPECT_FALSE(Has(ColumnNames("templates"), "process_view_count"));
  EXPECT_FALSE(Has(ColumnNames("templates"), "copy_count"));
  EXPECT_FALSE(Has(ColumnNames("template_remixes"), "user_id"));
  EXPECT_EQ(PrimaryKey("template_remixes"), (Strings{"project_id"}));
  other->Close();
}

TEST_F(TemplateSchemaTest, CopyInstanceOnOtherDialects) {
  // The dialect name decides the outcome before anything is sent, so a session without a
  // connection is enough.
  Status st = ensureTemplateCopyInstanceSchema(ctx_, orm::UnconnectedSession("mysql"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "unsupported template copy migration dialect: mysql");
}

class TemplateCopyInstanceSqliteTest : public testsupport::SqliteSessionTest {
 protected:
  const Context ctx_ = Context::Background();
  // Opens the transaction the upgrade needs, which is where the BEGIN and COMMIT in the expected
  // statements of the second run come from.
  Status Upgrade() {
    return db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      return ensureTemplateCopyInstanceSchema(ctx_, tx);
    });
  }
};

TEST_F(TemplateCopyInstanceSqliteTest, RebuildsKeepingEveryRow) {
  struct Case {
    const char* name;
    const char* create;
    const char* insert;
  } cases[] = {
      {"no thread column",
       "CREATE TABLE template_remixes (project_id text PRIMARY KEY, template_id integer, user_id "
       "integer, created_at datetime)",
       "INSERT INTO template_remixes VALUES ('p1', 1, 5, '2024-01-01'), ('p2', 2, 6, NULL)"},
      {"nullable thread column, no created_at",
       "CREATE TABLE template_remixes (project_id text PRIMARY KEY, thread_id text, template_id "
       "integer, user_id integer)",
       "INSERT INTO template_remixes VALUES ('p1', NULL, 1, 5), ('p2', 't2', 2, 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use one database and one table name, so the table of the case before has to go
    // first.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE IF EXISTS template_remixes"));
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, c.create));
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, c.insert));
    Status st = Upgrade();
    ZELNOR_ASSERT_OK(st);
    std::vector<std::tuple<std::string, int64_t>> key;
    ZELNOR_ASSERT_OK(
        db_.Scan(ctx_, &key,
                 "SELECT name, pk FROM pragma_table_info('template_remixes') WHERE pk > 0 "
                 "ORDER BY pk"));
    EXPECT_EQ(key,
              (std::vector<std::tuple<std::string, int64_t>>{{"project_id", 1}, {"thread_id", 2}}));
    std::vector<std::tuple<std::string, std::string, int64_t, int64_t>> rows;
    ZELNOR_ASSERT_OK(
        db_.Scan(ctx_, &rows,
                 "SELECT project_id, thread_id, template_id, user_id FROM template_remixes "
                 "ORDER BY project_id"));
    // p1 ends with '' in both cases, once because there was no column and once because the value
    // was NULL; p2 keeps 't2' where the old table held it.
    const std::string second_thread = std::string(c.name) == "no thread column" ? "" : "t2";
    EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::string, int64_t, int64_t>>{
                        {"p1", "", 1, 5}, {"p2", second_thread, 2, 6}}));
    // A second run only reads the columns.
    statements_.Clear();
    ZELNOR_ASSERT_OK(Upgrade());
    EXPECT_EQ(statements_.Sql(),
              (Strings{"BEGIN", "PRAGMA table_info(template_remixes)", "COMMIT"}));
  }
}

}  // namespace
}  // namespace zelnor::database
