/*
 * Checks, against a PostgreSQL session, how a gallery conversation is reserved together with its
 * thread and then moves through claim, bind and finish. The fixture migrates the tables and stores
 * project p1 for user 5; Reserve runs the reservation under test, and the tests then read back the
 * row, the table counts or the recorded statements. Recorded statements are cleared just before
 * the calls whose SQL is examined, because set-up work is recorded too. A refused step is expected
 * as ErrAgentPlatformGalleryConflict, which keeps it apart from a database error.
 */
#include "zelnor/database/conversations/agent/gallery_forks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// store_ wraps the same session as db_, so rows written through the functions under test can be
// read back directly with db_.
class GalleryForksTest : public zelnor::testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A fatal assertion or a skip in the base set-up ends only that function, so without this
    // check the migration would run on a session that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<ThreadPO, AgentPlatformConversationPO, AccountDeletionFencePO,
                                ProjectPO, WorkspacePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // No guard is enabled here; the tests that need the account deletion guard call
    // EnableAccountDeletionGuards themselves.
    store_ = Database(db_, false);
    ProjectPO p;
    p.ProjectID = "p1";
    p.UserID = 5;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
    // Drops the migration and the project insert from the record, so a test sees just its own
    // statements.
    statements_.Clear();
  }

  // Thread and Conv agree on project p1, user 5 and, by default, thread t1, because a reservation
  // whose two records disagree on these is refused.
  static ThreadPO Thread(const std::string& id = "t1") {
    ThreadPO t;
    t.ThreadID = id;
    t.UserID = 5;
    t.ProjectID = "p1";
    return t;
  }
  // Builds a conversation that the reservation accepts: status initializing_gallery, non-empty
  // metadata and the ids of the matching thread. Tests spoil single fields of it to get a refused
  // one.
  static AgentPlatformConversationPO Conv(const std::string& id = "c1",
                                          const std::string& thread = "t1") {
    AgentPlatformConversationPO c;
    c.ID = id;
    c.ThreadID = thread;
    c.ProjectID = "p1";
    c.UserID = 5;
    c.Status = "initializing_gallery";
    c.MetadataJSON = orm::Json(R"({"gallery_template_id":"g1"})");
    return c;
  }
  // The two records are local, so anything the reservation writes into them is lost; tests look at
  // the row through Stored instead.
  void Reserve(const std::string& id = "c1", const std::string& thread = "t1") {
    ThreadPO t = Thread(thread);
    AgentPlatformConversationPO c = Conv(id, thread);
    Status st = CreateThreadWithGalleryConversation(store_, ctx_, &t, &c);
    ZELNOR_ASSERT_OK(st);
  }
  // A failed read marks the test as failed but still returns a record, which lets the helper be
  // used inside an expression such as Stored().Status.
  AgentPlatformConversationPO Stored(const std::string& id = "c1") {
    AgentPlatformConversationPO c;
    Status st = db_.Model<AgentPlatformConversationPO>().Where("id = ?", id).First(ctx_, &c);
    ZELNOR_EXPECT_OK(st);
    return c;
  }
  // A failed count gives -1, which no real count can equal, so the caller's comparison fails as
  // well.
  int64_t Count(const std::string& table) {
    Result<int64_t> n = db_.Table(table).Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    return n.value_or(-1);
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// The order of the recorded SQL shows the order of locking: the shared fence lock, the exclusive
// thread lock, the threads row and last the conversation row.
TEST_F(GalleryForksTest, ReservationInsertsThreadAndConversationUnderTheGuardAndThreadLock) {
  ZELNOR_ASSERT_OK(store_.EnableAccountDeletionGuards(ctx_));
  // Enabling the guards may send statements of its own, and these must not shift the positions
  // compared below.
  statements_.Clear();
  Reserve();
  std::vector<std::string> sql = statements_.Sql();
  // Gives the position of the first recorded statement that contains the text, or -1 when there is
  // none.
  auto at = [&](std::string_view text) {
    for (size_t i = 0; i < sql.size(); ++i) {
      if (sql[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  const int fence = at("pg_advisory_xact_lock_shared");
  // The bracket after the name keeps this text from matching the shared lock, whose name goes on
  // with _shared at that point.
  const int threadLock = at("SELECT pg_advisory_xact_lock($1)");
  const int threadInsert = at("INSERT INTO \"threads\"");
  const int convInsert = at("INSERT INTO \"agent_platform_conversations\"");
  // Only the first position needs a check for -1, since each later one must be greater than the
  // one before: with fence at 1 and a missing thread lock at -1, 1 < -1 fails.
  ASSERT_GE(fence, 0);
  EXPECT_LT(fence, threadLock);
  EXPECT_LT(threadLock, threadInsert);
  EXPECT_LT(threadInsert, convInsert);
  EXPECT_EQ(Stored().Status, "initializing_gallery");
  EXPECT_EQ(Count("threads"), 1);
}

TEST_F(GalleryForksTest, ReservationRefusesBadInputBeforeAnyStatement) {
  struct Case {
    std::string name;
    std::function<void(ThreadPO&, AgentPlatformConversationPO&)> change;
  };
  // Each entry breaks one rule in a pair that is otherwise accepted. The first empties both thread
  // ids, so they still match and the empty id itself is what gets refused; the last shows that "t1
  // " is not taken as equal to "t1".
  const std::vector<Case> cases = {
      {"empty thread id", [](auto& t, auto& c) { t.ThreadID = c.ThreadID = ""; }},
      {"empty conversation id", [](auto&, auto& c) { c.ID = ""; }},
      {"empty metadata", [](auto&, auto& c) { c.MetadataJSON = orm::Json(); }},
      {"other thread", [](auto&, auto& c) { c.ThreadID = "t2"; }},
      {"other project", [](auto&, auto& c) { c.ProjectID = "p2"; }},
      {"other user", [](auto&, auto& c) { c.UserID = 6; }},
      {"status active", [](auto&, auto& c) { c.Status = "active"; }},
      {"untrimmed thread id", [](auto&, auto& c) { c.ThreadID = "t1 "; }},
  };
  for (const Case& c : cases) {
    ThreadPO t = Thread();
    AgentPlatformConversationPO conv = Conv();
    c.change(t, conv);
    statements_.Clear();
    Status st = CreateThreadWithGalleryConversation(store_, ctx_, &t, &conv);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), "invalid gallery thread conversation reservation") << c.name;
    // Zero statements means that bad input is refused before a transaction is opened or a lock is
    // taken.
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  ThreadPO t = Thread();
  AgentPlatformConversationPO conv = Conv();
  EXPECT_FALSE(CreateThreadWithGalleryConversation(store_, ctx_, nullptr, &conv).ok());
  EXPECT_FALSE(CreateThreadWithGalleryConversation(store_, ctx_, &t, nullptr).ok());

  statements_.Clear();
  // Each tuple has one blank value, either empty or made of whitespace. No conversation c1 is
  // stored in this test, so the expected text also shows that this check comes before the look at
  // the row, which would end in a conflict.
  for (auto [platform, session, metadata] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "s", "{}"}, {"pc", " \t", "{}"}, {"pc", "s", ""}, {" ", "s", "{}"}}) {
    Status st = BindAgentPlatformGalleryFork(store_, ctx_, "c1", platform, session, metadata);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "gallery fork returned incomplete conversation identity");
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Three reservations are refused after one success, and the counts must stay at the single row per
// table that Reserve stored.
TEST_F(GalleryForksTest, FailedReservationsLeaveNeitherRow) {
  Reserve();
  // A duplicate thread: its insert fails after the thread lock; no conversation is inserted.
  ThreadPO t = Thread();
  // The id c2 is new, so the repeated thread t1 is what causes the unique violation.
  AgentPlatformConversationPO c = Conv("c2");
  Status dup = CreateThreadWithGalleryConversation(store_, ctx_, &t, &c);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(orm::IsUniqueViolation(dup.error())) << dup.error().Text();
  // A duplicate conversation id on a new thread: the thread insert is undone.
  ThreadPO t3 = Thread("t3");
  // Here the thread is new and c1 is taken, so the failure comes after the thread row was written.
  // Without a rollback the threads table would count 2.
  AgentPlatformConversationPO c3 = Conv("c1", "t3");
  ASSERT_FALSE(CreateThreadWithGalleryConversation(store_, ctx_, &t3, &c3).ok());
  EXPECT_EQ(Count("threads"), 1);
  EXPECT_EQ(Count("agent_platform_conversations"), 1);

  // A fenced user: the guard refuses and nothing is written.
  ZELNOR_ASSERT_OK(store_.EnableAccountDeletionGuards(ctx_));
  std::vector<int64_t> users{5};
  // User 5 owns the records that Thread and Conv build, so this fence covers the reservation that
  // follows.
  ZELNOR_ASSERT_OK(InstallAccountDeletionFences(store_, ctx_, "op-1", users, {}, {}, {}));
  ThreadPO t4 = Thread("t4");
  AgentPlatformConversationPO c4 = Conv("c4", "t4");
  Status fenced = CreateThreadWithGalleryConversation(store_, ctx_, &t4, &c4);
  ASSERT_FALSE(fenced.ok());
  EXPECT_TRUE(fenced.error().Is(ErrAccountDeleting)) << fenced.error().Text();
  EXPECT_EQ(Count("threads"), 1);
  EXPECT_EQ(Count("agent_platform_conversations"), 1);
}

// Binding leaves the status at forking_gallery, so a claimed row and a bound row differ by the
// stored identity and not by status. That is why success is a conflict after claim alone, yet
// accepted after claim and bind, and why a second bind is refused although the status has not
// changed.
TEST_F(GalleryForksTest, StepsFollowTheStateTable) {
  // Each case reserves a fresh conversation, runs the steps and expects each outcome in turn
  // ("" success, "conflict") and the final status.
  using Step = std::function<Status(const std::string& id)>;
  Step claim = [&](const std::string& id) {
    return ClaimAgentPlatformGalleryFork(store_, ctx_, id);
  };
  // The runtime ids are built from the conversation id, so no two cases bind the same ones: c2
  // gets pc-c2 and ps-c2.
  Step bind = [&](const std::string& id) {
    return BindAgentPlatformGalleryFork(store_, ctx_, id, "pc-" + id, "ps-" + id,
                                        R"({"forked":true})");
  };
  Step ok = [&](const std::string& id) {
    return FinishAgentPlatformGalleryInitialization(store_, ctx_, id, true);
  };
  Step failed = [&](const std::string& id) {
    return FinishAgentPlatformGalleryInitialization(store_, ctx_, id, false);
  };
  struct Case {
    std::string name;
    std::vector<std::pair<Step, std::string>> steps;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"full path", {{claim, ""}, {bind, ""}, {ok, ""}}, "active"},
      {"second claim", {{claim, ""}, {claim, "conflict"}}, "forking_gallery"},
      {"bind before claim", {{bind, "conflict"}}, "initializing_gallery"},
      {"second bind", {{claim, ""}, {bind, ""}, {bind, "conflict"}}, "forking_gallery"},
      {"success without fork", {{ok, ""}}, "active"},
      {"success on unbound claim", {{claim, ""}, {ok, "conflict"}}, "forking_gallery"},
      {"failure on unbound claim", {{claim, ""}, {failed, ""}}, "gallery_failed"},
      {"failure before claim", {{failed, ""}}, "gallery_failed"},
      {"active then success", {{ok, ""}, {ok, "conflict"}}, "active"},
      {"active then failure", {{ok, ""}, {failed, "conflict"}}, "active"},
      {"failed then claim", {{failed, ""}, {claim, "conflict"}}, "gallery_failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Rows of earlier cases stay in the tables, so each case gets its own ids: the third uses c3
    // on t3.
    const std::string id = "c" + std::to_string(++n);
    Reserve(id, "t" + std::to_string(n));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      Status st = c.steps[i].first(id);
      if (c.steps[i].second.empty()) {
        ZELNOR_EXPECT_OK(st) << c.name << " step " << i << ": " << st.error().Text();
      } else {
        ASSERT_FALSE(st.ok()) << c.name << " step " << i;
        EXPECT_TRUE(st.error().Is(ErrAgentPlatformGalleryConflict)) << c.name << " step " << i;
      }
    }
    // The status is also read after a refused step, which shows that a conflict leaves the row as
    // it was: after claim and claim it is still forking_gallery.
    EXPECT_EQ(Stored(id).Status, c.status) << c.name;
  }
  // An unknown id gives the same conflict as a wrong status, so a caller cannot tell the two apart
  // by the error.
  for (const Step& s : {claim, bind, ok, failed}) {
    Status st = s("missing");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrAgentPlatformGalleryConflict));
  }
}

