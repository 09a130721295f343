/*
 * Tests the task reads against a stored database, with the fixture's statement log showing what
 * was sent as well as what came back. The tests seed tasks, runs, messages, questions and batches
 * through the fixture's helpers, call the reads through store_, and compare ids in order, so
 * sorting is checked along with filtering. Later tests look for the isolation level and the
 * savepoint in the logged SQL. The last one runs writers beside a snapshot reader and uses the
 * task's counters to detect a snapshot that mixes two moments.
 */
#include "zelnor/database/timeline/taskstate/reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/timeline/taskstate/taskstate_testing.h"

namespace zelnor::database {
namespace {

using testsupport::NewRunningTask;
using testsupport::NewTaskRun;

// Adds seeds for tests that need several tasks in one thread, or messages with a chosen
// visibility. The handles, clock and statement log come from the base fixture.
class TaskReadsTest : public testsupport::TaskStateTest {
 protected:
  // A task of thread "th" (project p1) with the status, created `minutes` after the clock's start;
  // its current run "run-<id>" is stored with runStatus.
  AgentPlatformTaskPO AddThreadTask(const std::string& id, const std::string& status, int minutes,
                                    const std::string& runStatus = "running") {
    // The remaining columns come from NewRunningTask; only the thread, status and times are
    // replaced, so tests can place tasks before or after each other by minutes.
    AgentPlatformTaskPO task = NewRunningTask(id);
    task.ThreadID = "th";
    task.Status = status;
    task.CreatedAt = clock_.Now().Add(std::chrono::minutes(minutes));
    task.StartedAt = task.CreatedAt;
    Status st = db_.Create(ctx_, &task);
    // The function returns a value, so it needs the EXPECT form: a fatal googletest assertion
    // returns void and would not compile here.
    ZELNOR_EXPECT_OK(st);
    AgentPlatformRunPO run = NewTaskRun(task, runStatus);
    // Derived from the task id, so each seeded run has its own client run id.
    run.ClientRunID = "client-" + id;
    st = db_.Create(ctx_, &run);
    ZELNOR_EXPECT_OK(st);
    return task;
  }
  void AddMessage(const std::string& id, const std::string& visibility) {
    AgentPlatformMessagePO m;
    m.MessageID = id;
    m.ProjectID = "p1";
    m.ThreadID = "th";
    m.Role = "user";
    m.Visibility = visibility;
    m.Status = "completed";
    Status st = db_.Create(ctx_, &m);
    // A fatal failure leaves only this helper, not the test that called it.
    ZELNOR_ASSERT_OK(st);
  }
};

// Keeps the order of the rows, so comparing the result with a literal list also checks the sort.
std::vector<std::string> TaskIDs(const std::vector<AgentPlatformTaskPO>& tasks) {
  std::vector<std::string> ids;
  for (const AgentPlatformTaskPO& t : tasks) ids.push_back(t.TaskID);
  return ids;
}
std::vector<std::string> RunIDs(const std::vector<AgentPlatformRunPO>& runs) {
  std::vector<std::string> ids;
  for (const AgentPlatformRunPO& r : runs) ids.push_back(r.RunID);
  return ids;
}

// Every read by id answers nothing for a blank id and sends no statement; a cancelled context
// sends none either.
TEST_F(TaskReadsTest, BlankIDsAndEndedContextsSendNoStatement) {
  auto [done, cancel] = WithCancel(ctx_);
  // Cancelled before any read, so the reads given this context meet one that has already ended.
  cancel();
  struct Case {
    const char* name;
    // An error also gives false, which lets one function serve both halves of the test: true is
    // expected for blank ids, false under the ended context.
    std::function<bool(const Context&, const std::string&)> read;  // true: nothing found, no error
  };
  const std::vector<Case> cases = {
      {"task",
       [&](const Context& c, const std::string& id) {
         auto r = GetAgentPlatformTaskByID(store_, c, id);
         return r && !r->has_value();
       }},
      {"task by run",
       [&](const Context& c, const std::string& id) {
         auto r = GetAgentPlatformTaskByRunID(store_, c, id);
         return r && !r->has_value();
       }},
      {"active task",
       [&](const Context& c, const std::string& id) {
         auto r = GetActiveAgentPlatformTaskByThreadID(store_, c, id);
         return r && !r->has_value();
       }},
      {"latest task",
       [&](const Context& c, const std::string& id) {
         auto r = GetLatestAgentPlatformV2TaskByThreadID(store_, c, id);
         return r && !r->has_value();
       }},
      {"activity",
       [&](const Context& c, const std::string& id) {
         auto r = GetAgentPlatformActivityByID(store_, c, id);
         return r && !r->has_value();
       }},
      {"first reasoning",
       [&](const Context& c, const std::string& id) {
         auto r = GetFirstAgentPlatformReasoningActivity(store_, c, id);
         return r && !r->has_value();
       }},
      {"thread tasks",
       [&](const Context& c, const std::string& id) {
         auto r = ListAgentPlatformV2TasksByThreadID(store_, c, id);
         return r && r->empty();
       }},
      {"message run tasks",
       [&](const Context& c, const std::string& id) {
         // Only the thread id varies here; the project and the run id are filled in, so the empty
         // answer comes from the blank thread alone.
         auto r = ListAgentPlatformV2TasksForMessageRuns(store_, c, "p1", id, {"run-a"});
         return r && r->empty();
       }},
      {"activities",
       [&](const Context& c, const std::string& id) {
         auto r = ListAgentPlatformActivitiesByTask(store_, c, id);
         return r && r->empty();
       }},
      {"runs",
       [&](const Context& c, const std::string& id) {
         auto r = ListAgentPlatformRunsByTask(store_, c, id);
         return r && r->empty();
       }},
      {"snapshot",
       [&](const Context& c, const std::string& id) {
         auto r = GetAgentPlatformTaskSnapshotRows(store_, c, id);
         return r && !r->has_value();
       }},
  };
  for (const Case& c : cases) {
    // The second value consists of spaces, so a check for an empty string alone would let a
    // statement through and fail the count below.
    for (const std::string id : {"", "  "}) {
      statements_.Clear();
      EXPECT_TRUE(c.read(ctx_, id)) << c.name << " [" << id << "]";
      EXPECT_EQ(statements_.Sent(), 0u) << c.name << " [" << id << "]";
    }
    statements_.Clear();
    // The id is not blank, so the read gets past its own check and has to fail on the context.
    // Since no statement is sent, false here means an error and not a row that was found.
    EXPECT_FALSE(c.read(done, "t1")) << c.name << " under an ended context";
    EXPECT_EQ(statements_.Sent(), 0u) << c.name << " under an ended context";
  }
}

TEST_F(TaskReadsTest, SingleRowsAnswerNothingForUnknownIDs) {
  AgentPlatformRunPO run = AddTask("t1");
  // An activity of another kind is stored before the two reasoning ones, so the first-reasoning
  // read has to filter by kind as well as take the lowest activity_seq.
  AddActivity("t1", "a1", "assistant_text");
  AddActivity("t1", "r1", "reasoning");
  AddActivity("t1", "r2", "reasoning");

  Result<std::optional<AgentPlatformTaskPO>> byID = GetAgentPlatformTaskByID(store_, ctx_, "t1");
  ASSERT_TRUE(byID && byID->has_value());
  EXPECT_EQ((*byID)->CurrentRunID, run.RunID);
  Result<std::optional<AgentPlatformTaskPO>> byRun =
      GetAgentPlatformTaskByRunID(store_, ctx_, run.RunID);
  ASSERT_TRUE(byRun && byRun->has_value());
  EXPECT_EQ((*byRun)->TaskID, "t1");
  Result<std::optional<AgentPlatformActivityPO>> first =
      GetFirstAgentPlatformReasoningActivity(store_, ctx_, "t1");
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->ActivityID, "r1");
  Result<std::optional<AgentPlatformActivityPO>> act =
      GetAgentPlatformActivityByID(store_, ctx_, "a1");
  ASSERT_TRUE(act && act->has_value());
  EXPECT_EQ((*act)->Kind, "assistant_text");

