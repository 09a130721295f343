/*
 * Runs task termination against a store with a controllable clock and a statement log, then checks
 * a separate predicate on plain task records. The fixture builds one task with activities in
 * different states, and the tests compare returned events, stored rows and counters with that
 * starting point. Builder callbacks stand in for the payload makers and also record or fail, which
 * shows what termination hands them and what remains after an error. The clock and the log are
 * shared state, so the order of advancing, clearing and calling matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::InitialProjection;
using testsupport::NewInitialProjection;

// Task task-1 on thread t1 with activities 1 (the initial reasoning, running), 2 (running, text
// already sealed) and 3 (succeeded); counters at 2 events and 3 activities.
class TaskTerminationTest : public testsupport::TaskLifecycleTest {
 protected:
  void SetUp() override {
    TaskLifecycleTest::SetUp();
    // The base SetUp may skip or fail fatally, and either one returns here without stopping this
    // override, so the rest must not run on a store that was not prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    InitialProjection p = NewInitialProjection("task-1");
    // Activities 2 and 3 are inserted directly below, so the task's counter is set by hand to
    // agree with the highest sequence in the table.
    p.task.NextActivitySeq = 3;
    Status st = Create(p);
    ZELNOR_ASSERT_OK(st);
    // Read before the clock moves on, so that act-2's sealing time is one minute earlier than the
    // termination time and the two can be told apart.
    created_ = clock_.StoredNow();
    AddActivity("act-2", 2, "running", created_);
    AddActivity("act-3", 3, "succeeded", std::nullopt);
    clock_.Advance(std::chrono::minutes(1));
    // Forgets the statements of the setup, so that a later count of zero speaks only of the call
    // under test.
    statements_.Clear();
  }

  // Writes the row straight to the table and creates no event for it, which is why the event count
  // stays at 2 with three activities. Passing nullopt for sealed leaves the content unsealed.
  void AddActivity(const std::string& id, int64_t seq, const std::string& status,
                   std::optional<Time> sealed) {
    AgentPlatformActivityPO a;
    a.ActivityID = id;
    a.TaskID = "task-1";
    a.RunID = "run-task-1";
    a.Kind = "assistant_text";
    a.Status = status;
    a.ActivitySeq = seq;
    a.Revision = 1;
    a.SourceType = "assistant_text";
    a.SourceID = id;
    a.ContentSealedAt = sealed;
    Status st = db_.Create(ctx_, &a);
    ZELNOR_ASSERT_OK(st);
  }

  // Fixes the outcome and the operation id "cancel-1", which becomes the prefix of each event's
  // source id, and leaves the task id and the builders to the test.
  Result<std::vector<AgentPlatformActivityEventPO>> Terminate(
      const std::string& taskID, const AgentPlatformActivitySnapshotBuilder& activityBuilder,
      const AgentPlatformTaskBuilder& taskBuilder) {
    return TerminateAgentPlatformTask(store_, ctx_, taskID, "canceled", "canceled", "user_canceled",
                                      "The task was canceled.", "cancel-1", clock_.StoredNow(),
                                      activityBuilder, taskBuilder);
  }

  // Sorted by sequence, so index 0 is the initial activity, 1 is act-2 and 2 is act-3.
  std::vector<AgentPlatformActivityPO> Activities() {
    std::vector<AgentPlatformActivityPO> rows;
    ZELNOR_EXPECT_OK(db_.Model<AgentPlatformActivityPO>().Order("activity_seq").Find(ctx_, &rows));
    return rows;
  }

  Time created_;
};

TEST_F(TaskTerminationTest, EndsTheRunningActivitiesThenTheTask) {
  std::vector<std::string> seen;  // what the builders were shown
  auto activityBuilder = [&](const AgentPlatformTaskPO& task,
                             const AgentPlatformActivityPO& a) -> Result<std::string> {
    // Notes the activity, the event counter, the activity's status and the task's status as the
    // builder sees them. "act-task-1@3:canceled:running" means that the counter has already moved
    // from 2 to 3 and the activity is already canceled, while the task still reads as running.
    seen.push_back(a.ActivityID + "@" + std::to_string(task.NextEventSeq) + ":" + a.Status + ":" +
                   task.Status);
    return std::string(R"({"activity":")") + a.ActivityID + R"("})";
  };
  auto taskBuilder = [&](const AgentPlatformTaskPO& task) -> Result<std::string> {
    seen.push_back("task@" + std::to_string(task.NextEventSeq) + ":" + task.Status);
    return std::string(R"({"task":"ended"})");
  };
  // Terminate takes its own clock reading, and the equality checks below need both readings to be
  // the same, so the clock must not be advanced in between.
  const Time at = clock_.StoredNow();
  Result<std::vector<AgentPlatformActivityEventPO>> events =
      Terminate("task-1", activityBuilder, taskBuilder);
  ZELNOR_ASSERT_OK(events);
  // The order is part of the contract: activities by sequence, then the task, which is shown as
  // canceled only in the last call. The finished act-3 is never shown.
  EXPECT_EQ(seen, (std::vector<std::string>{"act-task-1@3:canceled:running",
                                            "act-2@4:canceled:running", "task@5:canceled"}));
  ASSERT_EQ(events->size(), 3u);
  struct Want {
    int64_t seq;
    std::string type, activity, source, protocol;
    std::optional<int64_t> revision;
  };
  // Numbering continues after the two events of the setup, giving 3 and 4 to the running
  // activities and 5 to the task. The task's event carries no activity id and no activity
  // revision.
  const std::vector<Want> want = {
      {3, "activity.snapshot", "act-task-1", "cancel-1:activity:act-task-1", "tob.activity.v1", 2},
      {4, "activity.snapshot", "act-2", "cancel-1:activity:act-2", "tob.activity.v1", 2},
      {5, "task.updated", "", "cancel-1:task", "tob.task.v1", std::nullopt},
  };
  std::vector<AgentPlatformActivityEventPO> stored;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformActivityEventPO>()
                       .Where("task_event_seq > 2")
                       .Order("task_event_seq")
                       .Find(ctx_, &stored));
  ASSERT_EQ(stored.size(), 3u);
  for (size_t i = 0; i < want.size(); ++i) {
    // The returned events and the rows read back must agree field by field, so a caller can use
    // the result without another query.
    for (const AgentPlatformActivityEventPO* e : {&(*events)[i], &stored[i]}) {
      EXPECT_EQ(e->TaskEventSeq, want[i].seq);
      EXPECT_EQ(e->EventType, want[i].type);
      EXPECT_EQ(e->ActivityID, want[i].activity);
      EXPECT_EQ(e->SourceEngine, "gateway");
      EXPECT_EQ(e->SourceEventID, want[i].source);
      EXPECT_EQ(e->PayloadProtocol, want[i].protocol);
      EXPECT_EQ(e->ActivityRevision, want[i].revision);
      EXPECT_EQ(e->RunID, "run-task-1");
      EXPECT_EQ(e->CreatedAt, at);
      EXPECT_TRUE(e->EventID.starts_with("evt_")) << e->EventID;
    }
  }

  AgentPlatformTaskPO task = Task("task-1");
  EXPECT_EQ(task.Status, "canceled");
  EXPECT_EQ(task.Revision, 2);
  EXPECT_EQ(task.ErrorCode, "user_canceled");
  EXPECT_EQ(task.SafeErrorMessage, "The task was canceled.");
  EXPECT_EQ(task.FinishedAt, at);
  EXPECT_EQ(task.NextEventSeq, 5);
  EXPECT_EQ(task.LastEventSeq, 5);

  std::vector<AgentPlatformActivityPO> activities = Activities();
  ASSERT_EQ(activities.size(), 3u);
  EXPECT_EQ(activities[0].Status, "canceled");
  EXPECT_EQ(activities[0].Revision, 2);
  EXPECT_EQ(activities[0].EndedAt, at);
  // This activity had no sealing time, so termination supplies its own.
  EXPECT_EQ(activities[0].ContentSealedAt, at);
  EXPECT_EQ(activities[0].SafeErrorCode, "user_canceled");
  // An activity whose text was sealed keeps that time; its end is the termination's.
  EXPECT_EQ(activities[1].ContentSealedAt, created_);
  EXPECT_EQ(activities[1].EndedAt, at);
  // A finished activity is left alone.
  EXPECT_EQ(activities[2].Status, "succeeded");
  EXPECT_EQ(activities[2].Revision, 1);

  // Terminating again writes nothing.
  statements_.Clear();
  // The second call differs in time, status, error code and operation id, so a repeated write
  // would show up as a changed status or as extra events.
  clock_.Advance(std::chrono::minutes(1));
  Result<std::vector<AgentPlatformActivityEventPO>> again =
      TerminateAgentPlatformTask(store_, ctx_, "task-1", "failed", "failed", "other", "other",
                                 "cancel-2", clock_.StoredNow(), activityBuilder, taskBuilder);
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(again->empty());
  // Two events from the setup and three from the first termination.
  EXPECT_EQ(Rows("agent_platform_activity_events"), 5);
  EXPECT_EQ(Task("task-1").Status, "canceled");
  EXPECT_EQ(Task("task-1").Revision, 2);
}

TEST_F(TaskTerminationTest, ABuilderErrorChangesNothing) {
  const Error fault = Errorf("payload builder fault");
  const AgentPlatformActivitySnapshotBuilder okActivity =
      [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO&) -> Result<std::string> {
    return std::string("{}");
  };
  const AgentPlatformTaskBuilder okTask = [](const AgentPlatformTaskPO&) -> Result<std::string> {
    return std::string("{}");
  };
  int calls = 0;
  const AgentPlatformActivitySnapshotBuilder secondActivityFails =
      [&](const AgentPlatformTaskPO&, const AgentPlatformActivityPO&) -> Result<std::string> {
    // The first activity's payload succeeds before this failure, so the case covers an error with
    // part of the work already done.
    if (++calls == 2) return Fail(fault);
    return std::string("{}");
  };
  const AgentPlatformTaskBuilder taskFails =
      [&](const AgentPlatformTaskPO&) -> Result<std::string> { return Fail(fault); };
  struct Case {
    const char* name;
    AgentPlatformActivitySnapshotBuilder activity;
    AgentPlatformTaskBuilder task;
  };
  // The first case fails between the activities and the second after both of them, when only the
  // task's own payload is left to build.
  const Case cases[] = {{"second activity builder", secondActivityFails, okTask},
                        {"task builder", okActivity, taskFails}};
  // Both cases use the same task, so the second one is meaningful only because the first left the
  // task running with its counters unchanged.
  for (const Case& c : cases) {
    // The failing builder holds a reference to this counter, also through its copy in the case
    // table, so it is reset before each use.
    calls = 0;
    Result<std::vector<AgentPlatformActivityEventPO>> r = Terminate("task-1", c.activity, c.task);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Compares with the builder's own error, which must still be recognizable in what termination
    // returns.
    EXPECT_TRUE(r.error().Is(fault)) << c.name;
    AgentPlatformTaskPO task = Task("task-1");
    EXPECT_EQ(task.Status, "running") << c.name;
    EXPECT_EQ(task.Revision, 1) << c.name;
    EXPECT_EQ(task.NextEventSeq, 2) << c.name;
    EXPECT_EQ(Rows("agent_platform_activity_events"), 2) << c.name;
    for (const AgentPlatformActivityPO& a : Activities()) {
      EXPECT_EQ(a.Revision, 1) << c.name << " " << a.ActivityID;
      // Holds for act-3 as well, because the fixture inserted it as succeeded without an end time.
      EXPECT_FALSE(a.EndedAt.has_value()) << c.name << " " << a.ActivityID;
    }
  }
}

TEST_F(TaskTerminationTest, BlankAndMissingTasks) {
  const AgentPlatformActivitySnapshotBuilder activity =
      [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO&) -> Result<std::string> {
    return std::string("{}");
  };
  const AgentPlatformTaskBuilder task = [](const AgentPlatformTaskPO&) -> Result<std::string> {
    return std::string("{}");
  };
  // A space and a tab trim to nothing, so the call succeeds with no events and, as the next checks
  // show, without a single statement.
  Result<std::vector<AgentPlatformActivityEventPO>> blank = Terminate(" \t", activity, task);
  ZELNOR_ASSERT_OK(blank);
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(statements_.Sent(), 0u);

  Result<std::vector<AgentPlatformActivityEventPO>> missing = Terminate("task-9", activity, task);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound)) << missing.error().Text();

  // The id is trimmed.
  Result<std::vector<AgentPlatformActivityEventPO>> padded = Terminate(" task-1 ", activity, task);
  ZELNOR_ASSERT_OK(padded);
  // Two running activities plus the task give three events, which also shows that the blank and
  // missing calls before it left task-1 running.
  EXPECT_EQ(padded->size(), 3u);
}

// ---- pending generation approval

TEST(PendingGenerationApprovalTest, ExactlyOneOpenBatchOfAWaitingTask) {
  // The four strings after the status are the open approval, the open question, the approval batch
  // and the native batch, in the order in which they are assigned below.
  struct Case {
    const char* name;
    std::string status, approval, question, batch, hitl;
    bool want;
  };
  // The rows vary one condition at a time: the status must be waiting_user, no single approval or
  // question may be open, and exactly one of the two batch ids may be set. Ids made of white space
  // count as unset.
  const Case cases[] = {
      {"approval batch", "waiting_user", "", "", "batch-1", "", true},
      {"native batch", "waiting_user", "", "", "", "hitl-1", true},
      {"blank ids count as none", "waiting_user", " ", "\t", " batch-1 ", "  ", true},
      {"both batches", "waiting_user", "", "", "batch-1", "hitl-1", false},
      {"no batch", "waiting_user", "", "", "", "", false},
      {"single approval open", "waiting_user", "ap-1", "", "batch-1", "", false},
      {"question open", "waiting_user", "", "q-1", "", "hitl-1", false},
      {"running", "running", "", "", "batch-1", "", false},
      {"canceled", "canceled", "", "", "", "hitl-1", false},
  };
  for (const Case& c : cases) {
    AgentPlatformTaskPO task;
    task.Status = c.status;
    task.ActiveApprovalID = c.approval;
    task.ActiveQuestionID = c.question;
    task.ActiveApprovalBatchID = c.batch;
    task.ActiveNativeHITLBatchID = c.hitl;
    EXPECT_EQ(HasPendingAgentPlatformGenerationApproval(task), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zelnor::database
