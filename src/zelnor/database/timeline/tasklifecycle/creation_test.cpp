/*
 * Tests the creation of a task's first rows against a real database: the task, its run, message,
 * activity, events and the thread's approval mode. Each test starts from a valid projection,
 * changes what it needs and sends it through the creation call. The statement recorder then shows
 * what was sent and in which order, and the tables show what was kept. Later tests add faults, a
 * killed connection and racing threads to show that a creation is stored whole or not at all, and
 * that a thread holds at most one active task.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::InitialProjection;
using testsupport::NewInitialProjection;

// Adds a reader of the approval mode row to the shared lifecycle fixture, whose clock, store and
// statement recorder the tests use.
class TaskCreationTest : public testsupport::TaskLifecycleTest {
 protected:
  // The thread's approval mode row of owner 7, if any.
  std::optional<AgentPlatformGenerationApprovalSessionModePO> Mode(const std::string& thread) {
    // The query filters by thread alone, so a second row for the same thread, under whatever
    // owner, would fail the count below.
    std::vector<AgentPlatformGenerationApprovalSessionModePO> rows;
    Status st = db_.Model<AgentPlatformGenerationApprovalSessionModePO>()
                    .Where("thread_id = ?", thread)
                    .Find(ctx_, &rows);
    ZELNOR_EXPECT_OK(st);
    EXPECT_LE(rows.size(), 1u);
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }
};

TEST_F(TaskCreationTest, StoresTheProjectionAndEnsuresTheDefaultMode) {
  InitialProjection p = NewInitialProjection("task-1");
  p.events[1].RunID = "";  // a task event without a run takes the run's
  p.run.RuntimeGenerationApproval = true;
  Status st = Create(p);
  ZELNOR_ASSERT_OK(st);
  const std::vector<std::string> sql = statements_.Sql();
  // The 2 counts the projection's two events; the other kinds of row are stored once each.
  EXPECT_EQ(CreationRows(), (std::vector<int64_t>{1, 1, 1, 1, 2, 1}));
  // The thread's creation lock, then the locking read of its active task, then the inserts.
  ASSERT_GE(sql.size(), 8u);
  EXPECT_EQ(sql[0], "BEGIN");
  EXPECT_EQ(sql[1], "SELECT pg_advisory_xact_lock($1)");
  EXPECT_EQ(sql[2],
            "SELECT \"agent_platform_tasks\".* FROM \"agent_platform_tasks\" WHERE (thread_id = $1 "
            "AND status IN ('running', 'waiting_user')) ORDER BY "
            "\"agent_platform_tasks\".\"task_id\" LIMIT 1 FOR UPDATE");
  // Indexes 3 to 6 hold the first four inserts. The events insert is looked up from the end
  // instead, because the approval mode's statements run in between and their number is not fixed
  // here.
  for (size_t i = 3; i < 7; ++i) {
    EXPECT_TRUE(sql[i].starts_with("INSERT INTO")) << sql[i];
  }
  EXPECT_TRUE(sql[sql.size() - 2].starts_with("INSERT INTO \"agent_platform_activity_events\""));
  EXPECT_EQ(sql.back(), "COMMIT");
  // The run id is filled in on the caller's own event object, not just in the stored row.
  EXPECT_EQ(p.events[1].RunID, "run-task-1");

  std::vector<AgentPlatformActivityEventPO> events;
  ZELNOR_ASSERT_OK(
      db_.Model<AgentPlatformActivityEventPO>().Order("task_event_seq").Find(ctx_, &events));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].TaskEventSeq, 1);
  EXPECT_EQ(events[1].TaskEventSeq, 2);
  EXPECT_EQ(events[1].RunID, "run-task-1");

  // The run asks for runtime generation approval: the default is "ask", attributed to the run.
  std::optional<AgentPlatformGenerationApprovalSessionModePO> mode = Mode("t1");
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->Mode, "ask");
  // The default has no client behind it, so its client mode id is built from the run: "bootstrap:"
  // followed by the run id.
  EXPECT_EQ(mode->ClientModeID, "bootstrap:run-task-1");
  EXPECT_EQ(mode->Revision, 1);
  // The mode row carries the task's creation time, not a separate reading of the clock.
  EXPECT_EQ(mode->CreatedAt, Task("task-1").CreatedAt);

  // Without it the default is "auto"; an existing mode stays.
  InitialProjection q = NewInitialProjection("task-2", "t2");
  ASSERT_TRUE(Create(q).ok());
  ASSERT_TRUE(Mode("t2").has_value());
  EXPECT_EQ(Mode("t2")->Mode, "auto");
}

TEST_F(TaskCreationTest, IncompleteOrInconsistentProjectionsSendNothing) {
  const std::string kPrefix = "create agent platform initial task run: ";
  // One way to spoil a valid projection and the error text that follows the common prefix. The
  // activity is held by value in the projection, so leaving it out needs a flag of its own.
  struct Case {
    std::string name;
    std::function<void(InitialProjection&)> change;
    std::string want;
    bool dropEvents = false;
    bool nullActivity = false;
  };
  // Several cases break a rule that a simpler check would miss. In "empty thread" all three thread
  // ids are equal, yet an empty id is still refused. In "events numbered 1, 3" the number of
  // events agrees with the counters, and only the gap in the numbering is wrong.
  const std::vector<Case> cases = {
      {"blank task id", [](InitialProjection& p) { p.task.TaskID = " "; },
       "complete initial projection is required"},
      {"blank run id", [](InitialProjection& p) { p.run.RunID = "\t"; },
       "complete initial projection is required"},
      {"blank message id", [](InitialProjection& p) { p.message.MessageID = ""; },
       "complete initial projection is required"},
      {"no activity", [](InitialProjection&) {}, "complete initial projection is required", false,
       true},
      {"no events", [](InitialProjection&) {}, "complete initial projection is required", true},
      {"empty thread",
       [](InitialProjection& p) { p.task.ThreadID = p.run.ThreadID = p.message.ThreadID = ""; },
       "thread mismatch"},
      {"run on another thread", [](InitialProjection& p) { p.run.ThreadID = "t9"; },
       "thread mismatch"},
      {"message on another thread", [](InitialProjection& p) { p.message.ThreadID = "t9"; },
       "thread mismatch"},
      {"run of another task", [](InitialProjection& p) { p.run.TaskID = "other"; },
       "task mismatch"},
      {"activity of another task", [](InitialProjection& p) { p.activity.TaskID = "other"; },
       "task mismatch"},
      {"activity of another run", [](InitialProjection& p) { p.activity.RunID = "other"; },
       "root linkage mismatch"},
      {"root run differs", [](InitialProjection& p) { p.task.RootRunID = "other"; },
       "root linkage mismatch"},
      {"current run differs", [](InitialProjection& p) { p.task.CurrentRunID = "other"; },
       "root linkage mismatch"},
      {"root message differs", [](InitialProjection& p) { p.task.RootMessageID = "other"; },
       "root linkage mismatch"},
      {"activity numbered past the counter",
       [](InitialProjection& p) { p.activity.ActivitySeq = 2; }, "sequence mismatch"},
      {"counters say 2, three events",
       [](InitialProjection& p) {
         // The third event is well formed and carries the next number, 3. Only the count
         // disagrees, since the task's counters still stand at 2.
         AgentPlatformActivityEventPO e = p.events[1];
         e.EventID = "evt-3";
         e.TaskEventSeq = 3;
         p.events.push_back(e);
       },
       "sequence mismatch"},
      {"counters disagree", [](InitialProjection& p) { p.task.NextEventSeq = 3; },
       "sequence mismatch"},
      {"events numbered 1, 3", [](InitialProjection& p) { p.events[1].TaskEventSeq = 3; },
       "invalid initial event"},
      {"blank event id", [](InitialProjection& p) { p.events[0].EventID = " "; },
       "invalid initial event"},
      {"event of another task", [](InitialProjection& p) { p.events[1].TaskID = "other"; },
       "invalid initial event"},
      {"event of another activity", [](InitialProjection& p) { p.events[0].ActivityID = "other"; },
       "activity event mismatch"},
  };
  for (const Case& c : cases) {
    InitialProjection p = NewInitialProjection("task-1");
    c.change(p);
    if (c.dropEvents) p.events.clear();
    std::vector<AgentPlatformActivityEventPO*> events = p.EventPtrs();
    // Clearing the recorder for each case makes the zero below prove that this refusal came before
    // any statement, BEGIN included.
    statements_.Clear();
    Status st = CreateAgentPlatformInitialTaskRunWithApprovalMode(
        store_, ctx_, std::nullopt, &p.task, &p.run, &p.message,
        c.nullActivity ? nullptr : &p.activity, events);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), kPrefix + c.want) << c.name;
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  // A missing event pointer is an invalid event.
  InitialProjection p = NewInitialProjection("task-1");
  // The list has the expected length of two, so the null entry is caught by the check of each
  // event and not by the check for missing events.
  std::vector<AgentPlatformActivityEventPO*> events = {&p.events[0], nullptr};
  Status st = CreateAgentPlatformInitialTaskRun(store_, ctx_, &p.task, &p.run, &p.message,
                                                &p.activity, events);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), kPrefix + "invalid initial event");
  EXPECT_EQ(CreationRows(), (std::vector<int64_t>{0, 0, 0, 0, 0, 0}));
}

TEST_F(TaskCreationTest, AThreadHoldsOneActiveTask) {
  InitialProjection first = NewInitialProjection("task-1");
  // A task waiting for its user blocks the thread just as a running one does, because the
  // active-task read looks for both states.
  first.task.Status = "waiting_user";
  ZELNOR_ASSERT_OK(Create(first));

  InitialProjection second = NewInitialProjection("task-2");
  Status st = Create(second);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAgentPlatformActiveTaskExists)) << st.error().Text();
  // The refusal leaves no part of the second projection behind: the first task and its run are
  // still alone.
  EXPECT_EQ(Rows("agent_platform_tasks"), 1);
  EXPECT_EQ(Rows("agent_platform_runs"), 1);

  // The same task id again on another thread: the insert's unique violation means the same.
  InitialProjection twin = NewInitialProjection("task-1", "t2");
  st = Create(twin);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAgentPlatformActiveTaskExists)) << st.error().Text();

  // Once the first task has ended the thread takes a new one.
  auto noPayload = [](const AgentPlatformTaskPO&,
                      const AgentPlatformActivityPO&) -> Result<std::string> {
    return std::string("{}");
  };
  auto noTaskPayload = [](const AgentPlatformTaskPO&) -> Result<std::string> {
    return std::string("{}");
  };
  ZELNOR_ASSERT_OK(TerminateAgentPlatformTask(store_, ctx_, "task-1", "canceled", "canceled", "",
                                              "", "end-1", clock_.Now(), noPayload, noTaskPayload));
  // Sends again the very projection that was refused above; only the state of the thread has
  // changed.
  st = Create(second);
  ZELNOR_EXPECT_OK(st);
}

TEST_F(TaskCreationTest, TheUsersModeIsAppliedOrLeftAsStored) {
  // A new thread gets a row with revision 1 at the task's creation time.
  InitialProjection p = NewInitialProjection("task-1");
  // An actor of 0 means that none was given, so the row is granted by the task's user, 7.
  Status st = Create(p, AgentPlatformInitialApprovalMode{"ask", "client-1", 0});
  ZELNOR_ASSERT_OK(st);
  std::optional<AgentPlatformGenerationApprovalSessionModePO> mode = Mode("t1");
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->Mode, "ask");
  EXPECT_EQ(mode->ClientModeID, "client-1");
  EXPECT_EQ(mode->GrantedBy, 7);
  EXPECT_EQ(mode->Revision, 1);
  // The creation sets CreatedAt on the caller's task, so the stored row can be compared with it
  // directly.
  EXPECT_EQ(mode->CreatedAt, p.task.CreatedAt);
  // Ends the task so that the thread can take the next one. The mode row belongs to the thread and
  // outlives the task.
  ZELNOR_ASSERT_OK(TerminateAgentPlatformTask(
      store_, ctx_, "task-1", "completed", "succeeded", "", "", "end-1", clock_.Now(),
      [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO&) -> Result<std::string> {
        return std::string("{}");
      },
      [](const AgentPlatformTaskPO&) -> Result<std::string> { return std::string("{}"); }));

  // The same mode under another client id and actor: the row stays as it was.
  clock_.Advance(std::chrono::seconds(5));
  InitialProjection same = NewInitialProjection("task-2");
  // Mode "ask" is already stored, so client-2 and actor 8 are dropped and nothing is written. An
  // update here would show as revision 2.
  ZELNOR_ASSERT_OK(Create(same, AgentPlatformInitialApprovalMode{"ask", "client-2", 8}));
  mode = Mode("t1");
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->ClientModeID, "client-1");
  EXPECT_EQ(mode->GrantedBy, 7);
  EXPECT_EQ(mode->Revision, 1);
  ZELNOR_ASSERT_OK(TerminateAgentPlatformTask(
      store_, ctx_, "task-2", "completed", "succeeded", "", "", "end-2", clock_.Now(),
      [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO&) -> Result<std::string> {
        return std::string("{}");
      },
      [](const AgentPlatformTaskPO&) -> Result<std::string> { return std::string("{}"); }));

  // The other mode: new mode, client id and granter, no source batch, revision + 1, updated at
  // the task's creation time.
  clock_.Advance(std::chrono::seconds(5));
  InitialProjection other = NewInitialProjection("task-3");
  ZELNOR_ASSERT_OK(Create(other, AgentPlatformInitialApprovalMode{"auto", "client-3", 8}));
  mode = Mode("t1");
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->Mode, "auto");
  EXPECT_EQ(mode->ClientModeID, "client-3");
  EXPECT_EQ(mode->GrantedBy, 8);
  EXPECT_EQ(mode->SourceBatchID, "");
  // Revision 2 and not 3: the creation of task-2, which asked for the stored mode, did not count
  // as a change.
  EXPECT_EQ(mode->Revision, 2);
  // The clock moved 5 seconds before each later creation, so this time can only be that of task-3.
  EXPECT_EQ(mode->UpdatedAt, other.task.CreatedAt);
}

TEST_F(TaskCreationTest, InvalidModesAreRefusedUnlessThePolicyIsAuto) {
  // The match is exact. Differences in case, blanks on either side, the empty string and an
  // unknown word are refused alike, with no trimming or folding.
  for (const std::string bad : {"", "Ask", " ask", "auto ", "AUTO", "never"}) {
    InitialProjection p = NewInitialProjection("task-1");
    statements_.Clear();
    Status st = Create(p, AgentPlatformInitialApprovalMode{bad, "client-1", 0});
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().Text(), "create agent platform initial task run: invalid approval mode")
        << bad;
    EXPECT_EQ(statements_.Sent(), 0u) << bad;
  }
  EXPECT_EQ(CreationRows(), (std::vector<int64_t>{0, 0, 0, 0, 0, 0}));

  // A task whose policy is "auto" gets no mode row, whatever the initial mode says.
  InitialProjection p = NewInitialProjection("task-1");
  p.task.GenerationApprovalPolicy = "auto";
  // "never" was refused in the loop above. It passes here because the task's own policy "auto"
  // skips the mode step, its validation included.
  Status st = Create(p, AgentPlatformInitialApprovalMode{"never", "client-1", 0});
  ZELNOR_ASSERT_OK(st);
  EXPECT_FALSE(Mode("t1").has_value());
}

TEST_F(TaskCreationTest, TheAccountDeletionGuardRefusesAFencedUser) {
  // Project p1 belongs to user 7, the same user that the fence installed below names.
  ProjectPO project;
  project.ProjectID = "p1";
  project.UserID = 7;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &project));
  Database guarded(db_, false);
  ZELNOR_ASSERT_OK(guarded.EnableAccountDeletionGuards(ctx_));

  InitialProjection p = NewInitialProjection("task-1");
  // Dropping the statements sent while the guard was switched on leaves only those of the creation
  // for the order checks.
  statements_.Clear();
  Status st = Create(p, std::nullopt, &guarded);
  ZELNOR_ASSERT_OK(st);
  // The fence locks and the fence read come before the thread's creation lock.
  std::vector<std::string> sql = statements_.Sql();
  // The two lock statements differ only in the "_shared" suffix. The search compares whole
  // strings, so the shared fence lock cannot be mistaken for the thread's exclusive lock.
  const auto threadLock = std::find(sql.begin(), sql.end(), "SELECT pg_advisory_xact_lock($1)");
  ASSERT_NE(threadLock, sql.end());
  const auto fenceLock =
      std::find(sql.begin(), sql.end(), "SELECT pg_advisory_xact_lock_shared($1)");
  ASSERT_NE(fenceLock, sql.end());
  EXPECT_LT(fenceLock, threadLock);
  // Comparing the first positions is not enough: a fence lock taken again after the thread lock
  // would break the fixed order, and two transactions locking in opposite orders can deadlock.
  for (auto it = threadLock; it != sql.end(); ++it) {
    EXPECT_NE(*it, "SELECT pg_advisory_xact_lock_shared($1)");
  }

  ZELNOR_ASSERT_OK(
      InstallAccountDeletionFences(guarded, ctx_, "op", std::vector<int64_t>{7}, {}, {}, {}));
  // Thread t2 is empty, so the one-active-task rule cannot be what refuses this creation; only the
  // fence on user 7 can.
  InitialProjection q = NewInitialProjection("task-2", "t2");
  st = Create(q, std::nullopt, &guarded);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeleting)) << st.error().Text();
  EXPECT_EQ(Rows("agent_platform_tasks"), 1);
}

TEST_F(TaskCreationTest, ADoneContextSendsNothing) {
  // A stored, running task gives the termination and the handoff below something real to work on,
  // so a missing task cannot explain their errors.
  InitialProjection seeded = NewInitialProjection("task-0", "t0");
  ZELNOR_ASSERT_OK(Create(seeded));
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // A timeout of zero has run out as soon as it is made. Together with the cancelled context this
  // covers both ways in which a context ends.
  auto [expired, expire] = WithTimeout(ctx_, std::chrono::nanoseconds(0));
  const AgentPlatformActivitySnapshotBuilder activity =
      [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO&) -> Result<std::string> {
    return std::string("{}");
  };
  const AgentPlatformTaskBuilder task = [](const AgentPlatformTaskPO&) -> Result<std::string> {
    return std::string("{}");
  };
  for (const Context* done : {&cancelled, &expired}) {
    // Each entry runs one lifecycle operation under the finished context and hands back its error,
    // so that one loop can check all three.
    std::vector<std::function<Error()>> operations = {
        [&] {
          InitialProjection p = NewInitialProjection("task-1");
          std::vector<AgentPlatformActivityEventPO*> events = p.EventPtrs();
          return CreateAgentPlatformInitialTaskRun(store_, *done, &p.task, &p.run, &p.message,
                                                   &p.activity, events)
              .error();
        },
        [&] {
          return TerminateAgentPlatformTask(store_, *done, "task-0", "canceled", "canceled", "", "",
                                            "end", clock_.Now(), activity, task)
              .error();
        },
        [&] {
          SettleAgentPlatformRunForWorkflowHandoffInput in;
          in.TaskID = "task-0";
          in.RunID = "run-task-0";
          in.ExpectedExperienceVersion = 2;
          in.ExpectedActivitySchemaVersion = 1;
          return SettleAgentPlatformRunForWorkflowHandoff(store_, *done, in).error();
        },
    };
    for (size_t i = 0; i < operations.size(); ++i) {
      statements_.Clear();
      Error err = operations[i]();
      // The error must match the context's own, which keeps a cancellation distinct from an
      // expired deadline.
      EXPECT_TRUE(err.Is(done->Err())) << i << ": " << err.Text();
      EXPECT_EQ(statements_.Sent(), 0u) << i;
    }
  }
  expire();
  EXPECT_EQ(Task("task-0").Status, "running");
}

// ---- faults

TEST_F(TaskCreationTest, AFailedMessageInsertLeavesNoRow) {
  InitialProjection p = NewInitialProjection("task-1");
  // BEGIN, the thread lock, the active-task read, task, run, then the message insert.
  statements_.FailAt(6, Errorf("injected message fault"));
  Status st = Create(p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "injected message fault");
  // Confirms that the refused statement really was the message insert. Without this the test could
  // still pass after the order of statements changed.
  bool refusedMessage = false;
  for (const auto& s : statements_.Statements()) {
    if (s.refused) refusedMessage = s.sql.find("agent_platform_messages") != std::string::npos;
  }
  EXPECT_TRUE(refusedMessage);
  EXPECT_EQ(CreationRows(), (std::vector<int64_t>{0, 0, 0, 0, 0, 0}));
  // The caller's rows are as they were.
  EXPECT_EQ(p.task.CreatedAt, Time{});
}

TEST_F(TaskCreationTest, ATerminatedBackendLeavesNoRow) {
  // A second pool whose observer ends the creation's backend from a third connection just before
  // the message insert is sent.
  std::atomic<bool> killed{false};
  // The observer is installed on this pool alone, so the query it sends through db_ does not call
  // it again.
  orm::Options options;
  options.clock = clock_.AsClock();
  options.observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    // The flag limits the kill to the first message insert. It is set before the query runs, and
    // the later creation on the same pool goes through untouched.
    if (!killed && s.sql.find("INSERT INTO \"agent_platform_messages\"") != std::string::npos) {
      killed = true;
      // Waits (up to 10 s) until the backend has exited, so the insert meets a closed connection.
      Result<orm::ResultSet> rs = db_.Query(
          Context::Background(),
          "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = "
          "current_database() AND pid <> pg_backend_pid() AND state LIKE 'idle in transaction%'");
      ZELNOR_EXPECT_OK(rs);
      // The query picks backends by state, not by a known id. While the observer runs, the
      // creation's connection sits idle inside its transaction, and exactly one row shows that no
      // other connection was hit.
      if (rs) {
        EXPECT_EQ(rs->size(), 1u);
        if (rs->size() == 1) {
          // True means that the backend was gone before the wait ran out; false would mean that
          // the insert might still reach a live connection.
          EXPECT_TRUE(rs->At(0, 0).bool_value());
        }
      }
    }
    // Success lets the insert be sent, so the failure comes from the lost connection and not from
    // the observer.
    return Ok();
  };
  Result<orm::Session> other = OpenSession(options);
  ZELNOR_ASSERT_OK(other);
  Database victim(*other, false);

  InitialProjection p = NewInitialProjection("task-1");
  Status st = Create(p, std::nullopt, &victim);
  EXPECT_TRUE(killed);
  ASSERT_FALSE(st.ok());
  // The server rolls back the open transaction when its backend ends, so the task and run inserted
  // before the kill vanish too.
  EXPECT_EQ(CreationRows(), (std::vector<int64_t>{0, 0, 0, 0, 0, 0}));

  // The pool recovers: the next creation on it goes through.
  InitialProjection q = NewInitialProjection("task-2");
  st = Create(q, std::nullopt, &victim);
  ZELNOR_EXPECT_OK(st);
}

// ---- races

// 32 creations on one empty thread, each on its own connection, with the guard on and a
// termination of the thread's previous task racing them: one wins, the rest are refused with
// ErrAgentPlatformActiveTaskExists, nothing deadlocks.
TEST_F(TaskCreationTest, ConcurrentCreationsOnOneThreadLeaveOneActiveTask) {
  ProjectPO project;
  project.ProjectID = "p1";
  project.UserID = 7;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &project));
  Database guarded(db_, false);
  ZELNOR_ASSERT_OK(guarded.EnableAccountDeletionGuards(ctx_));

  for (int round = 0; round < 2; ++round) {
    const std::string thread = "race-" + std::to_string(round);
    // Round 1 races the creations against the termination of an active task of the thread.
    const bool withTermination = round == 1;
    if (withTermination) {
      InitialProjection old = NewInitialProjection("old-" + thread, thread);
      ZELNOR_ASSERT_OK(Create(old, std::nullopt, &guarded));
    }
    constexpr int kWriters = 32;
    // Sized before the threads start. Each writer assigns only its own element, so the vector
    // needs no lock and is never resized while shared.
    std::vector<Status> results(kWriters);
    Status terminated;
    // A start gate: the threads report in through ready and spin until go is set, so that the
    // calls overlap instead of running one after another.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // If the calls block one another, the deadline turns the wait into an error after 60 seconds
    // instead of hanging the test.
    auto [deadline, cancel] = WithTimeout(ctx_, std::chrono::seconds(60));
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      // The index is captured by value because the loop changes it while the threads run; the rest
      // is shared by reference and outlives them, as they are joined within the round.
      threads.emplace_back([&, i] {
        // Every writer has its own task id, so a refusal comes from the thread's active task and
        // not from a repeated id.
        InitialProjection p = NewInitialProjection(thread + "-task-" + std::to_string(i), thread);
        std::vector<AgentPlatformActivityEventPO*> events = p.EventPtrs();
        ++ready;
        while (!go) std::this_thread::yield();
        results[i] = CreateAgentPlatformInitialTaskRunWithApprovalMode(
            guarded, deadline, std::nullopt, &p.task, &p.run, &p.message, &p.activity, events);
      });
    }
    if (withTermination) {
      threads.emplace_back([&] {
        ++ready;
        while (!go) std::this_thread::yield();
        Result<std::vector<AgentPlatformActivityEventPO>> r = TerminateAgentPlatformTask(
            store_, deadline, "old-" + thread, "canceled", "canceled", "superseded", "", "end",
            clock_.Now(),
            [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO&) -> Result<std::string> {
              return std::string("{}");
            },
            [](const AgentPlatformTaskPO&) -> Result<std::string> { return std::string("{}"); });
        terminated = r ? Status(Ok()) : Status(Fail(r.error()));
      });
    }
    while (ready < static_cast<int>(threads.size())) std::this_thread::yield();
    go = true;
    // Joining comes before the results are read, which makes the plain, non-atomic statuses
    // visible to this thread.
    for (std::thread& t : threads) t.join();
    cancel();

    int created = 0;
    for (const Status& st : results) {
      if (st) {
        ++created;
      } else {
        // Losing the race has one permitted form. A deadlock or a passed deadline would come back
        // as a different error and fail here.
        EXPECT_TRUE(st.error().Is(ErrAgentPlatformActiveTaskExists)) << st.error().Text();
      }
    }
    if (withTermination) {
      ZELNOR_EXPECT_OK(terminated);
      // The termination may commit before or after the creations read the thread.
      EXPECT_LE(created, 1) << thread;
    } else {
      EXPECT_EQ(created, 1) << thread;
    }
    Result<int64_t> active =
        db_.Model<AgentPlatformTaskPO>()
            .Where("thread_id = ? AND status IN ('running', 'waiting_user')", thread)
            .Count(ctx_);
    ZELNOR_ASSERT_OK(active);
    // The winners reported to the callers must match the table. In round 1 the old task has ended,
    // so it is not counted among the active ones.
    EXPECT_EQ(*active, created) << thread;
    Result<int64_t> runs =
        db_.Model<AgentPlatformRunPO>().Where("thread_id = ?", thread).Count(ctx_);
    ZELNOR_ASSERT_OK(runs);
    // The old task's run stays stored after its termination. Round 1 therefore ends with 2 runs if
    // a creation won and 1 if none did, while round 0 ends with 1.
    EXPECT_EQ(*runs, created + (withTermination ? 1 : 0)) << thread;
  }
}

}  // namespace
}  // namespace zelnor::database