// The fixture's clock moves one minute before each step, so a step that failed to write UpdatedAt
// would show the earlier time.
TEST_F(GalleryForksTest, BindWritesTheRuntimeIdentityAndStampsEveryStep) {
  Reserve();
  const Time reserved = Stored().UpdatedAt;
  clock_.Advance(std::chrono::minutes(1));
  ZELNOR_ASSERT_OK(ClaimAgentPlatformGalleryFork(store_, ctx_, "c1"));
  EXPECT_TRUE(Stored().UpdatedAt.After(reserved));
  clock_.Advance(std::chrono::minutes(1));
  ZELNOR_ASSERT_OK(
      BindAgentPlatformGalleryFork(store_, ctx_, "c1", "pc-1", "ps-1", R"({"forked":true})"));
  AgentPlatformConversationPO c = Stored();
  EXPECT_EQ(c.PlatformConversationID, "pc-1");
  EXPECT_EQ(c.LastPlatformSessionID, "ps-1");
  // Bind replaces the metadata and does not merge it, so the key set by the reservation must be
  // gone.
  EXPECT_EQ(c.MetadataJSON.text.find("gallery_template_id"), std::string::npos);
  EXPECT_NE(c.MetadataJSON.text.find("forked"), std::string::npos);
  EXPECT_TRUE(c.UpdatedAt.Equal(clock_.StoredNow()));
}

