/*
 * Runs the schema steps against real databases and checks what they leave behind. Most tests use a
 * PostgreSQL session: they build an older or empty state by hand, call one step or the whole
 * set-up, then read the catalogue or the rows back. Repeatability is tested by comparing catalogue
 * texts from before and after a second run, and by searching the recorded statements for ones that
 * should not have been sent. A parameterized test at the end repeats the whole set-up on
 * PostgreSQL and SQLite.
 */
#include "zelnor/workflow/store/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/records.h"

namespace zelnor::workflow {
namespace {

// The eighteen migrated tables and node_execution_jobs. Catalogue covers just these names, so a
// table added to the set-up must be added here too, or a change to it on the second run goes
// unseen.
const std::vector<std::string>& allTables() {
  static const std::vector<std::string> tables = {"solutions",
                                                  "internal_solution_launches",
                                                  "internal_workflow_project_creates",
                                                  "workflow_versions",
                                                  "workflow_runs",
                                                  "workflow_node_runs",
                                                  "workflow_template_categories",
                                                  "workflow_templates",
                                                  "workflow_template_snapshots",
                                                  "workflow_apps",
                                                  "workflow_app_versions",
                                                  "workflow_app_likes",
                                                  "workflow_utility_tools",
                                                  "workflow_utility_tool_likes",
                                                  "workflow_utility_tool_uses",
                                                  "workflow_app_audit_logs",
                                                  "workflow_app_translations",
                                                  "workflow_project_template_origins",
                                                  "node_execution_jobs"};
  return tables;
}

class WorkflowSchemaTest : public testsupport::PostgresSessionTest {
 protected:
  // Every column and index of the store's tables, as text.
  std::string Catalogue() {
    // Builds one line per column, as table.column:type, and one per index, as table#index with its
    // uniqueness and predicate. Tests compare the whole text, so an added, lost or retyped column
    // shows up as a difference. A table that cannot be read records a failure and is skipped, and
    // the rest are still listed.
    std::string out;
    for (const std::string& table : allTables()) {
      Result<std::vector<orm::ColumnInfo>> columns = db_.Columns(ctx_, table);
      ZELNOR_EXPECT_OK(columns) << table;
      if (!columns) continue;
      for (const orm::ColumnInfo& c : *columns)
        out += table + "." + c.name + ":" + c.data_type + "\n";
      Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, table);
      ZELNOR_EXPECT_OK(indexes) << table;
      if (!indexes) continue;
      for (const orm::IndexInfo& i : *indexes) {
        out += table + "#" + i.name + (i.unique ? " unique" : "") + " " + i.predicate + "\n";
      }
    }
    return out;
  }
  // A failed query or a missing row gives empty text, which matches none of the keys the tests
  // expect.
  std::string ClientRunID(int64_t id) {
    Result<orm::ResultSet> rows =
        db_.Query(ctx_, "SELECT client_run_id FROM workflow_runs WHERE id = ?", id);
    ZELNOR_EXPECT_OK(rows);
    return rows && !rows->empty() ? rows->At(0, 0).text() : "";
  }
  // Every run gets the same project, source and client key, so any two thread-less runs from here
  // are duplicates of each other. That works only before the lookup index exists, as the index
  // would refuse the second one.
  int64_t InsertRun(const std::string& id, const std::string& thread, Time created) {
    WorkflowRunPO run;
    run.WorkflowRunID = id;
    run.ClientRunID = "client-1";
    run.WorkflowID = "wf";
    run.SourceType = "canvas";
    run.SourceID = "src";
    run.ProjectID = "proj";
    // An empty thread leaves the field unset, which makes the run one of the thread-less ones the
    // lookup step considers.
    if (!thread.empty()) run.ThreadID = thread;
    run.Status = "queued";
    run.EventStreamID = "es";
    run.CreatedAt = created;
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &run));
    return run.ID;
  }
  Context ctx_;
};

