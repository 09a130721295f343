/*
 * Runs the message and message-feedback functions against the store set up by the ChatStoreTest
 * fixture, then checks the result through the read functions, raw SQL counts, captured log lines
 * or the statement recorder. The single-threaded tests build state step by step, so later
 * expectations depend on the earlier writes in the same test. The two concurrent tests share one
 * pattern: one session per writer, a latch that releases the threads together, a result slot per
 * thread, and a join before anything is read. The fixture's clock moves time forward where
 * timestamps have to differ.
 */
#include "zelnor/database/conversations/threads/messages.h"

#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/conversations/threads/chat_testing.h"
#include "zelnor/database/conversations/threads/threads.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {
namespace {

using MessagesTest = testsupport::ChatStoreTest;

// Creates one message per case with a generated id, reads it back by that id, and compares the
// stored sender and the log lines the creation produced. A sender of zero or below is no failure:
// the message is written with a NULL sender and a warning.
TEST_F(MessagesTest, SendersIdsAndLogLines) {
  SeedThread("th1");
  testsupport::CapturedChatLog log;
  struct Case {
    const char* name;
    int64_t sender;
    // The SenderID expected on reading back; nullopt stands for SQL NULL.
    std::optional<int64_t> stored;
    bool warned;
  };
  const Case cases[] = {{"a sender is stored", 12, 12, false},
                        {"zero stores NULL and warns", 0, std::nullopt, true},
                        {"negative stores NULL and warns", -3, std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps growing across the cases, so each case looks only at the lines added after
    // this count.
    size_t before = log.Lines().size();
    Result<MessagePO> m = CreateMessage(plain_, ctx_, "assistant", "th1", "hi", c.sender);
    ZELNOR_ASSERT_OK(m);
    EXPECT_TRUE(std::regex_match(m->MessageID, std::regex("[0-9]+_[0-9a-f]{12}"))) << m->MessageID;
    Result<MessagePO> stored = GetMessageByID(plain_, ctx_, "th1", m->MessageID);
    ZELNOR_ASSERT_OK(stored);
    EXPECT_EQ(stored->SenderID, c.stored);
    std::vector<std::pair<obs::Level, std::string>> lines = log.Lines();
    // One info line per creation, plus the warning when the sender is not positive. The read by id
    // must log nothing, or the count would be off.
    ASSERT_EQ(lines.size(), before + (c.warned ? 2 : 1));
    EXPECT_EQ(lines[before],
              std::make_pair(obs::Level::kInfo,
                             std::string("createMessageInternal: customID=, messageType=assistant, "
                                         "threadID=th1, content_bytes=2, index=0")));
    if (c.warned) {
      EXPECT_EQ(lines[before + 1],
                std::make_pair(obs::Level::kWarn,
                               "createMessageInternal: senderID is " + std::to_string(c.sender) +
                                   " (<=0), sender_id will be NULL for message_type=assistant "
                                   "thread_id=th1"));
    }
  }
}

// Follows three messages in two threads through counting, reading, updating and deleting. The
// steps share their rows, so their order matters: the counts come before the deletes, and the last
// count relies on both deletes.
TEST_F(MessagesTest, ReadsCountsUpdatesAndDeletes) {
  SeedThread("th1");
  ZELNOR_ASSERT_OK(CreateMessageWithCustomID(plain_, ctx_, "m1", "user", "th1", "a", 0, 7));
  ZELNOR_ASSERT_OK(CreateMessageWithCustomID(plain_, ctx_, "m2", "assistant", "th1", "b", 1));
  // The same id as the first message but in another thread: a message id need be unique only
  // within its thread. Here th2 gets a message without having been seeded.
  ZELNOR_ASSERT_OK(CreateMessageWithCustomID(plain_, ctx_, "m1", "assistant", "th2", "c", 1));

  Result<std::map<std::string, int64_t>> counts =
      GetMessageCountsByThreadIDs(plain_, ctx_, {"th1", "th2", "silent"});
  ZELNOR_ASSERT_OK(counts);
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"th1", 2}, {"th2", 1}, {"silent", 0}}));
  // Clears the recorder so that the zero below speaks for the empty id list alone, which must be
  // answered without a statement.
  statements_.Clear();
  Result<std::map<std::string, int64_t>> none = GetMessageCountsByThreadIDs(plain_, ctx_, {});
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(statements_.Sent(), 0u);

  Result<int64_t> count = GetMessageCountByThreadID(plain_, ctx_, "th1");
  ZELNOR_ASSERT_OK(count);
  EXPECT_EQ(*count, 2);
  Result<MessagePO> any = GetMessageByIDWithoutThread(plain_, ctx_, "m1");
  ZELNOR_ASSERT_OK(any);
  EXPECT_EQ(any->ThreadID, "th1");
  Result<std::optional<MessagePO>> latestUser =
      GetLatestMessageByThreadIDAndType(plain_, ctx_, "th1", "user");
  ASSERT_TRUE(latestUser.has_value() && latestUser->has_value());
  EXPECT_EQ((*latestUser)->MessageID, "m1");
  // No message of this type is a successful empty optional, unlike the lookup by id below, which
  // reports a missing message as ErrRecordNotFound.
  Result<std::optional<MessagePO>> noStop =
      GetLatestMessageByThreadIDAndType(plain_, ctx_, "th1", "user_stop");
  ZELNOR_ASSERT_OK(noStop);
  EXPECT_FALSE(noStop->has_value());
  Result<MessagePO> missing = GetMessageByID(plain_, ctx_, "th1", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), orm::ErrRecordNotFound);

  ZELNOR_ASSERT_OK(UpdateMessage(plain_, ctx_, "th1", "m2", "edited"));
  // Updating a message that does not exist succeeds and changes nothing.
  ZELNOR_ASSERT_OK(UpdateMessage(plain_, ctx_, "th1", "nope", "edited"));
  EXPECT_EQ(GetMessageByID(plain_, ctx_, "th1", "m2")->Content, "edited");
  ZELNOR_ASSERT_OK(DeleteMessage(plain_, ctx_, "th1", "m2"));
  ZELNOR_ASSERT_OK(DeleteMessagesByThreadID(plain_, ctx_, "th2"));
  Result<std::vector<MessagePO>> left = GetMessagesByThreadID(plain_, ctx_, "th1");
  ZELNOR_ASSERT_OK(left);
  ASSERT_EQ(left->size(), 1u);
  // Three messages were created; one went by its id and one with th2, so m1 is what remains in the
  // whole table.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 1);
}

