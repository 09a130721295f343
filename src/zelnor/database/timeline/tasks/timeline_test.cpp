/*
 * Exercises how a change is appended to a task's timeline against a PostgreSQL database. The usual
 * path runs inside one transaction: lock the task row, number an activity if there is one, build
 * events that advance the counters in the locked copy, then write the events and counters
 * together. The tests follow this path for numbering, rollback on a failing builder, replayed
 * source events, blank ids, cancelled contexts, concurrent writers and injected faults. Order
 * matters throughout, since payload builders read the counters as already advanced and a number
 * counts as used only once the transaction commits.
 */
#include "zelnor/database/timeline/tasks/timeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/tasks/commands.h"
#include "zelnor/database/timeline/tasks/json.h"
#include "zelnor/database/timeline/tasks/outbox.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Returns a reference to one static error, so a test can ask with `Is` whether the error that came
// back is this one. Initialisation of a local static is thread-safe in C++, which matters because
// the concurrent writers reach it from many threads.
const Error& builderFailure() {
  static const Error err = Errorf("builder refused");
  return err;
}

// Puts the counter the builder was given into the payload, so a stored payload shows which number
// its builder saw. The id goes in unescaped: seeded task ids must hold no quotes or backslashes,
// or the JSON breaks.
Result<std::string> taskPayload(const AgentPlatformTaskPO& task) {
  return "{\"task\":\"" + task.TaskID + "\",\"seq\":" + std::to_string(task.NextEventSeq) + "}";
}

// Has the same signature as `taskPayload`, so a conditional expression can choose between the two
// as plain function pointers.
Result<std::string> failingTaskPayload(const AgentPlatformTaskPO&) {
  return Fail(builderFailure());
}

class TimelineAppendTest : public testsupport::TimelineStoreTest {};

