/*
 * Tests the shortcut run functions and the two title functions of the ad agent against a database
 * with real row locks. The fixture seeds tasks, runs, messages and resource versions, and its
 * statement recorder shows which locks were taken, or that a refused call sent nothing. Where two
 * writers must meet, the tests open separate sessions, since locks do not conflict within one. The
 * last tests go through blank ids, finished contexts and injected faults.
 */
#include "zelnor/database/conversations/adagent/shortcut_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/atomicity_sweep.h"
#include "tests/support/done_context.h"
#include "tests/support/resourcestore/fake_resource_store_testing.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/adagent/first_run_titles.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/delivery_testing.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ContextOperation;
using testsupport::ErrorOf;

// The base fixture is given the run, message and project types; the resource tables that
// SeedVersion needs are created separately in SetUp.
class AdShortcutTest : public testsupport::TimelineTablesTest<AgentPlatformRunPO,
                                                              AgentPlatformMessagePO, ProjectPO> {
 protected:
  void SetUp() override {
    TimelineTablesTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the setup would go on with a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(testsupport::FakeResourceStore::CreateTables(ctx_, db_));
    // Drops the statements of the table setup, so that a test's counts start from zero.
    statements_.Clear();
  }

  // A running task <id> whose root and current run is "run-<id>" (status runStatus).
  AgentPlatformTaskPO SeedTask(const std::string& id, const std::string& runStatus = "running") {
    AgentPlatformTaskPO task = testsupport::NewRunningTask(id);
    task.ConversationID = "conv-" + id;
    // The message insert wants the root and the current run both equal to the message's run, so a
    // freshly seeded task accepts messages.
    task.RootRunID = task.CurrentRunID;
    // The EXPECT form is used because this helper returns a value, and a fatal assertion can only
    // return from a void function.
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &task));
    AgentPlatformRunPO run = testsupport::NewTaskRun(task, runStatus);
    run.CreatedAt = clock_.Now();
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &run));
    return task;
  }
  // Makes a run without a task row: "sc-10" merely names "task-of-sc-10". That is enough for the
  // tests that look at runs alone, but WithAdShortcutTaskRunLock would not find such a task.
  void SeedRun(const std::string& runID, const std::string& status, Time created,
               const std::string& thread = "th-x") {
    AgentPlatformRunPO run;
    run.RunID = runID;
    run.ProjectID = "p1";
    run.ThreadID = thread;
    run.TaskID = "task-of-" + runID;
    run.ClientRunID = "client-" + runID;
    run.Status = status;
    run.CreatedAt = created;
    Status st = db_.Create(ctx_, &run);
    ZELNOR_ASSERT_OK(st);
  }
  // Copies from the task the fields that the insert compares, so the message is accepted until a
  // test changes the task. The run is the task's current run at the time of this call.
  static AgentPlatformMessagePO MessageFor(const AgentPlatformTaskPO& task, const std::string& id) {
    AgentPlatformMessagePO m;
    m.MessageID = id;
    m.ConversationID = task.ConversationID;
    m.RunID = task.CurrentRunID;
    m.ProjectID = task.ProjectID;
    m.ThreadID = task.ThreadID;
    m.Role = "assistant";
    m.ContentText = "resource";
    m.Status = "completed";
    return m;
  }
  // The project is fixed to "p1", which lets a lookup under "p2" miss an existing version.
  void SeedVersion(const std::string& resource, const std::string& version) {
    ResourceVersionV2Descriptor d;
    d.ResourceID = resource;
    d.VersionID = version;
    d.ProjectID = "p1";
    d.Name = "result";
    d.Status = "active";
    d.Metadata = "{}";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &d));
  }
};