// Concurrent user messages on an idle thread each take a turn of their own.
TEST_F(MessagesTest, ConcurrentUserMessagesTakeDistinctTurns) {
  SeedThread("th1");
  constexpr int kWriters = 16;
  // Bounds the writers' database calls, so a stuck lock ends in a failed status and not in a join
  // that never returns.
  auto [deadline, stop] = WithTimeout(ctx_, std::chrono::seconds(120));
  // Each writer gets a handle on its own session. The handles are opened before the threads start,
  // so a failed open ends the test with no thread left to join.
  std::vector<Database> handles;
  for (int i = 0; i < kWriters; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    handles.emplace_back(*s, false);
  }
  // The latch count must equal the number of threads: each one arrives once and waits, so a
  // missing thread would block the others for good.
  std::latch start(kWriters);
  std::vector<Status> results(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      Result<MessagePO> m = CreateMessage(handles[i], deadline, "user", "th1", "q", 7);
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed;
      // the slots are read after the join.
      results[i] = m ? Ok() : Status(Fail(m.error()));
    });
  }
  for (std::thread& t : writers) t.join();
  for (const Status& st : results) ZELNOR_EXPECT_OK(st);
  // Sixteen distinct turns among sixteen messages mean that no two share one. The maximum of 16
  // below shows that no writer skipped ahead, as a value of 17 would.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT turn) FROM messages WHERE thread_id = 'th1'"), kWriters);
  EXPECT_EQ(Count("SELECT MAX(turn) FROM messages WHERE thread_id = 'th1'"), kWriters);
}