// One change that reports a new activity and the task: events 8 and 9 on a task at 7, builders
// called with the counters advanced, rows as the writer gives them.
TEST_F(TimelineAppendTest, ConsecutiveNumbersAfterTheCounters) {
  // The counters hold the last number used, not the next free one: a task seeded at 7 gives its
  // next event 8 and then stands at 8 itself. The activity counter works alike, going from 3 to 4.
  AddTask("t1", 7, 3);
  // Five seconds ahead of the clock used for seeding, so a timestamp equal to `at` must come from
  // this write.
  const Time at = clock_.Now().Add(std::chrono::seconds(5));
  std::vector<std::string> seen;
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    Database in_tx = store_.WithTx(tx);
    Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(in_tx, ctx_, "t1");
    if (!task) return Fail(task.error());
    AgentPlatformActivityPO activity;
    activity.ActivityID = "a1";
    activity.TaskID = "t1";
    // Differs on purpose from the task's run "run-t1", so the checks below can tell which of the
    // two runs an event took.
    activity.RunID = "run-other";
    activity.Kind = "reasoning";
    activity.Status = "running";
    activity.Revision = 1;
    activity.SourceType = "main_reasoning";
    activity.SourceID = "s1";
    activity.CreatedAt = at;
    activity.UpdatedAt = at;
    // Must come before the insert, because the row stores the number. It also raises
    // `NextActivitySeq` in the locked copy of the task, which reaches the table only with the
    // later timeline write.
    NumberAgentPlatformActivity(*task, activity);
    if (Status c = tx.Create(ctx_, &activity); !c) return Fail(c.error());
    Result<AgentPlatformActivityEventPO> snap = NextAgentPlatformActivitySnapshotEvent(
        *task, activity, {.Engine = "gateway", .EventID = "g1", .OccurredAt = at},
        [&](const AgentPlatformTaskPO& t, const AgentPlatformActivityPO& a) -> Result<std::string> {
          // Records what the builder is handed. "8/8" means both event counters already stand at
          // this event's own number when the payload is made.
          seen.push_back("snapshot " + std::to_string(t.NextEventSeq) + "/" +
                         std::to_string(t.LastEventSeq) + " activity " +
                         std::to_string(a.ActivitySeq));
          return std::string("{\"kind\":\"reasoning\"}");
        });
    if (!snap) return Fail(snap.error());
    // Raised only in memory, so the payload builder sees revision 2 while the stored row is
    // expected to stay at 1.
    task->Revision += 1;
    Result<AgentPlatformActivityEventPO> upd = NextAgentPlatformTaskUpdatedEvent(
        *task, {.Engine = "gateway", .EventID = "g2", .OccurredAt = at},
        [&](const AgentPlatformTaskPO& t) -> Result<std::string> {
          seen.push_back("task " + std::to_string(t.NextEventSeq) + "/" +
                         std::to_string(t.LastEventSeq) + " revision " +
                         std::to_string(t.Revision));
          return taskPayload(t);
        });
    if (!upd) return Fail(upd.error());
    // Takes the events in the order they were built and the task whose counters they advanced;
    // both are stored in the caller's transaction.
    return WriteAgentPlatformTimelineEvents(in_tx, ctx_, *task, {*snap, *upd}, at);
  });
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(seen, (std::vector<std::string>{"snapshot 8/8 activity 4", "task 9/9 revision 2"}));

  AgentPlatformTaskPO task = ReadTask("t1");
  EXPECT_EQ(task.NextEventSeq, 9);
  EXPECT_EQ(task.LastEventSeq, 9);
  EXPECT_EQ(task.NextActivitySeq, 4);
  // Compared in microseconds because that is the precision of PostgreSQL timestamps; finer digits
  // would not survive the round trip.
  EXPECT_EQ(task.UpdatedAt.UnixMicro(), at.UnixMicro());
  EXPECT_EQ(task.Revision, 1);  // the counters alone do not change the revision

  std::vector<AgentPlatformActivityEventPO> events = Events("t1");
  ASSERT_EQ(events.size(), 2u);
  // The prefix "evt_" followed by a random (version 4) UUID in lower case: the third group starts
  // with 4 and the fourth with 8, 9, a or b.
  const std::regex id(R"(evt_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  for (const AgentPlatformActivityEventPO& ev : events) {
    EXPECT_TRUE(std::regex_match(ev.EventID, id)) << ev.EventID;
    // A new event starts unpublished: no publish time, no scheduled retry and zero attempts.
    EXPECT_FALSE(ev.PublishedAt.has_value());
    EXPECT_FALSE(ev.NextPublishAt.has_value());
    EXPECT_EQ(ev.PublishAttempts, 0);
    EXPECT_EQ(ev.CreatedAt.UnixMicro(), at.UnixMicro());
    EXPECT_EQ(ev.SourceEngine, "gateway");
  }
  EXPECT_NE(events[0].EventID, events[1].EventID);
  EXPECT_EQ(events[0].TaskEventSeq, 8);
  EXPECT_EQ(events[0].EventType, "activity.snapshot");
  EXPECT_EQ(events[0].PayloadProtocol, "tob.activity.v1");
  EXPECT_EQ(events[0].RunID, "run-other");  // the activity's run
  EXPECT_EQ(events[0].ActivityID, "a1");
  EXPECT_EQ(events[0].ActivityRevision, std::optional<int64_t>(1));
  EXPECT_EQ(events[0].SourceEventID, "g1");
  EXPECT_EQ(events[1].TaskEventSeq, 9);
  EXPECT_EQ(events[1].EventType, "task.updated");
  EXPECT_EQ(events[1].PayloadProtocol, "tob.task.v1");
  EXPECT_EQ(events[1].RunID, "run-t1");  // the task's current run
  // An event about the task itself has an empty activity id and no activity revision, in contrast
  // to the snapshot event above.
  EXPECT_EQ(events[1].ActivityID, "");
  EXPECT_FALSE(events[1].ActivityRevision.has_value());
  // Compared as JSON values and not as text: the builder writes "task" first and the expected text
  // has "seq" first, yet both are the same object.
  EXPECT_TRUE(AgentPlatformJSONSemanticallyEqual(events[1].SafePayloadJSON.text,
                                                 R"({"seq":9,"task":"t1"})"))
      << events[1].SafePayloadJSON.text;
}

