/*
 * Runs the agent schema set-up on PostgreSQL and SQLite and checks what it sent and what the
 * database then holds. The fixture renders the live schema as text, so two states can be compared
 * as strings, and looks up single indexes by name. The expected tables and indexes are written out
 * here instead of being taken from the records, so a rename shows as a missing name. Further tests
 * put the database in an awkward state first, with a retired index or conflicting rows, and the
 * last one faults the set-up on PostgreSQL.
 */
#include "zelnor/database/conversations/agentschema/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/schema_view.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/agentschema/schema_internal.h"
#include "zelnor/database/native/generation/records.h"

namespace zelnor::database {
namespace {

// The nineteen tables expected on both dialects. Schema() prints tables in list order, so texts
// are comparable only when made from the same list.
const std::vector<std::string>& AgentTables() {
  static const auto* tables = new std::vector<std::string>{
      "agent_platform_conversations",
      "agent_platform_runs",
      "agent_platform_tool_call_states",
      "agent_platform_tool_call_frames",
      "agent_platform_messages",
      "workflow_agent_node_output_versions",
      "workflow_agent_node_followup_requests",
      "agent_platform_message_feedbacks",
      "agent_platform_tasks",
      "agent_platform_activities",
      "agent_platform_activity_events",
      "agent_platform_questions",
      "agent_platform_generation_approval_batches",
      "agent_platform_generation_approval_batch_decisions",
      "agent_platform_generation_approvals",
      "agent_platform_generation_approval_session_modes",
      "agent_platform_generation_approval_session_mode_commands",
      "agent_platform_task_commands",
      "agent_platform_queued_runs",
  };
  return *tables;
}

// These are also passed to Schema() on PostgreSQL, where they print as missing. A set-up that
// created them there on its second call would therefore change the text.
const std::vector<std::string>& SQLiteOnlyTables() {
  static const auto* tables = new std::vector<std::string>{
      "agent_platform_native_generation_batches", "agent_platform_native_generation_members"};
  return *tables;
}

// The statement indexes and the table each one is on.
const std::map<std::string, std::string>& StatementIndexes() {
  // Twelve entries: the fourteen shared statements less the two that drop an index.
  static const auto* indexes = new std::map<std::string, std::string>{
      {"idx_agent_platform_generation_approvals_logical_node_spec",
       "agent_platform_generation_approvals"},
      {"idx_agent_platform_generation_approval_batches_one_active_task",
       "agent_platform_generation_approval_batches"},
      {"idx_agent_platform_generation_approval_batches_activity",
       "agent_platform_generation_approval_batches"},
      {"idx_agent_platform_generation_approvals_batch_member",
       "agent_platform_generation_approvals"},
      {"idx_agent_platform_generation_approvals_activity_nonempty",
       "agent_platform_generation_approvals"},
      {"idx_agent_platform_questions_asked_tool", "agent_platform_questions"},
      {"idx_agent_platform_questions_one_active_task", "agent_platform_questions"},
      {"idx_agent_platform_questions_client_answer", "agent_platform_questions"},
      {"idx_agent_platform_task_commands_pending", "agent_platform_task_commands"},
      {"idx_agent_platform_task_commands_non_succeeded", "agent_platform_task_commands"},
      {"idx_agent_platform_queued_runs_thread_pending", "agent_platform_queued_runs"},
      {"idx_agent_platform_runs_active_updated", "agent_platform_runs"},
  };
  return *indexes;
}

class AgentSchemaTest : public testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    // The base SetUp can skip or fail without ending this function, and db_ is not usable then.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
  }