TEST_F(WorkflowSchemaTest, CreatesEverythingAndRepeatsWithoutChange) {
  Store store(db_);
  ZELNOR_ASSERT_OK(EnsureTables(store, ctx_));
  for (const std::string& table : allTables()) {
    EXPECT_EQ(db_.HasTable(ctx_, table), Result<bool>(true)) << table;
  }
  // Comparing with Result<bool>(true) makes a probe that fails count as a failure as well, not
  // only one that answers false.
  EXPECT_EQ(db_.HasIndex(ctx_, "workflow_runs", kWorkflowRunLookupIndex), Result<bool>(true));
  EXPECT_EQ(
      db_.HasIndex(ctx_, "workflow_templates", "idx_workflow_templates_owner_status_category_sort"),
      Result<bool>(true));
  Result<orm::ResultSet> tools = db_.Query(ctx_, "SELECT count(*) FROM workflow_utility_tools");
  ZELNOR_ASSERT_OK(tools);
  EXPECT_EQ(tools->At(0, 0).int_value(), 15);
  // Taken between the two runs; the second must leave exactly this text.
  const std::string first = Catalogue();
  ZELNOR_ASSERT_OK(EnsureTables(store, ctx_));
  EXPECT_EQ(Catalogue(), first);
}

// Replicas starting together against a new database each run the whole set-up at once.
TEST_F(WorkflowSchemaTest, SeveralHostsSetUpAtOnce) {
  constexpr int kHosts = 4;
  constexpr int kRounds = 3;
  std::vector<orm::Session> sessions;
  // Each host needs a session of its own, because the advisory lock holds back other sessions, not
  // the one that owns it.
  for (int i = 0; i < kHosts; ++i) {
    ZELNOR_ASSERT_OK_AND_ASSIGN(orm::Session s, OpenSession());
    sessions.push_back(std::move(s));
  }
  for (int round = 0; round < kRounds; ++round) {
    // Every round starts from an empty schema, so the hosts compete to create the tables and do
    // not merely find them in place.
    ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, "DROP SCHEMA public CASCADE; CREATE SCHEMA public;"));
    // Sized before the hosts start, and each host writes only its own element, so the results need
    // no lock. They are checked after all have finished, with the round and host in the message.
    std::vector<std::string> outcomes(kHosts);
    testsupport::RunAtOnce(kHosts, [&](int i) {
      Status st = EnsureTables(Store(sessions[i]), ctx_);
      outcomes[i] = st ? "ok" : st.error().Text();
    });
    for (int i = 0; i < kHosts; ++i) {
      EXPECT_EQ(outcomes[i], "ok") << "round " << round << " host " << i;
    }
  }
  // Records what the last round left; one more set-up on the fixture's session must not alter it.
  const std::string settled = Catalogue();
  ZELNOR_ASSERT_OK(EnsureTables(Store(db_), ctx_));
  EXPECT_EQ(Catalogue(), settled);
  Result<orm::ResultSet> tools = db_.Query(ctx_, "SELECT count(*) FROM workflow_utility_tools");
  ZELNOR_ASSERT_OK(tools);
  // Still 15 after four hosts have each run the seeding; rows added once per host would give 60.
  EXPECT_EQ(tools->At(0, 0).int_value(), 15);
}

