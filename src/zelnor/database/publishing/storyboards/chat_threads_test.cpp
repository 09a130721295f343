/*
 * Exercises the storyboard chat-thread functions against a Postgres session, apart from one table
 * test that checks only the metadata parser. Each database test seeds storyboards, threads and
 * messages through the fixture's helpers, calls a function through store_, then reads columns back
 * with raw SQL, so the check does not depend on the code under test. The statement log statements_
 * is cleared just before a call when a test has to prove what was sent, or that nothing was. Two
 * tests open further sessions to run writers against each other, one by holding an UPDATE at a
 * fixed point and one by starting eight callers together.
 */
#include "zelnor/database/publishing/storyboards/chat_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/storyboards/chat_threads_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// Fixture whose helpers insert rows directly, which lets a test store states that the functions
// under test would refuse, such as a numeric storyboard_id. The user id is the same for the
// storyboards and threads it creates, so ownership never decides a result here.
class StoryboardChatThreadsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // The base class may have skipped or failed, and ZELNOR_ASSERT_OK there ends only its own
    // function. Without this return the migration would go on with a session that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<StoryboardPO, ThreadPO, MessagePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
  }

  // Inserts a storyboard; `active` is its chat-thread pointer, left NULL by default. ThreadID gets
  // an "origin-" value that matches no thread in these tests, so a lookup that used that column by
  // mistake would find nothing.
  void Storyboard(const std::string& id, const std::string& project,
                  std::optional<std::string> active = std::nullopt) {
    StoryboardPO sb;
    sb.ID = id;
    sb.ProjectID = project;
    sb.ThreadID = "origin-" + id;
    sb.UserID = 7;
    sb.StoryboardChatThreadID = std::move(active);
    Status st = db_.Create(ctx_, &sb);
    ZELNOR_ASSERT_OK(st);
  }

  // A thread; metadata is the stored text of extra_info (nullopt: NULL).
  void Thread(const std::string& id, const std::string& project,
              std::optional<std::string> metadata, const std::string& type = "storyboard",
              int activity = 0) {
    ThreadPO t;
    t.ThreadID = id;
    t.UserID = 7;
    t.ProjectID = project;
    t.Type = type;
    // Offsets from the fixture's clock fix the activity order by the `activity` argument and not
    // by the order of insertion.
    t.LastActivityAt = clock_.Now().Add(std::chrono::seconds(activity));
    Status st = db_.Create(ctx_, &t);
    ZELNOR_ASSERT_OK(st);
    // Written by raw SQL so that the stored JSON is exactly what the test chose, whatever its
    // shape. The text must still be valid JSON, or the jsonb cast fails the helper.
    if (metadata) {
      Result<int64_t> n = db_.Exec(
          ctx_, "UPDATE threads SET extra_info = ?::jsonb WHERE thread_id = ?", *metadata, id);
      ZELNOR_ASSERT_OK(n);
    }
  }

  // Inserts one message. The type is a parameter because a message of another type that names a
  // storyboard must not count as evidence for it.
  void UserMessage(const std::string& thread, const std::string& id, const std::string& content,
                   const std::string& type = "user") {
    MessagePO m;
    m.MessageID = id;
    m.ThreadID = thread;
    m.MessageType = type;
    m.Content = content;
    Status st = db_.Create(ctx_, &m);
    ZELNOR_ASSERT_OK(st);
  }

  // Message content that names a storyboard at the path the resolver reads. The id is pasted in
  // without escaping, so it must hold no quotes or backslashes.
  static std::string Naming(const std::string& storyboard) {
    return R"({"task_params":{"storyboard_params":{"storyboard_id":")" + storyboard + R"("}}})";
  }

  // Reads extra_info back as Postgres prints jsonb: shorter keys first, and a space after each
  // colon and comma. Expected strings must use that form, so {"storyboard_id":"A","keep":"x"}
  // comes back as {"keep": "x", "storyboard_id": "A"}. A missing row is reported as a failure,
  // which keeps it apart from a NULL column.
  std::optional<std::string> StoredMetadata(const std::string& thread) {
    std::optional<std::string> text;
    Result<bool> found = db_.ScanRow(
        ctx_, &text, "SELECT extra_info::text FROM threads WHERE thread_id = ?", thread);
    EXPECT_TRUE(found.has_value() && *found);
    return text;
  }

  // Reads the pointer from the row itself; nullopt means a NULL column, and a missing storyboard
  // fails the test.
  std::optional<std::string> Active(const std::string& storyboard) {
    std::optional<std::string> id;
    Result<bool> found = db_.ScanRow(
        ctx_, &id, "SELECT storyboard_chat_thread_id FROM storyboards WHERE id = ?", storyboard);
    EXPECT_TRUE(found.has_value() && *found);
    return id;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST(StoryboardChatThreadScopeTest, ReadsTheStoredText) {
  struct Case {
    std::optional<std::string> text;
    std::string want;  // the scope
    bool fails;
  };
  // Absent, blank and keyless metadata all mean "no scope" and are not errors. Once the key is
  // present its value must be a string, so an explicit null fails just as 5 does, and text that is
  // not a JSON object fails too. A string value is trimmed: "  sb-1 " gives "sb-1".
  const Case cases[] = {
      {std::nullopt, "", false},
      {"", "", false},
      {"  ", "", false},
      {"{}", "", false},
      {R"({"other":1})", "", false},
      {R"({"storyboard_id":"  sb-1 "})", "sb-1", false},
      {R"({"storyboard_id":5})", "", true},
      {R"({"storyboard_id":null})", "", true},
      {"[1]", "", true},
      {R"("sb")", "", true},
      {"{", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("NULL"));
    Result<std::string> got = storyboardChatThreadScopeOf(c.text);
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      // Only the prefix is compared, since the rest of the text depends on what was wrong with the
      // input.
      EXPECT_TRUE(got.error().Text().starts_with("invalid storyboard thread metadata: "))
          << got.error().Text();
    } else {
      ZELNOR_ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(StoryboardChatThreadsTest, ResolvesAThreadToItsStoryboard) {
  Storyboard("A", "p1");
  Storyboard("B", "p1");
  Storyboard("C", "p1", "t-pointed");
  Storyboard("D", "p1", "t-pointed-twice");
  Storyboard("E", "p1", "t-pointed-twice");
  Storyboard("X", "p2");
  // Names A correctly but has type "normal", so it must not resolve.
  Thread("t-normal", "p1", R"({"storyboard_id":"A"})", "normal");
  Thread("t-meta", "p1", R"({"storyboard_id":"  A  ","other":[1,2]})");
  // Five messages, one answer: m1 and m2 both name A once trimmed, m3 is not JSON, m4 has the
  // wrong shape, and m5 names B but is not a user message. What remains is the single storyboard
  // A.
  Thread("t-aa", "p1", std::nullopt);
  UserMessage("t-aa", "m1", Naming("A"));
  UserMessage("t-aa", "m2", Naming(" A"));
  UserMessage("t-aa", "m3", "not json");
  UserMessage("t-aa", "m4", R"({"task_params":"x"})");
  UserMessage("t-aa", "m5", Naming("B"), "assistant");
  // User messages naming two storyboards are ambiguous, and the thread resolves to neither of
  // them.
  Thread("t-ab", "p1", std::nullopt);
  UserMessage("t-ab", "m6", Naming("A"));
  UserMessage("t-ab", "m7", Naming("B"));
  // With no metadata and no messages only the storyboards' own pointers are left. C alone points
  // at the first thread, so it wins; D and E both point at the second, so that one is not found.
  Thread("t-pointed", "p1", std::nullopt);
  Thread("t-pointed-twice", "p1", std::nullopt);
  Thread("t-none", "p1", "{}");
  // X exists but belongs to p2 while the thread is in p1, so naming it does not reach across
  // projects.
  Thread("t-foreign", "p1", R"({"storyboard_id":"X"})");
  Thread("t-bad", "p1", R"({"storyboard_id":7})");
  struct Case {
    std::string thread;
    std::string want;  // empty: not found
  };
  // The padded "  t-meta " shows that resolving trims the thread id, unlike binding, which refuses
  // a padded one.
  const Case cases[] = {
      {"t-normal", ""},  {"t-meta", "A"},    {"  t-meta ", "A"},      {"t-aa", "A"},
      {"t-ab", ""},      {"t-pointed", "C"}, {"t-pointed-twice", ""}, {"t-none", ""},
      {"t-foreign", ""}, {"missing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    Result<StoryboardPO> got = GetStoryboardByChatThreadID(store_, ctx_, c.thread);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(orm::ErrRecordNotFound)) << got.error().Text();
    } else {
      ZELNOR_ASSERT_OK(got);
      EXPECT_EQ(got->ID, c.want);
    }
  }
  // Malformed metadata surfaces as its own error, so a caller can tell it from a thread that has
  // no storyboard.
  Result<StoryboardPO> bad = GetStoryboardByChatThreadID(store_, ctx_, "t-bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("invalid storyboard thread metadata: "));
}

TEST_F(StoryboardChatThreadsTest, ListsTheThreadsOfOneStoryboardNewestFirst) {
  Storyboard("A", "p1", "t-pointed");
  Storyboard("B", "p1");
  // The last argument is the activity offset. A's threads stand at 5, 3, 2 and 1, which gives
  // t-new, t-msg, t-pointed, t-old. The three that must be left out, at 4, 6 and 9, would land
  // among or ahead of them if they slipped in.
  Thread("t-old", "p1", R"({"storyboard_id":"A"})", "storyboard", 1);
  Thread("t-new", "p1", R"({"storyboard_id":"A"})", "storyboard", 5);
  Thread("t-b", "p1", R"({"storyboard_id":"B"})", "storyboard", 6);
  Thread("t-msg", "p1", std::nullopt, "storyboard", 3);
  UserMessage("t-msg", "m1", Naming("A"));
  Thread("t-ambiguous", "p1", std::nullopt, "storyboard", 4);
  UserMessage("t-ambiguous", "m2", Naming("A"));
  UserMessage("t-ambiguous", "m3", Naming("B"));
  Thread("t-pointed", "p1", std::nullopt, "storyboard", 2);
  Thread("t-normal", "p1", R"({"storyboard_id":"A"})", "normal", 9);
  // Built by hand with only the id and project and no pointer, so t-pointed can be listed only if
  // the pointer is taken from the stored row.
  StoryboardPO a;
  a.ID = "A";
  a.ProjectID = "p1";
  Result<std::vector<ThreadPO>> got = GetStoryboardChatThreads(store_, ctx_, a);
  ZELNOR_ASSERT_OK(got);
  std::vector<std::string> ids;
  for (const ThreadPO& t : *got) ids.push_back(t.ThreadID);
  EXPECT_EQ(ids, (std::vector<std::string>{"t-new", "t-msg", "t-pointed", "t-old"}));

  // One thread with malformed metadata fails the whole listing; it is not dropped quietly from the
  // result.
  Thread("t-bad", "p1", R"({"storyboard_id":true})", "storyboard", 0);
  Result<std::vector<ThreadPO>> failed = GetStoryboardChatThreads(store_, ctx_, a);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("invalid storyboard thread metadata: "));
}

TEST_F(StoryboardChatThreadsTest, BindingWritesTheStoryboardAndKeepsTheOtherKeys) {
  Storyboard("A", "p1");
  Storyboard("B", "p1");
  // The number has more digits than a double can hold, so it survives the bind only if the other
  // keys are never decoded and written out again as doubles.
  Thread("t1", "p1", R"({"video_editor_run_owner":"env;turn=3","n":12345678901234567890.5})");
  UserMessage("t1", "m1", Naming("A"));
  Thread("t2", "p1", R"({"storyboard_id":"A","keep":"x"})");
  Thread("t3", "p1", std::nullopt);
  UserMessage("t3", "m2", Naming("B"));

  Status st = BindStoryboardChatThread(store_, ctx_, "A", "t1");
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(
      StoredMetadata("t1"),
      R"({"n": 12345678901234567890.5, "storyboard_id": "A", "video_editor_run_owner": "env;turn=3"})");

  // t2 already names A, so binding it again must succeed without an UPDATE. Clearing the log first
  // keeps the earlier bind's UPDATE out of the check.
  statements_.Clear();
  st = BindStoryboardChatThread(store_, ctx_, "A", "t2");
  ZELNOR_ASSERT_OK(st);
  for (const std::string& sql : statements_.Sql()) EXPECT_FALSE(sql.starts_with("UPDATE")) << sql;
  EXPECT_EQ(StoredMetadata("t2"), R"({"keep": "x", "storyboard_id": "A"})");

  // The only evidence for t3 is a message naming B, so a bind to A is refused and the column stays
  // NULL. The bind to B that follows then creates the object from that NULL.
  st = BindStoryboardChatThread(store_, ctx_, "A", "t3");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "thread does not belong to storyboard");
  EXPECT_EQ(StoredMetadata("t3"), std::nullopt);

  st = BindStoryboardChatThread(store_, ctx_, "B", "t3");
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(StoredMetadata("t3"), R"({"storyboard_id": "B"})");
}

TEST_F(StoryboardChatThreadsTest, ABindFailsWhenTheMetadataChangesBetweenReadAndWrite) {
  Storyboard("A", "p1");
  Thread("t1", "p1", R"({"k":1})");
  UserMessage("t1", "m1", Naming("A"));
  // Holds the binder at its first UPDATE, after it has read the metadata. The pause is installed
  // only on the binder's own session, so the competing write through db_ passes freely.
  testsupport::StatementPause beforeUpdate(testsupport::NthStatement("UPDATE", 1));
  orm::Options options;
  options.observer = beforeUpdate.Observer(statements_.Observer());
  Result<orm::Session> paused = OpenSession(options);
  ZELNOR_ASSERT_OK(paused);
  Database pausedStore(*paused, false);
  Status bound;
  std::thread binder([&] { bound = BindStoryboardChatThread(pausedStore, ctx_, "A", "t1"); });
  ASSERT_TRUE(beforeUpdate.WaitReached());
  // Changes the metadata the binder has already read, so its held UPDATE must find a different
  // value and leave {"k": 2} in place.
  Result<int64_t> n =
      db_.Exec(ctx_, R"(UPDATE threads SET extra_info = '{"k":2}'::jsonb WHERE thread_id = 't1')");
  // Only an expectation: returning here would leave the binder held and its thread unjoined.
  ZELNOR_EXPECT_OK(n);
  beforeUpdate.Release();
  // `bound` is written by the other thread, so it may be read only after the join.
  binder.join();
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().Text(), "storyboard thread metadata changed; retry");
  EXPECT_EQ(StoredMetadata("t1"), R"({"k": 2})");
}

TEST_F(StoryboardChatThreadsTest, ActiveThreadPointer) {
  Storyboard("A", "p1");
  // A recognisable revision, checked again at the end: moving the chat pointer must not count as a
  // document change.
  Result<int64_t> revision =
      db_.Exec(ctx_, "UPDATE storyboards SET document_revision = 4 WHERE id = 'A'");
  ZELNOR_ASSERT_OK(revision);

  ZELNOR_ASSERT_OK(SetStoryboardActiveChatThread(store_, ctx_, "A", "t1"));
  EXPECT_EQ(Active("A"), "t1");
  ZELNOR_ASSERT_OK(SetStoryboardActiveChatThread(store_, ctx_, "A", std::nullopt));
  EXPECT_EQ(Active("A"), std::nullopt);
  // The plain setter accepts an unknown storyboard, while the compare-and-set further down reports
  // a conflict for one.
  ZELNOR_EXPECT_OK(SetStoryboardActiveChatThread(store_, ctx_, "unknown", "t1"));

  struct Case {
    const char* name;
    std::optional<std::string_view> expected;
    std::optional<std::string_view> next;
    bool ok;
    std::optional<std::string> after;
  };
  // The cases run in order on one row, and each starts from the `after` of the one before. The
  // pointer goes from none to t1, stays t1 through two refused writes, moves to t2 and ends at
  // none. An expected nullopt matches only a NULL pointer; it does not mean "any value".
  const Case cases[] = {
      {"expected none while none", std::nullopt, "t1", true, "t1"},
      {"expected none while t1", std::nullopt, "t2", false, "t1"},
      {"mismatch", "t9", "t2", false, "t1"},
      {"match", "t1", "t2", true, "t2"},
      {"to none", "t2", std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = CompareAndSetStoryboardActiveChatThread(store_, ctx_, "A", c.expected, c.next);
    if (c.ok) {
      ZELNOR_EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(ErrStoryboardActiveChatThreadConflict)) << st.error().Text();
    }
    EXPECT_EQ(Active("A"), c.after);
  }
  Status unknown =
      CompareAndSetStoryboardActiveChatThread(store_, ctx_, "unknown", std::nullopt, "t");
  EXPECT_TRUE(!unknown.ok() && unknown.error().Is(ErrStoryboardActiveChatThreadConflict));
  int64_t stored = 0;
  Result<bool> found =
      db_.ScanRow(ctx_, &stored, "SELECT document_revision FROM storyboards WHERE id = 'A'");
  ASSERT_TRUE(found.has_value() && *found);
  EXPECT_EQ(stored, 4);
}

TEST_F(StoryboardChatThreadsTest, OneOfEightCompareAndSetsWins) {
  Storyboard("A", "p1", "t0");
  std::atomic<int> won{0};
  std::atomic<int> conflicts{0};
  // Each caller has its own session, so the writes really compete in the database. All expect t0
  // and write t1 to t8, never t0 again, so after the first success no other can match: one win and
  // seven conflicts.
  testsupport::RunAtOnce(8, [&](int i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    Database own(*s, false);
    std::string next = "t" + std::to_string(i + 1);
    Status st = CompareAndSetStoryboardActiveChatThread(own, ctx_, "A", "t0", next);
    if (st.ok()) {
      ++won;
    } else if (st.error().Is(ErrStoryboardActiveChatThreadConflict)) {
      ++conflicts;
    } else {
      ADD_FAILURE() << st.error().Text();
    }
  });
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicts.load(), 7);
  EXPECT_NE(Active("A"), "t0");
}