  // Tables, columns (name, type, nullability, default), indexes (name, flags, keys, predicate)
  // and, on PostgreSQL, the CHECK constraints of the tables, as text.
  std::string Schema(const std::vector<std::string>& tables) {
    std::string out;
    for (const std::string& table : tables) {
      Result<bool> has = db_.HasTable(ctx_, table);
      ZELNOR_EXPECT_OK(has);
      // An existing table's name is followed directly by a line break, a missing one's is not. The
      // second-call test searches for the name plus line break to tell the two apart.
      out += table + (has.value_or(false) ? "\n" : " (missing)\n");
      // A failed lookup also lands here, counted as missing, but it has already been recorded as a
      // test failure.
      if (!has.value_or(false)) continue;
      Result<std::vector<orm::ColumnInfo>> columns = db_.Columns(ctx_, table);
      ZELNOR_EXPECT_OK(columns);
      for (const orm::ColumnInfo& c : columns.value_or(std::vector<orm::ColumnInfo>{})) {
        // A column without a default prints "-", which keeps it distinct from one whose default is
        // an empty string.
        out += "  column " + c.name + " " + c.data_type + (c.nullable ? "" : " not null") +
               " default " + c.default_sql.value_or("-") + "\n";
      }
      out += IndexText(table);
      if (postgres()) {
        // Sorted by constraint name, so the text does not depend on catalog order. string_agg
        // gives NULL when a table has no CHECK constraint, and coalesce turns that into an empty
        // text.
        Result<orm::ResultSet> checks = db_.Query(
            ctx_,
            "SELECT coalesce(string_agg(conname || ' ' || pg_get_constraintdef(oid), E'\\n' "
            "ORDER BY conname), '') FROM pg_constraint WHERE contype = 'c' AND conrelid = "
            "to_regclass(?)",
            table);
        ZELNOR_EXPECT_OK(checks);
        if (checks) out += "  checks " + checks->At(0, 0).text() + "\n";
      }
    }
    return out;
  }

  // Keys keep their order in the index, and each is followed by a comma, so the active runs' index
  // prints as "(updated_at,run_id,)". A change of key order therefore changes the text.
  std::string IndexText(const std::string& table) {
    std::string out;
    Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, table);
    ZELNOR_EXPECT_OK(indexes);
    for (const orm::IndexInfo& i : indexes.value_or(std::vector<orm::IndexInfo>{})) {
      out +=
          "  index " + i.name + (i.unique ? " unique" : "") + (i.primary ? " primary" : "") + " (";
      for (const orm::IndexKey& k : i.keys) out += k.text + (k.descending ? " desc" : "") + ",";
      out += ") where " + i.predicate + "\n";
    }
    return out;
  }

  // Returns a pointer into found_, which the next successful read clears, so use one result before
  // asking for another. Null means that the index does not exist or that the indexes could not be
  // read.
  const orm::IndexInfo* FindIndex(const std::string& table, const std::string& name) {
    Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, table);
    if (!indexes) return nullptr;
    found_.clear();
    for (const orm::IndexInfo& i : *indexes) {
      if (i.name == name) {
        found_.push_back(i);
        return &found_.back();
      }
    }
    return nullptr;
  }

  const Context ctx_ = Context::Background();
  Database store_;
  // Keeps a copy of the index last found, since the list it came from ends with FindIndex.
  std::vector<orm::IndexInfo> found_;
};

TEST_P(AgentSchemaTest, StatementsAreSentAsTheirPiecesJoined) {
  EXPECT_EQ(AgentPlatformSchemaStatements().size(), 14u);
  EXPECT_EQ(agentPlatformPostgresSchemaStatements().size(), 1u);
  EXPECT_EQ(agentPlatformSQLiteSchemaStatements().size(), 5u);
  // Entry 9, counted from zero, has three pieces, so this literal shows the separator twice and no
  // trailing one.
  EXPECT_EQ(AgentPlatformSchemaStatementText(AgentPlatformSchemaStatements()[9], "\n\t\t\t"),
            "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_questions_client_answer\n\t\t\t"
            "ON agent_platform_questions(client_answer_id)\n\t\t\t"
            "WHERE client_answer_id IS NOT NULL AND client_answer_id <> ''");

  ZELNOR_ASSERT_OK(EnsureAgentPlatformTables(store_));
  std::vector<std::string> sent;
  // Keeps the drops, the statistics and the creation of indexes with the agent prefix; the tables'
  // own DDL and other statements fall away.
  for (const std::string& sql : statements_.Sql()) {
    if (sql.starts_with("DROP INDEX") || sql.starts_with("CREATE STATISTICS") ||
        sql.find("INDEX IF NOT EXISTS idx_agent_platform") != std::string::npos) {
      sent.push_back(sql);
    }
  }
  std::vector<std::string> want;
  for (const auto& s : AgentPlatformSchemaStatements()) {
    want.push_back(AgentPlatformSchemaStatementText(s, "\n\t\t\t"));
  }
  // PostgreSQL expects 14 and 1, so 15 texts; SQLite expects 14 and 5, so 19, the last five with
  // four tabs.
  if (postgres()) {
    for (const auto& s : agentPlatformPostgresSchemaStatements()) {
      want.push_back(AgentPlatformSchemaStatementText(s, "\n\t\t\t"));
    }
  } else {
    for (const auto& s : agentPlatformSQLiteSchemaStatements()) {
      want.push_back(AgentPlatformSchemaStatementText(s, "\n\t\t\t\t"));
    }
  }
  // The migration may create the records' own indexes too; the statements come last, in order.
  ASSERT_GE(sent.size(), want.size());
  // Compares only the tail. The size check before it keeps the iterator from being moved in front
  // of the beginning.
  EXPECT_EQ(std::vector<std::string>(sent.end() - want.size(), sent.end()), want);
}