TEST_F(WorkflowSchemaTest, OldJobsTableGainsProviderColumns) {
  // The old table has no provider columns but does have those the other indexes are built on, such
  // as updated_at, because the script adds only the provider group. The inserted row lets the test
  // see what the upgrade does to existing data.
  ZELNOR_ASSERT_OK(db_.ExecScript(
      ctx_,
      "CREATE TABLE node_execution_jobs (id bigserial PRIMARY KEY, job_id "
      "varchar(96) NOT NULL, workflow_run_id varchar(64) NOT NULL, "
      "node_run_id varchar(96) NOT NULL, node_id varchar(128) NOT NULL, "
      "idempotency_key varchar(255) NOT NULL, executor_type varchar(64) NOT "
      "NULL, status varchar(32) NOT NULL, updated_at timestamptz NOT NULL "
      "DEFAULT now()); INSERT INTO node_execution_jobs (job_id, "
      "workflow_run_id, node_run_id, node_id, idempotency_key, "
      "executor_type, status) VALUES ('j','r','n','x','k','generation','pending');"));
  Store store(db_);
  ZELNOR_ASSERT_OK(EnsureNodeExecutionJobSchema(store, ctx_));
  for (const char* column :
       {"provider", "provider_task_id", "provider_status", "provider_raw_json",
        "submit_request_json", "last_poll_at", "poll_count", "credit_reservation_json"}) {
    EXPECT_EQ(db_.HasColumn(ctx_, "node_execution_jobs", column), Result<bool>(true)) << column;
  }
  Result<orm::ResultSet> rows = db_.Query(ctx_, "SELECT poll_count FROM node_execution_jobs");
  ZELNOR_ASSERT_OK(rows);
  // The column is added as NOT NULL DEFAULT 0, so the row from before the upgrade reads 0 and not
  // NULL.
  EXPECT_EQ(rows->At(0, 0).int_value(), 0);
  for (const char* index :
       {"idx_node_execution_jobs_job_id", "idx_node_execution_jobs_provider_status",
        "idx_node_execution_jobs_status_updated_at"}) {
    EXPECT_EQ(db_.HasIndex(ctx_, "node_execution_jobs", index), Result<bool>(true)) << index;
  }
}

TEST_F(WorkflowSchemaTest, LookupMovesDuplicatesOffTheirKey) {
  // Only the runs table is migrated, without the lookup index, so that the duplicates below can be
  // inserted at all.
  ZELNOR_ASSERT_OK(db_.AutoMigrate<WorkflowRunPO>(ctx_));
  const Time t0 = Time::FromUnix(1700000000, 0);
  // Inserted first although it is the youngest, so id order and age disagree. Ranked by
  // created_at, a is 1, b is 2 and c is 3; ranking by id would have kept c instead.
  const int64_t c = InsertRun("c", "", t0.Add(std::chrono::seconds(2)));
  const int64_t a = InsertRun("a", "", t0);
  const int64_t b = InsertRun("b", "", t0.Add(std::chrono::seconds(1)));
  const int64_t threaded = InsertRun("t", "thread-1", t0.Add(std::chrono::seconds(3)));
  ZELNOR_ASSERT_OK(EnsureWorkflowRunLookupSchema(Store(db_), ctx_));
  EXPECT_EQ(ClientRunID(a), "client-1");
  EXPECT_EQ(ClientRunID(b), "__historical_duplicate__:" + std::to_string(b));
  EXPECT_EQ(ClientRunID(c), "__historical_duplicate__:" + std::to_string(c));
  // A run with a thread falls outside the predicate, so it keeps the same client key without being
  // a duplicate.
  EXPECT_EQ(ClientRunID(threaded), "client-1");
  Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "workflow_runs");
  ZELNOR_ASSERT_OK(indexes);
  bool found = false;
  for (const orm::IndexInfo& i : *indexes) {
    if (i.name != kWorkflowRunLookupIndex) continue;
    found = true;
    EXPECT_TRUE(i.unique);
    // A non-empty predicate shows that the index is partial; a full one would also reject threaded
    // runs that share a key.
    EXPECT_FALSE(i.predicate.empty());
  }
  EXPECT_TRUE(found);

  // With the index in place no row is examined or changed.
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureWorkflowRunLookupSchema(Store(db_), ctx_));
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_EQ(sql.find("FROM workflow_runs"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("UPDATE"), std::string::npos) << sql;
  }
}

