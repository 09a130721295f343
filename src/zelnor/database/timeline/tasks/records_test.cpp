/*
 * Pins the schema of the task timeline's tables against a PostgreSQL database: column order,
 * indexes, defaults and constraints. The fixture migrates the records, adds the host's tables, and
 * gives two helpers that turn what the catalog reports into plain strings. The tests compare those
 * strings with complete expected lists, so a column or index added to a record has to be added
 * here too. Two tests look at the record declarations alone and use no fixture.
 */
#include "zelnor/database/timeline/tasks/records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(TasksRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<AgentPlatformTaskPO, AgentPlatformActivityPO,
                                     AgentPlatformActivityEventPO, AgentPlatformTaskCommandPO,
                                     AgentPlatformQuestionPO, AgentPlatformToolCallStatePO,
                                     AgentPlatformToolCallFramePO>();
}

// The four timeline tables as the migration and the host's schema leave them.
class TimelineTablesTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone. Without this
    // check the migration would go on with a database that may not have been opened.
    if (IsSkipped() || HasFatalFailure()) return;
    // The migration has to run before the host step: TaskColumnsAndIndexes expects the host's
    // column after the migrated ones.
    Status st = db_.AutoMigrate<AgentPlatformTaskPO, AgentPlatformActivityPO,
                                AgentPlatformActivityEventPO, AgentPlatformTaskCommandPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    st = testsupport::CreateHostTables(ctx_, db_);
    ZELNOR_ASSERT_OK(st);
  }

  // Column names in the order the catalog read returns them. A failed read is reported and gives
  // an empty list, so the caller's comparison fails as well instead of reading a missing result.
  std::vector<std::string> columns(const std::string& table) {
    Result<std::vector<orm::ColumnInfo>> cols = db_.Columns(ctx_, table);
    ZELNOR_EXPECT_OK(cols);
    std::vector<std::string> names;
    if (cols) {
      for (const orm::ColumnInfo& c : *cols) names.push_back(c.name);
    }
    return names;
  }

  // Every index but the primary key's: name -> "unique? col,col".
  std::map<std::string, std::string> indexes(const std::string& table) {
    Result<std::vector<orm::IndexInfo>> got = db_.Indexes(ctx_, table);
    ZELNOR_EXPECT_OK(got);
    std::map<std::string, std::string> out;
    if (!got) return out;
    for (const orm::IndexInfo& ix : *got) {
      if (ix.primary) continue;
      // The keys stay in index order, so the same columns in another order compare as different. A
      // unique index on task_id and activity_seq becomes "unique task_id,activity_seq"; a plain
      // one on run_id becomes "run_id".
      std::string keys = ix.unique ? "unique " : "";
      for (size_t i = 0; i < ix.keys.size(); ++i) keys += (i ? "," : "") + ix.keys[i].text;
      out[ix.name] = keys;
    }
    return out;
  }

  const Context ctx_ = Context::Background();
};

// The record declares the column so that the ORM can read and write it, but marks it as not
// migrated. TaskColumnsAndIndexes shows the other half: the column exists once the host's tables
// are made.
TEST(TimelineMigrationTest, HITLColumnLeftToTheHost) {
  const orm::FieldDef* f =
      AgentPlatformTaskPO::OrmSchema().FindColumn("active_native_hitl_batch_id");
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->migrate);
}

TEST_F(TimelineTablesTest, TaskColumnsAndIndexes) {
  // The host's column comes after the migrated ones.
  EXPECT_EQ(columns("agent_platform_tasks"),
            (std::vector<std::string>{"generation_approval_policy",
                                      "task_id",
                                      "project_id",
                                      "thread_id",
                                      "conversation_id",
                                      "user_id",
                                      "experience_version",
                                      "activity_schema_version",
                                      "projection_mode",
                                      "status",
                                      "revision",
                                      "root_run_id",
                                      "root_message_id",
                                      "current_run_id",
                                      "active_question_id",
                                      "active_approval_id",
                                      "active_approval_batch_id",
                                      "final_message_id",
                                      "next_activity_seq",
                                      "next_event_seq",
                                      "last_event_seq",
                                      "cancel_request_id",
                                      "cancel_requested_at",
                                      "error_code",
                                      "safe_error_message",
                                      "started_at",
                                      "finished_at",
                                      "created_at",
                                      "updated_at",
                                      "active_native_hitl_batch_id"}))
      << "column order of agent_platform_tasks";
  // Each of these columns has its own single-column index named after it: "status" gives
  // idx_agent_platform_tasks_status -> "status". The maps are compared whole, so an extra, missing
  // or unique index fails the test. The host's column is indexed like the others.
  std::map<std::string, std::string> want;
  for (const char* c :
       {"project_id", "thread_id", "conversation_id", "user_id", "status", "root_run_id",
        "root_message_id", "current_run_id", "active_question_id", "active_approval_id",
        "active_approval_batch_id", "final_message_id", "active_native_hitl_batch_id"}) {
    want[std::string("idx_agent_platform_tasks_") + c] = c;
  }
  EXPECT_EQ(indexes("agent_platform_tasks"), want);

  Result<std::vector<orm::ColumnInfo>> cols = db_.Columns(ctx_, "agent_platform_tasks");
  ZELNOR_ASSERT_OK(cols);
  // The loop checks the columns it meets and would pass over a missing one; the full column list
  // above is what proves they are there.
  for (const orm::ColumnInfo& c : *cols) {
    if (c.name == "experience_version" || c.name == "activity_schema_version") {
      EXPECT_EQ(c.data_type, "smallint") << c.name;
    }
    if (c.name == "generation_approval_policy") {
      EXPECT_FALSE(c.nullable);
    }
  }

  // An unset policy takes the default, read back into the record.
  AgentPlatformTaskPO task;
  task.TaskID = "t1";
  task.ActiveNativeHITLBatchID = "nb1";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &task));
  EXPECT_EQ(task.GenerationApprovalPolicy, "inherit");
  // A fresh record, so the values checked below come from the stored row and not from what Create
  // left in the first one.
  AgentPlatformTaskPO got;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformTaskPO>().Where("task_id = ?", "t1").First(ctx_, &got));
  EXPECT_EQ(got.GenerationApprovalPolicy, "inherit");
  // Being left out of the migration does not keep the field out of inserts and reads.
  EXPECT_EQ(got.ActiveNativeHITLBatchID, "nb1");
}