TEST_F(AdShortcutTest, FirstRunOfAThread) {
  // With no runs seeded yet, the answer is false and not an error.
  EXPECT_EQ(IsFirstAgentPlatformRun(store_, ctx_, "p1", "th-1", "run-a"), false);
  const Time t = clock_.Now();
  SeedRun("run-b", "completed", t, "th-1");
  SeedRun("run-a", "completed", t, "th-1");  // same instant: run id decides
  // Has the smallest id of the thread but starts one second later, so creation time must outrank
  // the id.
  SeedRun("run-0", "completed", t.Add(std::chrono::seconds(1)), "th-1");
  // The earliest run of the four, but on another thread: it must not take first place from run-a
  // on th-1.
  SeedRun("run-z", "completed", t.Add(-std::chrono::seconds(1)), "th-2");
  EXPECT_EQ(IsFirstAgentPlatformRun(store_, ctx_, "p1", "th-1", "run-a"), true);
  EXPECT_EQ(IsFirstAgentPlatformRun(store_, ctx_, "p1", "th-1", "run-b"), false);
  EXPECT_EQ(IsFirstAgentPlatformRun(store_, ctx_, "p1", "th-1", "run-0"), false);
  EXPECT_EQ(IsFirstAgentPlatformRun(store_, ctx_, "p1", "th-2", "run-z"), true);
}