  // Each unknown id has the shape of either a task id or a run id, and both go to all three reads.
  // The reads must succeed with an empty optional, so the status is asserted before the value.
  for (const std::string unknown : {"t9", "run-t9"}) {
    auto task = GetAgentPlatformTaskByID(store_, ctx_, unknown);
    ZELNOR_ASSERT_OK(task);
    EXPECT_FALSE(task->has_value());
    auto taskByRun = GetAgentPlatformTaskByRunID(store_, ctx_, unknown);
    ZELNOR_ASSERT_OK(taskByRun);
    EXPECT_FALSE(taskByRun->has_value());
    auto activity = GetAgentPlatformActivityByID(store_, ctx_, unknown);
    ZELNOR_ASSERT_OK(activity);
    EXPECT_FALSE(activity->has_value());
  }
  // The missing task is found out inside the transaction, and still has to come back as an empty
  // result and not as an error.
  auto snapshot = GetAgentPlatformTaskSnapshotRows(store_, ctx_, "t9");
  ZELNOR_ASSERT_OK(snapshot);
  EXPECT_FALSE(snapshot->has_value());
}

// Covers the tie on created_at, the experience version filter and the difference between the
// newest active task and the newest task.
TEST_F(TaskReadsTest, ActiveAndLatestTasksOfAThread) {
  AddThreadTask("t-old", "waiting_user", 1);
  AddThreadTask("t-new", "completed", 5);
  AddThreadTask("t-b", "running", 3);
  AddThreadTask("t-a", "running", 3);  // same created_at as t-b: the lowest id wins
  // The newest row of the thread, at minute 9 against minute 5 for t-new, but of experience
  // version 1. It would win the latest-task read and end the list if either left out the version
  // filter.
  AgentPlatformTaskPO legacy = NewRunningTask("t-legacy");
  legacy.ThreadID = "th";
  legacy.ExperienceVersion = 1;
  legacy.Status = "completed";
  legacy.CreatedAt = clock_.Now().Add(std::chrono::minutes(9));
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &legacy));

  auto active = GetActiveAgentPlatformTaskByThreadID(store_, ctx_, "th");
  ASSERT_TRUE(active && active->has_value());
  EXPECT_EQ((*active)->TaskID, "t-a");
  auto latest = GetLatestAgentPlatformV2TaskByThreadID(store_, ctx_, "th");
  ASSERT_TRUE(latest && latest->has_value());
  EXPECT_EQ((*latest)->TaskID, "t-new");
  auto all = ListAgentPlatformV2TasksByThreadID(store_, ctx_, "th");
  ZELNOR_ASSERT_OK(all);
  // Minutes 1, 3, 3 and 5. The two tasks of minute 3 come in task_id order although t-b was stored
  // first.
  EXPECT_EQ(TaskIDs(*all), (std::vector<std::string>{"t-old", "t-a", "t-b", "t-new"}));

  // Only the waiting task left active: it is the active one, the completed one the latest.
  SetTask("t-a", {{"status", std::string("completed")}});
  // Failed counts as inactive just like completed, so both tasks of minute 3 drop out and the one
  // from minute 1 is left.
  SetTask("t-b", {{"status", std::string("failed")}});
  active = GetActiveAgentPlatformTaskByThreadID(store_, ctx_, "th");
  ASSERT_TRUE(active && active->has_value());
  EXPECT_EQ((*active)->TaskID, "t-old");
}