// The unique indexes carry rules the writers depend on: an activity or event number occurs once
// per task, and one source event is recorded once per task. The last one also backs the replay
// probe, which looks up task, engine and source event id.
TEST_F(TimelineTablesTest, ActivityAndEventIndexes) {
  std::map<std::string, std::string> want = {
      {"idx_agent_platform_activities_task_id", "task_id"},
      {"idx_agent_platform_activities_task_seq", "unique task_id,activity_seq"},
      {"idx_agent_platform_activities_task_source", "unique task_id,source_type,source_id"},
  };
  for (const char* c :
       {"run_id", "kind", "status", "message_id", "text_burst_id", "platform_message_id"}) {
    want[std::string("idx_agent_platform_activities_") + c] = c;
  }
  EXPECT_EQ(indexes("agent_platform_activities"), want);

  EXPECT_EQ(indexes("agent_platform_activity_events"),
            (std::map<std::string, std::string>{
                {"idx_agent_platform_activity_events_task_id", "task_id"},
                {"idx_agent_platform_activity_events_task_seq", "unique task_id,task_event_seq"},
                {"idx_agent_platform_activity_events_source",
                 "unique task_id,source_engine,source_event_id"},
                {"idx_agent_platform_activity_events_run_id", "run_id"},
                {"idx_agent_platform_activity_events_activity_id", "activity_id"},
            }));
  EXPECT_EQ(
      columns("agent_platform_activity_events"),
      (std::vector<std::string>{
          "event_id", "task_id", "run_id", "activity_id", "task_event_seq", "event_type",
          "activity_revision", "payload_protocol", "safe_payload_json", "source_engine",
          "source_event_id", "published_at", "publish_attempts", "next_publish_at", "created_at"}));
  // For this table just the number of columns is pinned, not their names or order.
  EXPECT_EQ(columns("agent_platform_activities").size(), 26u);
}

// Stores one valid command, then tries copies of it that each break one rule, and checks that the
// database names the rule that was broken.
TEST_F(TimelineTablesTest, CommandConstraints) {
  EXPECT_EQ(indexes("agent_platform_task_commands"),
            (std::map<std::string, std::string>{
                {"idx_agent_platform_task_commands_task_id", "task_id"},
                {"idx_agent_platform_task_commands_command_type", "command_type"},
                {"idx_agent_platform_task_commands_idempotency_key", "unique idempotency_key"},
                {"idx_agent_platform_task_commands_status", "status"},
                {"idx_agent_platform_task_commands_next_attempt_at", "next_attempt_at"},
            }));

  AgentPlatformTaskCommandPO cmd;
  cmd.CommandID = "c1";
  cmd.TaskID = "t1";
  cmd.CommandType = "cancel_task";
  cmd.IdempotencyKey = "k1";
  cmd.PayloadJSON = orm::Json("{}");
  cmd.Status = "pending";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &cmd));
  // Attempts was not set above, so this is the value a new command starts with.
  EXPECT_EQ(cmd.Attempts, 0);

  struct Case {
    const char* name;
    void (*change)(AgentPlatformTaskCommandPO&);
    const char* constraint;  // in the error text; empty: a not-null or unique violation
  };
  // The first two cases break check constraints and the third a unique index, so the error carries
  // that name. The last leaves a required column null, and there the error carries the column's
  // name.
  const Case cases[] = {
      {"unknown status", [](AgentPlatformTaskCommandPO& c) { c.Status = "queued"; },
       "chk_agent_platform_task_commands_status"},
      {"negative attempts", [](AgentPlatformTaskCommandPO& c) { c.Attempts = -1; },
       "chk_agent_platform_task_commands_attempts"},
      {"same idempotency key", [](AgentPlatformTaskCommandPO& c) { c.IdempotencyKey = "k1"; },
       "idx_agent_platform_task_commands_idempotency_key"},
      {"no payload", [](AgentPlatformTaskCommandPO& c) { c.PayloadJSON = orm::Json(); },
       "payload_json"},
  };
  for (const Case& c : cases) {
    AgentPlatformTaskCommandPO bad = cmd;
    // The copy gets its own id and idempotency key, so that nothing but the case's change can make
    // the insert fail. The change must come last: "same idempotency key" puts "k1" back, and would
    // be overwritten if it ran earlier.
    bad.CommandID = std::string("c-") + c.name;
    bad.IdempotencyKey = std::string("k-") + c.name;
    c.change(bad);
    Status st = db_.Create(ctx_, &bad);
    // Fatal, since the next check reads the error, which exists only on failure.
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().Text().find(c.constraint), std::string::npos)
        << c.name << ": " << st.error().Text();
  }
  Result<int64_t> n = db_.Model<AgentPlatformTaskCommandPO>().Count(ctx_);
  ZELNOR_ASSERT_OK(n);
  // The valid command is the one row left, so no rejected insert stored anything.
  EXPECT_EQ(*n, 1);
}

}  // namespace
}  // namespace zelnor::database