// The six runs share one creation time, so time cannot supply the expected order. Their ids and
// statuses cover both ends of the range and an inactive run inside it.
TEST_F(AdShortcutTest, ActiveRunsInTheRange) {
  const Time t = clock_.Now();
  SeedRun("sc-00", "running", t);    // below L
  SeedRun("sc-10", "running", t);    // = L
  SeedRun("sc-11", "completed", t);  // not active
  SeedRun("sc-12", "canceling", t);
  SeedRun("sc-13", "running", t);
  SeedRun("sc-20", "running", t);  // = U: left out
  auto ids = [](const std::vector<AgentPlatformRunPO>& runs) {
    std::vector<std::string> out;
    for (const AgentPlatformRunPO& r : runs) out.push_back(r.RunID);
    return out;
  };
  // Of the six, sc-00 lies below the range, sc-11 is completed and sc-20 equals the excluded upper
  // bound, which leaves three.
  Result<std::vector<AgentPlatformRunPO>> all =
      ListActiveAdShortcutRuns(store_, ctx_, "sc-10", "sc-20", "", 10);
  ZELNOR_ASSERT_OK(all);
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"sc-10", "sc-12", "sc-13"}));
  // A limit of 2 cuts the three matches after sc-12, the id that the next call passes as its
  // cursor.
  Result<std::vector<AgentPlatformRunPO>> page =
      ListActiveAdShortcutRuns(store_, ctx_, "sc-10", "sc-20", "", 2);
  ZELNOR_ASSERT_OK(page);
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"sc-10", "sc-12"}));
  // The cursor is exclusive: sc-12 is not returned again, and one row under a limit of 2 shows
  // that the scan has reached its end.
  Result<std::vector<AgentPlatformRunPO>> next =
      ListActiveAdShortcutRuns(store_, ctx_, "sc-10", "sc-20", "sc-12", 2);
  ZELNOR_ASSERT_OK(next);
  EXPECT_EQ(ids(*next), (std::vector<std::string>{"sc-13"}));
  // A limit below 1 answers no runs, a negative one too (no unbounded scan), without a statement.
  for (int limit : {0, -1, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(limit);
    // The scans above did send statements, so the recorder is cleared to count this call alone.
    statements_.Clear();
    Result<std::vector<AgentPlatformRunPO>> none =
        ListActiveAdShortcutRuns(store_, ctx_, "sc-10", "sc-20", "", limit);
    ZELNOR_ASSERT_OK(none);
    EXPECT_EQ(ids(*none), std::vector<std::string>{});
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(AdShortcutTest, ResourceMessageOnlyWhileTheTaskRunsTheRun) {
  struct Case {
    const char* name;
    std::function<void(AgentPlatformTaskPO&)> change;
    bool inserted;
  };
  // The first case leaves the task as seeded; the later ones each spoil one condition of the
  // acceptance check while the rest still hold. In "moved current run" the root is still run-m3,
  // so the current run alone causes the refusal.
  const std::vector<Case> cases = {
      {"running", [](AgentPlatformTaskPO&) {}, true},
      {"cancel time", [&](AgentPlatformTaskPO& t) { t.CancelRequestedAt = clock_.Now(); }, false},
      {"cancel request id", [](AgentPlatformTaskPO& t) { t.CancelRequestID = "cancel-1"; }, false},
      {"moved current run", [](AgentPlatformTaskPO& t) { t.CurrentRunID = "run-later"; }, false},
      {"waiting user", [](AgentPlatformTaskPO& t) { t.Status = "waiting_user"; }, false},
      {"other conversation", [](AgentPlatformTaskPO& t) { t.ConversationID = "conv-z"; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case keeps task and message keys apart, so a refusal cannot stem from a
    // row left by an earlier case.
    const std::string id = "m" + std::to_string(n++);
    AgentPlatformTaskPO task = SeedTask(id);
    // Built before the change, so the message keeps the old run and conversation while the task
    // moves away from them.
    const AgentPlatformMessagePO message = MessageFor(task, "msg-" + id);
    c.change(task);
    ZELNOR_ASSERT_OK(db_.Save(ctx_, &task));
    Result<bool> inserted = InsertAdShortcutResourceMessage(store_, ctx_, task.TaskID, message);
    // A refused message is still a successful call, so the status must be Ok in the false cases
    // too.
    ZELNOR_ASSERT_OK(inserted);
    EXPECT_EQ(*inserted, c.inserted);
    // Checks the table as well as the answer: a false that had written a row would show here.
    EXPECT_EQ(
        db_.Model<AgentPlatformMessagePO>().Where("message_id = ?", message.MessageID).Count(ctx_),
        c.inserted ? 1 : 0);
  }
}

TEST_F(AdShortcutTest, ResourceMessageTwiceIsInsertedOnce) {
  const AgentPlatformTaskPO task = SeedTask("twice");
  const AgentPlatformMessagePO message = MessageFor(task, "msg-twice");
  EXPECT_EQ(InsertAdShortcutResourceMessage(store_, ctx_, task.TaskID, message), true);
  // The task still accepts the message, so this false comes from the conflict on message id and
  // thread id, where Create reports 0 rows.
  EXPECT_EQ(InsertAdShortcutResourceMessage(store_, ctx_, task.TaskID, message), false);
  EXPECT_EQ(Rows("agent_platform_messages"), 1);
  // A missing task is an error, unlike a task that refuses the message. It stays the not-found
  // error here, whereas the completion turns it into a conflict.
  Result<bool> missing = InsertAdShortcutResourceMessage(store_, ctx_, "task-none", message);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound));
}

TEST_F(AdShortcutTest, TaskRunLockLooksUpTaskThenRun) {
  const AgentPlatformTaskPO task = SeedTask("lock");
  const AgentPlatformTaskPO other = SeedTask("other");
  struct Case {
    const char* name;
    std::string task, run;
  };
  // The second case uses a run that does exist, under the task "other": its run id matches, but
  // the task condition of the query leaves it out.
  for (const Case& c : std::vector<Case>{{"missing task", "task-none", task.CurrentRunID},
                                         {"run of another task", task.TaskID, other.CurrentRunID},
                                         {"missing run", task.TaskID, "run-none"}}) {
    SCOPED_TRACE(c.name);
    // Shows that apply is not reached when a lookup fails, which the returned error alone would
    // not prove.
    bool called = false;
    Status st = WithAdShortcutTaskRunLock(
        store_, ctx_, c.task, c.run,
        [&](const Database&, const AgentPlatformTaskPO&, const AgentPlatformRunPO&) -> Status {
          called = true;
          return Ok();
        });
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrAgentPlatformFinalizeConflict));
    EXPECT_FALSE(called);
  }
  // The failed lookups above took locks too; clearing leaves just the statements of the next call.
  statements_.Clear();
  std::string seen;
  Status st = WithAdShortcutTaskRunLock(
      store_, ctx_, task.TaskID, task.CurrentRunID,
      [&](const Database& tx, const AgentPlatformTaskPO& t, const AgentPlatformRunPO& r) -> Status {
        seen = t.TaskID + "/" + r.RunID;
        EXPECT_TRUE(tx.DB.InTransaction());
        return Ok();
      });
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(seen, "lock/run-lock");
  // Keeps the locking reads in the order they were sent. Swapping the two reads in
  // WithAdShortcutTaskRunLock would still return the right rows, but fails here.
  std::vector<std::string> locks;
  for (const std::string& sql : statements_.Sql()) {
    if (sql.find("FOR UPDATE") != std::string::npos) locks.push_back(sql);
  }
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_NE(locks[0].find("agent_platform_tasks"), std::string::npos);
  EXPECT_NE(locks[1].find("agent_platform_runs"), std::string::npos);
}

