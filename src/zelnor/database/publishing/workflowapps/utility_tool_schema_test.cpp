/*
 * Runs EnsureWorkflowUtilityToolSchema and its two scripts against a PostgreSQL session and checks
 * both the SQL that was sent and the rows left behind. The fixture gives each test a handle over
 * the session and a cleared statement record. Tools() reads the stored state, while Baselines()
 * computes the expected one from the same definition list the scripts are built from, so whole
 * vectors can be compared. The tests go from the script texts through repeated runs, failures and
 * parallel connections to handles and contexts for which nothing may be sent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/done_context.h"
#include "tests/support/pg_dump.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/database/publishing/workflowapps/schema_testing.h"
#include "zelnor/database/publishing/workflowapps/utility_tools.h"
#include "zelnor/database/publishing/workflowapps/utility_tools_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using namespace ::zelnor::testsupport;

class UtilityToolSchemaTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp() returns only from that function, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    handle_ = Database(db_, false);
    statements_.Clear();
  }

  // (tool id, kind, status, likes, uses) of every tool, by id.
  using Tool = std::tuple<std::string, std::string, std::string, int64_t, int64_t>;
  // Results are compared position by position, so this ORDER BY has to agree with the sort in
  // Baselines(), whose tuples compare by tool id first.
  std::vector<Tool> Tools() {
    std::vector<Tool> rows;
    ZELNOR_EXPECT_OK(db_.Scan(ctx_, &rows,
                              "SELECT tool_id, kind, status, like_count, use_count FROM "
                              "workflow_utility_tools ORDER BY tool_id"));
    return rows;
  }
  // The built-in tools with their counts: baseline plus the extra rows given per tool.
  static std::vector<Tool> Baselines(const std::string& tool = "", int64_t likes = 0,
                                     int64_t uses = 0) {
    std::vector<Tool> want;
    for (const WorkflowUtilityToolDefinition& d : WorkflowUtilityToolDefinitions()) {
      const bool extra = d.ToolID == tool;
      want.emplace_back(std::string(d.ToolID), std::string(d.Kind), "active",
                        d.BaselineLikes + (extra ? likes : 0), d.BaselineUses + (extra ? uses : 0));
    }
    // The definitions come in seed order, with the video tools first; sorting moves image-angle to
    // the front, as Tools() returns it.
    std::sort(want.begin(), want.end());
    return want;
  }
  // A failed dump is recorded as a non-fatal failure and yields an empty text, so the calling test
  // goes on.
  std::string Dump() {
    Result<std::string> dump = SchemaOnlyDump(database_->dsn());
    ZELNOR_EXPECT_OK(dump);
    return dump ? *dump : "";
  }
  // The assertion leaves only this helper: after a failed statement the test is marked failed but
  // still continues.
  void Exec(const std::string& sql) { ZELNOR_ASSERT_OK(db_.Exec(ctx_, sql)) << sql; }

  const Context ctx_ = Context::Background();
  Database handle_;
};

TEST_F(UtilityToolSchemaTest, TheToolListAndTheScripts) {
  const auto& tools = WorkflowUtilityToolDefinitions();
  // Fatal, because front() and back() below need a non-empty list.
  ASSERT_EQ(tools.size(), 15u);
  EXPECT_EQ(tools.front().ToolID, "video-upscale");
  EXPECT_EQ(tools.back().ToolID, "image-prompt");
  const std::string schema = workflowUtilityToolsSchemaSQL();
  EXPECT_TRUE(
      schema.starts_with("BEGIN;\nSET LOCAL lock_timeout = '10s';\nSELECT "
                         "pg_advisory_xact_lock(hashtext('20261102_create_workflow_utility_"
                         "tools'));\n"))
      << schema;
  EXPECT_TRUE(schema.ends_with("ON CONFLICT (tool_id) DO NOTHING;\nCOMMIT;")) << schema;
  const std::string baseline = workflowUtilityToolBaselineSQL();
  EXPECT_TRUE(
      baseline.starts_with("BEGIN;\nSET LOCAL lock_timeout = '10s';\nSELECT "
                           "pg_advisory_xact_lock(hashtext('20261102_seed_workflow_"
                           "utility_tool_baseline'));\nSELECT tool_id FROM "
                           "workflow_utility_tools FOR UPDATE;\n"))
      << baseline;
  EXPECT_NE(baseline.find("('image-remove-background', 259::bigint, 2317::bigint)"),
            std::string::npos);
  ZELNOR_ASSERT_OK(EnsureWorkflowUtilityToolSchema(&handle_, ctx_));
  // Each script is sent whole, as one statement, with the schema first. The failure test relies on
  // this when it picks a statement by its position.
  EXPECT_EQ(statements_.Sql(), (std::vector<std::string>{schema, baseline}));
}

TEST_F(UtilityToolSchemaTest, OnAnEmptyDatabaseAndAgain) {
  ZELNOR_ASSERT_OK(EnsureWorkflowUtilityToolSchema(&handle_, ctx_));
  EXPECT_EQ(Tools(), Baselines());
  const std::string dump = Dump();
  EXPECT_NE(dump.find("CREATE INDEX idx_utility_tool_likes_user ON "
                      "public.workflow_utility_tool_likes USING btree (user_id);"),
            std::string::npos);
  ZELNOR_ASSERT_OK(EnsureWorkflowUtilityToolSchema(&handle_, ctx_));
  // The baseline script assigns counts instead of adding to them; if it added, this second run
  // would double every baseline.
  EXPECT_EQ(Tools(), Baselines());
  EXPECT_EQ(Dump(), dump);
}

TEST_F(UtilityToolSchemaTest, BaselinePlusTheRelationRowsOverTheSeededTables) {
  // Here the tables come from the record declarations, so the script's CREATE TABLE IF NOT EXISTS
  // must accept them as they are.
  ASSERT_TRUE(
      (db_.AutoMigrate<WorkflowUtilityToolPO, WorkflowUtilityToolLikePO, WorkflowUtilityToolUsePO>(
              ctx_)
           .ok()));
  ZELNOR_ASSERT_OK(SeedWorkflowUtilityTools(handle_, ctx_));
  // Seeding alone leaves the counts at zero; the baselines arrive only with the baseline script.
  for (const Tool& t : Tools()) {
    EXPECT_EQ(std::get<3>(t), 0) << std::get<0>(t);
    EXPECT_EQ(std::get<4>(t), 0) << std::get<0>(t);
  }
  // A tool outside the built-in list: its status and its counts 5 and 6 must survive, even though
  // it gets a like row below.
  Exec(
      "INSERT INTO workflow_utility_tools (tool_id, kind, status, like_count, use_count) VALUES "
      "('custom-tool', 'image', 'inactive', 5, 6)");
  Exec(
      "INSERT INTO workflow_utility_tool_likes (tool_id, user_id, created_at) VALUES "
      "('image-remove-background', 1, now()), ('image-remove-background', 2, now()), "
      "('image-remove-background', 3, now()), ('custom-tool', 1, now())");
  // One user in two projects makes two uses, since the script counts rows and not users.
  Exec(
      "INSERT INTO workflow_utility_tool_uses (tool_id, project_id, user_id, created_at) VALUES "
      "('image-remove-background', 'p1', 1, now()), ('image-remove-background', 'p2', 1, now())");
  // Three like rows and two use rows give 259 + 3 = 262 likes and 2317 + 2 = 2319 uses.
  std::vector<Tool> want = Baselines("image-remove-background", 3, 2);
  // Placed at the front because "custom-tool" sorts before every "image-" and "video-" id.
  want.insert(want.begin(), Tool{"custom-tool", "image", "inactive", 5, 6});
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ZELNOR_ASSERT_OK(EnsureWorkflowUtilityToolSchema(&handle_, ctx_));
    EXPECT_EQ(Tools(), want);
  }
}

TEST_F(UtilityToolSchemaTest, FailuresAreWrappedAndRollBackTheirScriptAlone) {
  const Error injected = Error::New("injected");
  struct Case {
    const char* name;
    // Position of the statement to fail, counted from 1 after Clear(): 1 is the schema script, 2
    // the baseline script.
    size_t fail_at;
    const char* text;
    bool tables;  // the schema script committed
  };
  const Case cases[] = {
      {"schema", 1, "apply workflow utility tools schema: injected", false},
      {"baseline", 2, "apply workflow utility tool baseline: injected", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the tables, so HasTable() below reports only what this run
    // committed.
    Exec(
        "DROP TABLE IF EXISTS workflow_utility_tools, workflow_utility_tool_likes, "
        "workflow_utility_tool_uses");
    // Cleared after the DROP, which would otherwise take a position of its own and shift fail_at.
    statements_.Clear();
    statements_.FailAt(c.fail_at, injected);
    Status st = EnsureWorkflowUtilityToolSchema(&handle_, ctx_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.text);
    // The wrapping keeps the cause in the error chain, not just in the text.
    EXPECT_TRUE(st.error().Is(injected));
    Result<bool> has = db_.HasTable(ctx_, "workflow_utility_tools");
    ZELNOR_ASSERT_OK(has);
    EXPECT_EQ(*has, c.tables);
    if (c.tables) {
      // The committed schema script inserted the tools with zero counts, and the failed baseline
      // script must not have changed them.
      for (const Tool& t : Tools()) EXPECT_EQ(std::get<3>(t), 0) << std::get<0>(t);
    }
  }
  // A script that fails in the database rolls back as a whole.
  Exec(
      "DROP TABLE IF EXISTS workflow_utility_tools, workflow_utility_tool_likes, "
      "workflow_utility_tool_uses");
  // This table has no user_id. CREATE TABLE IF NOT EXISTS skips it, then the index on user_id
  // fails, after workflow_utility_tools was already created in the same transaction; the rollback
  // must remove that table again.
  Exec("CREATE TABLE workflow_utility_tool_likes (tool_id text)");
  Status st = EnsureWorkflowUtilityToolSchema(&handle_, ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Text().starts_with("apply workflow utility tools schema: "));
  Result<bool> has = db_.HasTable(ctx_, "workflow_utility_tools");
  ZELNOR_ASSERT_OK(has);
  EXPECT_FALSE(*has);
}

TEST_F(UtilityToolSchemaTest, FourConnectionsAtOnce) {
  // Each step runs on a session of its own. The advisory locks make the scripts queue up; without
  // them, simultaneous CREATE TABLE IF NOT EXISTS statements can collide in the PostgreSQL
  // catalogue.
  const std::vector<Error> errors = testsupport::RunStepOnConnectionsAtOnce(
      4, [&] { return OpenSession(); },
      [&](const Database* db) { return EnsureWorkflowUtilityToolSchema(db, ctx_); });
  ASSERT_EQ(errors.size(), 4u);
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  EXPECT_EQ(Tools(), Baselines());
}

TEST_F(UtilityToolSchemaTest, WithoutAUsableHandleOrOnAnotherDialect) {
  const Database empty;
  const Database no_dialect(orm::UnconnectedSession(""), false);
  // Another dialect counts as success with nothing to do, decided before any statement, so a
  // session without a connection is enough.
  const Database other(orm::UnconnectedSession("mysql"), false);
  struct Case {
    const char* name;
    const Database* db;
    const char* error;  // "" for success
  };
  const Case cases[] = {
      {"no handle", nullptr, "workflow utility tool database is nil"},
      {"no session", &empty, "workflow utility tool database is nil"},
      {"no dialect", &no_dialect, "workflow utility tool database is nil"},
      {"another dialect", &other, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = EnsureWorkflowUtilityToolSchema(c.db, ctx_);
    if (c.error[0] == '\0') {
      ZELNOR_EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(UtilityToolSchemaTest, RefusesAHandleBoundToATransactionUnsent) {
  Result<orm::Session> tx = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(tx);
  // Forgets anything recorded for Begin(), so that Sent() below counts only the refused call.
  statements_.Clear();
  const Database bound = handle_.WithTx(*tx);
  Status st = EnsureWorkflowUtilityToolSchema(&bound, ctx_);
  ASSERT_FALSE(st.ok());
  // The scripts carry their own BEGIN and COMMIT; inside an open transaction that COMMIT would end
  // the caller's transaction early, hence the refusal.
  EXPECT_TRUE(st.error().Is(orm::ErrInvalidTransaction)) << st.error().Text();
  EXPECT_TRUE(st.error().Text().starts_with("apply workflow utility tools schema: "))
      << st.error().Text();
  EXPECT_EQ(statements_.Sent(), 0u);
  // The refused call must leave the transaction open, so the caller can still roll it back.
  ZELNOR_ASSERT_OK(tx->Rollback(ctx_));
}

TEST_F(UtilityToolSchemaTest, ADoneContextSendsNoStatement) {
  // The call is passed as a named step, so the helper can run it with contexts of its own in place
  // of ctx_.
  ExpectDoneContextsSendNothing(ctx_, statements_,
                                {{"EnsureWorkflowUtilityToolSchema", [&](const Context& c) {
                                    return ErrorOf(EnsureWorkflowUtilityToolSchema(&handle_, c));
                                  }}});
}

}  // namespace
}  // namespace zelnor::database