// A builder's error is returned as it came and the change leaves no row, counter or event; the
// task's counters in memory go back to where they were.
TEST_F(TimelineAppendTest, BuilderErrorAbortsTheChange) {
  // Seeded once for all cases. This works only because each failed case rolls back, so the next
  // one again finds 4 and 2.
  AddTask("t1", 4, 2);
  struct Case {
    const char* name;
    int fail_at;  // which of the change's three events fails (1..3); 0: a missing builder
  };
  const Case cases[] = {
      {"snapshot fails", 1}, {"delta fails", 2}, {"task fails", 3}, {"missing builder", 0}};
  for (const Case& c : cases) {
    // Stays at -1 if no event fails to build, which the check after the transaction would then
    // report.
    int64_t seq_after_failure = -1;
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      Database in_tx = store_.WithTx(tx);
      Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(in_tx, ctx_, "t1");
      if (!task) return Fail(task.error());
      AgentPlatformActivityPO activity;
      activity.ActivityID = std::string("a-") + c.name;
      activity.TaskID = "t1";
      activity.Kind = "assistant_text";
      activity.SourceType = "assistant_text";
      activity.SourceID = c.name;
      activity.Revision = 1;
      NumberAgentPlatformActivity(*task, activity);
      if (Status cr = tx.Create(ctx_, &activity); !cr) return Fail(cr.error());
      std::vector<AgentPlatformActivityEventPO> events;
      // Collects a built event, or notes the counter in memory at the moment of failure and passes
      // the error on. The note has to be taken here, since the locked task copy is gone once the
      // transaction body returns.
      auto keep = [&](Result<AgentPlatformActivityEventPO> ev) -> Status {
        if (!ev) {
          seq_after_failure = task->NextEventSeq;
          return Fail(ev.error());
        }
        events.push_back(*ev);
        return Ok();
      };
      const AgentPlatformEventSource src{.Engine = "agent_platform", .EventID = c.name};
      AgentPlatformActivitySnapshotBuilder snapshot;
      // For case 0 the builder stays an empty `std::function`, so the first event of the change is
      // asked for with nothing to call.
      if (c.fail_at != 0) {
        snapshot = [&](const AgentPlatformTaskPO&,
                       const AgentPlatformActivityPO&) -> Result<std::string> {
          if (c.fail_at == 1) return Fail(builderFailure());
          return std::string("{}");
        };
      }
      if (Status k = keep(NextAgentPlatformActivitySnapshotEvent(*task, activity, src, snapshot));
          !k) {
        return k;
      }
      AgentPlatformEventSource delta_src = src;
      // Source ids are unique per task and engine, so the three events of one change need
      // different suffixes to be told apart.
      delta_src.EventID += "/delta";
      Status k = keep(NextAgentPlatformActivityDeltaEvent(
          *task, activity, "more", delta_src,
          [&](const AgentPlatformActivityPO&, const std::string& text) -> Result<std::string> {
            if (c.fail_at == 2) return Fail(builderFailure());
            return "{\"text\":\"" + text + "\"}";
          }));
      if (!k) return k;
      AgentPlatformEventSource task_src = src;
      task_src.EventID += "/task";
      k = keep(NextAgentPlatformTaskUpdatedEvent(
          *task, task_src, c.fail_at == 3 ? failingTaskPayload : taskPayload));
      if (!k) return k;
      // Reached only if no builder failed; each of the four cases is expected to return before
      // this line.
      return WriteAgentPlatformTimelineEvents(in_tx, ctx_, *task, events, Time());
    });
    ASSERT_FALSE(st.ok()) << c.name;
    // The missing builder has an error of its own, so only the cases with a refusing builder are
    // checked for the shared error.
    if (c.fail_at != 0) {
      EXPECT_TRUE(st.error().Is(builderFailure())) << c.name << ": " << st.error().Text();
    }
    // Counters in memory: back to the last event that was built.
    EXPECT_EQ(seq_after_failure, 4 + std::max(c.fail_at, 1) - 1) << c.name;
    AgentPlatformTaskPO task = ReadTask("t1");
    // The table still shows the seeded values although the copy in memory may have reached 6,
    // because the counters are written only at the end of the change.
    EXPECT_EQ(task.NextEventSeq, 4) << c.name;
    EXPECT_EQ(task.LastEventSeq, 4) << c.name;
    EXPECT_EQ(task.NextActivitySeq, 2) << c.name;
    EXPECT_TRUE(Events("t1").empty()) << c.name;
    Result<int64_t> activities = db_.Model<AgentPlatformActivityPO>().Count(ctx_);
    ZELNOR_ASSERT_OK(activities);
    EXPECT_EQ(*activities, 0) << c.name;
  }
}