// Seeds one task for each reason to be listed, plus t-plain, which has none, and varies only the
// run ids.
TEST_F(TaskReadsTest, TasksBesideAPageOfMessages) {
  AddMessage("m-visible", "visible");
  AddMessage("m-hidden", "hidden");
  struct Seed {
    const char* id;
    const char* status;
    const char* root;
  };
  int minute = 0;
  for (const Seed& s : std::vector<Seed>{{"t-active", "running", "m-visible"},
                                         {"t-run", "completed", "m-visible"},
                                         {"t-hidden-root", "completed", "m-hidden"},
                                         {"t-gone-root", "failed", "m-gone"},
                                         {"t-plain", "completed", "m-visible"}}) {
    // Creation times rise by one minute per seed, so the expected lists follow the order of the
    // seeds. The task's own run is completed in each case; it is the task's status that makes
    // t-active active.
    AddThreadTask(s.id, s.status, ++minute, "completed");
    // "m-gone" is not stored as a message, so t-gone-root tests an absent root and t-hidden-root
    // one that exists but is not visible.
    SetTask(s.id, {{"root_message_id", std::string(s.root)}});
  }
  // A run of another thread naming t-plain counts for nothing.
  AgentPlatformRunPO foreign = NewTaskRun(ReadTask("t-plain"), "completed");
  // Changed after NewTaskRun copied the task's fields, so the run still points at t-plain while
  // its own thread differs. That is the case the thread filter on the runs subquery has to reject.
  foreign.RunID = "run-foreign";
  foreign.ThreadID = "th-other";
  foreign.ClientRunID = "client-foreign";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &foreign));

  struct Case {
    const char* name;
    std::vector<std::string> runs;
    std::vector<std::string> want;
  };
  // The first case shows that an empty run list still returns the active task and both tasks
  // without a visible root. The second adds t-run and carries a blank run id, which must not
  // change the result.
  const std::vector<Case> cases = {
      {"no runs", {}, {"t-active", "t-hidden-root", "t-gone-root"}},
      {"a run of the page",
       {"run-t-run", " "},
       {"t-active", "t-run", "t-hidden-root", "t-gone-root"}},
      {"a run of another thread", {"run-foreign"}, {"t-active", "t-hidden-root", "t-gone-root"}},
  };
  for (const Case& c : cases) {
    auto tasks = ListAgentPlatformV2TasksForMessageRuns(store_, ctx_, "p1", "th", c.runs);
    ZELNOR_ASSERT_OK(tasks) << c.name << ": " << tasks.error().Text();
    EXPECT_EQ(TaskIDs(*tasks), c.want) << c.name;
  }
  // The thread and run exist, but under project p1, so the project filter alone has to empty the
  // list.
  auto other = ListAgentPlatformV2TasksForMessageRuns(store_, ctx_, "p2", "th", {"run-t-run"});
  ZELNOR_ASSERT_OK(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(TaskReadsTest, TerminalRunsOfActiveTasks) {
  struct Seed {
    const char* id;
    const char* taskStatus;
    const char* runStatus;
    bool question;
    bool hitl;
    bool listed;
  };
  // Each row departs from a listed run in one way. The first two form a pair: both tasks have an
  // open question, but only the completed run is left out, while the failed one stays. The ids
  // start with rising letters, so the seed order is also the run_id order that the scan returns.
  const std::vector<Seed> seeds = {
      {"a-failed", "waiting_user", "failed", true, false, true},
      {"b-completed-question", "waiting_user", "completed", true, false, false},
      {"c-completed", "running", "completed", false, false, true},
      {"d-canceled", "running", "canceled", false, false, true},
      {"e-running", "running", "running", false, false, false},
      {"f-final-task", "completed", "completed", false, false, false},
      {"g-hitl", "running", "failed", false, true, false},
  };
  for (const Seed& s : seeds) {
    AgentPlatformRunPO run = AddTask(s.id);
    SetRun(run.RunID, {{"status", std::string(s.runStatus)}});
    SetTask(s.id, {{"status", std::string(s.taskStatus)}});
    if (s.question) AddQuestion(s.id, "q-" + std::string(s.id), "awaiting_user");
    if (s.hitl) SetTask(s.id, {{"active_native_hitl_batch_id", std::string("nb-1")}});
  }
  // A terminal run that is no longer the task's current run.
  AgentPlatformRunPO old = NewTaskRun(ReadTask("c-completed"), "failed");
  // Failed, and its task is active, so only the comparison with current_run_id keeps it out. Its
  // id would place it right after run-c-completed if it were listed.
  old.RunID = "run-c-completed-0";
  old.ClientRunID = "client-old";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &old));

  auto runs = ListTerminalAgentPlatformRunsWithActiveTasks(store_, ctx_, 10);
  ZELNOR_ASSERT_OK(runs);
  std::vector<std::string> want;
  for (const Seed& s : seeds) {
    if (s.listed) want.push_back("run-" + std::string(s.id));
  }
  EXPECT_EQ(RunIDs(*runs), want);
  // The spaces around the cursor must be trimmed. The named run itself is not returned again, so
  // the result is the expected list without its first entry.
  auto after =
      ListTerminalAgentPlatformRunsWithActiveTasksAfter(store_, ctx_, " run-a-failed ", 10);
  ZELNOR_ASSERT_OK(after);
  EXPECT_EQ(RunIDs(*after), std::vector<std::string>(want.begin() + 1, want.end()));
}