// Both writers lock the task first: whichever holds it, the other waits for its commit and then
// sees what it wrote.
TEST_F(AdShortcutTest, CompletionAndMessageInsertQueueOnTheTask) {
  struct Case {
    const char* name;
    bool completionFirst;
    bool inserted;
  };
  int n = 0;
  // If the completion goes first, it commits the status "completed", and the insert then reads
  // that and answers false. If the insert goes first, the task is still running, so the row is
  // written and the completion follows it.
  for (const Case& c : std::vector<Case>{{"completion holds the task", true, false},
                                         {"insert holds the task", false, true}}) {
    SCOPED_TRACE(c.name);
    const AgentPlatformTaskPO task = SeedTask("q" + std::to_string(n++));
    const AgentPlatformMessagePO message = MessageFor(task, "msg-" + task.TaskID);
    // The first writer stops before its second locking read (the run) or its insert.
    testsupport::StatementPause pause(c.completionFirst ? testsupport::NthStatement("SELECT", 2)
                                                        : testsupport::NthStatement("INSERT", 1));
    // The pause observes the first session alone, so the second writer is stopped by nothing but
    // the row lock.
    orm::Options options;
    options.observer = pause.Observer();
    Result<orm::Session> first = OpenSession(options);
    Result<orm::Session> second = OpenSession();
    // A third session, because the other two are busy in their transactions while the lock waiters
    // are looked for.
    Result<orm::Session> watcher = OpenSession();
    ASSERT_TRUE(first.has_value() && second.has_value() && watcher.has_value());
    auto complete = [&](const Database& db) {
      return WithAdShortcutTaskRunLock(
          db, ctx_, task.TaskID, task.CurrentRunID,
          [&](const Database& tx, const AgentPlatformTaskPO&, const AgentPlatformRunPO&) -> Status {
            // Written through tx, so the new status commits together with the release of the task
            // lock.
            Result<int64_t> done = tx.DB.Model<AgentPlatformTaskPO>()
                                       .Where("task_id = ?", task.TaskID)
                                       .UpdateColumn(ctx_, "status", std::string("completed"));
            if (!done) return Fail(done.error());
            return Ok();
          });
    };
    // Each of these is written by one of the threads and read here after both joins, so they need
    // no mutex.
    Status completed;
    Result<bool> inserted = false;
    std::thread holder([&] {
      if (c.completionFirst) {
        completed = complete(Database(*first, false));
      } else {
        inserted =
            InsertAdShortcutResourceMessage(Database(*first, false), ctx_, task.TaskID, message);
      }
    });
    // The first writer has now passed its locking read of the task and holds that row. Starting
    // the second thread earlier would leave the winner to chance.
    ASSERT_TRUE(pause.WaitReached());
    std::thread waiter([&] {
      if (c.completionFirst) {
        inserted =
            InsertAdShortcutResourceMessage(Database(*second, false), ctx_, task.TaskID, message);
      } else {
        completed = complete(Database(*second, false));
      }
    });
    // Releasing before the second writer is seen waiting could let it start after the commit, and
    // the test would pass without any queueing. A failed check does not return here, so the pause
    // is still released and the threads are joined.
    EXPECT_TRUE(testsupport::WaitForLockWaiters(*watcher, ctx_));
    pause.Release();
    holder.join();
    waiter.join();
    ZELNOR_EXPECT_OK(completed);
    ZELNOR_ASSERT_OK(inserted);
    EXPECT_EQ(*inserted, c.inserted);
    // The completion succeeds in both orders; the order decides only whether the message gets in.
    EXPECT_EQ(ReadTask(task.TaskID).Status, "completed");
  }
}