// Applies an upstream event once: the replay probe first, then one task event under the lock.
Result<bool> applyUpstream(const Database& db, const Context& ctx, const std::string& taskID,
                           const std::string& engine, const std::string& eventID,
                           bool probe = true) {
  // Set inside the transaction body and returned after the commit: true means the event was
  // already there and nothing was applied.
  bool ignored = false;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Database in_tx = db.WithTx(tx);
    // Passing false skips the lookup and goes straight to the insert, which imitates a writer
    // whose probe ran before its twin had committed.
    if (probe) {
      Result<std::optional<AgentPlatformActivityEventPO>> seen =
          FindAgentPlatformActivityEventBySource(in_tx, ctx, taskID, engine, eventID);
      if (!seen) return Fail(seen.error());
      if (seen->has_value()) {
        ignored = true;
        // Ends the transaction normally with nothing written. It also returns before the task
        // lock, so a replay does not wait for other writers of the task.
        return Ok();
      }
    }
    Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(in_tx, ctx, taskID);
    if (!task) return Fail(task.error());
    Result<AgentPlatformActivityEventPO> ev = NextAgentPlatformTaskUpdatedEvent(
        *task, {.Engine = engine, .EventID = eventID}, taskPayload);
    if (!ev) return Fail(ev.error());
    return WriteAgentPlatformTimelineEvents(in_tx, ctx, *task, {*ev}, Time());
  });
  if (!st) return Fail(st.error());
  return ignored;
}

TEST_F(TimelineAppendTest, ReplayedUpstreamEventChangesNothing) {
  AddTask("t1");
  AddTask("t2");
  Result<bool> first = applyUpstream(store_, ctx_, "t1", "agent_platform", "run-1:7:text");
  ZELNOR_ASSERT_OK(first);
  EXPECT_FALSE(*first);
  // Clears the log so that the count below covers the replay alone. The log is read before
  // `Events` and `ReadTask`, which send queries of their own.
  statements_.Clear();
  Result<bool> again = applyUpstream(store_, ctx_, "t1", "agent_platform", "run-1:7:text");
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(*again);
  // The probe alone, no lock and no write.
  EXPECT_EQ(statements_.Sql().size(), 3u);
  EXPECT_EQ(Events("t1").size(), 1u);
  EXPECT_EQ(ReadTask("t1").NextEventSeq, 1);

  // The same source on another task is another event; another engine too.
  Result<bool> other_task = applyUpstream(store_, ctx_, "t2", "agent_platform", "run-1:7:text");
  ZELNOR_ASSERT_OK(other_task);
  EXPECT_FALSE(*other_task);
  Result<bool> other_engine = applyUpstream(store_, ctx_, "t1", "gateway", "run-1:7:text");
  ZELNOR_ASSERT_OK(other_engine);
  EXPECT_FALSE(*other_engine);
  EXPECT_EQ(Events("t2").size(), 1u);
  EXPECT_EQ(Events("t1").size(), 2u);

  // A duplicate that passed the probe (a concurrent twin) meets the unique key: the database's
  // error, and its transaction leaves nothing.
  Result<bool> twin =
      applyUpstream(store_, ctx_, "t1", "agent_platform", "run-1:7:text", /*probe=*/false);
  ASSERT_FALSE(twin.has_value());
  // The error must still be recognisable as a unique violation after passing through the event
  // write and the transaction.
  EXPECT_TRUE(IsUniqueConstraintViolation(twin.error())) << twin.error().Text();
  EXPECT_EQ(Events("t1").size(), 2u);
  // The twin had advanced its locked copy to 3 before the insert failed; the rollback keeps the
  // stored counter at 2, so number 3 is still free.
  EXPECT_EQ(ReadTask("t1").NextEventSeq, 2);
}

