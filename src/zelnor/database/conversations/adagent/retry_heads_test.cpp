/*
 * Tests retry heads against a real database: filtering by scope, claiming by age and in a race,
 * saving after a lost claim, and the operation and head checks behind a cancellation. The
 * constants and builders describe one consistent retry, and the case tables alter one thing at a
 * time, so a refusal can be traced to that change. The main fixture seeds and reads rows with
 * plain queries, apart from the functions under test. Tests of concurrency open further sessions
 * so that statements really compete. A small SQLite fixture repeats the read, claim and head check
 * with json_extract.
 */
#include "zelnor/database/conversations/adagent/retry_heads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/conversations/adagent/retry_heads_internal.h"
#include "zelnor/database/native/nativeprotocol/delivery_testing.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// Several payloads below spell "lane-a" out in their JSON text, so a change here has to be made
// there too.
constexpr const char* kHeadLane = "lane-a";
constexpr int64_t kHeadUser = 7;
// Serves both as the credential inside the receipt and as the command id of the operation's row.
constexpr const char* kHeadCredential = "native_retry_cred-1";

// The binding the cancellation checks run for: task-1 on run-1 of user 7, lane kHeadLane.
nativeprotocol::NativeProtocolBinding HeadBinding() {
  nativeprotocol::NativeProtocolBinding b;
  b.TaskID = "task-1";
  b.RunID = "run-1";
  b.UserID = kHeadUser;
  b.BackendLane = kHeadLane;
  return b;
}

// A retry's receipt for the binding under the credential.
NativeProtocolRetryReceipt HeadReceipt(const std::string& credential = kHeadCredential) {
  NativeProtocolRetryReceipt r;
  r.OperationCredential = credential;
  // Has to equal the first member of the view in HeadPayload, or the head check refuses the pair.
  r.UserOperationID = "user-op-1";
  r.TaskID = "task-1";
  r.RunID = "run-1";
  // In order: member id, attempt id and config hash, which the head cases change one by one.
  r.Ref = {"member-1", "attempt-1", "config-1"};
  // The head check does not compare this value; the receipt test reads it to see that the stored
  // receipt came back.
  r.WorkflowRunID = "wf-1";
  return r;
}

// A payload that passes each comparison of the head check for HeadBinding and HeadReceipt. Its
// view repeats the receipt's user-op-1 and the binding's task-1, as that check demands.
AdGenerationRetryHeadPayload HeadPayload(const std::string& credential = kHeadCredential) {
  AdGenerationRetryHeadPayload p;
  p.RuntimeScope = kHeadLane;
  p.UserID = kHeadUser;
  p.CancelID = "cancel-1";
  p.Receipt = HeadReceipt(credential);
  p.View = {"user-op-1", "task-1"};
  return p;
}

// Adds seeding and read-back of task commands to the base fixture, whose session, store, clock and
// statement record the tests share.
class AdRetryHeadTest : public testsupport::TimelineTablesTest<> {
 protected:
  // Stores a head and returns the copy that was created, with the seeded attempts, so a test can
  // use it as a worker's read. The time is written by a second statement, which gives the row
  // exactly the age asked for; the returned copy is not refreshed with it.
  AgentPlatformTaskCommandPO SeedHead(const std::string& id, const std::string& status,
                                      int64_t attempts, const std::string& payload, Time updated) {
    AgentPlatformTaskCommandPO cmd = testsupport::NewTaskCommand(id, "task-1", status, attempts);
    // Replaces the type set by NewTaskCommand, which the head query would not select.
    cmd.CommandType = std::string(kAdGenerationRetryCommandType);
    cmd.PayloadJSON = orm::Json(payload);
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &cmd));
    Result<int64_t> n = db_.Model<AgentPlatformTaskCommandPO>()
                            .Where("command_id = ?", id)
                            .UpdateColumn(ctx_, "updated_at", updated);
    ZELNOR_EXPECT_OK(n);
    return cmd;
  }
  // The payload holds just the scope. That is enough for read, claim and save, which do not decode
  // it, but not for the head check.
  AgentPlatformTaskCommandPO SeedPending(const std::string& id,
                                         const std::string& lane = kHeadLane) {
    return SeedHead(id, "pending", 0, R"({"runtime_scope":")" + lane + R"("})", clock_.Now());
  }
  // The row is stored under kHeadCredential whatever the receipt says. A case that alters the
  // receipt's credential therefore still finds the row and fails at the comparison, not at the
  // lookup.
  void SeedReceiptCommand(const std::string& status, int64_t actor = kHeadUser,
                          const NativeProtocolRetryReceipt& receipt = HeadReceipt()) {
    nativeProtocolRetryOperation op;
    op.Actor = actor;
    op.Receipt = receipt;
    AgentPlatformTaskCommandPO cmd =
        testsupport::NewTaskCommand(kHeadCredential, "task-1", status, 1);
    cmd.CommandType = std::string(kNativeRetryCommandType);
    cmd.PayloadJSON = orm::Json(*json::Marshal(op));
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &cmd));
  }
  // Looks the row up by id alone, without scope or type. A failed read fails the test and yields a
  // default record.
  AgentPlatformTaskCommandPO Stored(const std::string& id) {
    AgentPlatformTaskCommandPO cmd;
    ZELNOR_EXPECT_OK(
        db_.Model<AgentPlatformTaskCommandPO>().Where("command_id = ?", id).First(ctx_, &cmd));
    return cmd;
  }
};

