// A fixture for the generation approval batch operations: the timeline's tables with runs,
// messages, projects (the mode's owner rule reads them) and the approval tables (with their index
// statements), a running task with its run, and
// payload builders that record what they were handed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/native/generationbatches/approval_decide.h"
#include "zelnor/database/native/generationbatches/approval_open.h"
#include "zelnor/database/timeline/tasks/timeline.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database::testsupport {

// The tables of the approval machinery, for DumpTables.
inline constexpr std::initializer_list<const char*> kApprovalTables = {
    "agent_platform_tasks",
    "agent_platform_activities",
    "agent_platform_activity_events",
    "agent_platform_messages",
    "agent_platform_generation_approvals",
    "agent_platform_generation_approval_batches",
    "agent_platform_generation_approval_batch_decisions",
    "agent_platform_generation_approval_session_modes",
};

// Member `node` of an approval request: node run "nr-<node>", an image generation labelled
// "Label <node>", settings {"prompt":"<node>","seed":1}, hash "hash-<node>".
inline OpenAgentPlatformGenerationApprovalBatchMemberInput NewApprovalMember(
    const std::string& node) {
  OpenAgentPlatformGenerationApprovalBatchMemberInput m;
  m.NodeRunID = "nr-" + node;
  m.NodeID = node;
  m.NodeInterface = "media.generate.image";
  m.NodeLabel = "Label " + node;
  m.SpecSchemaVersion = 2;
  m.SpecJSON = "{\"prompt\":\"" + node + "\",\"seed\":1}";
  m.SpecHash = "hash-" + node;
  return m;
}

// A "run_group" request of the task's run (workflow run wf-1, canvas c1, group g1) for the nodes,
// fallback mode "ask".
inline OpenAgentPlatformGenerationApprovalBatchInput NewGroupRequest(
    const std::string& taskID, const std::vector<std::string>& nodes) {
  OpenAgentPlatformGenerationApprovalBatchInput in;
  in.TaskID = taskID;
  in.AgentRunID = "run-" + taskID;
  in.WorkflowRunID = "wf-1";
  in.Kind = "run_group";
  in.CanvasID = "c1";
  in.GroupID = "g1";
  in.GroupLabel = "Group one";
  in.FallbackMode = "ask";
  for (const std::string& n : nodes) in.Members.push_back(NewApprovalMember(n));
  return in;
}

// A "run_nodes" request of the task's run for one node.
inline OpenAgentPlatformGenerationApprovalBatchInput NewNodeRequest(const std::string& taskID,
                                                                    const std::string& node) {
  OpenAgentPlatformGenerationApprovalBatchInput in = NewGroupRequest(taskID, {node});
  in.Kind = "run_nodes";
  in.GroupID.clear();
  in.GroupLabel.clear();
  return in;
}

// A decision of user 7 on the batch.
inline DecideAgentPlatformGenerationApprovalBatchInput NewDecision(
    const std::string& taskID, const std::string& batchID, const std::string& decisionID,
    const std::string& scope, int64_t revision,
    const std::vector<AgentPlatformGenerationApprovalPO>& members) {
  DecideAgentPlatformGenerationApprovalBatchInput in;
  in.TaskID = taskID;
  in.BatchID = batchID;
  in.ClientDecisionID = decisionID;
  in.Scope = scope;
  in.ExpectedBatchRevision = revision;
  in.UserID = 7;
  for (const AgentPlatformGenerationApprovalPO& m : members) {
    in.Approvals.push_back({m.ApprovalID, m.SpecHash});
  }
  return in;
}

