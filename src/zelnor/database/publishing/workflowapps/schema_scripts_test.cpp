/*
 * Runs the credit cost script against a real PostgreSQL session and reads the result back from the
 * catalogs. The fixture builds the two app tables, takes the credit column away again and stores
 * one app, so every test starts from the older schema with data in it. The tests call
 * EnsureWorkflowAppCreditCostSchema through handle_, while the helpers query through db_. The
 * statement recorder statements_ shows what was sent, so tests read its count before calling a
 * helper that sends queries of its own.
 */
#include "zelnor/database/publishing/workflowapps/schema_scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using namespace ::zelnor::testsupport;

// Provides tables without credit_cost_cent, one stored app and an empty statement record.
// ExpectSchema describes the state after a successful run, and an empty CreditColumns the state
// when nothing was applied.
class CreditCostSchemaTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The extra parentheses keep the macro from splitting its argument at the comma between the
    // template arguments.
    ASSERT_TRUE((db_.AutoMigrate<WorkflowAppPO, WorkflowAppVersionPO>(ctx_).ok()));
    // The tables as they were before the credit cost existed.
    for (const char* table : {"workflow_apps", "workflow_app_versions"}) {
      // PostgreSQL drops a check constraint on the column along with it, so the constraints
      // ExpectSchema finds later come from the script.
      ZELNOR_ASSERT_OK(
          db_.Exec(ctx_, std::string("ALTER TABLE ") + table + " DROP COLUMN credit_cost_cent"));
    }
    // The row makes the script alter a table with data in it; ExpectSchema counts it again to show
    // that it survived.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "INSERT INTO workflow_apps (slug, title, owner_user_id, visibility, status, "
                 "output_type, created_at, updated_at) VALUES ('a', 'A', 1, 'public', "
                 "'published', 'image', now(), now())"));
    handle_ = Database(db_, false);
    // Forgets the set-up's own statements, so that counts in the tests start from zero.
    statements_.Clear();
  }

  // (table, column, nullable, type) of the credit columns, and the index definition.
  std::vector<std::tuple<std::string, std::string, std::string>> CreditColumns() {
    std::vector<std::tuple<std::string, std::string, std::string>> rows;
    ZELNOR_EXPECT_OK(db_.Scan(ctx_, &rows,
                              "SELECT table_name::text, is_nullable::text, data_type::text FROM "
                              "information_schema.columns WHERE column_name = 'credit_cost_cent' "
                              "ORDER BY table_name"));
    return rows;
  }
  std::string IndexDefinition() {
    std::vector<std::tuple<std::string>> rows;
    ZELNOR_EXPECT_OK(db_.Scan(ctx_, &rows,
                              "SELECT indexdef FROM pg_indexes WHERE indexname = "
                              "'idx_workflow_apps_public_credit_backfill'"));
    // A missing index gives an empty string, so the comparison in ExpectSchema fails with a
    // readable difference instead of reading past the end.
    return rows.empty() ? "" : std::get<0>(rows[0]);
  }
  void ExpectSchema() {
    using Row = std::tuple<std::string, std::string, std::string>;
    EXPECT_EQ(CreditColumns(), (std::vector<Row>{{"workflow_app_versions", "YES", "bigint"},
                                                 {"workflow_apps", "YES", "bigint"}}));
    EXPECT_EQ(IndexDefinition(),
              "CREATE INDEX idx_workflow_apps_public_credit_backfill ON public.workflow_apps USING "
              "btree (visibility, id) WHERE (deleted_at IS NULL)");
    std::vector<std::tuple<std::string, std::string>> checks;
    // The pattern matches the constraint names of both tables. The exact list also catches a
    // second constraint left by a repeated run, which PostgreSQL would give a different definition
    // row.
    ZELNOR_ASSERT_OK(db_.Scan(ctx_, &checks,
                              "SELECT conrelid::regclass::text, pg_get_constraintdef(oid) FROM "
                              "pg_constraint WHERE contype = 'c' AND conname LIKE "
                              "'chk_workflow_app%credit_cost_cent' ORDER BY 1"));
    using Check = std::tuple<std::string, std::string>;
    EXPECT_EQ(checks,
              (std::vector<Check>{{"workflow_app_versions", "CHECK ((credit_cost_cent >= 0))"},
                                  {"workflow_apps", "CHECK ((credit_cost_cent >= 0))"}}));
    Result<int64_t> apps = db_.Table("workflow_apps").Count(ctx_);
    ZELNOR_ASSERT_OK(apps);
    EXPECT_EQ(*apps, 1);
  }

  const Context ctx_ = Context::Background();
  Database handle_;
};