TEST_F(AdShortcutTest, FailingApplyRollsBackEverything) {
  const AgentPlatformTaskPO task = SeedTask("fail");
  // Taken after the seed, so the comparison at the end covers just what apply wrote.
  const std::string before = DumpTables({"agent_platform_tasks", "agent_platform_messages"});
  const Error boom = Errorf("apply failed");
  Status st = WithAdShortcutTaskRunLock(
      store_, ctx_, task.TaskID, task.CurrentRunID,
      [&](const Database& tx, const AgentPlatformTaskPO&, const AgentPlatformRunPO&) -> Status {
        AgentPlatformMessagePO m = MessageFor(task, "msg-rolled-back");
        // A failing write returns its own error instead of boom, so the check on boom also proves
        // that both writes went through before the rollback.
        if (Status c = tx.DB.Create(ctx_, &m); !c) return c;
        Result<int64_t> n = tx.DB.Model<AgentPlatformTaskPO>()
                                .Where("task_id = ?", task.TaskID)
                                .UpdateColumn(ctx_, "status", std::string("completed"));
        if (!n) return Fail(n.error());
        return boom;
      });
  ASSERT_FALSE(st.ok());
  // The error of apply comes back as it is; the mapping to a conflict applies to the two lookups
  // alone.
  EXPECT_TRUE(st.error().Is(boom));
  EXPECT_EQ(DumpTables({"agent_platform_tasks", "agent_platform_messages"}), before);
}

TEST_F(AdShortcutTest, ResultUnderSharedLocks) {
  const AgentPlatformTaskPO task = SeedTask("res");
  SeedVersion("res-1", "v1");
  AgentPlatformMessagePO message = MessageFor(task, "msg-res");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &message));
  struct Case {
    const char* name;
    std::string project, resource, version, messageID;
  };
  // Each case has one wrong key. In "missing message" the version is found and locked first, so
  // the failure comes from the second read.
  for (const Case& c : std::vector<Case>{{"other project", "p2", "res-1", "v1", "msg-res"},
                                         {"missing version", "p1", "res-1", "v2", "msg-res"},
                                         {"missing message", "p1", "res-1", "v1", "msg-none"}}) {
    SCOPED_TRACE(c.name);
    Result<AdShortcutResult> r = LockAdShortcutResult(store_, ctx_, c.project, task.ThreadID,
                                                      c.resource, c.version, c.messageID);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrAgentPlatformFinalizeConflict));
  }
  // Two completions hold the shared locks at once: the second reader is not blocked by the first.
  Result<orm::Session> first = OpenSession();
  Result<orm::Session> second = OpenSession();
  ASSERT_TRUE(first.has_value() && second.has_value());
  Status outer = first->Transaction(ctx_, [&](orm::Session& tx1) -> Status {
    Result<AdShortcutResult> a = LockAdShortcutResult(Database(tx1, false), ctx_, "p1",
                                                      task.ThreadID, "res-1", "v1", "msg-res");
    // Inside a lambda that returns a Status a fatal assertion does not compile, so the result is
    // tested again before it is read.
    ZELNOR_EXPECT_OK(a);
    if (a) {
      EXPECT_EQ(a->Version.ResourceID, "res-1");
      EXPECT_EQ(a->Message.MessageID, "msg-res");
    }
    // Runs inside the first transaction on the same thread. Were the locks exclusive, this reader
    // would wait for a transaction that cannot end before it returns.
    return second->Transaction(ctx_, [&](orm::Session& tx2) -> Status {
      Result<AdShortcutResult> b = LockAdShortcutResult(Database(tx2, false), ctx_, "p1",
                                                        task.ThreadID, "res-1", "v1", "msg-res");
      ZELNOR_EXPECT_OK(b);
      // A writer of the message waits for the shared locks: NOWAIT fails at once.
      Result<orm::ResultSet> w = db_.Query(
          ctx_,
          "SELECT 1 FROM agent_platform_messages WHERE message_id = 'msg-res' FOR UPDATE NOWAIT");
      // db_ belongs to neither transaction, so its exclusive lock conflicts with the shared ones.
      // Without NOWAIT it would wait on locks that this same thread has yet to release.
      EXPECT_FALSE(w.has_value());
      return Ok();
    });
  });
  ZELNOR_EXPECT_OK(outer);
}

