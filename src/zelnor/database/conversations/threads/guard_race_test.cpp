// The thread guard with the account-deletion guard on, across connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/threads/chat_testing.h"
#include "zelnor/database/conversations/threads/threads.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using ThreadGuardTest = testsupport::ChatStoreTest;

// A guarded handle on a pool of its own whose statements pass through observe first.
Result<Database> guardedPool(const std::function<Result<orm::Session>(orm::Options)>& open,
                             std::function<void(const std::string&)> observe) {
  // The observer keeps its own copy of observe, since it outlives this function. What the callback
  // captures by reference must outlive the returned handle, so the tests declare their flags
  // before it.
  orm::Options options;
  options.observer.before = [observe](const Context&, const orm::StatementInfo& s) -> Status {
    observe(std::string(s.sql));
    return Ok();
  };
  Result<orm::Session> s = open(options);
  if (!s) return Fail(s.error());
  Database db(*s, false);
  // The observer is already in place here, so a statement sent while the guards are enabled would
  // reach observe as well.
  if (Status st = db.EnableAccountDeletionGuards(Context::Background()); !st) {
    return Fail(st.error());
  }
  return db;
}

TEST_F(ThreadGuardTest, LockOrderAndPlainStatementsWithTheGuardOff) {
  SeedThread("th1");
  statements_.Clear();
  ZELNOR_ASSERT_OK(StartTurn(plain_, ctx_, "th1", 1));
  std::vector<std::string> sql = statements_.Sql();
  // Exactly one statement: without the guard there is neither a transaction nor a read ahead of
  // the update. The assert also protects the sql[0] below.
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_TRUE(sql[0].starts_with("UPDATE \"threads\" SET")) << sql[0];
  EXPECT_EQ(sql[0].find("advisory"), std::string::npos);

  statements_.Clear();
  ZELNOR_ASSERT_OK(StartTurn(guarded_, ctx_, "th1", 2));
  sql = statements_.Sql();
  // The unlocked read and the project read, then the transaction: shared fence locks, the
  // per-thread lock, the row lock, the write.
  std::vector<std::string> shape;
  // Reduces the statements to the steps whose order matters. What matches no branch, such as the
  // unlocked read and the project read, is left out.
  for (const std::string& s : sql) {
    if (s == "BEGIN" || s == "COMMIT") {
      shape.push_back(s);
    } else if (s.find("pg_advisory_xact_lock_shared") != std::string::npos) {
      // Consecutive shared locks count as one step, so the test does not depend on how many the
      // guard takes.
      if (shape.empty() || shape.back() != "shared") shape.push_back("shared");
    } else if (s.find("pg_advisory_xact_lock(") != std::string::npos) {
      // The open parenthesis belongs to the pattern: it keeps pg_advisory_xact_lock_shared from
      // matching here.
      shape.push_back("thread");
    } else if (s.find("\"threads\"") != std::string::npos && s.ends_with("FOR UPDATE")) {
      shape.push_back("row");
    } else if (s.starts_with("UPDATE \"threads\"")) {
      shape.push_back("update");
    }
  }
  EXPECT_EQ(shape,
            (std::vector<std::string>{"BEGIN", "shared", "thread", "row", "update", "COMMIT"}))
      << testing::PrintToString(sql);
  EXPECT_EQ(Read().CurrentChatTurn, 2);
}

