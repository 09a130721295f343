// Fixtures for the stores on the task timeline: a fresh PostgreSQL database with the four timeline
// tables (and whatever records a family adds), the host's tables, a handle on it, seeds of a
// running task and its run, and readers and dumps of what the tables hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::testsupport {}

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

// A "cancel_task" command `id` of the task with idempotency key "key-<id>" and an empty payload.
inline AgentPlatformTaskCommandPO NewTaskCommand(const std::string& id, const std::string& taskID,
                                                 const std::string& status, int64_t attempts) {
  AgentPlatformTaskCommandPO cmd;
  cmd.CommandID = id;
  cmd.TaskID = taskID;
  cmd.CommandType = "cancel_task";
  cmd.IdempotencyKey = "key-" + id;
  cmd.PayloadJSON = orm::Json("{}");
  cmd.Status = status;
  cmd.Attempts = attempts;
  return cmd;
}

// A running task `id` of project p1 on thread "th-<id>" for user 7 (experience version 2,
// activity schema 1, revision 1) whose current run is "run-<id>"; counters at zero.
inline AgentPlatformTaskPO NewRunningTask(const std::string& id) {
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
  return task;
}

// The task's current run, started for the task itself ("initial", scope "task", client run
// "client-<task>"), on the task's project, thread and conversation.
inline AgentPlatformRunPO NewTaskRun(const AgentPlatformTaskPO& task, const std::string& status) {
  AgentPlatformRunPO run;
  run.RunID = task.CurrentRunID;
  run.ConversationID = task.ConversationID;
  run.ProjectID = task.ProjectID;
  run.ThreadID = task.ThreadID;
  run.TaskID = task.TaskID;
  run.RunReason = "initial";
  run.RunScope = "task";
  run.ClientRunID = "client-" + task.TaskID;
  run.Status = status;
  return run;
}

// A fresh database of the session fixture Base (PostgresSessionTest, or DialectSessionTest for a
// test of both dialects) with the tables of tasks, activities, events and commands, those of the
// records Extra, and the host's tables; `store_` is a handle on it. The statement log starts
// empty.
template <class Base, class... Extra>
class TimelineTablesOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    Status st = this->db_.template AutoMigrate<AgentPlatformTaskPO, AgentPlatformActivityPO,
                                               AgentPlatformActivityEventPO,
                                               AgentPlatformTaskCommandPO, Extra...>(ctx_);
    ZELNOR_ASSERT_OK(st);
    st = CreateHostTables(ctx_, this->db_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(this->db_, false);
    this->statements_.Clear();
  }

  AgentPlatformTaskPO ReadTask(const std::string& id) {
    AgentPlatformTaskPO task;
    Status st =
        this->db_.template Model<AgentPlatformTaskPO>().Where("task_id = ?", id).First(ctx_, &task);
    ZELNOR_EXPECT_OK(st);
    return task;
  }

  // The task's events in number order.
  std::vector<AgentPlatformActivityEventPO> Events(const std::string& taskID) {
    std::vector<AgentPlatformActivityEventPO> events;
    Status st = this->db_.template Model<AgentPlatformActivityEventPO>()
                    .Where("task_id = ?", taskID)
                    .Order("task_event_seq")
                    .Find(ctx_, &events);
    ZELNOR_EXPECT_OK(st);
    return events;
  }

  // The rows of a table.
  int64_t Rows(const std::string& table) {
    Result<int64_t> n = this->db_.Table(table).Count(ctx_);
    ZELNOR_EXPECT_OK(n) << table;
    return n.value_or(-1);
  }

  // Every row of the tables, as sorted lines under each table's name: equal dumps mean that
  // nothing was written. PostgreSQL renders each row as JSON; SQLite, which has no such
  // rendering of a whole row, as its values in column order.
  std::string DumpTables(std::initializer_list<const char*> tables) {
    const std::vector<std::string> names(tables.begin(), tables.end());
    Result<std::string> dump = this->db_.Dialect() == orm::kPostgres
                                   ? ::zelnor::testsupport::DumpTables(this->db_, ctx_, names)
                                   : ::zelnor::testsupport::DumpRows(this->db_, ctx_, names);
    ZELNOR_EXPECT_OK(dump);
    return dump.value_or("");
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// The tables on PostgreSQL.
template <class... Extra>
class TimelineTablesTest : public TimelineTablesOn<PostgresSessionTest, Extra...> {};

// The timeline alone.
class TimelineStoreTest : public TimelineTablesTest<> {
 protected:
  // A running task whose counters stand at events / activities.
  AgentPlatformTaskPO AddTask(const std::string& id, int64_t events = 0, int64_t activities = 0) {
    AgentPlatformTaskPO task = NewRunningTask(id);
    task.NextEventSeq = events;
    task.LastEventSeq = events;
    task.NextActivitySeq = activities;
    task.StartedAt = clock_.Now();
    Status st = db_.Create(ctx_, &task);
    ZELNOR_EXPECT_OK(st);
    return task;
  }
};

}  // namespace zelnor::database::testsupport
