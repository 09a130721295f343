/*
 * Runs the feedback functions against PostgreSQL: looking up the rated message, storing and
 * replacing a rating, withdrawing it and listing by message ids. The fixture builds records for
 * thread t1 that the tests adjust, and the total row count shows whether a call added, replaced or
 * removed a row. Recorded statements show that a withdrawal is one transaction and that a list
 * sends at most one statement. One test ends the database backend in the middle of a withdrawal to
 * check that the delete is rolled back.
 */
#include "zelnor/database/conversations/agent/message_feedback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"

namespace zelnor::database {
namespace {

// Only the look-up test stores messages. The others store feedback for ids such as m1 without a
// message row, which the tables allow.
class MessageFeedbackTest : public zelnor::testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // Nothing below may run after a skipped or failed base set-up, as there may be no session to
    // migrate.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AgentPlatformMessagePO, AgentPlatformMessageFeedbackPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
    statements_.Clear();
  }
  void StoreMessage(const std::string& id, const std::string& thread, const std::string& text) {
    AgentPlatformMessagePO m;
    m.MessageID = id;
    m.ThreadID = thread;
    m.Role = "assistant";
    m.ContentText = text;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &m));
  }
  // FeedbackID and the times stay unset, so the upsert has to fill them in; a test that needs a
  // known id sets it afterwards.
  AgentPlatformMessageFeedbackPO Feedback(const std::string& message, int64_t user,
                                          const std::string& rating) {
    AgentPlatformMessageFeedbackPO f;
    f.MessageID = message;
    f.UserID = user;
    f.ThreadID = "t1";
    f.ProjectID = "p1";
    f.ConversationID = "c1";
    f.Rating = rating;
    f.Reasons = StringSlice(std::vector<std::string>{"slow"});
    return f;
  }
  // Counts the rows of all users and threads. A failed count gives -1, which matches no expected
  // number.
  int64_t Feedbacks() {
    Result<int64_t> n = db_.Model<AgentPlatformMessageFeedbackPO>().Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    return n.value_or(-1);
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_F(MessageFeedbackTest, GetMessageOfTheThreadOnly) {
  StoreMessage("m1", "t1", "x");
  Result<std::optional<AgentPlatformMessagePO>> got =
      GetAgentPlatformMessage(store_, ctx_, "t1", "m1");
  ZELNOR_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ContentText, "x");
  got = GetAgentPlatformMessage(store_, ctx_, "t2", "m1");
  ZELNOR_ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());
  got = GetAgentPlatformMessage(store_, ctx_, "t1", " m1");  // not trimmed
  ZELNOR_ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(MessageFeedbackTest, UpsertKeepsIdentityAndReplacesTheRest) {
  AgentPlatformMessageFeedbackPO first = Feedback("m1", 7, "up");
  Result<AgentPlatformMessageFeedbackPO> stored =
      UpsertAgentPlatformMessageFeedback(store_, ctx_, &first);
  ZELNOR_ASSERT_OK(stored);
  // A UUID in text form has 36 characters: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(first.FeedbackID.size(), 36u);  // written into the caller's record
  EXPECT_FALSE(first.CreatedAt.IsZero());
  EXPECT_EQ(stored->FeedbackID, first.FeedbackID);

  // Moves the fixture's clock so that the second write gets a later UpdatedAt than the first,
  // while CreatedAt must stay at the earlier time.
  clock_.Advance(std::chrono::minutes(5));
  AgentPlatformMessageFeedbackPO second = Feedback("m1", 7, "down");
  second.FeedbackID = "ignored-on-conflict";
  second.Reasons = StringSlice(std::vector<std::string>{"wrong", "rude"});
  second.Advice = "shorter";
  second.RunID = "r1";
  second.Turn = 3;
  stored = UpsertAgentPlatformMessageFeedback(store_, ctx_, &second);
  ZELNOR_ASSERT_OK(stored);
  EXPECT_EQ(stored->FeedbackID, first.FeedbackID);
  // Compared in microseconds, the precision that PostgreSQL keeps for timestamps.
  EXPECT_EQ(stored->CreatedAt.UnixMicro(), first.CreatedAt.UnixMicro());
  EXPECT_GT(stored->UpdatedAt.UnixMicro(), first.UpdatedAt.UnixMicro());
  EXPECT_EQ(stored->Rating, "down");
  EXPECT_EQ(stored->Reasons, second.Reasons);
  EXPECT_EQ(stored->Advice, "shorter");
  EXPECT_EQ(stored->RunID, std::optional<std::string>("r1"));
  EXPECT_EQ(stored->Turn, std::optional<int32_t>(3));
  EXPECT_EQ(Feedbacks(), 1);

  // Message m2 has no feedback yet, so there is no conflict: the caller's own id is stored as
  // given and the count goes from 1 to 2.
  AgentPlatformMessageFeedbackPO own = Feedback("m2", 7, "up");
  own.FeedbackID = "fb-own";
  stored = UpsertAgentPlatformMessageFeedback(store_, ctx_, &own);
  ZELNOR_ASSERT_OK(stored);
  EXPECT_EQ(stored->FeedbackID, "fb-own");
  EXPECT_EQ(Feedbacks(), 2);
}