TEST_F(WorkflowSchemaTest, LookupIsAllOrNothing) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<WorkflowRunPO>(ctx_));
  const Time t0 = Time::FromUnix(1700000000, 0);
  InsertRun("a", "", t0);
  const int64_t b = InsertRun("b", "", t0.Add(std::chrono::seconds(1)));
  InsertRun("c", "", t0.Add(std::chrono::seconds(2)));
  // index probe, BEGIN, the duplicates, the first move, then the second move fails
  statements_.FailAt(5, Error::New("injected"));
  // Duplicates are moved in id order, so statement 4 moves b and statement 5, the move of c, is
  // the one that fails. Adding or removing a statement in the step shifts that count.
  Status st = EnsureWorkflowRunLookupSchema(Store(db_), ctx_);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves out
  // the run id and cause that follow it.
  EXPECT_EQ(st.error().Text().rfind("ensure workflow run no-thread idempotency schema: move "
                                    "duplicate workflow run ",
                                    0),
            0u)
      << st.error().Text();
  // b had already been given its new key inside the transaction, so finding the old one proves the
  // rollback.
  EXPECT_EQ(ClientRunID(b), "client-1");
  EXPECT_EQ(db_.HasIndex(ctx_, "workflow_runs", kWorkflowRunLookupIndex), Result<bool>(false));
}

TEST_F(WorkflowSchemaTest, TemplateRetiredColumnsDropped) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<database::WorkflowTemplatePO>(ctx_));
  // Puts the two retired columns back by hand, since the migrated record does not create them.
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_,
                                  "ALTER TABLE workflow_templates ADD COLUMN cover_url text; ALTER "
                                  "TABLE workflow_templates ADD COLUMN search_keywords text;"));
  ZELNOR_ASSERT_OK(EnsureWorkflowTemplateSchema(Store(db_), ctx_));
  EXPECT_EQ(db_.HasColumn(ctx_, "workflow_templates", "cover_url"), Result<bool>(false));
  EXPECT_EQ(db_.HasColumn(ctx_, "workflow_templates", "search_keywords"), Result<bool>(false));
  // Neither present: no drop is sent.
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureWorkflowTemplateSchema(Store(db_), ctx_));
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_EQ(sql.find("DROP"), std::string::npos) << sql;
  }
}

TEST_F(WorkflowSchemaTest, WithoutSessionEachStepNamesItself) {
  // A default-constructed session is not open, so each step must return its own message before it
  // touches the database.
  Store store{orm::Session()};
  EXPECT_EQ(EnsureNodeExecutionJobSchema(store, ctx_).error().Text(),
            "ensure node execution job schema: store db is not configured");
  EXPECT_EQ(EnsureWorkflowRunLookupSchema(store, ctx_).error().Text(),
            "ensure workflow run lookup schema: store db is not configured");
  EXPECT_EQ(EnsureWorkflowTemplateSchema(store, ctx_).error().Text(),
            "ensure workflow template schema: store db is not configured");
}

TEST_F(WorkflowSchemaTest, CancelledContextSendsNothing) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  Store store(db_);
  statements_.Clear();
  EXPECT_FALSE(EnsureTables(store, cancelled).ok());
  EXPECT_FALSE(EnsureWorkflowRunLookupSchema(store, cancelled).ok());
  // Nothing is sent at all, not even the BEGIN of the set-up's transaction or the lookup step's
  // index probe.
  EXPECT_EQ(statements_.Sent(), 0u);
}

class WorkflowSchemaDialectTest : public testsupport::DialectSessionTest {};

TEST_P(WorkflowSchemaDialectTest, SetUpOnEachDialect) {
  Context ctx;
  Store store(db_);
  ZELNOR_ASSERT_OK(EnsureTables(store, ctx)) << EnsureTables(store, ctx).error().Text();
  EXPECT_EQ(db_.HasTable(ctx, "node_execution_jobs"), Result<bool>(true));
  // The template step skips this column on PostgreSQL, so there it has to come from elsewhere in
  // the set-up; SQLite may also get it from that step.
  EXPECT_EQ(db_.HasColumn(ctx, "workflow_templates", "ostrande_workspace_id"), Result<bool>(true));
  ZELNOR_ASSERT_OK(EnsureTables(store, ctx));
}

INSTANTIATE_TEST_SUITE_P(Dialects, WorkflowSchemaDialectTest,
                         ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::workflow