TEST_P(AgentSchemaTest, ASecondCallLeavesTheSchemaAsItWas) {
  std::vector<std::string> tables = AgentTables();
  tables.insert(tables.end(), SQLiteOnlyTables().begin(), SQLiteOnlyTables().end());
  Status first = EnsureAgentPlatformTables(store_);
  ZELNOR_ASSERT_OK(first);
  std::string once = Schema(tables);
  Status second = EnsureAgentPlatformTables(store_);
  ZELNOR_ASSERT_OK(second);
  // Covers the logical-node index too: it is dropped and created again by the second call, and
  // must come back with the same definition.
  EXPECT_EQ(Schema(tables), once);

  for (const std::string& table : AgentTables()) {
    EXPECT_NE(once.find(table + "\n"), std::string::npos) << table << " is missing";
  }
  for (const auto& [name, table] : StatementIndexes()) {
    EXPECT_NE(FindIndex(table, name), nullptr) << name;
  }
  const orm::IndexInfo* batches =
      FindIndex("agent_platform_generation_approval_batches",
                "idx_agent_platform_generation_approval_batches_one_active_task");
  ASSERT_NE(batches, nullptr);
  EXPECT_TRUE(batches->unique);
  // Searches for one status instead of the whole predicate, because the databases report the same
  // condition in different wording.
  EXPECT_NE(batches->predicate.find("pending"), std::string::npos) << batches->predicate;
  const orm::IndexInfo* commands =
      FindIndex("agent_platform_task_commands", "idx_agent_platform_task_commands_non_succeeded");
  ASSERT_NE(commands, nullptr);
  ASSERT_EQ(commands->keys.size(), 3u);
  // The middle key is the COALESCE of two times, so it must be reported as an expression and not
  // as a column. Its letter case depends on how the database prints it.
  EXPECT_TRUE(commands->keys[1].expression);
  const std::string& key = commands->keys[1].text;
  EXPECT_TRUE(key.find("COALESCE") != std::string::npos ||
              key.find("coalesce") != std::string::npos)
      << key;
  const orm::IndexInfo* active =
      FindIndex("agent_platform_runs", "idx_agent_platform_runs_active_updated");
  ASSERT_NE(active, nullptr);
  // Key order matters to a scan that pages by updated_at and uses run_id to order rows with equal
  // times.
  ASSERT_EQ(active->keys.size(), 2u);
  EXPECT_EQ(active->keys[0].text, "updated_at");
  EXPECT_EQ(active->keys[1].text, "run_id");
  EXPECT_NE(active->predicate.find("canceling"), std::string::npos) << active->predicate;
  if (postgres()) {
    int64_t statistics = 0;
    Result<bool> got = db_.ScanRow(ctx_, &statistics,
                                   "SELECT count(*) FROM pg_statistic_ext WHERE stxname = "
                                   "'stat_agent_platform_runs_native_start'");
    ZELNOR_ASSERT_OK(got);
    // Still one after two calls, because the statement skips an object that already exists.
    EXPECT_EQ(statistics, 1);
  }

  // The extra records and indexes exist on SQLite only.
  const std::vector<std::string> native = {
      "idx_agent_platform_native_generation_one_active_task",
      "idx_agent_platform_native_generation_authorize_tool",
      "idx_agent_platform_native_generation_execute_tool",
      "idx_agent_platform_native_generation_workflow_client_run",
      "idx_agent_platform_native_generation_authorization"};
  for (const std::string& table : SQLiteOnlyTables()) {
    Result<bool> has = db_.HasTable(ctx_, table);
    ZELNOR_ASSERT_OK(has);
    // Present on SQLite and absent on PostgreSQL, so one comparison checks both dialects.
    EXPECT_EQ(*has, !postgres()) << table;
  }
  Result<bool> hitl = db_.HasColumn(ctx_, "agent_platform_tasks", "active_native_hitl_batch_id");
  ZELNOR_ASSERT_OK(hitl);
  EXPECT_EQ(*hitl, !postgres());
  if (!postgres()) {
    for (const std::string& name : native) {
      EXPECT_NE(FindIndex("agent_platform_native_generation_batches", name), nullptr) << name;
    }
  }
}