// Blank and padded ids from callers: an event stored without a replay key (empty source event id)
// on this task and on another, and an unpublished command, stay as they are; nothing is found.
TEST_F(TimelineAppendTest, BlankIdsFindLockAndChangeNothing) {
  AddTask("t1");
  AddTask("t2");
  for (const std::string task : {"t1", "t2"}) {
    Result<bool> seeded = applyUpstream(store_, ctx_, task, "gateway", "", /*probe=*/false);
    ZELNOR_ASSERT_OK(seeded);
  }
  // Status "processing" at attempt 1 is what the valid claim below names, so that claim would hold
  // if it came with the right task.
  AgentPlatformTaskCommandPO command = testsupport::NewTaskCommand("cmd-1", "t1", "processing", 1);
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &command));
  const std::string events(AgentPlatformActivityEventPO::TableName());
  const std::string commands(AgentPlatformTaskCommandPO::TableName());
  const std::string tasks(AgentPlatformTaskPO::TableName());
  // The dump takes C strings, so the three table names are kept in variables that live until the
  // second dump at the end.
  const std::string before = DumpTables({events.c_str(), commands.c_str(), tasks.c_str()});

  for (const std::string id : {"", "  "}) {
    // The brackets make an empty id and one of two spaces distinguishable in a failure message.
    SCOPED_TRACE("[" + id + "]");
    struct Case {
      const char* name;
      std::function<Status()> call;
      bool sendsNothing;
    };
    // A found event is reported as a test failure but the call still returns Ok, so only a failing
    // lookup turns into an error status.
    const auto findNone = [&](std::string task, std::string source) -> Status {
      auto r = FindAgentPlatformActivityEventBySource(store_, ctx_, task, "gateway", source);
      if (!r) return Fail(r.error());
      EXPECT_FALSE(r->has_value());
      return Ok();
    };
    // Pairs a blank command id with the existing task "t1", while `claim` pairs the existing
    // command with a blank task. Each call thus has only one blank part, and a filter that ignored
    // it could hit the seeded row and change the dump.
    const AgentPlatformTaskCommandClaim blankCommand{
        .CommandID = id, .Attempt = 1, .FinalStatus = "failed", .ErrorCode = "x"};
    const AgentPlatformTaskCommandClaim claim{
        .CommandID = "cmd-1", .Attempt = 1, .FinalStatus = "failed", .ErrorCode = "x"};
    const Case cases[] = {
        // A blank source event id is no replay key: the events written without one (a reasoning
        // chunk without a key) are not replays of it.
        {"probe by blank source", [&] { return findNone("t1", id); }, true},
        {"probe by blank task", [&] { return findNone(id, ""); }, true},
        {"mark published",
         [&] { return MarkAgentPlatformActivityEventPublished(store_, ctx_, id, Time()); }, true},
        // Commands always name a task and have an id: these match no row.
        {"settle blank command",
         [&] { return SettleAgentPlatformTaskCommandClaim(store_, ctx_, "t1", blankCommand); },
         false},
        {"settle blank task",
         [&] { return SettleAgentPlatformTaskCommandClaim(store_, ctx_, id, claim); }, false},
    };
    for (const Case& c : cases) {
      statements_.Clear();
      Status st = c.call();
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
      if (c.sendsNothing) {
        // Checks that the blank id is turned away before anything goes to the database. The settle
        // calls are exempt, since they may send a statement that matches no row.
        EXPECT_EQ(statements_.Sent(), 0u) << c.name;
      }
    }
    // Locks inside a transaction: no task and no claim that holds.
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      Database in_tx = store_.WithTx(tx);
      Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(in_tx, ctx_, id);
      EXPECT_FALSE(task.has_value());
      // The error is examined but not returned, so the transaction goes on to the claim checks.
      // Finding no row is not a failed statement in PostgreSQL, so later statements still run.
      if (!task) {
        EXPECT_TRUE(task.error().Is(orm::ErrRecordNotFound)) << task.error().Text();
      }
      Result<bool> holds = LockAgentPlatformTaskCommandClaim(in_tx, ctx_, id, claim);
      // A claim that does not hold is a successful result of false, not an error; callers have to
      // check both.
      EXPECT_TRUE(holds.has_value() && !*holds);
      holds = LockAgentPlatformTaskCommandClaim(in_tx, ctx_, "t1", blankCommand);
      EXPECT_TRUE(holds.has_value() && !*holds);
      return Ok();
    });
    ZELNOR_ASSERT_OK(st);
  }
  // One comparison after both blank ids: an unwanted write in either round would still show here.
  EXPECT_EQ(DumpTables({events.c_str(), commands.c_str(), tasks.c_str()}), before);
}