// Each id that must not be found misses for its own reason: head-b has the right type but another
// lane, cancel-x the right lane but another type, and head-none has no row.
TEST_F(AdRetryHeadTest, ReadsOnlyHeadsOfTheScope) {
  SeedPending("head-a");
  SeedPending("head-b", "lane-b");
  AgentPlatformTaskCommandPO other =
      testsupport::NewTaskCommand("cancel-x", "task-1", "pending", 0);
  other.PayloadJSON = orm::Json(R"({"runtime_scope":"lane-a"})");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &other));
  Result<AgentPlatformTaskCommandPO> a =
      ReadAdGenerationRetryHead(store_, ctx_, kHeadLane, "head-a", true);
  ZELNOR_ASSERT_OK(a);
  EXPECT_EQ(a->Status, "pending");
  for (const char* id : {"head-b", "cancel-x", "head-none"}) {
    SCOPED_TRACE(id);
    Result<AgentPlatformTaskCommandPO> r =
        ReadAdGenerationRetryHead(store_, ctx_, kHeadLane, id, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound));
  }
  // The scope is bound, the path is text of the statement.
  statements_.Clear();
  (void)ReadAdGenerationRetryHead(store_, ctx_, "x' OR '1'='1", "head-a", false);
  // Guards front() on the next line, which needs at least one recorded statement.
  ASSERT_FALSE(statements_.Statements().empty());
  // Had the scope been pasted into the SQL, its leading x' would show up in the statement text.
  EXPECT_EQ(statements_.Sql().front().find("x'"), std::string::npos);
}