TEST_F(AdShortcutTest, InitialTitles) {
  // Creates a project and its thread "th-<id>". The main thread id is passed separately, so it can
  // name another thread or one that does not exist.
  auto seed = [&](const std::string& id, const std::string& type, bool deleted,
                  const std::string& main) {
    ProjectPO p;
    p.ProjectID = id;
    p.UserID = 7;
    p.MainThreadID = main;
    p.Title = "New project";
    p.Type = type;
    p.IsDeleted = deleted;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
    ThreadPO t;
    t.ThreadID = "th-" + id;
    t.UserID = 7;
    t.ProjectID = id;
    t.Title = "New chat";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
  };
  auto titles = [&](const std::string& id) {
    Result<std::vector<std::string>> p =
        db_.Model<ProjectPO>().Where("project_id = ?", id).Pluck<std::string>(ctx_, "title");
    Result<std::vector<std::string>> t =
        db_.Model<ThreadPO>().Where("thread_id = ?", "th-" + id).Pluck<std::string>(ctx_, "title");
    // Gives "project title|thread title". A missing row or a failed read becomes "?", which
    // matches no expected value.
    return (p && !p->empty() ? p->front() : "?") + "|" + (t && !t->empty() ? t->front() : "?");
  };
  struct Case {
    const char* name;
    std::string type;
    bool deleted;
    bool mainThread;
    // The titles that the caller expects to find. In the cases below a title changes only when it
    // equals the expected one, and nullopt leaves it alone.
    std::optional<std::string> project, thread;
    std::string want;
  };
  // The two titles are judged apart: with "Other" expected for the project, the thread still
  // becomes "Sale". A wrong type or a deleted project keeps both, while a thread that is not the
  // main one costs only the project title.
  const std::vector<Case> cases = {
      {"both", "ad_agent", false, true, "New project", "New chat", "Sale|Sale"},
      {"project title differs", "ad_agent", false, true, "Other", "New chat", "New project|Sale"},
      {"thread title differs", "ad_agent", false, true, "New project", "Other", "Sale|New chat"},
      {"project only", "ad_agent", false, true, "New project", std::nullopt, "Sale|New chat"},
      {"neither", "ad_agent", false, true, std::nullopt, std::nullopt, "New project|New chat"},
      {"other type", "canvas", false, true, "New project", "New chat", "New project|New chat"},
      {"deleted", "ad_agent", true, true, "New project", "New chat", "New project|New chat"},
      {"not the main thread", "ad_agent", false, false, "New project", "New chat",
       "New project|Sale"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "pt" + std::to_string(n++);
    // "th-elsewhere" makes the seeded thread a side thread of its project.
    seed(id, c.type, c.deleted, c.mainThread ? "th-" + id : "th-elsewhere");
    Status st =
        UpdateAdAgentInitialTitles(store_, ctx_, id, "th-" + id, "Sale", c.project, c.thread);
    ZELNOR_ASSERT_OK(st);
    EXPECT_EQ(titles(id), c.want);
  }
  // A main thread that is no thread of the project keeps the project title.
  seed("pt-own", "ad_agent", false, "th-pt-foreign");
  // The id passed equals the project's main thread id, but the only thread seeded for the project
  // is "th-pt-own". The call still succeeds and changes nothing.
  ZELNOR_ASSERT_OK(UpdateAdAgentInitialTitles(store_, ctx_, "pt-own", "th-pt-foreign", "Sale",
                                              "New project", std::nullopt));
  EXPECT_EQ(titles("pt-own"), "New project|New chat");
}

TEST_F(AdShortcutTest, BlankIDsSendNothing) {
  // An empty message will do, since the blank task id is refused before the message is looked at.
  const AgentPlatformMessagePO message;
  // Two spaces count as blank just as the empty string does.
  for (const std::string blank : {"", "  "}) {
    SCOPED_TRACE("'" + blank + "'");
    statements_.Clear();
    EXPECT_EQ(IsFirstAgentPlatformRun(store_, ctx_, blank, "th", "run"), false);
    EXPECT_EQ(IsFirstAgentPlatformRun(store_, ctx_, "p1", "th", blank), false);
    Result<std::vector<AgentPlatformRunPO>> none =
        ListActiveAdShortcutRuns(store_, ctx_, "sc-", blank, "", 10);
    EXPECT_TRUE(none.has_value() && none->empty());
    EXPECT_TRUE(ErrorOf(UpdateAdAgentInitialTitles(store_, ctx_, blank, "th", "T", "a", "b"))
                    .Is(orm::ErrRecordNotFound));
    EXPECT_TRUE(ErrorOf(UpdateAdAgentInitialTitles(store_, ctx_, "p1", blank, "T", "a", "b"))
                    .Is(orm::ErrRecordNotFound));
    // The insert reports a blank task id as not found, while the two completion functions below
    // report a conflict, as they do for missing rows.
    EXPECT_TRUE(ErrorOf(InsertAdShortcutResourceMessage(store_, ctx_, blank, message))
                    .Is(orm::ErrRecordNotFound));
    // The empty apply does not matter here: the ids are checked before a transaction opens.
    EXPECT_TRUE(ErrorOf(WithAdShortcutTaskRunLock(store_, ctx_, blank, "run", {}))
                    .Is(ErrAgentPlatformFinalizeConflict));
    EXPECT_TRUE(ErrorOf(LockAdShortcutResult(store_, ctx_, "p1", "th", blank, "v", "m"))
                    .Is(ErrAgentPlatformFinalizeConflict));
    // Covers every call of this round, since the recorder was cleared at its start.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(AdShortcutTest, DoneContextsSendNothing) {
  // The ids in these calls are not blank and the limit is positive. Otherwise a call could return
  // at its argument checks, and the test would say nothing about the context.
  const AgentPlatformMessagePO message;
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"IsFirstAgentPlatformRun",
           [&](const Context& c) {
             return ErrorOf(IsFirstAgentPlatformRun(store_, c, "p", "t", "r"));
           }},
          {"UpdateAdAgentInitialTitles",
           [&](const Context& c) {
             return ErrorOf(UpdateAdAgentInitialTitles(store_, c, "p", "t", "T", "a", "b"));
           }},
          {"ListActiveAdShortcutRuns",
           [&](const Context& c) {
             return ErrorOf(ListActiveAdShortcutRuns(store_, c, "a", "b", "", 5));
           }},
          {"InsertAdShortcutResourceMessage",
           [&](const Context& c) {
             return ErrorOf(InsertAdShortcutResourceMessage(store_, c, "task", message));
           }},
          {"WithAdShortcutTaskRunLock",
           [&](const Context& c) {
             return ErrorOf(WithAdShortcutTaskRunLock(store_, c, "t", "r", {}));
           }},
          {"LockAdShortcutResult",
           [&](const Context& c) {
             return ErrorOf(LockAdShortcutResult(store_, c, "p", "t", "r", "v", "m"));
           }},
      });
}