class ApprovalBatchTest
    : public TimelineTablesTest<
          AgentPlatformRunPO, AgentPlatformMessagePO, AgentPlatformGenerationApprovalPO,
          AgentPlatformGenerationApprovalBatchPO, AgentPlatformGenerationApprovalBatchDecisionPO,
          AgentPlatformGenerationApprovalSessionModePO,
          AgentPlatformGenerationApprovalSessionModeCommandPO, ProjectPO> {
 protected:
  void SetUp() override {
    TimelineTablesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (std::string_view sql : GenerationApprovalIndexStatements()) {
      auto r = db_.Exec(ctx_, std::string(sql));
      ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
    }
    statements_.Clear();
  }

  // A running task `id` (project p1, thread th-<id>, user 7, run run-<id>) whose event and
  // activity counters stand at events / activities, with its running run.
  AgentPlatformTaskPO AddTask(const std::string& id, int64_t events = 0, int64_t activities = 0) {
    AgentPlatformTaskPO task = NewRunningTask(id);
    task.GenerationApprovalPolicy = "inherit";
    task.NextEventSeq = events;
    task.LastEventSeq = events;
    task.NextActivitySeq = activities;
    task.StartedAt = clock_.Now();
    Status st = db_.Create(ctx_, &task);
    ZELNOR_EXPECT_OK(st);
    AgentPlatformRunPO run = NewTaskRun(task, "running");
    st = db_.Create(ctx_, &run);
    ZELNOR_EXPECT_OK(st);
    return task;
  }

  // Runs sql on the test's own session.
 public:
  void Exec(const std::string& sql) {
    auto r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }

 protected:
  // Empties every table a case of a table of cases writes, for the next case.
  void ResetTables() {
    std::string sql =
        "TRUNCATE agent_platform_runs, "
        "agent_platform_generation_approval_session_mode_commands";
    for (const char* table : kApprovalTables) sql += std::string(", ") + table;
    Exec(sql);
  }

  std::vector<AgentPlatformGenerationApprovalPO> Approvals(const std::string& taskID) {
    std::vector<AgentPlatformGenerationApprovalPO> rows;
    Status st = db_.Model<AgentPlatformGenerationApprovalPO>()
                    .Where("task_id = ?", taskID)
                    .Order("batch_id, batch_order_index, approval_id")
                    .Find(ctx_, &rows);
    ZELNOR_EXPECT_OK(st);
    return rows;
  }

  // Builders whose payloads name what they were given: {"activity":<id>,"rev":<n>,"next":<seq>}
  // and {"task":<status>,"rev":<n>,"next":<seq>}; each call is logged in calls_.
  AgentPlatformActivitySnapshotBuilder ActivityBuilder() {
    return [this](const AgentPlatformTaskPO& task,
                  const AgentPlatformActivityPO& activity) -> Result<std::string> {
      std::lock_guard lock(mu_);
      calls_.push_back("activity:" + activity.ActivityID);
      return "{\"activity\":\"" + activity.ActivityID +
             "\",\"rev\":" + std::to_string(activity.Revision) +
             ",\"next\":" + std::to_string(task.NextEventSeq) + "}";
    };
  }
  AgentPlatformTaskBuilder TaskBuilder() {
    return [this](const AgentPlatformTaskPO& task) -> Result<std::string> {
      std::lock_guard lock(mu_);
      calls_.push_back("task:" + task.Status);
      return "{\"task\":\"" + task.Status + "\",\"rev\":" + std::to_string(task.Revision) +
             ",\"next\":" + std::to_string(task.NextEventSeq) + "}";
    };
  }

  Result<AgentPlatformGenerationApprovalBatchMutationResult> Open(
      OpenAgentPlatformGenerationApprovalBatchInput in) {
    return OpenAgentPlatformGenerationApprovalBatch(store_, ctx_, std::move(in), ActivityBuilder(),
                                                    TaskBuilder());
  }
  Result<AgentPlatformGenerationApprovalBatchMutationResult> Decide(
      DecideAgentPlatformGenerationApprovalBatchInput in) {
    return DecideAgentPlatformGenerationApprovalBatch(store_, ctx_, std::move(in),
                                                      ActivityBuilder(), TaskBuilder());
  }
  // Whether any statement sent since the last Clear names the table.
  bool Touched(const std::string& table) {
    for (const std::string& sql : statements_.Sql()) {
      if (sql.find(table) != std::string::npos) return true;
    }
    return false;
  }

  // A store on a session of its own (with the given observer, else the recorder's).
  Database OwnStore(orm::StatementObserver observer = {}) {
    orm::Options options;
    options.observer = observer.before || observer.after ? observer : statements_.Observer();
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_EXPECT_OK(s);
    sessions_.push_back(std::move(*s));
    return Database(sessions_.back(), false);
  }
  void WaitForLockWaiter() { EXPECT_TRUE(testsupport::WaitForLockWaiters(db_, ctx_)); }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::deque<orm::Session> sessions_;
};

}  // namespace zelnor::database::testsupport