// Age is set through the seeded updated_at and the now passed in, so the test covers the 60 s
// bound without waiting.
TEST_F(AdRetryHeadTest, StaleProcessingHeadIsClaimableAfterSixtySeconds) {
  // The stored time is later compared with this value for equality. The claim truncates to
  // microseconds, so a finer time would not match.
  const Time now = clock_.StoredNow();
  struct Case {
    const char* name;
    std::string status;
    std::chrono::seconds age;
    bool claimed;
  };
  // 59 s and 60 s lie on either side of the bound, which is inclusive. The succeeded head is 600 s
  // old, to show that age alone does not make a head claimable.
  const std::vector<Case> cases = {
      {"pending", "pending", std::chrono::seconds(0), true},
      {"processing 59 s", "processing", std::chrono::seconds(59), false},
      {"processing 60 s", "processing", std::chrono::seconds(60), true},
      {"processing 61 s", "processing", std::chrono::seconds(61), true},
      {"succeeded", "succeeded", std::chrono::seconds(600), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of earlier cases stay in the table, so each case needs an id of its own.
    const std::string id = "stale-" + std::to_string(n++);
    AgentPlatformTaskCommandPO head =
        SeedHead(id, c.status, 3, R"({"runtime_scope":"lane-a"})", now.Add(-c.age));
    Result<bool> claimed = ClaimAdGenerationRetryHead(store_, ctx_, kHeadLane, &head, now);
    ZELNOR_ASSERT_OK(claimed);
    EXPECT_EQ(*claimed, c.claimed);
    const AgentPlatformTaskCommandPO stored = Stored(id);
    // From 3, a claim leads to 4 and a refusal leaves 3, in the row and in the caller's copy
    // alike.
    EXPECT_EQ(stored.Attempts, c.claimed ? 4 : 3);
    EXPECT_EQ(head.Attempts, c.claimed ? 4 : 3);
    if (c.claimed) {
      EXPECT_EQ(stored.Status, "processing");
      EXPECT_EQ(head.Status, "processing");
      EXPECT_EQ(stored.UpdatedAt, now);
    }
  }
}

// The nanoseconds 123456789 are cut to 123456000; rounding would have given 123457000.
TEST_F(AdRetryHeadTest, ClaimWritesTheCallersTimeInWholeMicroseconds) {
  AgentPlatformTaskCommandPO head = SeedPending("micro");
  const Time now = Time::FromUnix(1800000000, 123456789);
  ASSERT_EQ(ClaimAdGenerationRetryHead(store_, ctx_, kHeadLane, &head, now), true);
  EXPECT_EQ(Stored("micro").UpdatedAt, Time::FromUnix(1800000000, 123456000));
}

// All workers hold the same read with attempts 0. The first update turns the row to 1, after which
// the condition "attempts = 0" matches for nobody else.
TEST_F(AdRetryHeadTest, ExactlyOneOfNWorkersClaims) {
  SeedPending("race");
  const AgentPlatformTaskCommandPO read = Stored("race");
  constexpr int kWorkers = 8;
  // 1 is a win, 0 a loss and -1 a worker without a session or with an error, so a failure cannot
  // pass for a loss. Each thread writes just its own element, which needs no lock.
  std::vector<int> won(kWorkers, -1);
  testsupport::RunAtOnce(kWorkers, [&](int i) {
    // A session per worker lets the updates overlap in the database.
    Result<orm::Session> s = OpenSession();
    if (!s) return;
    // A winning claim writes to the head it is given, so the threads must not share one.
    AgentPlatformTaskCommandPO mine = read;
    Result<bool> claimed =
        ClaimAdGenerationRetryHead(Database(*s, false), ctx_, kHeadLane, &mine, clock_.Now());
    won[i] = claimed ? (*claimed ? 1 : 0) : -1;
  });
  int winners = 0;
  for (int w : won) {
    EXPECT_NE(w, -1);
    winners += w == 1;
  }
  EXPECT_EQ(winners, 1);
  // Also shows that the losing claims added nothing: the value is 1, not 8.
  EXPECT_EQ(Stored("race").Attempts, 1);
}

// Both copies start at attempts 0. The claim moves the row and the first copy to 1, so a save from
// the second copy expects 0 and conflicts, while a save from the first expects 1 and stores 2.
TEST_F(AdRetryHeadTest, SaveByTheWorkerThatLostConflicts) {
  SeedPending("save");
  AgentPlatformTaskCommandPO first = Stored("save");
  AgentPlatformTaskCommandPO second = first;
  ASSERT_EQ(ClaimAdGenerationRetryHead(store_, ctx_, kHeadLane, &first, clock_.StoredNow()), true);
  EXPECT_EQ(ClaimAdGenerationRetryHead(store_, ctx_, kHeadLane, &second, clock_.StoredNow()),
            false);
  Status lost = SaveAdGenerationRetryHead(store_, ctx_, kHeadLane, second,
                                          R"({"runtime_scope":"lane-a","x":1})", "succeeded");
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().Is(nativeprotocol::ErrConflict));
  // Neither the lost claim nor the refused save touched the loser's copy.
  EXPECT_EQ(second.Attempts, 0);
  Status won = SaveAdGenerationRetryHead(store_, ctx_, kHeadLane, first,
                                         R"({"runtime_scope":"lane-a","x":2})", "succeeded");
  ZELNOR_ASSERT_OK(won);
  const AgentPlatformTaskCommandPO stored = Stored("save");
  EXPECT_EQ(stored.Status, "succeeded");
  EXPECT_EQ(stored.Attempts, 2);
  // The space after the colon is PostgreSQL's own jsonb output; the text that was saved had none.
  EXPECT_NE(stored.PayloadJSON.text.find("\"x\": 2"), std::string::npos) << stored.PayloadJSON.text;
  // The claim of a worker that read before the save fails.
  EXPECT_EQ(ClaimAdGenerationRetryHead(store_, ctx_, kHeadLane, &first, clock_.StoredNow()), false);
}