TEST_P(AgentSchemaTest, TheLogicalNodeIndexIsRebuiltAndTheRetiredOneDropped) {
  ZELNOR_ASSERT_OK(EnsureAgentPlatformTables(store_));
  // Puts the retired index back by hand; the first call was needed to create its table. Without
  // this step the drop would have nothing to remove and the test would prove little.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "CREATE UNIQUE INDEX idx_agent_platform_generation_approvals_one_active_task "
               "ON agent_platform_generation_approvals(task_id) WHERE status = 'pending'"));
  // Forgets the first call, so the counts below are those of the second call alone.
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureAgentPlatformTables(store_));
  EXPECT_EQ(FindIndex("agent_platform_generation_approvals",
                      "idx_agent_platform_generation_approvals_one_active_task"),
            nullptr);
  int drops = 0;
  int creates = 0;
  for (const std::string& sql : statements_.Sql()) {
    // The drop is a single piece and can be compared whole. The create has a second piece after
    // the name, so only its beginning is compared.
    if (sql == "DROP INDEX IF EXISTS idx_agent_platform_generation_approvals_logical_node_spec") {
      ++drops;
    }
    if (sql.starts_with("CREATE INDEX IF NOT EXISTS "
                        "idx_agent_platform_generation_approvals_logical_node_spec")) {
      ++creates;
    }
  }
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(creates, 1);
}

