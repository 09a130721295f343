/*
 * Covers the job table from two sides and then the store registry. The first test compares the
 * schema declaration, column by column and index by index, with tables written out by hand; the
 * second migrates the table and stores rows on each dialect. The last one registers fake stores in
 * the process-wide registry and clears it again at the end.
 */
#include "zelnor/common/workflowjob/workflowjob.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/session.h"

namespace zelnor::common::workflowjob {
namespace {

// Changing a column or an index in OrmSchema needs the matching change in the tables below, or
// this test fails.
TEST(NodeExecutionJobPO, Declaration) {
  const orm::Schema& schema = NodeExecutionJobPO::OrmSchema();
  ASSERT_TRUE(schema.error().IsNil()) << schema.error().Text();
  EXPECT_EQ(schema.table(), "node_execution_jobs");
  EXPECT_EQ(NodeExecutionJobPO::TableName(), "node_execution_jobs");

  // A size of 0 stands for a column declared without one, such as the JSON, time and integer
  // columns.
  struct Want {
    int size;
    bool not_null;
  };
  const std::map<std::string, Want> columns = {
      {"id", {0, false}},
      {"job_id", {96, true}},
      {"workflow_run_id", {64, true}},
      {"node_run_id", {96, true}},
      {"node_id", {128, true}},
      {"node_interface", {128, false}},
      {"project_id", {128, false}},
      {"thread_id", {128, false}},
      {"idempotency_key", {255, true}},
      {"executor_type", {64, true}},
      {"execution_mode", {64, false}},
      {"status", {32, true}},
      {"input_snapshot_json", {0, false}},
      {"output_refs_json", {0, false}},
      {"output_summary_json", {0, false}},
      {"error_json", {0, false}},
      {"provider", {64, false}},
      {"provider_task_id", {128, false}},
      {"provider_status", {64, false}},
      {"provider_raw_json", {0, false}},
      {"submit_request_json", {0, false}},
      {"last_poll_at", {0, false}},
      {"poll_count", {0, false}},
      {"credit_reservation_json", {0, false}},
      {"started_at", {0, false}},
      {"completed_at", {0, false}},
      {"created_at", {0, false}},
      {"updated_at", {0, false}},
  };
  // The equal count together with the lookup of each expected column also catches an extra column
  // in the schema, which the loop alone would miss.
  EXPECT_EQ(schema.fields().size(), columns.size());
  for (const auto& [column, want] : columns) {
    const orm::FieldDef* f = schema.FindColumn(column);
    // Stops at a missing column, because the next lines dereference the pointer.
    ASSERT_NE(f, nullptr) << column;
    EXPECT_EQ(f->size, want.size) << column;
    EXPECT_EQ(f->not_null, want.not_null) << column;
  }
  EXPECT_TRUE(schema.FindColumn("id")->primary_key);
  EXPECT_TRUE(schema.FindColumn("id")->auto_increment);
  EXPECT_EQ(schema.FindColumn("poll_count")->default_sql, "0");
  EXPECT_EQ(schema.FindColumn("input_snapshot_json")->kind, orm::SqlKind::kJson);
  EXPECT_TRUE(schema.FindColumn("project_id")->optional);

  std::map<std::string, bool> indexes;
  for (const orm::IndexDef& index : schema.indexes()) {
    // Every index must cover a single column; that is what allows the map below to use the column
    // name as its key.
    ASSERT_EQ(index.columns.size(), 1u) << index.name;
    indexes[index.columns[0]] = index.unique;
  }
  const std::map<std::string, bool> want_indexes = {
      {"job_id", true},           {"node_run_id", true},       {"idempotency_key", true},
      {"workflow_run_id", false}, {"node_interface", false},   {"project_id", false},
      {"thread_id", false},       {"executor_type", false},    {"status", false},
      {"provider", false},        {"provider_task_id", false}, {"provider_status", false},
      {"last_poll_at", false},
  };
  // Comparing whole maps catches missing indexes, unexpected ones and a wrong unique flag in one
  // step.
  EXPECT_EQ(indexes, want_indexes);
}

class NodeExecutionJobStore : public testsupport::DialectSessionTest {};

// Runs once for each dialect named in the instantiation below, so the declaration has to work on
// both PostgreSQL and SQLite.
TEST_P(NodeExecutionJobStore, MigratesAndStoresRows) {
  Context ctx;
  ZELNOR_ASSERT_OK(db_.AutoMigrate<NodeExecutionJobPO>(ctx));
  // A sample of two unique indexes and one plain one; their names are idx_, the table and the
  // column joined by underscores.
  for (const char* index : {"idx_node_execution_jobs_job_id", "idx_node_execution_jobs_node_run_id",
                            "idx_node_execution_jobs_status"}) {
    EXPECT_EQ(db_.HasIndex(ctx, "node_execution_jobs", index), Result<bool>(true)) << index;
  }

  NodeExecutionJobPO job;
  job.JobID = "job-1";
  job.WorkflowRunID = "run-1";
  job.NodeRunID = "node-run-1";
  job.NodeID = "node-1";
  job.IdempotencyKey = "idem-1";
  job.ExecutorType = "provider";
  job.Status = "pending";
  job.InputSnapshotJSON = orm::Json(R"({"prompt":"a cat"})");
  // Create takes a pointer because it writes the generated id and creation time back into the
  // struct, as the next two checks show.
  ZELNOR_ASSERT_OK(db_.Create(ctx, &job));
  EXPECT_GT(job.ID, 0);
  EXPECT_FALSE(job.CreatedAt.IsZero());

  // Clearing the primary key and changing the other two unique columns leaves job_id as the one
  // value that collides, so the failure can come from that index alone.
  NodeExecutionJobPO again = job;
  again.ID = 0;
  again.NodeRunID = "node-run-2";
  again.IdempotencyKey = "idem-2";
  EXPECT_FALSE(db_.Create(ctx, &again).ok());  // the job id is unique

  // Columns left unset come back as absent optionals and empty JSON, not as empty strings or zero
  // times.
  NodeExecutionJobPO read;
  ZELNOR_ASSERT_OK(db_.Model<NodeExecutionJobPO>().Where("job_id = ?", "job-1").First(ctx, &read));
  EXPECT_EQ(read.PollCount, 0);
  EXPECT_FALSE(read.ProjectID.has_value());
  EXPECT_FALSE(read.LastPollAt.has_value());
  EXPECT_TRUE(read.OutputRefsJSON.empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, NodeExecutionJobStore, ::testing::Values("postgres", "sqlite"));

// Just enough of a store to be told apart by its address: it echoes the job, finds nothing and
// changes nothing.
class FakeStore : public Store {
 public:
  Result<NodeExecutionJobPO> EnsureNodeExecutionJob(
      const Context&, const EnsureNodeExecutionJobOption& o) override {
    return o.Job;
  }
  Result<std::optional<NodeExecutionJobPO>> GetNodeExecutionJobByID(const Context&,
                                                                    const std::string&) override {
    return std::optional<NodeExecutionJobPO>();
  }
  Result<std::optional<NodeExecutionJobPO>> GetNodeExecutionJobByNodeRunID(
      const Context&, const std::string&) override {
    return std::optional<NodeExecutionJobPO>();
  }
  Result<bool> UpdateNodeExecutionJobWithResult(const Context&, const std::string&,
                                                const UpdateNodeExecutionJobOption&) override {
    return false;
  }
};

TEST(RegisterStoreFactory, LastRegistrationWins) {
  auto first = std::make_shared<FakeStore>();
  auto second = std::make_shared<FakeStore>();
  RegisterStoreFactory([first](const orm::Session&) { return first; });
  RegisterStoreFactory([second](const orm::Session&) { return second; });
  // Holds a copy of the factory, so calling it does not touch the registry.
  StoreFactory factory = RegisteredStoreFactory();
  ASSERT_TRUE(factory);
  // Compares shared pointers, so it passes for the very object captured by the second
  // registration, not for an equal one.
  EXPECT_EQ(factory(orm::Session()), second);
  // Also leaves the process-wide registry empty for whatever test runs next.
  RegisterStoreFactory(nullptr);
  EXPECT_FALSE(RegisteredStoreFactory());
}

}  // namespace
}  // namespace zelnor::common::workflowjob