TEST_F(ThreadGuardTest, GuardedUpsertWaitsForThePerThreadLock) {
  SeedThread("th1");
  Result<orm::Session> holder = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(holder);
  // Takes the per-thread lock inside the open transaction. PostgreSQL holds a transaction-level
  // advisory lock until commit or rollback, so the Rollback below is what lets the writer go on.
  ZELNOR_ASSERT_OK(LockThreadDeletionWrite(guarded_.WithTx(*holder), ctx_, "th1"));
  // The writer needs a session of its own: PostgreSQL grants an advisory lock again to the session
  // that already holds it, so sharing the holder's connection would show no wait.
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  Database waiting(*other, false);
  ZELNOR_ASSERT_OK(waiting.EnableAccountDeletionGuards(ctx_));
  // Atomic because it is read while the writer runs; upserted is a plain Status and is read only
  // after the join.
  std::atomic<bool> done{false};
  Status upserted;
  std::thread writer([&] {
    ThreadPO next = Thread("th1");
    next.Title = "after";
    upserted = UpsertThread(waiting, ctx_, &next);
    done = true;
  });
  // Wait until the server shows the writer waiting on an advisory lock.
  bool seen = false;
  // At most 6000 rounds with 10 ms of sleep, about a minute plus the time of the queries. A failed
  // count gives -1 and is polled again.
  for (int i = 0; i < 6000 && !seen; ++i) {
    seen = Count(
               "SELECT COUNT(*) FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity WHERE "
               "datname = current_database()) AND locktype = 'advisory' AND NOT granted") > 0;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(done.load());
  // An ordinary read does not wait for advisory locks, so it returns at once and shows the title
  // from before the upsert.
  EXPECT_EQ(Read().Title, "chat");
  ZELNOR_ASSERT_OK(holder->Rollback(ctx_));
  writer.join();
  ZELNOR_ASSERT_OK(upserted);
  EXPECT_EQ(Read().Title, "after");
}

TEST_F(ThreadGuardTest, OwnerChangeBetweenReadAndLocksWritesNothing) {
  SeedThread("th1");
  std::atomic<bool> moved{false};
  Result<Database> db =
      guardedPool([&](orm::Options o) { return OpenSession(std::move(o)); },
                  [&](const std::string& sql) {
                    // Runs just before the first shared lock is sent, when StartTurn has already
                    // read owner 7. The exchange lets the change happen once, even if more shared
                    // locks follow.
                    if (sql.find("pg_advisory_xact_lock_shared") != std::string::npos &&
                        !moved.exchange(true)) {
                      ZELNOR_ASSERT_OK(
                          db_.Exec(ctx_, "UPDATE threads SET user_id = 8 WHERE thread_id = 'th1'"));
                    }
                  });
  ZELNOR_ASSERT_OK(db);
  Status st = StartTurn(*db, ctx_, "th1", 3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), ErrAccountDeletionScopeChanged);
  ThreadPO after = Read();
  // Owner 8 proves that the change took place; turn 0 instead of 3 proves that StartTurn wrote
  // nothing.
  EXPECT_EQ(after.UserID, 8);
  EXPECT_EQ(after.CurrentChatTurn, 0);
}

TEST_F(ThreadGuardTest, FenceRefusesCreateAndStartButNotCompletions) {
  // Current turn 1 over completed turn 0 leaves a running turn for CompleteTurn to finish below.
  SeedThread("th1", 1, 0);
  FenceUser(7);
  const std::vector<std::string> before = Dump();
  ThreadPO t = Thread("th2");
  Status created = CreateThread(guarded_, ctx_, t);
  Status started = StartTurn(guarded_, ctx_, "th1", 2);
  // The upsert names th2, which was not created, so it too would add a row for the fenced user.
  Status upserted = UpsertThread(guarded_, ctx_, &t);
  for (const Status* st : {&created, &started, &upserted}) {
    ASSERT_FALSE(st->ok());
    EXPECT_TRUE(st->error().Is(ErrAccountDeleting)) << st->error().Text();
  }
  EXPECT_EQ(Dump(), before);
  ZELNOR_ASSERT_OK(CompleteTurn(guarded_, ctx_, "th1", 1));
  // The clock moves after CompleteTurn, so the time checked below can only come from
  // UpdateLastActivity.
  clock_.Advance(std::chrono::minutes(1));
  ZELNOR_ASSERT_OK(UpdateLastActivity(guarded_, ctx_, "th1"));
  ThreadPO got = Read();
  EXPECT_EQ(got.CompletedChatTurn, 1);
  EXPECT_TRUE(got.LastActivityAt.Equal(clock_.StoredNow()));
  ZELNOR_ASSERT_OK(UpdateThread(guarded_, ctx_, "th1", {.Title = "renamed"}));
  // Deletion comes last because the calls and the Read above need the row.
  ZELNOR_ASSERT_OK(DeleteThread(guarded_, ctx_, "th1"));
}

