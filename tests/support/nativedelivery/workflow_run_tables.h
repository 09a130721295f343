// The workflow engine's run tables as the user retries read them, for tests: just the columns
// read (workflow_node_runs, workflow_runs, node_execution_jobs), and rows written into them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/orm/session.h"

namespace zelnor::database::testsupport {

// Call it once per database: the statements have no IF NOT EXISTS, so a second call fails on the
// first table. No foreign keys are declared, so rows can be seeded in any order and a node run may
// name a workflow run that has no row.
inline void CreateWorkflowRunTables(const orm::Session& db, const Context& ctx) {
  for (const char* ddl : {
           "CREATE TABLE workflow_runs (workflow_run_id text PRIMARY KEY, source_id text NOT NULL, "
           "initiator_agent_run_id text, user_id bigint NOT NULL, project_id text, thread_id text, "
           "status text NOT NULL)",
           "CREATE TABLE workflow_node_runs (node_run_id text PRIMARY KEY, workflow_run_id text "
           "NOT "
           "NULL, node_id text NOT NULL, status text NOT NULL)",
           "CREATE TABLE node_execution_jobs (job_id text PRIMARY KEY, node_run_id text NOT NULL, "
           "status text NOT NULL)",
       }) {
    Result<int64_t> made = db.Exec(ctx, ddl);
    ZELNOR_ASSERT_OK(made);
  }
}

// A workflow run of the task started by the agent run for user 42 in p1 / th-task-1.
inline void SeedWorkflowRun(const orm::Session& db, const Context& ctx, const std::string& id,
                            const std::string& taskID, const std::string& runID,
                            const std::string& status, const std::string& threadID = "th-task-1") {
  // The values are positional and must follow the column order of the CREATE TABLE above: taskID
  // lands in source_id and runID in initiator_agent_run_id. Seeding an existing id updates its
  // status alone; seeding "w1" as running and then as failed on another thread leaves one failed
  // row on the first thread.
  Result<int64_t> n = db.Exec(ctx,
                              "INSERT INTO workflow_runs VALUES (?, ?, ?, 42, 'p1', ?, ?) ON "
                              "CONFLICT (workflow_run_id) DO UPDATE SET status = excluded.status",
                              id, taskID, runID, threadID, status);
  ZELNOR_ASSERT_OK(n);
}
// Repeating an id moves the node run to a new status but keeps its first workflow run and node, so
// a test that needs another parent must use a new id.
inline void SeedNodeRun(const orm::Session& db, const Context& ctx, const std::string& id,
                        const std::string& workflowRunID, const std::string& nodeID,
                        const std::string& status) {
  Result<int64_t> n = db.Exec(ctx,
                              "INSERT INTO workflow_node_runs VALUES (?, ?, ?, ?) ON CONFLICT "
                              "(node_run_id) DO UPDATE SET status = excluded.status",
                              id, workflowRunID, nodeID, status);
  ZELNOR_ASSERT_OK(n);
}
// Only job_id is unique, so several jobs can belong to one node run, for instance a failed one and
// a later one still running. Reusing a job id changes that job's status and does not add a row.
inline void SeedJob(const orm::Session& db, const Context& ctx, const std::string& id,
                    const std::string& nodeRunID, const std::string& status) {
  Result<int64_t> n = db.Exec(ctx,
                              "INSERT INTO node_execution_jobs VALUES (?, ?, ?) ON CONFLICT "
                              "(job_id) DO UPDATE SET status = excluded.status",
                              id, nodeRunID, status);
  ZELNOR_ASSERT_OK(n);
}

}  // namespace zelnor::database::testsupport