// Two open approval batches of one task: statement 4 fails, 1 to 3 stay applied, the later
// indexes are not made; once the data is fixed a second call completes the schema.
TEST_P(AgentSchemaTest, AFailedStatementStopsTheSetUpAndARerunCompletesIt) {
  // Creates just these two tables ahead of the set-up, so that conflicting rows can be stored
  // while no unique index forbids them.
  Status made =
      db_.AutoMigrate<AgentPlatformGenerationApprovalBatchPO, AgentPlatformGenerationApprovalPO>(
          ctx_);
  ZELNOR_ASSERT_OK(made);
  // Gives statement 3 something to drop, so its effect can be seen after the failure.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "CREATE UNIQUE INDEX idx_agent_platform_generation_approvals_one_active_task "
               "ON agent_platform_generation_approvals(task_id) WHERE status = 'pending'"));
  // Both batches are pending for task t1, which breaks the one-active-task rule. Their activity
  // ids differ, act-b1 and act-b2, so the activity index is not what fails.
  for (const char* id : {"b1", "b2"}) {
    AgentPlatformGenerationApprovalBatchPO b;
    b.BatchID = id;
    b.TaskID = "t1";
    b.ActivityID = std::string("act-") + id;
    b.Kind = "run_nodes";
    b.Status = "pending";
    b.MemberCount = 1;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &b));
  }
  // Statement 4 tries to build a unique index over the two pending rows and is refused by the
  // database.
  Status failed = EnsureAgentPlatformTables(store_);
  ASSERT_FALSE(failed.ok());
  // Statement 2 has run, so its index is there; the next check shows that statement 3 has run as
  // well.
  EXPECT_NE(FindIndex("agent_platform_generation_approvals",
                      "idx_agent_platform_generation_approvals_logical_node_spec"),
            nullptr);
  EXPECT_EQ(FindIndex("agent_platform_generation_approvals",
                      "idx_agent_platform_generation_approvals_one_active_task"),
            nullptr);
  // The first is the failed statement 4 and the second is statement 5, which was never sent. The
  // questions index checked after them is statement 8.
  for (const char* later : {"idx_agent_platform_generation_approval_batches_one_active_task",
                            "idx_agent_platform_generation_approval_batches_activity"}) {
    EXPECT_EQ(FindIndex("agent_platform_generation_approval_batches", later), nullptr) << later;
  }
  EXPECT_EQ(FindIndex("agent_platform_questions", "idx_agent_platform_questions_asked_tool"),
            nullptr);

  // A canceled batch falls outside the index condition, leaving b2 as the only active batch of t1.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "UPDATE agent_platform_generation_approval_batches SET status = 'canceled' "
               "WHERE batch_id = 'b1'"));
  Status fixed = EnsureAgentPlatformTables(store_);
  ZELNOR_ASSERT_OK(fixed);
  for (const auto& [name, table] : StatementIndexes()) {
    EXPECT_NE(FindIndex(table, name), nullptr) << name;
  }
}

// The set-up commits statement by statement (what ran stays applied, by design), so a fault may
// leave any prefix of it; the sweep faults each statement and checks that the call reports the
// fault and that a second call from what it left builds the clean run's schema exactly.
TEST_P(AgentSchemaTest, AtomicitySweep) {
  if (!postgres()) GTEST_SKIP() << "the sweep ends PostgreSQL backends";
  std::vector<std::string> tables = AgentTables();
  tables.insert(tables.end(), SQLiteOnlyTables().begin(), SQLiteOnlyTables().end());
  std::optional<std::string> clean;
  // The sweep needs a table to dump. This one stays empty and is not among the dropped tables, so
  // it outlasts every run.
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE agent_schema_sweep_rows (id text PRIMARY KEY)"));
  // The tables' columns, indexes, constraints and triggers, read in one statement after each run.
  ZELNOR_ASSERT_OK(testsupport::CreateSchemaView(db_, ctx_, "agent_schema_sweep_shape", tables));
  const std::vector<testsupport::SweepRow> rows = {{
      .operation = "EnsureAgentPlatformTables",
      // The set-up writes no row: the sweep dumps an empty table of the test's own, and the
      // check compares the schema.
      .tables = {"agent_schema_sweep_rows"},
      // A database without the agent tables: the set-up builds everything.
      .setup = [&](const Context& ctx) { return testsupport::DropTables(db_, ctx, tables); },
      .run = [&](const Context&, const orm::Session& s) -> Status {
        // Uses the session handed in by the sweep, not db_, so that the set-up runs on the
        // connection the sweep controls.
        return EnsureAgentPlatformTables(Database(s, false));
      },
      .check = [&](const Context& ctx) -> Status {
        // Folds the whole shape into one ordered text. Ordering by every column makes equal
        // schemas give equal texts, however the rows are returned.
        ZELNOR_ASSIGN_OR_RETURN(
            orm::ResultSet shape,
            db_.Query(ctx,
                      "SELECT coalesce(string_agg(concat_ws(' ', kind, tbl, name, def), E'\\n' "
                      "ORDER BY kind, tbl, name, def), '') FROM agent_schema_sweep_shape"));
        const std::string now = shape.At(0, 0).text();
        // The first check to run sets the reference, and each later one must match it exactly.
        if (!clean) clean = now;
        if (now != *clean) return Errorf("the schema differs from the clean run's:\n%s", now);
        return Ok();
      },
  }};
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("conversations/agentschema", rows);
}

INSTANTIATE_TEST_SUITE_P(Dialects, AgentSchemaTest, ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::database