TEST_F(StoryboardChatThreadsTest, BlankIDsSendNothing) {
  struct Case {
    const char* name;
    std::function<Error()> call;
  };
  // Each call must be refused before it reaches the database, with the same not-found error. That
  // covers a padded id in a bind, a blank thread for the setter and a blank expected value;
  // clearing the pointer is done with nullopt, not with an empty string.
  const Case cases[] = {
      {"resolve blank", [&] { return ErrorOf(GetStoryboardByChatThreadID(store_, ctx_, "  ")); }},
      {"bind blank storyboard",
       [&] { return ErrorOf(BindStoryboardChatThread(store_, ctx_, "", "t")); }},
      {"bind padded thread",
       [&] { return ErrorOf(BindStoryboardChatThread(store_, ctx_, "A", " t")); }},
      {"set blank", [&] { return ErrorOf(SetStoryboardActiveChatThread(store_, ctx_, " ", "t")); }},
      {"set blank thread",
       [&] { return ErrorOf(SetStoryboardActiveChatThread(store_, ctx_, "A", "")); }},
      {"cas blank",
       [&] {
         return ErrorOf(
             CompareAndSetStoryboardActiveChatThread(store_, ctx_, "", std::nullopt, "t"));
       }},
      {"cas blank expected",
       [&] {
         return ErrorOf(CompareAndSetStoryboardActiveChatThread(store_, ctx_, "A", "  ", "t"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Error e = c.call();
    EXPECT_TRUE(e.Is(orm::ErrRecordNotFound)) << (e.IsNil() ? "no error" : e.Text());
    EXPECT_TRUE(statements_.Statements().empty());
  }
  // Listing differs from the other calls: a storyboard with no id gives an empty list and no
  // error, again without a statement.
  StoryboardPO blank;
  statements_.Clear();
  Result<std::vector<ThreadPO>> none = GetStoryboardChatThreads(store_, ctx_, blank);
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(statements_.Statements().empty());
}

TEST_F(StoryboardChatThreadsTest, DoneContextsSendNothing) {
  Storyboard("A", "p1");
  // The two pointer writes must notice a finished context before they send anything.
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"SetStoryboardActiveChatThread",
           [&](const Context& c) {
             return ErrorOf(SetStoryboardActiveChatThread(store_, c, "A", "t"));
           }},
          {"CompareAndSetStoryboardActiveChatThread",
           [&](const Context& c) {
             return ErrorOf(
                 CompareAndSetStoryboardActiveChatThread(store_, c, "A", std::nullopt, "t"));
           }},
      });
}

TEST_F(StoryboardChatThreadsTest, ResolutionStopsAtTheFirstContextBoundRead) {
  Storyboard("A", "p1");
  // NULL metadata cannot settle the question, so resolving has to go on to the messages, where the
  // cancelled context takes effect.
  Thread("t1", "p1", std::nullopt);
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  statements_.Clear();
  Result<StoryboardPO> got = GetStoryboardByChatThreadID(store_, done, "t1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(context::Canceled)) << got.error().Text();
  // The thread read runs without the caller's context; the message read does not start.
  EXPECT_EQ(statements_.Sent(), 1u);
}

}  // namespace
}  // namespace zelnor::database