TEST_F(TimelineAppendTest, LockNeedsATransactionAndATask) {
  AddTask("t1");
  statements_.Clear();
  Result<AgentPlatformTaskPO> outside = LockAgentPlatformTask(store_, ctx_, "t1");
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().Is(orm::ErrInvalidTransaction)) << outside.error().Text();
  // The refusal comes before any statement is sent, so a row lock that would end at once outside a
  // transaction is never taken.
  EXPECT_TRUE(statements_.Sql().empty());

  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    Result<AgentPlatformTaskPO> missing = LockAgentPlatformTask(store_.WithTx(tx), ctx_, "nope");
    EXPECT_FALSE(missing.has_value());
    if (!missing) {
      EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound));
    }
    Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(store_.WithTx(tx), ctx_, "t1");
    if (!task) return Fail(task.error());
    EXPECT_EQ(task->CurrentRunID, "run-t1");
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
  std::vector<std::string> sql = statements_.Sql();
  // Four entries fit begin, the lock of the unknown task, the lock of "t1" and commit, which makes
  // index 2 the lock that found its row.
  ASSERT_EQ(sql.size(), 4u);
  EXPECT_NE(sql[2].find("FOR UPDATE"), std::string::npos) << sql[2];
}

// Two activities can never share a number: the unique key on (task, activity_seq).
TEST_F(TimelineAppendTest, ActivityNumbersAreUniquePerTask) {
  // Keeps the returned copy because numbering works on it in memory; the stored task row is not
  // updated in this test.
  AgentPlatformTaskPO task = AddTask("t1", 0, 0);
  AgentPlatformActivityPO a;
  a.ActivityID = "a1";
  a.TaskID = "t1";
  a.SourceType = "x";
  a.SourceID = "1";
  NumberAgentPlatformActivity(task, a);
  EXPECT_EQ(a.ActivitySeq, 1);
  EXPECT_EQ(task.NextActivitySeq, 1);
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &a));
  // The copy carries number 1 along. With a new id and a new source id, the number is what is left
  // to collide.
  AgentPlatformActivityPO b = a;
  b.ActivityID = "a2";
  b.SourceID = "2";
  Status dup = db_.Create(ctx_, &b);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsUniqueConstraintViolation(dup.error())) << dup.error().Text();
  // Numbering again overwrites the stale number with the next one, 2, and the same record can then
  // be stored.
  NumberAgentPlatformActivity(task, b);
  EXPECT_EQ(b.ActivitySeq, 2);
  ZELNOR_EXPECT_OK(db_.Create(ctx_, &b));
}

TEST_F(TimelineAppendTest, DoneContextSendsNothing) {
  AgentPlatformTaskPO task = AddTask("t1");
  // Cancels a child context only. `ctx_` itself stays usable, so the events can still be read at
  // the end.
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  statements_.Clear();
  // Filled with an id, a task and a number so that the write and insert calls have a real event to
  // send, and an empty list is not the reason they send nothing.
  AgentPlatformActivityEventPO ev;
  ev.EventID = "evt_x";
  ev.TaskID = "t1";
  ev.TaskEventSeq = 1;
  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"probe",
       [&]() -> Status {
         auto r = FindAgentPlatformActivityEventBySource(store_, done, "t1", "gateway", "x");
         if (!r) return Fail(r.error());
         return Ok();
       }},
      {"write", [&] { return WriteAgentPlatformTimelineEvents(store_, done, task, {ev}, Time()); }},
      {"insert", [&] { return InsertAgentPlatformActivityEvents(store_, done, {ev}); }},
      {"transaction",
       [&] {
         return db_.Transaction(done, [&](orm::Session& tx) -> Status {
           auto r = LockAgentPlatformTask(store_.WithTx(tx), done, "t1");
           if (!r) return Fail(r.error());
           return Ok();
         });
       }},
  };
  for (const Case& c : cases) {
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    // The cancellation must stay recognisable through each call's error, so that callers can tell
    // it from a database failure.
    EXPECT_TRUE(st.error().Is(context::Canceled)) << c.name << ": " << st.error().Text();
  }
  // Asserted before `Events` runs, whose own query would otherwise be in the log.
  EXPECT_TRUE(statements_.Sql().empty());
  EXPECT_TRUE(Events("t1").empty());
}

