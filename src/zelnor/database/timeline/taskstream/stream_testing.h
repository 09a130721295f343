// Test helpers of the task stream: a PostgreSQL fixture with the timeline's and the conversation's
// tables, a running task with its run and conversation, payload builders that record their
// calls, and readers of what a task holds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"

namespace zelnor::database::testsupport {

// Builders whose payloads name what they were built from; calls are counted.
struct StreamBuilders {
  // Shared, so copies of this struct and the functions it returned add to one count; atomic,
  // because writers may call those functions from several threads.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  // The returned function captures the counter and not this object, so it stays usable after the
  // StreamBuilders is gone. The seq in the payload is NextEventSeq of the task row the caller
  // passes in, which shows the counter's state at the time of the build.
  AgentPlatformActivitySnapshotBuilder Snapshot() const {
    return [c = calls](const AgentPlatformTaskPO& task,
                       const AgentPlatformActivityPO& activity) -> Result<std::string> {
      ++*c;
      return Sprintf(R"({"activity":"%s","revision":%d,"seq":%d,"status":"%s"})",
                     activity.ActivityID, activity.Revision, task.NextEventSeq, activity.Status);
    };
  }
  // Reports the length of the appended text in bytes, not characters: an appended "é" in UTF-8
  // gives 2.
  AgentPlatformActivityDeltaBuilder Delta() const {
    return [c = calls](const AgentPlatformActivityPO& activity,
                       const std::string& appended) -> Result<std::string> {
      ++*c;
      return Sprintf(R"({"activity":"%s","appended_bytes":%d})", activity.ActivityID,
                     static_cast<int64_t>(appended.size()));
    };
  }
};

// Adds the run, message and conversation tables to the timeline fixture. Helpers that return rows
// record a failed statement and carry on, so a caller can receive a default row; a seed that
// matters should be followed by a HasFailure check.
class TaskStreamTest : public TimelineTablesTest<AgentPlatformRunPO, AgentPlatformMessagePO,
                                                 AgentPlatformConversationPO> {
 protected:
  // A running task (experience version 2, counters at zero) with its running run "run-<id>" on
  // thread "th-<id>", conversation "conv-<id>" (runtime conversation "apc-<id>", session "aps").
  AgentPlatformRunPO AddTask(const std::string& id) {
    // Conversation, task and run are built in this order because each takes identifiers from the
    // one before.
    AgentPlatformConversationPO conv;
    conv.ID = "conv-" + id;
    conv.ProjectID = "p1";
    conv.ThreadID = "th-" + id;
    conv.UserID = 7;
    conv.PlatformConversationID = "apc-" + id;
    conv.Status = "active";
    conv.LastPlatformSSEID = "";
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &conv));

    AgentPlatformTaskPO task = NewRunningTask(id);
    task.ConversationID = conv.ID;
    task.Revision = 3;
    // The task's only run is both its root and its current one.
    task.RootRunID = task.CurrentRunID;
    task.GenerationApprovalPolicy = "inherit";
    task.StartedAt = clock_.Now();
    Status st = db_.Create(ctx_, &task);
    ZELNOR_EXPECT_OK(st);

    // Built from the task, so the task's fields must be filled before this point.
    AgentPlatformRunPO run = NewTaskRun(task, "running");
    run.PlatformConversationID = conv.PlatformConversationID;
    run.PlatformSessionID = "aps";
    st = db_.Create(ctx_, &run);
    ZELNOR_EXPECT_OK(st);
    return run;
  }

  // A running activity of the task (numbered on the task row).
  AgentPlatformActivityPO AddActivity(const std::string& taskID, const std::string& id,
                                      const std::string& kind) {
    // Reads the row again for a current counter. The read, the insert and the update are separate
    // statements with no lock, so call this while seeding, before other writers start.
    AgentPlatformTaskPO task = ReadTask(taskID);
    AgentPlatformActivityPO a;
    a.ActivityID = id;
    a.TaskID = taskID;
    a.RunID = task.CurrentRunID;
    a.Kind = kind;
    a.Status = "running";
    // next_activity_seq holds the last number given: at 0 the new activity gets 1, and the update
    // below stores 1 so that the following one gets 2.
    a.ActivitySeq = task.NextActivitySeq + 1;
    a.Revision = 1;
    a.SourceType = kind;
    a.SourceID = id;
    a.StartedAt = clock_.Now();
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &a));
    Result<int64_t> n = db_.Model<AgentPlatformTaskPO>()
                            .Where("task_id = ?", taskID)
                            .Updates(ctx_, orm::ColumnMap{{"next_activity_seq", a.ActivitySeq}});
    ZELNOR_EXPECT_OK(n);
    return a;
  }

  // Takes the full run id, such as run-t1, not the task id.
  AgentPlatformRunPO ReadRun(const std::string& id) {
    AgentPlatformRunPO run;
    Status st = db_.Model<AgentPlatformRunPO>().Where("run_id = ?", id).First(ctx_, &run);
    ZELNOR_EXPECT_OK(st);
    return run;
  }
  AgentPlatformConversationPO ReadConversation(const std::string& id) {
    AgentPlatformConversationPO c;
    Status st = db_.Model<AgentPlatformConversationPO>().Where("id = ?", id).First(ctx_, &c);
    ZELNOR_EXPECT_OK(st);
    return c;
  }
  // Sorted by number, so a test can compare position i with activity_seq i + 1.
  std::vector<AgentPlatformActivityPO> Activities(const std::string& taskID) {
    std::vector<AgentPlatformActivityPO> rows;
    Status st = db_.Model<AgentPlatformActivityPO>()
                    .Where("task_id = ?", taskID)
                    .Order("activity_seq")
                    .Find(ctx_, &rows);
    ZELNOR_EXPECT_OK(st);
    return rows;
  }
  // Keyed by thread, such as th-t1, not by task. The message id settles the order of messages
  // created at the same time, which a test clock can easily produce.
  std::vector<AgentPlatformMessagePO> Messages(const std::string& threadID) {
    std::vector<AgentPlatformMessagePO> rows;
    Status st = db_.Model<AgentPlatformMessagePO>()
                    .Where("thread_id = ?", threadID)
                    .Order("created_at, message_id")
                    .Find(ctx_, &rows);
    ZELNOR_EXPECT_OK(st);
    return rows;
  }
  // Takes database column names, such as next_activity_seq, and changes only the columns listed.
  // It bypasses the stream's writers, so a test can put a task into a state directly.
  void SetTask(const std::string& taskID, orm::ColumnMap columns) {
    Result<int64_t> n =
        db_.Model<AgentPlatformTaskPO>().Where("task_id = ?", taskID).Updates(ctx_, columns);
    ZELNOR_ASSERT_OK(n);
  }
  // Does the same for a run, found by its full run id.
  void SetRun(const std::string& runID, orm::ColumnMap columns) {
    Result<int64_t> n =
        db_.Model<AgentPlatformRunPO>().Where("run_id = ?", runID).Updates(ctx_, columns);
    ZELNOR_ASSERT_OK(n);
  }

  // GoogleTest builds a new fixture for each test, so the call count starts at zero every time.
  StreamBuilders builders_;
};

}  // namespace zelnor::database::testsupport