TEST_F(CreditCostSchemaTest, AddsTheColumnsAndTheIndexOnceHoweverOftenItRuns) {
  ZELNOR_ASSERT_OK(EnsureWorkflowAppCreditCostSchema(&handle_, ctx_));
  // Counted before ExpectSchema sends its queries. One statement means BEGIN, the changes and
  // COMMIT went out together.
  ASSERT_EQ(statements_.Sent(), 1u) << "the script is one batch";
  const std::string script = statements_.Sql()[0];
  // The timeout has to come before the advisory lock, so that waiting for another run is limited
  // too. SET LOCAL ends with the transaction and leaves the session's own setting as it was.
  EXPECT_TRUE(
      script.starts_with("BEGIN;\nSET LOCAL lock_timeout = '10s';\nSELECT "
                         "pg_advisory_xact_lock(hashtext('20261028_add_workflow_app_credit_"
                         "cost'));"))
      << script;
  EXPECT_TRUE(script.ends_with("COMMIT;")) << script;
  ExpectSchema();
  // The second run meets existing columns and an existing index, and must neither fail nor add
  // anything.
  ZELNOR_ASSERT_OK(EnsureWorkflowAppCreditCostSchema(&handle_, ctx_));
  ExpectSchema();
}

TEST_F(CreditCostSchemaTest, FourConnectionsAtOnceLeaveOneSchema) {
  std::vector<Error> errors(4);
  std::vector<Database> handles;
  for (int i = 0; i < 4; ++i) {
    // Each handle needs its own session: PostgreSQL lets a session take an advisory lock it
    // already holds, so a shared one would never have to wait.
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    handles.emplace_back(*s, false);
  }
  // Both vectors have their final size before the threads start, so every thread can use its own
  // element without a lock.
  RunAtOnce(
      4, [&](int i) { errors[i] = ErrorOf(EnsureWorkflowAppCreditCostSchema(&handles[i], ctx_)); });
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  ExpectSchema();
}

TEST_F(CreditCostSchemaTest, RefusesAHandleBoundToATransactionUnsent) {
  Result<orm::Session> tx = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(tx);
  // Drops whatever Begin recorded, so the zero below speaks for the refused call alone.
  statements_.Clear();
  const Database bound = handle_.WithTx(*tx);
  Status st = EnsureWorkflowAppCreditCostSchema(&bound, ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(orm::ErrInvalidTransaction)) << st.error().Text();
  EXPECT_NE(st.error().Text().find("20261028_add_workflow_app_credit_cost"), std::string::npos);
  EXPECT_EQ(statements_.Sent(), 0u);
  // Ends the transaction first; the empty column list then confirms that no part of the script was
  // applied.
  ZELNOR_ASSERT_OK(tx->Rollback(ctx_));
  EXPECT_TRUE(CreditColumns().empty());
}

TEST_F(CreditCostSchemaTest, WithoutAUsableHandleOrOnAnotherDialect) {
  const Database empty;
  // The session has a dialect but no connection, so success here shows that the dialect alone ends
  // the call.
  const Database other(orm::UnconnectedSession("mysql"), false);
  struct Case {
    const char* name;
    const Database* db;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"no handle", nullptr, "workflow app database is nil"},
      {"no session", &empty, "workflow app database is nil"},
      {"another dialect", &other, ""},
  };
  for (const Case& c : cases) {
    Status st = EnsureWorkflowAppCreditCostSchema(c.db, ctx_);
    if (c.error.empty()) {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_TRUE(CreditColumns().empty());
}

// Covers both ways a context can be done. The error must match the context's own Err, so
// cancellation and an expired deadline remain distinguishable to the caller.
TEST_F(CreditCostSchemaTest, ADoneContextSendsNoStatement) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // A deadline one millisecond in the past has expired from the start, so the test needs no
  // waiting.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const Context* c : {&cancelled, &expired}) {
    statements_.Clear();
    Status st = EnsureWorkflowAppCreditCostSchema(&handle_, *c);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(c->Err())) << st.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

}  // namespace
}  // namespace zelnor::database