// 32 writers, each on a connection of its own, append to one task in transactions of their own;
// some builders fail. The numbers run 1..N without gap or duplicate, both counters read N, and
// the failed transactions used no number. Activities are numbered the same way.
TEST_F(TimelineAppendTest, ConcurrentWritersNumberWithoutGaps) {
  AddTask("hot");
  // 32 writers with 6 rounds make 192 transactions, of which 48 are meant to fail. Of the 144 that
  // commit, 50 also create an activity, so 194 events are expected.
  constexpr int kWriters = 32;
  constexpr int kRounds = 6;
  // Filled completely before the first thread starts and not resized afterwards, so each thread
  // can use its own element by index without a lock.
  std::vector<Database> handles;
  for (int i = 0; i < kWriters; ++i) {
    orm::Options options;
    // One connection per handle makes the writers compete for the row lock in the database and not
    // for a shared pool.
    options.max_open = 1;
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_ASSERT_OK(s);
    handles.emplace_back(*s, false);
  }
  std::atomic<int> committed_events{0}, committed_activities{0}, failed{0}, errors{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer index is captured by value because the loop changes it while threads are running;
    // the rest is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // Both choices depend on w + r, so the mix is the same in each run. For w = 0 and r = 0
        // both are true: the activity is inserted and its snapshot built, then the task event
        // fails, and all of it must be rolled back.
        const bool fail = (w + r) % 4 == 0;
        const bool with_activity = (w + r) % 3 == 0;
        const std::string id = std::to_string(w) + "-" + std::to_string(r);
        Status st = handles[w].DB.Transaction(ctx_, [&](orm::Session& tx) -> Status {
          Database in_tx = handles[w].WithTx(tx);
          // Taking the lock before reading the counters is what serialises the writers; each sees
          // the numbers its predecessor committed.
          Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(in_tx, ctx_, "hot");
          if (!task) return Fail(task.error());
          std::vector<AgentPlatformActivityEventPO> events;
          if (with_activity) {
            AgentPlatformActivityPO a;
            a.ActivityID = "a-" + id;
            a.TaskID = "hot";
            a.SourceType = "managed_generation";
            a.SourceID = id;
            a.Revision = 1;
            NumberAgentPlatformActivity(*task, a);
            if (Status c = tx.Create(ctx_, &a); !c) return Fail(c.error());
            Result<AgentPlatformActivityEventPO> snap = NextAgentPlatformActivitySnapshotEvent(
                *task, a, {.Engine = "mcp", .EventID = "a-" + id},
                [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO&)
                    -> Result<std::string> { return std::string("{}"); });
            if (!snap) return Fail(snap.error());
            events.push_back(*snap);
          }
          Result<AgentPlatformActivityEventPO> ev = NextAgentPlatformTaskUpdatedEvent(
              *task, {.Engine = "gateway", .EventID = id}, fail ? failingTaskPayload : taskPayload);
          if (!ev) return Fail(ev.error());
          events.push_back(*ev);
          return WriteAgentPlatformTimelineEvents(in_tx, ctx_, *task, events, Time());
        });
        if (st.ok()) {
          // Counted only after a commit: a transaction with an activity adds two events, one
          // without adds one.
          committed_events += with_activity ? 2 : 1;
          committed_activities += with_activity ? 1 : 0;
        } else if (st.error().Is(builderFailure())) {
          ++failed;
        } else {
          // Anything other than the planned refusal, such as a deadlock or a unique violation,
          // lands here and must stay at zero.
          ++errors;
        }
      }
    });
  }
  // The checks below read the tables and totals without further synchronisation, so all writers
  // must have finished.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(failed.load(), 0);
  const int n = committed_events.load();
  std::vector<AgentPlatformActivityEventPO> events = Events("hot");
  // Fatal on a mismatch, because the loop below indexes the events up to `n`.
  ASSERT_EQ(static_cast<int>(events.size()), n);
  std::set<std::string> ids;
  for (int i = 0; i < n; ++i) {
    // The events come sorted by number, so position i holding i + 1 excludes gaps and duplicates
    // at once.
    EXPECT_EQ(events[i].TaskEventSeq, i + 1);
    ids.insert(events[i].EventID);
  }
  EXPECT_EQ(static_cast<int>(ids.size()), n);
  AgentPlatformTaskPO task = ReadTask("hot");
  EXPECT_EQ(task.NextEventSeq, n);
  EXPECT_EQ(task.LastEventSeq, n);
  EXPECT_EQ(task.NextActivitySeq, committed_activities.load());
  std::vector<AgentPlatformActivityPO> activities;
  ZELNOR_ASSERT_OK(
      db_.Model<AgentPlatformActivityPO>().Order("activity_seq").Find(ctx_, &activities));
  ASSERT_EQ(static_cast<int>(activities.size()), committed_activities.load());
  for (size_t i = 0; i < activities.size(); ++i) {
    EXPECT_EQ(activities[i].ActivitySeq, static_cast<int64_t>(i + 1));
  }
  // Each committed task event's payload saw its own number.
  for (const AgentPlatformActivityEventPO& ev : events) {
    // Snapshot events have "{}" as payload and carry no number to compare.
    if (ev.EventType != "task.updated") continue;
    EXPECT_TRUE(AgentPlatformJSONSemanticallyEqual(
        ev.SafePayloadJSON.text,
        "{\"task\":\"hot\",\"seq\":" + std::to_string(ev.TaskEventSeq) + "}"))
        << ev.SafePayloadJSON.text;
  }
}