TEST_F(TaskReadsTest, TerminalRunLimitsAndPaging) {
  // More than the default of 100 and less than the maximum of 500, so a fallback to the default
  // can be told from a page that holds everything.
  constexpr int kRuns = 230;
  std::vector<AgentPlatformTaskPO> tasks;
  std::vector<AgentPlatformRunPO> runs;
  for (int i = 0; i < kRuns; ++i) {
    // The zero padding makes text order equal numeric order: t009 sorts before t010.
    AgentPlatformTaskPO task = NewRunningTask(Sprintf("t%03d", i));
    tasks.push_back(task);
    runs.push_back(NewTaskRun(task, "failed"));
  }
  ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &tasks, 100));
  ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &runs, 100));

  // Zero, a negative number and one above the maximum all fall back to the default, so 501 gives
  // fewer rows than 500 does.
  for (int limit : {0, -3, 501}) {
    auto page = ListTerminalAgentPlatformRunsWithActiveTasks(store_, ctx_, limit);
    ZELNOR_ASSERT_OK(page);
    EXPECT_EQ(page->size(), 100u) << "limit " << limit;
  }
  auto whole = ListTerminalAgentPlatformRunsWithActiveTasks(store_, ctx_, 500);
  ZELNOR_ASSERT_OK(whole);
  EXPECT_EQ(whole->size(), static_cast<size_t>(kRuns));

  std::vector<std::string> seen;
  std::string cursor;
  // With 230 runs and a limit of 70 the pages hold 70, 70, 70 and 20 rows, and the fifth read is
  // empty and ends the loop. The bound of 10 keeps a cursor that fails to advance from looping
  // forever.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = ListTerminalAgentPlatformRunsWithActiveTasksAfter(store_, ctx_, cursor, 70);
    ZELNOR_ASSERT_OK(page);
    if (page->empty()) break;
    for (const AgentPlatformRunPO& r : *page) seen.push_back(r.RunID);
    cursor = page->back().RunID;
  }
  // Equal to the single large read, so paging neither skips nor reorders a run; the set below
  // confirms that none came twice.
  EXPECT_EQ(seen, RunIDs(*whole));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