// Sixteen threads write to the same thread, message and user. None may fail, for instance with a
// unique violation, and one row must remain. The rating that wins is not checked, since the order
// of the writes is not fixed.
TEST_F(MessageFeedbackTest, ConcurrentUpsertsLeaveOneRow) {
  std::atomic<int> failed{0};
  std::vector<std::thread> users;
  for (int i = 0; i < 16; ++i) {
    users.emplace_back([&, i] {
      // Each thread has its own record, because the upsert writes the id and times into it.
      AgentPlatformMessageFeedbackPO f = Feedback("m1", 7, i % 2 == 0 ? "up" : "down");
      if (!UpsertAgentPlatformMessageFeedback(store_, ctx_, &f).has_value()) ++failed;
    });
  }
  for (std::thread& t : users) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Feedbacks(), 1);
}

TEST_F(MessageFeedbackTest, WithdrawOnlyTheNamedRating) {
  AgentPlatformMessageFeedbackPO f = Feedback("m1", 7, "down");
  ZELNOR_ASSERT_OK(UpsertAgentPlatformMessageFeedback(store_, ctx_, &f));
  struct Step {
    std::string rating;
    bool remains;
  };
  // The steps build on each other: "up" leaves the stored "down" alone, the first "down" removes
  // it, and the second finds nothing and still succeeds.
  for (Step s : std::vector<Step>{{"up", true}, {"down", false}, {"down", false}}) {
    statements_.Clear();
    Result<std::optional<AgentPlatformMessageFeedbackPO>> left =
        DeleteAgentPlatformMessageFeedback(store_, ctx_, "t1", "m1", 7, s.rating);
    ZELNOR_ASSERT_OK(left);
    EXPECT_EQ(left->has_value(), s.remains) << s.rating;
    if (s.remains) {
      EXPECT_EQ((*left)->Rating, "down");
    }
    std::vector<std::string> sql = statements_.Sql();
    // The four statements are BEGIN, DELETE, SELECT and COMMIT; the read-back is sent even when no
    // row was deleted.
    ASSERT_EQ(sql.size(), 4u);
    EXPECT_EQ(sql.front(), "BEGIN");
    EXPECT_EQ(sql.back(), "COMMIT");
  }
  EXPECT_EQ(Feedbacks(), 0);
}

