// The fixture of the task state reads and writes: the task stream's tables and seeds, with the
// questions and the approval tables of the workflow path, and seeds of the other rows a task's
// state holds.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/status_matchers.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/taskstream/stream_testing.h"

namespace zelnor::database::testsupport {

class TaskStateTest : public TaskStreamTest {
 protected:
  void SetUp() override {
    TaskStreamTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AgentPlatformQuestionPO, AgentPlatformGenerationApprovalPO,
                                AgentPlatformGenerationApprovalBatchPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }

  // A question of the task asked by its current run; "awaiting_user" sets the task's active one.
  AgentPlatformQuestionPO AddQuestion(const std::string& taskID, const std::string& id,
                                      const std::string& status) {
    AgentPlatformTaskPO task = ReadTask(taskID);
    AgentPlatformQuestionPO q;
    q.QuestionID = id;
    q.TaskID = taskID;
    q.ActivityID = "act-" + id;
    q.AskedRunID = task.CurrentRunID;
    q.ToolCallID = "tool-" + id;
    q.QuestionPayloadJSON = orm::Json("{}");
    q.QuestionPayloadHash = "h";
    q.Status = status;
    Status st = db_.Create(ctx_, &q);
    ZELNOR_EXPECT_OK(st);
    if (status == "awaiting_user") SetTask(taskID, {{"active_question_id", id}});
    return q;
  }

  // A native generation batch of the task's current run with the given member statuses.
  AgentPlatformNativeGenerationBatchPO AddNativeBatch(const std::string& taskID,
                                                      const std::string& id,
                                                      const std::string& status,
                                                      std::vector<std::string> members = {}) {
    AgentPlatformTaskPO task = ReadTask(taskID);
    AgentPlatformNativeGenerationBatchPO b;
    b.BatchID = id;
    b.TaskID = taskID;
    b.AgentRunID = task.CurrentRunID;
    b.ProjectID = task.ProjectID;
    b.ThreadID = task.ThreadID;
    b.UserID = task.UserID;
    b.PlatformConversationID = "apc-" + taskID;
    b.TargetType = "node";
    b.Status = status;
    b.MemberCount = static_cast<int32_t>(members.size());
    b.ApprovalMode = "ask";
    b.PreparedPayloadJSON = orm::Json("{}");
    Status st = db_.Create(ctx_, &b);
    ZELNOR_EXPECT_OK(st);
    for (size_t i = 0; i < members.size(); ++i) {
      AgentPlatformNativeGenerationMemberPO m;
      m.MemberID = id + "-m" + std::to_string(i);
      m.BatchID = id;
      m.OrderIndex = static_cast<int32_t>(i);
      m.NodeID = "node-" + std::to_string(i);
      m.SpecJSON = orm::Json("{}");
      m.Status = members[i];
      st = db_.Create(ctx_, &m);
      ZELNOR_EXPECT_OK(st);
    }
    return b;
  }
};

}  // namespace zelnor::database::testsupport