TEST_F(GalleryForksTest, ADoneContextSendsNoStatement) {
  ZELNOR_ASSERT_OK(store_.EnableAccountDeletionGuards(ctx_));
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // A deadline one millisecond in the past has expired at once, with no need to wait. The second
  // name is there because a structured binding must name both parts.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  const std::vector<std::pair<const char*, std::function<Status(const Context&)>>> ops = {
      {"Reserve",
       [&](const Context& c) {
         ThreadPO t = Thread();
         AgentPlatformConversationPO conv = Conv();
         return CreateThreadWithGalleryConversation(store_, c, &t, &conv);
       }},
      {"Claim", [&](const Context& c) { return ClaimAgentPlatformGalleryFork(store_, c, "c1"); }},
      {"Bind",
       [&](const Context& c) {
         return BindAgentPlatformGalleryFork(store_, c, "c1", "pc", "ps", "{}");
       }},
      {"Finish",
       [&](const Context& c) {
         return FinishAgentPlatformGalleryInitialization(store_, c, "c1", true);
       }},
  };
  // Conversation c1 is not stored in this test, so a claim, bind or finish that reached the
  // database would report a conflict and not the context's own error.
  for (const auto& [name, call] : ops) {
    for (const auto& [c, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      statements_.Clear();
      Status st = call(c);
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(want)) << st.error().Text();
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  EXPECT_EQ(Count("threads"), 0);
}

TEST_F(GalleryForksTest, ConcurrentClaimsHaveOneWinner) {
  Reserve();
  constexpr int kCallers = 16;
  // Holds each thread until all 16 have arrived, so that the claims overlap as far as possible.
  std::latch start(kCallers);
  std::atomic<int> won{0};
  std::atomic<int> conflicts{0};
  // Sized in advance: each thread writes only errors[i], so the vector needs no lock as long as it
  // does not grow.
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Status st = ClaimAgentPlatformGalleryFork(store_, ctx_, "c1");
      if (st.ok()) {
        ++won;
      } else if (st.error().Is(ErrAgentPlatformGalleryConflict)) {
        ++conflicts;
      } else {
        errors[i] = st.error().Text();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(won.load(), 1);
  // With 16 callers there is 1 winner and 15 conflicts. A loser must get the conflict and no other
  // database error, which the empty errors list confirms.
  EXPECT_EQ(conflicts.load(), kCallers - 1);
  EXPECT_EQ(Stored().Status, "forking_gallery");
}

}  // namespace
}  // namespace zelnor::database