// The backend of the withdrawing transaction is ended after its DELETE: the feedback stays.
TEST_F(MessageFeedbackTest, KilledBackendMidWithdrawChangesNothing) {
  AgentPlatformMessageFeedbackPO f = Feedback("m1", 7, "down");
  ZELNOR_ASSERT_OK(UpsertAgentPlatformMessageFeedback(store_, ctx_, &f));
  // The withdrawing connection is inside its own transaction, so the order to end it comes from a
  // second session.
  Result<orm::Session> killer = OpenSession();
  ZELNOR_ASSERT_OK(killer);
  std::atomic<bool> deleted{false};
  std::atomic<bool> killed{false};
  orm::Options options;
  // The two observers place the kill between the statements of the withdrawal: this one notes that
  // the DELETE has completed, and the one below acts just before the SELECT that follows.
  options.observer.after = [&](const Context&, const orm::StatementInfo& s,
                               const orm::StatementResult&) {
    if (s.sql.starts_with("DELETE")) deleted = true;
  };
  options.observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    // The deleted flag lets earlier SELECT statements of the session pass, and killed makes the
    // kill happen once.
    if (deleted && !killed && s.sql.starts_with("SELECT")) {
      killed = true;
      // At this moment the withdrawing backend has finished its DELETE and waits for the next
      // statement, so its state is idle in transaction. The pid condition spares the killer's own
      // backend.
      Result<int64_t> n = killer->Exec(
          Context::Background(),
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
          "current_database() AND pid <> pg_backend_pid() AND state LIKE 'idle in transaction%'");
      if (!n) return Fail(n.error());
    }
    return Ok();
  };
  Result<orm::Session> victim = OpenSession(options);
  ZELNOR_ASSERT_OK(victim);
  Database store(*victim, false);
  Result<std::optional<AgentPlatformMessageFeedbackPO>> left =
      DeleteAgentPlatformMessageFeedback(store, ctx_, "t1", "m1", 7, "down");
  EXPECT_TRUE(killed.load());
  EXPECT_FALSE(left.has_value());
  // PostgreSQL rolls back an open transaction when its backend ends, so the deleted row is there
  // again.
  EXPECT_EQ(Feedbacks(), 1);
}

TEST_F(MessageFeedbackTest, ListByMessages) {
  for (const char* m : {"m1", "m2", "m3"}) {
    AgentPlatformMessageFeedbackPO f = Feedback(m, 7, "up");
    ZELNOR_ASSERT_OK(UpsertAgentPlatformMessageFeedback(store_, ctx_, &f));
  }
  // User 8 rates the same message m1, which shows that a list for user 7 does not pick up this
  // row.
  AgentPlatformMessageFeedbackPO other = Feedback("m1", 8, "up");
  ZELNOR_ASSERT_OK(UpsertAgentPlatformMessageFeedback(store_, ctx_, &other));

  // A value of 0 in statements means that the call must answer without asking the database.
  struct Case {
    std::string thread;
    std::vector<std::string> ids;
    int64_t user;
    size_t want;
    size_t statements;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back("z" + std::to_string(i));
  // Of the 1200 ids only m2 has feedback, and it sits at index 700, so a list cut short before
  // that point would return 0 rows and not 1.
  many[700] = "m2";
  // One stored feedback whose message id sits on both sides of what was a 500-id boundary: read
  // once.
  std::vector<std::string> boundary;
  for (int i = 0; i < 500; ++i) boundary.push_back("b" + std::to_string(i));
  boundary[0] = "m1";
  boundary.push_back("m1");
  // One id repeated 1200 times must still give its single row once.
  const std::vector<std::string> repeats(1200, "m3");
  const std::vector<Case> cases = {
      {"t1", {"m1", "m3", "m9"}, 7, 2, 1},
      {"t1", {"m1"}, 8, 1, 1},
      {"t1", {"m1"}, 0, 0, 0},
      {"t1", {}, 7, 0, 0},
      {"", {"m1"}, 7, 0, 0},
      {"t1", many, 7, 1, 1},  // one bound list, however many ids
      {"t1", boundary, 7, 1, 1},
      {"t1", repeats, 7, 1, 1},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Result<std::vector<AgentPlatformMessageFeedbackPO>> rows =
        ListAgentPlatformMessageFeedbacks(store_, ctx_, c.thread, c.ids, c.user);
    ZELNOR_ASSERT_OK(rows);
    EXPECT_EQ(rows->size(), c.want) << c.thread << " " << c.user << " " << c.ids.size();
    EXPECT_EQ(statements_.Sent(), c.statements);
  }
}

}  // namespace
}  // namespace zelnor::database
