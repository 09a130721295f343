/*
 * Runs the fact store against PostgreSQL while transactions overlap or break off midway. The race
 * tests keep one transaction open, or start threads together, so that others meet its locks. The
 * fault tests make a callback, a server process or a store operation fail and then count rows, to
 * show that no half-written fact stays. A store built with NewStore on an open transaction works
 * inside it, so there the test decides when locks go and what is committed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::nativeprotocol {
namespace {

class FactStoreRaceTest : public testsupport::FactStoreTest {
 protected:
  // Waits until `backends` backends of this database wait for a lock; fails after a minute.
  void AwaitLockWaiters(int backends) {
    ASSERT_TRUE(testsupport::WaitForLockWaiters(db_, ctx_, backends))
        << "no backend waits for the lock";
  }
};

TEST_F(FactStoreRaceTest, TwoTransactionsPutDifferentFactsUnderOneKey) {
  Result<orm::Session> pool = OpenSession();
  ZELNOR_ASSERT_OK(pool);
  const std::string key(64, 'c');
  // Each round has its own key, 63 times 'c' plus 'd' or 's', so the second round does not meet
  // the row of the first. With 'd' the loser writes "B" against "A", with 's' both write "A".
  for (bool samePayload : {false, true}) {
    const std::string k = key.substr(0, 63) + (samePayload ? "s" : "d");
    Result<orm::Session> first = db_.Begin(ctx_);
    Result<orm::Session> second = pool->Begin(ctx_);
    ASSERT_TRUE(first.has_value() && second.has_value());
    Result<bool> firstPut =
        putPayloadInserted<NativeCoreCallPO>(ctx_, *first, scopeKey_, k, "\"A\"");
    ASSERT_TRUE(firstPut.has_value() && *firstPut);
    Result<bool> secondPut = false;
    // This insert waits on the key that the open first transaction has taken, so it needs a thread
    // of its own. Committing before it waits would test two writes in sequence and not the race,
    // hence the wait for one blocked backend.
    std::thread loser([&] {
      secondPut = putPayloadInserted<NativeCoreCallPO>(ctx_, *second, scopeKey_, k,
                                                       samePayload ? "\"A\"" : "\"B\"");
    });
    AwaitLockWaiters(1);
    ZELNOR_ASSERT_OK(first->Commit(ctx_));
    loser.join();
    if (samePayload) {
      ZELNOR_ASSERT_OK(secondPut);
      EXPECT_FALSE(*secondPut);  // a replay, not an insert
    } else {
      ASSERT_FALSE(secondPut.has_value());
      EXPECT_TRUE(secondPut.error().Is(ErrConflict)) << secondPut.error().Text();
    }
    ZELNOR_ASSERT_OK(second->Rollback(ctx_));
    std::string stored;
    ASSERT_TRUE(*db_.ScanRow(ctx_, &stored,
                             "SELECT convert_from(payload, 'UTF8') FROM agent_native_core_calls "
                             "WHERE key = ?",
                             k));
    EXPECT_EQ(stored, "\"A\"");
  }
}

TEST_F(FactStoreRaceTest, WritersOfOneSessionSerialiseWithoutDeadlock) {
  Request r = Prepared({"h1"});
  constexpr int kWriters = 32;
  std::vector<PendingCall> calls;
  for (int i = 0; i < kWriters; ++i) calls.push_back({"c-" + std::to_string(i), "call"});
  orm::Options options;
  options.max_open = kWriters;
  Result<orm::Session> pool = OpenSession(options);
  ZELNOR_ASSERT_OK(pool);
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(120));
  std::atomic<int> start{0};
  std::vector<Status> results(kWriters);
  std::vector<Enqueued> enqueues(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i, ctx = ctx] {
      Store store = NewStore(*pool);
      // The counter is a starting gate: no writer passes until all 32 threads are running, so
      // their store calls overlap.
      start.fetch_add(1);
      while (start.load() < kWriters) std::this_thread::yield();
      const std::string id = "c-" + std::to_string(i);
      // Even writers store early feedback and then bind the call, odd ones bind first and then
      // save feedback. Both work on the same session, so locks taken in differing order would show
      // here as a deadlock.
      if (i % 2 == 0) {
        results[i] =
            store.RecordFeedback(ctx, scope_, session_, ToolAnswer(id, std::to_string(i), r.ID));
        if (results[i].ok())
          results[i] = store.RegisterCall(ctx, scope_, session_, Bound(id, "call", r.ID));
      } else {
        results[i] = store.RegisterCall(ctx, scope_, session_, Bound(id, "call", r.ID));
        if (results[i].ok()) {
          results[i] = store.SaveFeedback(ctx, scope_, session_, ToolAnswer(id, std::to_string(i)));
        }
      }
      // Only writer 0 confirms the pause, and it names all 32 calls. The others may reach the
      // store before or after it, so bindings and feedback must be accepted on both sides of the
      // pause.
      if (i == 0 && results[i].ok()) results[i] = store.ConfirmPause(ctx, scope_, session_, calls);
      // Whether a writer finds the session complete depends on timing, so false is accepted and
      // only an error counts.
      Result<bool> resumed = store.TryResume(ctx, scope_, session_, Recorder(&enqueues[i]));
      if (!resumed) results[i] = resumed.error();
    });
  }
  for (std::thread& t : writers) t.join();
  for (int i = 0; i < kWriters; ++i) {
    ZELNOR_EXPECT_OK(results[i]) << i << ": " << results[i].error().Text();
  }
  EXPECT_EQ(Rows<NativeCoreSessionPO>(), 1);
  EXPECT_EQ(Rows<NativeCoreCallPO>(), kWriters);
  EXPECT_EQ(Rows<NativeCoreFeedbackPO>(), kWriters);
  Enqueued enqueued;
  ASSERT_TRUE(*store_.TryResume(ctx_, scope_, session_, Recorder(&enqueued)));
  EXPECT_EQ(enqueued.resume.ToolResults.size(), static_cast<size_t>(kWriters));
}

TEST_F(FactStoreRaceTest, SessionsDoNotBlockEachOther) {
  Request r = Prepared({"h1"});
  Result<orm::Session> pool = OpenSession();
  ZELNOR_ASSERT_OK(pool);
  const Session other{"conv-1", "sess-2"};
  Result<orm::Session> holder = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(holder);
  ZELNOR_ASSERT_OK(
      NewStore(*holder).RecordFeedback(ctx_, scope_, session_, ToolAnswer("c", "1", r.ID)));
  // The session row of session_ is locked until holder ends. Another session goes ahead...
  {
    Result<orm::Session> tx = pool->Begin(ctx_);
    ZELNOR_ASSERT_OK(tx);
    // SET LOCAL ends with the transaction, so the pooled connection goes back without the
    // time-out. Ten seconds turn an unwanted wait into an error.
    ZELNOR_ASSERT_OK(tx->Exec(ctx_, "SET LOCAL lock_timeout = '10s'"));
    Status st = NewStore(*tx).RecordFeedback(ctx_, scope_, other, ToolAnswer("c", "1", r.ID));
    ZELNOR_EXPECT_OK(st);
    ZELNOR_ASSERT_OK(tx->Commit(ctx_));
  }
  // ...while a writer of the same session waits for it (here: gives up on a lock time-out).
  {
    Result<orm::Session> tx = pool->Begin(ctx_);
    ZELNOR_ASSERT_OK(tx);
    ZELNOR_ASSERT_OK(tx->Exec(ctx_, "SET LOCAL lock_timeout = '50ms'"));
    Status st = NewStore(*tx).RegisterCall(ctx_, scope_, session_, Bound("c", "call", r.ID));
    ASSERT_FALSE(st.ok());
    const orm::DbError* db = st.error().As<orm::DbError>();
    ASSERT_NE(db, nullptr) << st.error().Text();
    // 55P03 is PostgreSQL's lock_not_available. It proves that the call failed by waiting and not
    // by a refused binding, and that the database error stays reachable through the store's error.
    EXPECT_EQ(db->sqlstate, "55P03");
    ZELNOR_ASSERT_OK(tx->Rollback(ctx_));
  }
  ZELNOR_ASSERT_OK(holder->Commit(ctx_));
  ZELNOR_EXPECT_OK(store_.RegisterCall(ctx_, scope_, session_, Bound("c", "call", r.ID)));
}

// ---- faults

TEST_F(FactStoreRaceTest, AnEnqueueErrorRollsBackTheAttempt) {
  Request r = Prepared({"h1"});
  // A row that the callback writes to this table through tx shows whether its own work is undone
  // together with the failed attempt.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "CREATE TABLE resume_probe (resume_key text)"));
  // With pause, binding and answer stored the session is complete, so TryResume gets as far as the
  // callback.
  ZELNOR_ASSERT_OK(store_.ConfirmPause(ctx_, scope_, session_, {{"c", "call"}}));
  ZELNOR_ASSERT_OK(store_.RegisterCall(ctx_, scope_, session_, Bound("c", "call", r.ID)));
  ZELNOR_ASSERT_OK(store_.SaveFeedback(ctx_, scope_, session_, ToolAnswer("c", "1")));
  const int64_t rows = AllRows();
  const Error full = Errorf("delivery queue is full");
  Result<bool> resumed = store_.TryResume(
      ctx_, scope_, session_,
      [&](orm::Session& tx, const std::string& key, const Resume&) -> Status {
        Result<int64_t> n = tx.Exec(ctx_, "INSERT INTO resume_probe VALUES (?)", key);
        if (!n) return Fail(n.error());
        return full;
      });
  ASSERT_FALSE(resumed.has_value());
  EXPECT_TRUE(resumed.error().Is(full));
  int64_t probes = -1;
  ASSERT_TRUE(*db_.ScanRow(ctx_, &probes, "SELECT count(*) FROM resume_probe"));
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(AllRows(), rows);
}

TEST_F(FactStoreRaceTest, ABackendKilledInsideAnObservedApprovalLeavesNothing) {
  ZELNOR_ASSERT_OK(store_.ConfirmPause(ctx_, scope_, session_, {{"a", "approval"}}));
  const int64_t rows = AllRows();
  // Zero means disarmed: the hook lets every statement through until a process id is stored here.
  std::atomic<int64_t> victim{0};
  orm::Session killer = db_;
  orm::Options options;
  options.observer.before = [&](const Context& ctx, const orm::StatementInfo& s) -> Status {
    if (victim.load() == 0 || !s.sql.starts_with(R"(INSERT INTO "agent_native_core_feedback")")) {
      return Ok();
    }
    // Taking the id and resetting it in one step makes the hook fire once. The zero left behind
    // later proves that the insert was reached.
    const int64_t pid = victim.exchange(0);
    Result<int64_t> sent = killer.Exec(ctx, "SELECT pg_terminate_backend(?)", pid);
    if (!sent) return Fail(sent.error());
    // pg_terminate_backend only sends a signal, so the loop polls until the process is gone;
    // otherwise the insert might still get through.
    for (int i = 0; i < 20000; ++i) {  // until the server has let the backend go
      int64_t alive = 0;
      Result<bool> got =
          killer.ScanRow(ctx, &alive, "SELECT count(*) FROM pg_stat_activity WHERE pid = ?", pid);
      if (!got) return Fail(got.error());
      if (alive == 0) break;
    }
    // Ok lets the insert go out, so the store itself meets the broken connection and not an error
    // from the hook.
    return Ok();
  };
  Result<orm::Session> pool = OpenSession(options);
  ZELNOR_ASSERT_OK(pool);
  Result<orm::Session> tx = pool->Begin(ctx_);
  ZELNOR_ASSERT_OK(tx);
  int64_t pid = 0;
  ASSERT_TRUE(*tx->ScanRow(ctx_, &pid, "SELECT pg_backend_pid()"));
  // Armed only now, with the id of the very backend that runs this transaction and so the store
  // call below.
  victim = pid;
  Status st = NewStore(*tx).RegisterObservedApprovalCall(
      ctx_, scope_, session_, Bound("a", "approval", std::string(64, '9')));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(victim.load(), 0) << "the denial was never written";
  (void)tx->Rollback(ctx_);
  EXPECT_EQ(Rows<NativeCoreCallPO>(), 0);
  EXPECT_EQ(Rows<NativeCoreFeedbackPO>(), 0);
  EXPECT_EQ(AllRows(), rows);
  // The same call afterwards is bound and denied whole.
  ZELNOR_ASSERT_OK(store_.RegisterObservedApprovalCall(
      ctx_, scope_, session_, Bound("a", "approval", std::string(64, '9'))));
  EXPECT_EQ(Rows<NativeCoreCallPO>(), 1);
  EXPECT_EQ(Rows<NativeCoreFeedbackPO>(), 1);
}

TEST_F(FactStoreRaceTest, AFailingOperationRollsBackToItsSavepointOnly) {
  Result<orm::Session> tx = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(tx);
  Store store = NewStore(*tx);
  Request r = NewReq({Member("h1")});
  ZELNOR_ASSERT_OK(store.RegisterRequest(ctx_, scope_, r));
  ZELNOR_ASSERT_OK(store.ConfirmPause(ctx_, scope_, session_, {{"a", "approval"}}));
  // Locks (and writes) a new session, then finds no pause: the session fact goes with the failure.
  const Session fresh{"conv-2", "sess-9"};
  statements_.Clear();
  Status failed =
      store.RegisterObservedApprovalCall(ctx_, scope_, fresh, Bound("a", "approval", r.ID));
  EXPECT_TRUE(failed.error().Is(ErrConflict)) << failed.error().Text();
  std::vector<std::string> sql = statements_.Sql();
  EXPECT_TRUE(sql.front().starts_with("SAVEPOINT")) << sql.front();
  EXPECT_TRUE(sql.back().starts_with("ROLLBACK TO SAVEPOINT")) << sql.back();
  // The caller's transaction goes on and commits what it wrote before and after.
  ZELNOR_ASSERT_OK(
      store.RegisterObservedApprovalCall(ctx_, scope_, session_, Bound("a", "approval", r.ID)));
  ZELNOR_ASSERT_OK(tx->Commit(ctx_));
  // One session row and not two: the one for fresh went with the savepoint, while session_ stayed.
  // There is no feedback because r is registered, so its approval is not denied on the spot.
  EXPECT_EQ(Rows<NativeCoreRequestPO>(), 1);
  EXPECT_EQ(Rows<NativeCoreSessionPO>(), 1);
  EXPECT_EQ(Rows<NativeCoreCallPO>(), 1);
  EXPECT_EQ(Rows<NativeCoreFeedbackPO>(), 0);
}

}  // namespace
}  // namespace zelnor::nativeprotocol
