// A fixture for the task timeline's stores: a fresh PostgreSQL database with the four timeline
// tables (and the host's task column), a handle on it and a task factory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/database/database.h"
#include "zelnor/database/tasks/records.h"

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

class TimelineStoreTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AgentPlatformTaskPO, AgentPlatformActivityPO,
                                AgentPlatformActivityEventPO, AgentPlatformTaskCommandPO>(ctx_);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    st = CreateHostTables(ctx_, db_);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    store_ = Database(db_, false);
  }

  // A running task whose counters stand at events / activities.
  AgentPlatformTaskPO AddTask(const std::string& id, int64_t events = 0, int64_t activities = 0) {
    AgentPlatformTaskPO task;
    task.TaskID = id;
    task.ProjectID = "p1";
    task.ThreadID = "th-" + id;
    task.UserID = 7;
    task.ExperienceVersion = 2;
    task.ActivitySchemaVersion = 1;
    task.Status = "running";
    task.Revision = 1;
    task.CurrentRunID = "run-" + id;
    task.NextEventSeq = events;
    task.LastEventSeq = events;
    task.NextActivitySeq = activities;
    task.StartedAt = clock_.Now();
    Status st = db_.Create(ctx_, &task);
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return task;
  }

  AgentPlatformTaskPO ReadTask(const std::string& id) {
    AgentPlatformTaskPO task;
    Status st = db_.Model<AgentPlatformTaskPO>().Where("task_id = ?", id).First(ctx_, &task);
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return task;
  }

  // The task's events in number order.
  std::vector<AgentPlatformActivityEventPO> Events(const std::string& taskID) {
    std::vector<AgentPlatformActivityEventPO> events;
    Status st = db_.Model<AgentPlatformActivityEventPO>()
                    .Where("task_id = ?", taskID)
                    .Order("task_event_seq")
                    .Find(ctx_, &events);
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return events;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

}  // namespace zelnor::database::testsupport