// A second rating by the same user for the same message overwrites the first row. It names another
// thread, th9, and still replaces it, so the thread is not part of the match.
TEST_F(MessagesTest, FeedbackIsReplacedInPlace) {
  MessageFeedbackPO first{
      .ThreadID = "th1", .MessageID = "m1", .UserID = 7, .Rating = "down", .Advice = "short"};
  Result<MessageFeedbackPO> stored = UpsertMessageFeedback(plain_, ctx_, &first);
  ZELNOR_ASSERT_OK(stored);
  // The generated id is written back into the caller's record as well as returned.
  EXPECT_EQ(first.FeedbackID.size(), 36u);
  EXPECT_EQ(stored->FeedbackID, first.FeedbackID);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_feedbacks WHERE reasons IS NULL"), 1);

  // Moves the clock so that a kept creation time can be told from a new one: CreatedAt must stay
  // at the first write while UpdatedAt follows the second.
  clock_.Advance(std::chrono::minutes(5));
  MessageFeedbackPO second{.ThreadID = "th9",
                           .MessageID = "m1",
                           .UserID = 7,
                           .Rating = "up",
                           .Reasons = StringSlice({"clear"}),
                           .Advice = "ok"};
  Result<MessageFeedbackPO> replaced = UpsertMessageFeedback(plain_, ctx_, &second);
  ZELNOR_ASSERT_OK(replaced);
  EXPECT_EQ(replaced->FeedbackID, first.FeedbackID);
  EXPECT_TRUE(replaced->CreatedAt.Equal(first.CreatedAt));
  EXPECT_TRUE(replaced->UpdatedAt.Equal(second.UpdatedAt));
  EXPECT_EQ(replaced->Rating, "up");
  EXPECT_EQ(replaced->ThreadID, "th9");
  EXPECT_EQ(replaced->Advice, "ok");
  EXPECT_EQ(replaced->Reasons, StringSlice({"clear"}));

  MessageFeedbackPO third{.ThreadID = "th9", .MessageID = "m1", .UserID = 7, .Rating = "up"};
  ZELNOR_ASSERT_OK(UpsertMessageFeedback(plain_, ctx_, &third));
  // Unset reasons are stored as NULL by the first insert above, but replacing an existing row
  // without reasons leaves an empty JSON array.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_feedbacks WHERE reasons = '[]'::jsonb"), 1);
  // In JSON, unset reasons appear as null and unset ids as empty strings. Only the start of the
  // text is compared, which fixes the field order up to reasons.
  Result<std::string> text = json::Marshal(MessageFeedbackPO{.FeedbackID = "f", .UserID = 1});
  ZELNOR_ASSERT_OK(text);
  EXPECT_TRUE(text->starts_with(
      R"({"feedback_id":"f","thread_id":"","message_id":"","user_id":1,"rating":"","reasons":null,)"))
      << *text;
}

// Sixteen writers rate the same message as the same user at once. One row may remain, and each
// call must return that row's id and creation time, including the calls whose own insert lost.
TEST_F(MessagesTest, ConcurrentFeedbackLeavesOneRow) {
  constexpr int kWriters = 16;
  std::vector<Database> handles;
  for (int i = 0; i < kWriters; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    handles.emplace_back(*s, false);
  }
  std::latch start(kWriters);
  // Slots start out as failures, so one that a thread never filled cannot pass as a success.
  std::vector<Result<MessageFeedbackPO>> results(kWriters, Fail(Error::New("not run")));
  std::vector<std::string> ids(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      MessageFeedbackPO f{.ThreadID = "th1", .MessageID = "m1", .UserID = 7, .Rating = "up"};
      start.arrive_and_wait();
      results[i] = UpsertMessageFeedback(handles[i], ctx_, &f);
      // Keeps the id left in this writer's own record, to show below that the surviving id came
      // from one of the writers.
      ids[i] = f.FeedbackID;
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_feedbacks"), 1);
  ZELNOR_ASSERT_OK(results[0]);
  const std::string kept = results[0]->FeedbackID;
  EXPECT_NE(std::find(ids.begin(), ids.end(), kept), ids.end());
  for (const Result<MessageFeedbackPO>& r : results) {
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->FeedbackID, kept);
    EXPECT_TRUE(r->CreatedAt.Equal(results[0]->CreatedAt));
  }
}

}  // namespace
}  // namespace zelnor::database