TEST_F(AdRetryHeadTest, OperationReceiptChecks) {
  struct Case {
    const char* name;
    std::string status;
    // actor is the user named in the stored operation, user the one who asks; the cases vary them
    // separately.
    int64_t actor;
    int64_t user;
    std::string credential;
    std::function<void(NativeProtocolRetryReceipt&)> change;
    const Error* want;  // nullptr: accepted
  };
  // Status is part of the lookup, so an operation that has not succeeded counts as not found. The
  // other refusals are conflicts, raised either from the arguments before the lookup or from the
  // decoded operation after it.
  const std::vector<Case> cases = {
      {"accepted", "succeeded", kHeadUser, kHeadUser, kHeadCredential, [](auto&) {}, nullptr},
      {"empty credential", "succeeded", kHeadUser, kHeadUser, "", [](auto&) {},
       &nativeprotocol::ErrConflict},
      {"another user", "succeeded", kHeadUser, 8, kHeadCredential, [](auto&) {},
       &nativeprotocol::ErrConflict},
      {"not succeeded", "pending", kHeadUser, kHeadUser, kHeadCredential, [](auto&) {},
       &orm::ErrRecordNotFound},
      {"another actor", "succeeded", 8, kHeadUser, kHeadCredential, [](auto&) {},
       &nativeprotocol::ErrConflict},
      {"receipt credential", "succeeded", kHeadUser, kHeadUser, kHeadCredential,
       [](auto& r) { r.OperationCredential = "other"; }, &nativeprotocol::ErrConflict},
      {"receipt task", "succeeded", kHeadUser, kHeadUser, kHeadCredential,
       [](auto& r) { r.TaskID = "task-2"; }, &nativeprotocol::ErrConflict},
      {"receipt run", "succeeded", kHeadUser, kHeadUser, kHeadCredential,
       [](auto& r) { r.RunID = "run-2"; }, &nativeprotocol::ErrConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores its operation under the same command id, so the previous row has to go
    // first.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM agent_platform_task_commands"));
    NativeProtocolRetryReceipt receipt = HeadReceipt();
    c.change(receipt);
    SeedReceiptCommand(c.status, c.actor, receipt);
    // Runs without a transaction, as this part reads one row and takes no lock.
    Result<NativeProtocolRetryReceipt> got =
        adGenerationRetryOperationReceipt(ctx_, db_, HeadBinding(), c.user, c.credential);
    if (c.want == nullptr) {
      ZELNOR_ASSERT_OK(got);
      EXPECT_EQ(got->WorkflowRunID, "wf-1");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Text();
    }
  }
}

// The cases with another lane or credential are filtered out by the query and fail on a count of
// 0. The duplicate fails on a count of 2, and the remaining refusals come from comparing the
// decoded payload.
TEST_F(AdRetryHeadTest, HeadAuthorisesOnlyWhenEveryMemberMatches) {
  struct Case {
    const char* name;
    std::function<void(AdGenerationRetryHeadPayload&)> change;
    bool second;  // a second head of the lane names the credential
    bool ok;
  };
  const std::vector<Case> cases = {
      {"matching", [](auto&) {}, false, true},
      {"two heads", [](auto&) {}, true, false},
      {"empty cancel id", [](auto& p) { p.CancelID = ""; }, false, false},
      {"user", [](auto& p) { p.UserID = 8; }, false, false},
      {"task", [](auto& p) { p.Receipt.TaskID = "task-2"; }, false, false},
      {"run", [](auto& p) { p.Receipt.RunID = "run-2"; }, false, false},
      {"member id", [](auto& p) { p.Receipt.Ref.MemberID = "member-2"; }, false, false},
      {"attempt id", [](auto& p) { p.Receipt.Ref.AttemptID = "attempt-2"; }, false, false},
      {"config hash", [](auto& p) { p.Receipt.Ref.ConfigHash = "config-2"; }, false, false},
      {"view operation", [](auto& p) { p.View.UserOperationID = "user-op-2"; }, false, false},
      {"view task", [](auto& p) { p.View.ExecutionTaskID = "task-2"; }, false, false},
      {"another lane", [](auto& p) { p.RuntimeScope = "lane-b"; }, false, false},
      {"another credential", [](auto& p) { p.Receipt.OperationCredential = "other"; }, false,
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM agent_platform_task_commands"));
    AdGenerationRetryHeadPayload payload = HeadPayload();
    c.change(payload);
    SeedHead("h-" + std::to_string(n++), "pending", 0, *json::Marshal(payload), clock_.Now());
    // The second head carries the unchanged payload under another id, so the number of heads is
    // the sole reason to refuse.
    if (c.second)
      SeedHead("h-" + std::to_string(n++), "pending", 0, *json::Marshal(HeadPayload()),
               clock_.Now());
    // The check locks the head, and that lock is meant to last for a transaction of the caller.
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      return adGenerationRetryHeadAuthorizes(ctx_, tx, HeadBinding(), kHeadUser, kHeadCredential,
                                             HeadReceipt());
    });
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().Text());
    // Testing st as well keeps error() from being called on a success that the expectation above
    // has already reported.
    if (!c.ok && !st.ok()) {
      EXPECT_TRUE(st.error().Is(nativeprotocol::ErrConflict));
    }
  }
}