TEST_F(TaskReadsTest, SnapshotReadsEveryListInOneTransaction) {
  AgentPlatformRunPO run = AddTask("t1");
  AddActivity("t1", "r1", "reasoning");
  AddActivity("t1", "a1", "assistant_text");
  // Stored in reverse id order, so the later check on the first question shows the sort and not
  // the order of insertion.
  AddQuestion("t1", "q2", "answered");
  AddQuestion("t1", "q1", "awaiting_user");
  AgentPlatformGenerationApprovalBatchPO batch;
  batch.BatchID = "ab1";
  batch.TaskID = "t1";
  batch.Kind = "run_nodes";
  batch.Status = "approved";
  batch.MemberCount = 1;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &batch));
  AgentPlatformGenerationApprovalPO approval;
  approval.ApprovalID = "ap1";
  approval.TaskID = "t1";
  approval.BatchID = "ab1";
  approval.NodeID = "n1";
  approval.SpecJSON = orm::Json("{}");
  approval.Status = "approved";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &approval));

  // Without native batches: no member query.
  statements_.Clear();
  // Default options leave the approvals out, so both lists must be empty although a batch and an
  // approval are stored.
  auto plain = GetAgentPlatformTaskSnapshotRowsWithOptions(store_, ctx_, "t1", {});
  ASSERT_TRUE(plain && plain->has_value()) << (plain ? "" : plain.error().Text());
  EXPECT_TRUE((*plain)->Approvals.empty());
  EXPECT_TRUE((*plain)->ApprovalBatches.empty());
  EXPECT_TRUE((*plain)->NativeGenerationMembers.empty());
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_EQ(sql.find("agent_platform_native_generation_members"), std::string::npos) << sql;
  }
  // Asserted first because front() on an empty vector is undefined. The isolation level has to
  // show in the first logged statement, ahead of the reads it governs.
  ASSERT_FALSE(statements_.Sql().empty());
  EXPECT_NE(statements_.Sql().front().find("REPEATABLE READ"), std::string::npos)
      << statements_.Sql().front();

  // The later batch id is stored first, and nb1 has two members, so the checks below cover the
  // order of batches and of members within one batch.
  AddNativeBatch("t1", "nb2", "completed", {"approved"});
  AddNativeBatch("t1", "nb1", "completed", {"approved", "rejected"});
  auto full = GetAgentPlatformTaskSnapshotRows(store_, ctx_, "t1");
  ASSERT_TRUE(full && full->has_value());
  const AgentPlatformTaskSnapshotRows& rows = **full;
  EXPECT_EQ(rows.Task.TaskID, "t1");
  // Still the two stored activities: the synthesis adds none for these completed batches.
  ASSERT_EQ(rows.Activities.size(), 2u);
  EXPECT_EQ(rows.Activities[0].ActivityID, "r1");
  ASSERT_EQ(rows.Runs.size(), 1u);
  EXPECT_EQ(rows.Runs[0].RunID, run.RunID);
  ASSERT_EQ(rows.Questions.size(), 2u);
  EXPECT_EQ(rows.Questions[0].QuestionID, "q1");  // same created_at: by id
  ASSERT_EQ(rows.ApprovalBatches.size(), 1u);
  ASSERT_EQ(rows.Approvals.size(), 1u);
  ASSERT_EQ(rows.NativeGenerationBatches.size(), 2u);
  EXPECT_EQ(rows.NativeGenerationBatches[0].BatchID, "nb1");
  std::vector<std::string> members;
  for (const auto& m : rows.NativeGenerationMembers) members.push_back(m.MemberID);
  // Members are grouped by batch and ordered inside it, and both batches are covered by the one
  // list.
  EXPECT_EQ(members, (std::vector<std::string>{"nb1-m0", "nb1-m1", "nb2-m0"}));
}