// A backend that dies after the guard's locks, before the write, leaves nothing written.
TEST_F(ThreadGuardTest, TerminatedBackendLeavesNothing) {
  SeedThread("th1");
  const std::vector<std::string> before = Dump();
  std::atomic<bool> killed{false};
  Result<Database> db = guardedPool(
      [&](orm::Options o) { return OpenSession(std::move(o)); },
      [&](const std::string& sql) {
        // Fires before the INSERT is sent, with the guarded transaction open and waiting for its
        // next statement. PostgreSQL reports such a backend as 'idle in transaction', which is how
        // the query finds it; another open transaction in this database would be ended too.
        if (sql.starts_with("INSERT INTO \"threads\"") && !killed.exchange(true)) {
          Result<int64_t> n = db_.Exec(
              ctx_,
              "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
              "current_database() AND pid <> pg_backend_pid() AND state = 'idle in transaction'");
          ZELNOR_ASSERT_OK(n);
        }
      });
  ZELNOR_ASSERT_OK(db);
  ThreadPO next = Thread("th1");
  next.Title = "lost";
  // Title and turn both differ from the seeded row, so a write that survived would change the
  // dump.
  next.CurrentChatTurn = 4;
  Status st = UpsertThread(*db, ctx_, &next);
  // Shows that the INSERT was reached; without this an earlier refusal would pass the checks below
  // as well.
  EXPECT_TRUE(killed.load());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(Dump(), before);
}

// Sixteen connections mix every guarded and unguarded write on one thread: only the losing-race
// answers are tolerated, never a deadlock or the deadline.
TEST_F(ThreadGuardTest, MixedWritersOnOneThreadEndWithoutDeadlock) {
  SeedThread("th1");
  constexpr int kWriters = 16;
  constexpr int kRounds = 8;
  auto [deadline, stop] = WithTimeout(ctx_, std::chrono::seconds(120));
  // Filled completely before the first thread starts, so the references the writers take into it
  // stay valid. Each handle has a session of its own.
  std::vector<Database> handles;
  for (int i = 0; i < kWriters; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    handles.emplace_back(*s, false);
    ZELNOR_ASSERT_OK(handles.back().EnableAccountDeletionGuards(ctx_));
  }
  std::latch start(kWriters);
  // One list per writer: no two threads touch the same one, so no lock is needed, and they are
  // read after the joins.
  std::vector<std::vector<Error>> failures(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&, i] {
      const Database& db = handles[i];
      // Holds each writer until all 16 have arrived, so that their first writes overlap.
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        ThreadPO t = Thread("th1");
        t.CurrentChatTurn = round;
        Status st;
        // Shifts the operation by writer and round: writer 3 completes in round 0, deletes in
        // round 1 and creates in round 2. With 16 writers, all five operations occur in every
        // round.
        switch ((i + round) % 5) {
          case 0:
            st = CreateThread(db, deadline, t);
            break;
          case 1:
            st = UpsertThread(db, deadline, &t);
            break;
          case 2:
            st = StartTurn(db, deadline, "th1", round + 1);
            break;
          case 3:
            st = CompleteTurn(db, deadline, "th1", round);
            break;
          default:
            st = DeleteThread(db, deadline, "th1");
            break;
        }
        if (!st) failures[i].push_back(st.error());
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (const std::vector<Error>& errs : failures) {
    for (const Error& e : errs) {
      // Creates can meet a stored th1 and deletes can take it from under the others, so these
      // errors are normal here. Any other, a deadlock report included, fails the test.
      const bool expected = orm::IsUniqueViolation(e) || e.Is(orm::ErrRecordNotFound) ||
                            e.Is(ErrAccountDeletionScopeChanged) ||
                            e.Is(ErrThreadTurnBelowCompleted);
      EXPECT_TRUE(expected) << e.Text();
    }
  }
  EXPECT_TRUE(deadline.Err().IsNil());
}

}  // namespace
}  // namespace zelnor::database