// Shows that an authorised cancellation and a claim of the same head take turns: the claim starts
// while the check's transaction is open and finishes after it.
TEST_F(AdRetryHeadTest, HeadLockMakesAClaimWait) {
  const AgentPlatformTaskCommandPO head =
      SeedHead("locked", "pending", 0, *json::Marshal(HeadPayload()), clock_.Now());
  // The claim needs a connection of its own; inside the checking transaction it would not be
  // blocked by that transaction's lock.
  Result<orm::Session> other = OpenSession();
  Result<orm::Session> watcher = OpenSession();
  ASSERT_TRUE(other.has_value() && watcher.has_value());
  // Atomic because the claimer's thread sets it while this one reads it.
  std::atomic<bool> claimDone{false};
  // Declared outside the transaction so that it can be joined after the end. A join inside would
  // hang, with the claim waiting for the lock and the transaction waiting for the claim.
  std::thread claimer;
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    Status auth = adGenerationRetryHeadAuthorizes(ctx_, tx, HeadBinding(), kHeadUser,
                                                  kHeadCredential, HeadReceipt());
    if (!auth) return auth;
    claimer = std::thread([&] {
      AgentPlatformTaskCommandPO mine = head;
      Result<bool> claimed =
          ClaimAdGenerationRetryHead(Database(*other, false), ctx_, kHeadLane, &mine, clock_.Now());
      // The check only locks the row, so attempts is still 0 when the lock is released and the
      // waiting claim goes through.
      EXPECT_EQ(claimed, true);
      claimDone = true;
    });
    // The claim waits on the head's row lock until this transaction ends.
    // Watched from a connection of its own: the statistics views keep one snapshot per
    // transaction.
    const bool waited = testsupport::WaitForLockWaiters(*watcher, ctx_);
    EXPECT_TRUE(waited);
    // Read while the transaction still holds the lock, so the claim cannot have finished.
    EXPECT_FALSE(claimDone.load());
    return Ok();
  });
  claimer.join();
  ZELNOR_EXPECT_OK(st);
  EXPECT_TRUE(claimDone.load());
  EXPECT_EQ(Stored("locked").Status, "processing");
}

