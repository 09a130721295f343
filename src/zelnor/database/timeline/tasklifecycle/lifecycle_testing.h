// Test helpers of the task lifecycle: a PostgreSQL fixture with the task timeline's tables, the
// rows of one consistent initial projection, and seeds of tasks, runs, activities and commands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"
#include "zelnor/database/workspace/projects/records.h"

namespace zelnor::database::testsupport {

// The rows of one new task: task, root run, root message, first activity and its initial events,
// consistent with each other (events numbered 1..n, counters n).
struct InitialProjection {
  AgentPlatformTaskPO task;
  AgentPlatformRunPO run;
  AgentPlatformMessagePO message;
  AgentPlatformActivityPO activity;
  std::vector<AgentPlatformActivityEventPO> events;

  std::vector<AgentPlatformActivityEventPO*> EventPtrs() {
    std::vector<AgentPlatformActivityEventPO*> out;
    for (AgentPlatformActivityEventPO& e : events) out.push_back(&e);
    return out;
  }
};

// A projection of task taskID on thread threadID (project p1, conversation conv-1, user 7,
// experience version 2, activity schema 1) with one activity event and one task event.
inline InitialProjection NewInitialProjection(const std::string& taskID,
                                              const std::string& threadID = "t1") {
  InitialProjection p;
  const std::string runID = "run-" + taskID;
  const std::string messageID = "msg-" + taskID;
  const std::string activityID = "act-" + taskID;
  p.task = NewRunningTask(taskID);
  p.task.ThreadID = threadID;
  p.task.ConversationID = "conv-1";
  p.task.ProjectionMode = "timeline";
  p.task.RootRunID = runID;
  p.task.RootMessageID = messageID;
  p.task.NextActivitySeq = 1;
  p.task.NextEventSeq = 2;
  p.task.LastEventSeq = 2;
  p.task.GenerationApprovalPolicy = "inherit";

  p.run = NewTaskRun(p.task, "created");

  p.message.MessageID = messageID;
  p.message.ConversationID = "conv-1";
  p.message.RunID = runID;
  p.message.ProjectID = "p1";
  p.message.ThreadID = threadID;
  p.message.Role = "user";
  p.message.ContentText = "make a video";
  p.message.Visibility = "visible";

  p.activity.ActivityID = activityID;
  p.activity.TaskID = taskID;
  p.activity.RunID = runID;
  p.activity.Kind = "reasoning";
  p.activity.Status = "running";
  p.activity.ActivitySeq = 1;
  p.activity.Revision = 1;
  p.activity.SourceType = "initial_reasoning";
  p.activity.SourceID = runID;

  for (int64_t seq = 1; seq <= 2; ++seq) {
    AgentPlatformActivityEventPO e;
    e.EventID = "evt_" + taskID + "-" + std::to_string(seq);
    e.TaskID = taskID;
    e.RunID = runID;
    e.TaskEventSeq = seq;
    e.SourceEngine = "gateway";
    e.SourceEventID = taskID + ":initial:" + std::to_string(seq);
    if (seq == 1) {
      e.ActivityID = activityID;
      e.EventType = "activity.snapshot";
      e.ActivityRevision = 1;
      e.PayloadProtocol = "tob.activity.v1";
      e.SafePayloadJSON = orm::Json(R"({"kind":"reasoning"})");
    } else {
      e.EventType = "task.updated";
      e.PayloadProtocol = "tob.task.v1";
      e.SafePayloadJSON = orm::Json(R"({"status":"running"})");
    }
    p.events.push_back(std::move(e));
  }
  return p;
}

// A fresh database with the tables of tasks, activities, events, commands, runs, messages, the
// approval session modes, projects and account-deletion fences, and the host's tables.
class TaskLifecycleTest : public TimelineTablesTest<AgentPlatformRunPO, AgentPlatformMessagePO,
                                                    AgentPlatformGenerationApprovalSessionModePO,
                                                    ProjectPO, AccountDeletionFencePO> {
 protected:
  // Rows of the tables a creation writes: tasks, runs, messages, activities, events, modes.
  std::vector<int64_t> CreationRows() {
    std::vector<int64_t> out;
    for (const char* t : {"agent_platform_tasks", "agent_platform_runs", "agent_platform_messages",
                          "agent_platform_activities", "agent_platform_activity_events",
                          "agent_platform_generation_approval_session_modes"}) {
      out.push_back(Rows(t));
    }
    return out;
  }

  Status Create(InitialProjection& p,
                const std::optional<AgentPlatformInitialApprovalMode>& mode = std::nullopt,
                const Database* handle = nullptr) {
    std::vector<AgentPlatformActivityEventPO*> events = p.EventPtrs();
    return CreateAgentPlatformInitialTaskRunWithApprovalMode(
        handle ? *handle : store_, ctx_, mode, &p.task, &p.run, &p.message, &p.activity, events);
  }

  AgentPlatformTaskPO Task(const std::string& id) { return ReadTask(id); }
  AgentPlatformRunPO Run(const std::string& id) {
    AgentPlatformRunPO r;
    Status st = db_.Model<AgentPlatformRunPO>().Where("run_id = ?", id).First(ctx_, &r);
    ZELNOR_EXPECT_OK(st);
    return r;
  }
  void AddCommand(const std::string& id, const std::string& taskID, const std::string& type,
                  const std::string& status) {
    AgentPlatformTaskCommandPO c;
    c.CommandID = id;
    c.TaskID = taskID;
    c.CommandType = type;
    c.IdempotencyKey = id;
    c.PayloadJSON = orm::Json("{}");
    c.Status = status;
    Status st = db_.Create(ctx_, &c);
    ZELNOR_ASSERT_OK(st);
  }
};

}  // namespace zelnor::database::testsupport