// The resource message (the task locked, then the insert) and the first run's titles (the project,
// then its main thread) each in one transaction: a fault at any statement, or a backend ended
// before it, writes neither part.
TEST_F(AdShortcutTest, AtomicitySweep) {
  // Declared outside the rows because setup fills it and run reads it, both by reference.
  AgentPlatformTaskPO task;
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "InsertAdShortcutResourceMessage",
          .tables = {"agent_platform_tasks", "agent_platform_runs", "agent_platform_messages"},
          .setup = [&](const Context&) -> Status {
            task = SeedTask("m1");
            // SeedTask returns the task and not a status, so a failed seed is visible only through
            // the test's failure flag.
            return HasFailure() ? Errorf("the task's seed failed") : Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Works on the session that the sweep passes in, not on store_, so that the faults hit
            // these statements.
            Result<bool> inserted = InsertAdShortcutResourceMessage(
                Database(s, false), ctx, task.TaskID, MessageFor(task, "msg-1"));
            if (!inserted) return Fail(inserted.error());
            // A false would look like success to the sweep although no row was written, so it is
            // turned into an error.
            return *inserted ? Ok() : Status(Errorf("not inserted"));
          },
      },
      {
          .operation = "UpdateAdAgentInitialTitles",
          .tables = {std::string(ProjectPO::TableName()), std::string(ThreadPO::TableName())},
          .setup = [&](const Context& ctx) -> Status {
            ProjectPO p;
            p.ProjectID = "pt";
            p.UserID = 7;
            p.MainThreadID = "th-pt";
            p.Title = "New project";
            p.Type = "ad_agent";
            if (Status st = db_.Create(ctx, &p); !st) return Fail(st.error());
            ThreadPO t;
            t.ThreadID = "th-pt";
            t.UserID = 7;
            t.ProjectID = "pt";
            t.Title = "New chat";
            return db_.Create(ctx, &t);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Both expected titles equal the seeded ones, so a complete run changes both rows and
            // a half-done one can be told apart.
            return UpdateAdAgentInitialTitles(Database(s, false), ctx, "pt", "th-pt", "Sale",
                                              "New project", "New chat");
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("adagent shortcuts", rows);
}

}  // namespace
}  // namespace zelnor::database