// Covers an empty id and one of spaces alone; the statement count shows that the refusal comes
// before the database is reached.
TEST_F(AdRetryHeadTest, BlankIDsSendNothing) {
  for (const std::string blank : {"", "  "}) {
    SCOPED_TRACE("'" + blank + "'");
    statements_.Clear();
    AgentPlatformTaskCommandPO head;
    // Save and claim take the command id from the head, not from an argument.
    head.CommandID = blank;
    EXPECT_TRUE(ErrorOf(ReadAdGenerationRetryHead(store_, ctx_, kHeadLane, blank, false))
                    .Is(orm::ErrRecordNotFound));
    EXPECT_TRUE(ErrorOf(ReadAdGenerationRetryHead(store_, ctx_, blank, "id", false))
                    .Is(orm::ErrRecordNotFound));
    EXPECT_TRUE(ErrorOf(SaveAdGenerationRetryHead(store_, ctx_, kHeadLane, head, "{}", "failed"))
                    .Is(orm::ErrRecordNotFound));
    EXPECT_TRUE(ErrorOf(ClaimAdGenerationRetryHead(store_, ctx_, kHeadLane, &head, clock_.Now()))
                    .Is(orm::ErrRecordNotFound));
    EXPECT_TRUE(
        ErrorOf(adGenerationRetryOperationReceipt(ctx_, db_, HeadBinding(), kHeadUser, blank))
            .Is(nativeprotocol::ErrConflict));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// The scope and ids are not blank, so the argument checks do not end the calls early and the
// absence of statements is due to the context. No head is seeded, since none is to be looked up.
TEST_F(AdRetryHeadTest, DoneContextsSendNothing) {
  AgentPlatformTaskCommandPO head;
  head.CommandID = "head-1";
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"ReadAdGenerationRetryHead",
           [&](const Context& c) {
             return ErrorOf(ReadAdGenerationRetryHead(store_, c, kHeadLane, "h", true));
           }},
          {"SaveAdGenerationRetryHead",
           [&](const Context& c) {
             return ErrorOf(SaveAdGenerationRetryHead(store_, c, kHeadLane, head, "{}", "failed"));
           }},
          {"ClaimAdGenerationRetryHead",
           [&](const Context& c) {
             // The claim may write to its head, so it works on a copy and leaves the shared one as
             // it is for further calls.
             AgentPlatformTaskCommandPO h = head;
             return ErrorOf(ClaimAdGenerationRetryHead(store_, c, kHeadLane, &h, clock_.Now()));
           }},
      });
}

// The SQLite branch of the head query: json_extract on the same payload.
class AdRetryHeadSqliteTest : public testsupport::SqliteSessionTest {};

TEST_F(AdRetryHeadSqliteTest, HeadQueryAndClaim) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<AgentPlatformTaskCommandPO>(Context::Background()));
  const Context ctx = Context::Background();
  for (const auto& [id, lane] : {std::pair{"s-a", "lane-a"}, std::pair{"s-b", "lane-b"}}) {
    AgentPlatformTaskCommandPO cmd = testsupport::NewTaskCommand(id, "task-1", "pending", 0);
    cmd.CommandType = std::string(kAdGenerationRetryCommandType);
    // s-a needs the full payload because the head check at the end decodes it; for s-b the other
    // scope is enough.
    cmd.PayloadJSON = orm::Json(*json::Marshal(HeadPayload()));
    if (std::string(lane) == "lane-b") cmd.PayloadJSON = orm::Json(R"({"runtime_scope":"lane-b"})");
    ZELNOR_ASSERT_OK(db_.Create(ctx, &cmd));
  }
  const Database db(db_, false);
  // SQLite has no FOR UPDATE clause, so asking for the lock shows that the read still runs on this
  // dialect.
  Result<AgentPlatformTaskCommandPO> a = ReadAdGenerationRetryHead(db, ctx, kHeadLane, "s-a", true);
  ZELNOR_ASSERT_OK(a);
  EXPECT_FALSE(ReadAdGenerationRetryHead(db, ctx, kHeadLane, "s-b", false).has_value());
  // The head is processing from here on; the check below still accepts it, because it does not
  // look at the status.
  EXPECT_EQ(ClaimAdGenerationRetryHead(db, ctx, kHeadLane, &*a, clock_.StoredNow()), true);
  Status auth = db_.Transaction(ctx, [&](orm::Session& tx) -> Status {
    return adGenerationRetryHeadAuthorizes(ctx, tx, HeadBinding(), kHeadUser, kHeadCredential,
                                           HeadReceipt());
  });
  ZELNOR_EXPECT_OK(auth);
}

}  // namespace
}  // namespace zelnor::database