// A change of the timeline as every writer makes it (the task locked, the counters written and
// two events inserted in one transaction) and the settling of a command claim under its lock: a
// fault at any statement, or a backend ended before it, leaves the task, its events and commands
// as they were.
TEST_F(TimelineAppendTest, AtomicitySweep) {
  const std::vector<std::string> tables = {"agent_platform_tasks", "agent_platform_activity_events",
                                           "agent_platform_task_commands"};
  // Each row gives the sweep a way to seed and one operation to run. The event id is listed as
  // volatile because it is random, so it differs between runs even when the same change was made.
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "WriteAgentPlatformTimelineEvents",
          .tables = tables,
          .setup = [&](const Context&) -> Status {
            // Starts from counters other than zero, so a partial write of either counter would
            // differ visibly from the seeded 7 and 3.
            AddTask("t1", 7, 3);
            return Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Works on the session it is handed and not on the fixture's `db_`, so that the faults
            // hit the statements of this operation.
            return s.Transaction(ctx, [&](orm::Session& tx) -> Status {
              Database in_tx = Database(s, false).WithTx(tx);
              Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(in_tx, ctx, "t1");
              if (!task) return Fail(task.error());
              std::vector<AgentPlatformActivityEventPO> events;
              // Two events make the change span numbers 8 and 9, so a fault must not leave one of
              // them stored without the other.
              for (const char* id : {"u-1", "u-2"}) {
                Result<AgentPlatformActivityEventPO> ev = NextAgentPlatformTaskUpdatedEvent(
                    *task, {.Engine = "gateway", .EventID = id, .OccurredAt = clock_.Now()},
                    taskPayload);
                if (!ev) return Fail(ev.error());
                events.push_back(*ev);
              }
              return WriteAgentPlatformTimelineEvents(in_tx, ctx, *task, events, clock_.Now());
            });
          },
          .volatile_columns = {"event_id"},
      },
      {
          .operation = "SettleAgentPlatformTaskCommandClaim",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            AddTask("t1");
            AgentPlatformTaskCommandPO cmd =
                testsupport::NewTaskCommand("cmd-1", "t1", "processing", 1);
            return db_.Create(ctx, &cmd);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Names the attempt the command was seeded with, so the lock below finds a claim that
            // holds.
            const AgentPlatformTaskCommandClaim claim{"cmd-1", 1, "succeeded", ""};
            return s.Transaction(ctx, [&](orm::Session& tx) -> Status {
              Database in_tx = Database(s, false).WithTx(tx);
              Result<bool> held = LockAgentPlatformTaskCommandClaim(in_tx, ctx, "t1", claim);
              if (!held) return Fail(held.error());
              // A claim that does not hold becomes an error. Otherwise the operation would succeed
              // without settling anything, and the sweep would prove nothing about the settling.
              if (!*held) return Error::New("claim lost");
              return SettleAgentPlatformTaskCommandClaim(in_tx, ctx, "t1", claim);
            });
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock()).Expect("tasks", rows);
}

}  // namespace
}  // namespace zelnor::database