TEST_F(TaskReadsTest, ASnapshotInsideACallersTransactionIsASavepoint) {
  AddTask("t1");
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    // WithTx binds the store to the open transaction, so the snapshot's own Transaction call nests
    // inside it and has to send a savepoint.
    auto snap = GetAgentPlatformTaskSnapshotRows(store_.WithTx(tx), ctx_, "t1");
    EXPECT_TRUE(snap && snap->has_value());
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
  // The log also holds the seeding and the outer transaction, so the test searches all of it and
  // does not expect the savepoint at a fixed place.
  bool savepoint = false;
  for (const std::string& sql : statements_.Sql()) {
    if (sql.starts_with("SAVEPOINT")) savepoint = true;
  }
  EXPECT_TRUE(savepoint);
}

// Eight writers keep appending activities and asking and answering questions on one task, each
// change one transaction that locks the task and moves its counters; every snapshot taken
// meanwhile agrees with the task's counters.
TEST_F(TaskReadsTest, ASnapshotDescribesOneMoment) {
  AddTask("t1");
  constexpr int kWriters = 8;
  constexpr int kChanges = 15;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> snapshots{0};
  // Indexes 0 to 7 are the writers and index 8 is the reader, which is why one more than kWriters
  // is started.
  testsupport::RunAtOnce(kWriters + 1, [&](int i) {
    if (i == kWriters) {
      // The second condition makes the reader take at least one snapshot even when the writers
      // finish before it starts.
      while (writersLeft.load() > 0 || snapshots.load() == 0) {
        auto snap = GetAgentPlatformTaskSnapshotRows(store_, ctx_, "t1");
        ASSERT_TRUE(snap && snap->has_value()) << (snap ? "" : snap.error().Text());
        const AgentPlatformTaskSnapshotRows& rows = **snap;
        // Each change adds one activity and raises the counter by one in the same transaction. A
        // snapshot that read the task before a commit and the activities after it would hold one
        // activity too many.
        EXPECT_EQ(static_cast<int64_t>(rows.Activities.size()), rows.Task.NextActivitySeq);
        int64_t open = 0;
        for (const AgentPlatformQuestionPO& q : rows.Questions) open += q.Status == "awaiting_user";
        // The seeded task starts at revision 3 and each change adds one question and one revision:
        // after 5 changes the revision is 8 and there are 5 questions.
        EXPECT_EQ(static_cast<int64_t>(rows.Questions.size()), rows.Task.Revision - 3);
        // Every change answers the open question before asking its own, so at most one is open,
        // and just when the task names one.
        EXPECT_EQ(open, rows.Task.ActiveQuestionID.empty() ? 0 : 1);
        for (size_t k = 0; k < rows.Activities.size(); ++k) {
          // Sequence numbers start at 1 and have no gaps, so the activity at index 0 has number 1.
          EXPECT_EQ(rows.Activities[k].ActivitySeq, static_cast<int64_t>(k + 1));
        }
        ++snapshots;
      }
      return;
    }
    for (int n = 0; n < kChanges; ++n) {
      Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
        AgentPlatformTaskPO task;
        // The row lock makes the writers take turns. Without it two of them could read the same
        // next_activity_seq and revision and both write the same next value.
        if (Status s = tx.Model<AgentPlatformTaskPO>()
                           .Where("task_id = ?", "t1")
                           .ForUpdate()
                           .First(ctx_, &task);
            !s) {
          // Errors are returned and not asserted, so the transaction learns of the failure and the
          // change is not committed in part.
          return s;
        }
        AgentPlatformActivityPO a;
        a.ActivityID = Sprintf("a-%d-%d", i, n);
        a.TaskID = "t1";
        a.RunID = task.CurrentRunID;
        a.Kind = "assistant_text";
        a.Status = "running";
        a.ActivitySeq = task.NextActivitySeq + 1;
        a.SourceType = "frame";
        a.SourceID = a.ActivityID;
        if (Status s = tx.Create(ctx_, &a); !s) return s;
        // Answer the open question, if any, and ask a new one.
        Result<int64_t> answered =
            tx.Model<AgentPlatformQuestionPO>()
                .Where("task_id = ? AND status = ?", "t1", "awaiting_user")
                .Updates(ctx_, orm::ColumnMap{{"status", std::string("answered")}});
        if (!answered) return Fail(answered.error());
        AgentPlatformQuestionPO q;
        q.QuestionID = Sprintf("q-%d-%d", i, n);
        q.TaskID = "t1";
        q.ActivityID = q.QuestionID;
        q.AskedRunID = task.CurrentRunID;
        q.ToolCallID = q.QuestionID;
        q.QuestionPayloadJSON = orm::Json("{}");
        q.Status = "awaiting_user";
        if (Status s = tx.Create(ctx_, &q); !s) return s;
        // Written under the lock taken above and in the transaction that stored both rows, so the
        // counters and the rows become visible together.
        Result<int64_t> moved =
            tx.Model<AgentPlatformTaskPO>()
                .Where("task_id = ?", "t1")
                .Updates(ctx_, orm::ColumnMap{{"next_activity_seq", a.ActivitySeq},
                                              {"revision", task.Revision + 1},
                                              {"active_question_id", q.QuestionID}});
        if (!moved) return Fail(moved.error());
        return Ok();
      });
      ZELNOR_EXPECT_OK(st);
    }
    // Reached even when a change failed, because the check above does not stop the writer;
    // otherwise the reader would wait forever.
    --writersLeft;
  });
  EXPECT_GT(snapshots.load(), 0);
  AgentPlatformTaskPO task = ReadTask("t1");
  // 8 writers with 15 changes each give 120, so a lost update would show here as a smaller number.
  EXPECT_EQ(task.NextActivitySeq, kWriters * kChanges);
}

}  // namespace
}  // namespace zelnor::database
