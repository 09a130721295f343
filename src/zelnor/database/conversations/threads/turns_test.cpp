/*
 * Drives the thread store through whole turn cycles, upserts, listings, deletions and ended
 * contexts, and checks both the stored rows and the number of statements sent. The fixture
 * supplies two handles, one with the deletion guards and one without, along with seeding helpers,
 * a clock the tests move by hand and a statement recorder. The long turn test is a table of steps
 * that share one thread, so each step depends on the rows left by those before it. Tests that
 * count statements clear the recorder just before the calls they measure.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/threads/chat_testing.h"
#include "zelnor/database/conversations/threads/messages.h"
#include "zelnor/database/conversations/threads/shares.h"
#include "zelnor/database/conversations/threads/threads.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using TurnsTest = testsupport::ChatStoreTest;

// Drops the value and keeps the error, so that operations returning a Result fit the tables whose
// entries return a Status.
template <class T>
Status turnsStatusOf(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// One chat thread through its turns, step by step; each step states its error (empty: none) and
// checks what it left.
TEST_F(TurnsTest, TurnCycle) {
  SeedThread("th1");
  std::optional<MessagePO> last;
  // Keeps the stored message for expectMessage. On an error last still holds the message of an
  // earlier step, so a step that expects a failure must not check it.
  auto add = [&](Result<MessagePO> r) -> Status {
    if (!r) return Fail(r.error());
    last = *r;
    return Ok();
  };
  auto expectMessage = [&](int32_t turn, const std::string& parent, int64_t sort) {
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->Turn, turn);
    EXPECT_EQ(last->ParentMessageID, parent);
    EXPECT_EQ(last->SortOrder, sort);
  };
  // Reads the row again on each call, so the counters compared are the stored ones and not a copy
  // from seeding.
  auto expectTurns = [&](int32_t current, int32_t completed) {
    ThreadPO t = Read();
    EXPECT_EQ(t.CurrentChatTurn, current);
    EXPECT_EQ(t.CompletedChatTurn, completed);
  };
  // An empty err means the step must succeed, and a null check means there is nothing further to
  // look at. The functions capture the test's locals by reference, so they may run only inside
  // this test.
  struct Step {
    const char* name;
    std::function<Status()> run;
    std::string err;
    std::function<void()> check;
  };
  // The order matters: a0 opens turn 1, u2 takes turn 2, StartTurn(2) makes the counters 2 and 0,
  // and the busy, reply and completion steps need exactly that state. A new step in the middle
  // shifts the parents, turns and message counts expected after it.
  const Step steps[] = {
      {"the first message of a thread gets turn 1 and no parent, whatever its kind",
       [&] {
         return add(CreateMessageWithCustomID(plain_, ctx_, "a0", "assistant", "th1", "x", 1));
       },
       "", [&] { expectMessage(1, "", 1); }},
      {"a user message takes the turn above the latest, index 0 stored as -1",
       [&] { return add(CreateMessageWithCustomID(plain_, ctx_, "u2", "user", "th1", "q", 0, 7)); },
       "", [&] { expectMessage(2, "a0", -1); }},
      {"starting the turn makes the thread running",
       [&] { return StartTurn(guarded_, ctx_, "th1", 2); }, "", [&] { expectTurns(2, 0); }},
      {"a user message during the turn is busy and writes nothing",
       [&] { return add(CreateMessage(plain_, ctx_, "user", "th1", "again", 7)); }, "THREAD_BUSY",
       [&] { EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 2); }},
      {"repeating a stored custom id is answered even while busy",
       [&] {
         // The content differs from the stored one on purpose. Getting "q" back shows that the
         // stored message is returned and not overwritten, and that a known id is answered before
         // the busy test can refuse it.
         return add(CreateMessageWithCustomID(plain_, ctx_, "u2", "user", "th1", "other", 3));
       },
       "", [&] { EXPECT_EQ(last->Content, "q"); }},
      {"a reply joins the running turn with the user message as parent",
       [&] {
         return add(CreateMessageWithCustomID(plain_, ctx_, "r2", "assistant", "th1", "a", 2));
       },
       "", [&] { expectMessage(2, "u2", 2); }},
      {"index 0 sorts before NULL and higher indexes of its turn",
       [&] {
         // Written as plain SQL because a create call given index 0 stores -1, while this step
         // needs a row whose sort_order is really NULL.
         Result<int64_t> n = db_.Exec(ctx_,
                                      "INSERT INTO messages (message_id, message_type, thread_id, "
                                      "turn, sort_order, content, parent_message_id, created_at, "
                                      "updated_at) VALUES ('n2', 'assistant', 'th1', 2, NULL, '', "
                                      "'', now(), now())");
         if (!n) return turnsStatusOf(n);
         return add(CreateMessageWithCustomID(plain_, ctx_, "z2", "assistant", "th1", "b", 0));
       },
       "",
       [&] {
         Result<std::vector<MessagePO>> turn2 =
             GetMessagesByThreadIDAndTurn(plain_, ctx_, "th1", 2);
         ZELNOR_ASSERT_OK(turn2);
         // Turn 2 now holds u2 and z2 at -1, n2 at NULL and r2 at 2. The first two tie, so only
         // the size and the last two places are checked; comparing the whole list would pin an
         // order between u2 and z2 that this step does not state.
         std::vector<std::string> ids;
         for (const MessagePO& m : *turn2) ids.push_back(m.MessageID);
         ASSERT_EQ(ids.size(), 4u);
         EXPECT_EQ(ids[2], "n2");
         EXPECT_EQ(ids[3], "r2");
       }},
      {"completing with a reply's id changes nothing",
       [&] { return CompleteTurnWithUserMessage(plain_, ctx_, "th1", 2, "r2", {}); }, "",
       [&] { expectTurns(2, 0); }},
      {"completing a turn that is not current changes nothing",
       [&] { return CompleteTurnWithUserMessage(plain_, ctx_, "th1", 3, "u2", {}); }, "",
       [&] { expectTurns(2, 0); }},
      {"completing with the turn's user message ends it and writes extra_info in key order",
       [&] {
         return CompleteTurnWithUserMessage(
             plain_, ctx_, "th1", 2, "u2",
             {{"b", json::Value::Int(1)}, {"a", json::Value::String("<x>")}});
       },
       "",
       [&] {
         // Both counters at 2 mean the thread is idle again, which the later user messages u6 and
         // the one after it rely on.
         expectTurns(2, 2);
         EXPECT_EQ(Count("SELECT COUNT(*) FROM threads WHERE extra_info::text = "
                         "'{\"a\": \"<x>\", \"b\": 1}'"),
                   1);
       }},
      {"completing again changes nothing",
       [&] {
         // Completed is already 2, so turn 2 raises nothing. The new map must then be left out as
         // well, or a repeated completion would replace the extra_info written by the first one.
         return CompleteTurnWithExtraInfo(plain_, ctx_, "th1", 2, {{"c", json::Value::Int(2)}});
       },
       "", [&] { EXPECT_EQ(Count("SELECT COUNT(*) FROM threads WHERE extra_info ?? 'c'"), 0); }},
      {"a background message into a later turn without messages has no parent",
       [&] {
         // Turn 5 lies above the running counter and has no messages yet. The message is stored
         // there with an empty parent rather than linked back to turn 2, and it leaves turns 3 and
         // 4 empty.
         return add(
             CreateMessageWithCustomIDForTurn(plain_, ctx_, "e5", "event", "th1", 5, "e", 1));
       },
       "", [&] { expectMessage(5, "", 1); }},
      {"a background message into an earlier turn takes that turn's latest as parent",
       [&] {
         // The parent is r2 although n2 and z2 were inserted after it, so the latest message of a
         // turn is decided by its place in the turn and not by when it was stored.
         return add(
             CreateMessageWithCustomIDForTurn(plain_, ctx_, "e2", "event", "th1", 2, "e", 9));
       },
       "", [&] { expectMessage(2, "r2", 9); }},
      {"a background message into turn 0 is refused",
       [&] {
         // Turn 0 here and the user kind in the next step are refused with the same text, so the
         // text does not tell which of the two was wrong.
         return add(CreateMessageWithCustomIDForTurn(plain_, ctx_, "e0", "event", "th1", 0, "", 1));
       },
       "后台事件轮次或消息类型无效", nullptr},
      {"a user message cannot go into a given turn",
       [&] {
         return add(CreateMessageWithCustomIDForTurn(plain_, ctx_, "e1", "user", "th1", 3, "", 1));
       },
       "后台事件轮次或消息类型无效", nullptr},
      {"a user message on a missing thread",
       [&] { return add(CreateMessage(plain_, ctx_, "user", "nothread", "q", 7)); },
       "failed to find thread: record not found", nullptr},
      {"a reply on a missing thread is stored",
       [&] { return add(CreateMessage(plain_, ctx_, "assistant", "nothread", "a")); }, "",
       [&] { expectMessage(1, "", -1); }},
      {"the next user message after the completed turn takes the turn above the latest",
       [&] { return add(CreateMessageWithCustomID(plain_, ctx_, "u6", "user", "th1", "q", 0, 7)); },
       "", [&] { expectMessage(6, "e5", -1); }},
      {"a start below the completed turn is refused and changes nothing",
       [&] { return StartTurn(guarded_, ctx_, "th1", 1); },
       "thread turn is below the completed turn",
       [&] {
         // Had the start written 1, the counters would be 1 and 2: unequal, so the thread would
         // count as running, and completing turn 1 could not end it because completions only raise
         // the completed counter. The empty listing shows that the thread still counts as idle.
         expectTurns(2, 2);
         Result<std::vector<ThreadPO>> running =
             GetIncompleteThreadsByProjectIDAndType(plain_, ctx_, "p1", "normal");
         ZELNOR_ASSERT_OK(running);
         EXPECT_TRUE(running->empty());
       }},
      {"unguarded too", [&] { return StartTurn(plain_, ctx_, "th1", 1); },
       "thread turn is below the completed turn", [&] { expectTurns(2, 2); }},
      {"and the thread stays idle for the next user message",
       [&] { return add(CreateMessage(plain_, ctx_, "user", "th1", "q", 7)); }, "",
       [&] { expectMessage(7, "u6", -1); }},
  };
  // A failed assertion in the loop body ends the whole test, since the steps after it would run on
  // a state they were not written for.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Status st = step.run();
    if (step.err.empty()) {
      ZELNOR_ASSERT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), step.err);
      // Callers match errors by identity and not by text, so these three texts are also tied to
      // the error value they must carry. The refused background messages are compared by text
      // alone.
      if (step.err == "THREAD_BUSY") {
        EXPECT_TRUE(st.error().Is(ErrThreadBusy));
      }
      if (step.err.starts_with("thread turn")) {
        EXPECT_TRUE(st.error().Is(ErrThreadTurnBelowCompleted));
      }
      if (step.err.starts_with("failed")) {
        EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound));
      }
    }
    if (step.check) step.check();
  }

  struct Range {
    int32_t first, last;
    std::vector<int32_t> turns;
  };
  // Messages exist in turns 1, 2, 5, 6 and 7. A bound of 0 leaves that side open: 0..2 gives 1 and
  // 2, 4..0 gives 5, 6 and 7, and 0..0 gives them all. Both bounds are inclusive, as 2..2 shows.
  for (const Range& r : {Range{0, 0, {1, 2, 5, 6, 7}}, Range{0, 2, {1, 2}}, Range{4, 0, {5, 6, 7}},
                         Range{2, 2, {2}}}) {
    SCOPED_TRACE(testing::Message() << r.first << ".." << r.last);
    Result<std::vector<MessagePO>> got =
        GetMessagesByThreadIDAndTurnRange(plain_, ctx_, "th1", r.first, r.last);
    ZELNOR_ASSERT_OK(got);
    std::vector<int32_t> turns;
    for (const MessagePO& m : *got) {
      // Joins only neighbouring messages of the same turn, so the five messages of turn 2 count
      // once. A turn whose messages came back split around another turn would appear twice and
      // fail the comparison, which checks the order too.
      if (turns.empty() || turns.back() != m.Turn) turns.push_back(m.Turn);
    }
    EXPECT_EQ(turns, r.turns);
  }
  Result<int32_t> maxTurn = GetMaxTurnByThreadID(plain_, ctx_, "th1");
  ZELNOR_ASSERT_OK(maxTurn);
  EXPECT_EQ(*maxTurn, 7);
  // A thread id without messages gives 0 and no error, so callers need no special case for a new
  // thread.
  Result<int32_t> none = GetMaxTurnByThreadID(plain_, ctx_, "empty");
  ZELNOR_ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
}

// The counters drop from 3 and 3 to 1 and 0, which StartTurn would refuse for a turn below the
// completed one. The upsert makes no such test and takes the record's values as they are.
TEST_F(TurnsTest, UpsertKeepsCreationAndOverwritesCounters) {
  ZELNOR_ASSERT_OK(UpsertThread(guarded_, ctx_, nullptr));
  EXPECT_EQ(statements_.Sent(), 0u);
  ThreadPO t = SeedThread("th1", 3, 3);
  const Time created = Read().CreatedAt;
  clock_.Advance(std::chrono::hours(1));
  ThreadPO next = Thread("th1");
  next.CurrentChatTurn = 1;
  next.CompletedChatTurn = 0;
  next.Title = "renamed";
  // The clock stands one hour after creation, while the record says five hours for created_at and
  // two for updated_at. With all the times different, the checks can tell a kept value from the
  // record's value and from the current time.
  next.CreatedAt = created.Add(std::chrono::hours(5));
  next.UpdatedAt = created.Add(std::chrono::hours(2));
  ZELNOR_ASSERT_OK(UpsertThread(guarded_, ctx_, &next));
  ThreadPO got = Read();
  EXPECT_TRUE(got.CreatedAt.Equal(created));
  EXPECT_TRUE(got.UpdatedAt.Equal(next.UpdatedAt));
  EXPECT_EQ(got.CurrentChatTurn, 1);
  EXPECT_EQ(got.CompletedChatTurn, 0);
  EXPECT_EQ(got.Title, "renamed");
  // A new thread through the upsert, guarded by its new owner and project alone.
  ThreadPO fresh = Thread("th2");
  ZELNOR_ASSERT_OK(UpsertThread(guarded_, ctx_, &fresh));
  EXPECT_EQ(Read("th2").Title, "chat");
}

// Without the guard the write runs at once and no thread is looked up, so a missing id still
// succeeds. With it, the owner and project must first be read from the row, so the call fails
// before the write function is reached.
TEST_F(TurnsTest, GuardOnAMissingThreadCallsNothing) {
  for (const Database* db : {&plain_, &guarded_}) {
    bool called = false;
    Status st = WithThreadAccountDeletionWrite(*db, ctx_, "missing", [&](const Database&) {
      called = true;
      return Ok();
    });
    if (db == &plain_) {
      ZELNOR_EXPECT_OK(st);
      EXPECT_TRUE(called);
    } else {
      ASSERT_FALSE(st.ok());
      // Compares with == rather than Is, so an error wrapped in added text would fail here.
      EXPECT_EQ(st.error(), orm::ErrRecordNotFound);
      EXPECT_FALSE(called);
    }
  }
  // UpdateThread with a current turn is guarded; a title alone is one plain statement.
  Status st = UpdateThread(guarded_, ctx_, "missing", {.CurrentChatTurn = 1});
  EXPECT_TRUE(!st.ok() && st.error().Is(orm::ErrRecordNotFound));
  ZELNOR_EXPECT_OK(UpdateThread(guarded_, ctx_, "missing", {.Title = "t"}));
  Result<ThreadPO> got = GetThread(plain_, ctx_, "missing");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), orm::ErrRecordNotFound);
}

TEST_F(TurnsTest, UpdateThreadWritesTheGivenColumns) {
  SeedThread("th1", 1, 1);
  const ThreadPO before = Read();
  // Without moving the clock the new updated_at could equal the old one, and the After check could
  // not show that the empty option still wrote it.
  clock_.Advance(std::chrono::minutes(1));
  ZELNOR_ASSERT_OK(UpdateThread(plain_, ctx_, "th1", {}));
  ThreadPO after = Read();
  EXPECT_TRUE(after.UpdatedAt.After(before.UpdatedAt));
  EXPECT_EQ(after.Title, before.Title);
  EXPECT_EQ(after.CurrentChatTurn, 1);
  // Giving CurrentChatTurn takes the guarded path, and all three columns are written by this one
  // call. Current 4 and completed 2 leave the thread running, from where ThreadAddTurn goes to 5.
  ZELNOR_ASSERT_OK(UpdateThread(guarded_, ctx_, "th1",
                                {.CurrentChatTurn = 4, .CompletedChatTurn = 2, .Title = "new"}));
  after = Read();
  EXPECT_EQ(after.CurrentChatTurn, 4);
  EXPECT_EQ(after.CompletedChatTurn, 2);
  EXPECT_EQ(after.Title, "new");
  ZELNOR_ASSERT_OK(ThreadAddTurn(guarded_, ctx_, "th1"));
  EXPECT_EQ(Read().CurrentChatTurn, 5);
  Result<ThreadTurnStatus> turns = GetTurnStatus(plain_, ctx_, "th1");
  ZELNOR_ASSERT_OK(turns);
  EXPECT_EQ(turns->CurrentChatTurn, 5);
  EXPECT_EQ(turns->CompletedChatTurn, 2);
  // Turn 3 is above the completed 2, so the completion itself applies. With an empty map it must
  // leave extra_info NULL instead of writing an empty object.
  ZELNOR_ASSERT_OK(CompleteTurnWithExtraInfo(plain_, ctx_, "th1", 3, {}));
  EXPECT_FALSE(Read().ExtraInfo.has_value());
}

TEST_F(TurnsTest, ListingsAndKindFilter) {
  const std::pair<const char*, const char*> kinds[] = {
      {"t-normal", "normal"}, {"t-empty", ""}, {"t-lab", "lab"}, {"t-board", "storyboard"}};
  int minutes = 0;
  // Activity times rise in table order: t-normal at 1 minute, t-empty at 2, t-lab at 3 and t-board
  // at 4. Newest first therefore lists them in reverse.
  for (const auto& [id, kind] : kinds) {
    ThreadPO t = Thread(id);
    t.Type = kind;
    t.LastActivityAt = clock_.Now().Add(std::chrono::minutes(++minutes));
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
  }
  // Leaves out type and last_activity_at, so the row covers two NULL cases: it passes the "normal"
  // filter, and it sorts ahead of the threads that have an activity time.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "INSERT INTO threads (thread_id, user_id, project_id) VALUES "
                            "('t-null', 7, 'p1')"));
  struct Case {
    std::vector<std::string> kinds;
    std::vector<std::string> want;  // by project: newest activity first, NULL before any
  };
  const Case cases[] = {
      {{}, {"t-null", "t-board", "t-lab", "t-empty", "t-normal"}},
      {{"normal"}, {"t-null", "t-empty", "t-normal"}},
      {{"normal", "lab"}, {"t-null", "t-lab", "t-empty", "t-normal"}},
      {{"lab"}, {"t-lab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.kinds));
    Result<std::vector<ThreadPO>> byProject = GetThreadsByProjectID(plain_, ctx_, "p1", c.kinds);
    ZELNOR_ASSERT_OK(byProject);
    std::vector<std::string> ids;
    for (const ThreadPO& t : *byProject) ids.push_back(t.ThreadID);
    EXPECT_EQ(ids, c.want);
    Result<std::vector<ThreadPO>> byUser = GetThreadsByUserID(plain_, ctx_, 7, c.kinds);
    ZELNOR_ASSERT_OK(byUser);
    // Only the size is compared, because the order of the listing by user is not part of what this
    // test expects.
    EXPECT_EQ(byUser->size(), c.want.size());
  }
  statements_.Clear();
  Result<std::vector<ThreadPO>> noIDs = GetThreadsByIDs(plain_, ctx_, {});
  Result<std::vector<ThreadPO>> noProject =
      GetIncompleteThreadsByProjectIDAndType(plain_, ctx_, "", "normal");
  Result<std::map<std::string, bool>> noRunning = GetRunningProjectIDs(plain_, ctx_, {});
  ASSERT_TRUE(noIDs && noProject && noRunning);
  EXPECT_TRUE(noIDs->empty() && noProject->empty() && noRunning->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
  // The unknown id "x" is simply absent from the result; it is not an error.
  Result<std::vector<ThreadPO>> two = GetThreadsByIDs(plain_, ctx_, {"t-lab", "t-null", "x"});
  ZELNOR_ASSERT_OK(two);
  EXPECT_EQ(two->size(), 2u);
}

// Threads and shares outside a project store an empty project id, for every user: a blank id
// must gather none of them.
TEST_F(TurnsTest, BlankIdsGatherNoThreadOrShare) {
  ThreadPO lab = Thread("t-lab-8", 8, "");
  // Makes the thread running, so a query for the empty project id would find it in the
  // running-projects read as well as in the project listing.
  lab.CurrentChatTurn = 1;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &lab));
  // Both ids are empty, so a share listing that sent a blank id as its filter would return this
  // row.
  SharePO share{.ShareId = "s-8", .UserID = 8, .Type = "thread", .ThreadID = "", .ProjectID = ""};
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &share));
  for (const std::string id : {"", "  "}) {
    SCOPED_TRACE("[" + id + "]");
    statements_.Clear();
    EXPECT_TRUE(GetThreadsByProjectID(plain_, ctx_, id, {}).value().empty());
    EXPECT_TRUE(GetThreadsByIDs(plain_, ctx_, {id}).value().empty());
    EXPECT_TRUE(GetRunningProjectIDs(plain_, ctx_, {id, ""}).value().empty());
    EXPECT_TRUE(ListSharesByProjectID(plain_, ctx_, id).value().empty());
    EXPECT_TRUE(ListSharesByThreadID(plain_, ctx_, id).value().empty());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // Shows that the thread really is stored, so the empty results above come from the blank ids and
  // not from missing rows.
  EXPECT_EQ(GetThreadsByUserID(plain_, ctx_, 8, {}).value().size(), 1u);
}

// Reads by many thread or project ids: repeats once, the ids as one bound list in one statement.
TEST_F(TurnsTest, ReadsByManyIdsGoInOneStatement) {
  SeedThread("t0", 1, 0);
  SeedThread("t999", 0, 0);
  std::vector<std::string> ids;
  // Builds t0 to t999, of which only the first and the last exist. The repeat added after them
  // makes 1001 ids with 1000 distinct.
  for (int i = 0; i < 1000; ++i) ids.push_back("t" + std::to_string(i));
  ids.push_back("t999");  // a repeat across the batch boundary
  statements_.Clear();
  Result<std::vector<ThreadPO>> threads = GetThreadsByIDs(plain_, ctx_, ids);
  ZELNOR_ASSERT_OK(threads);
  EXPECT_EQ(threads->size(), 2u);
  EXPECT_EQ(statements_.Sent(), 1u);
  statements_.Clear();
  Result<std::map<std::string, int64_t>> counts = GetMessageCountsByThreadIDs(plain_, ctx_, ids);
  ZELNOR_ASSERT_OK(counts);
  // The counts have an entry for every distinct id asked for, even those that name no thread,
  // unlike the thread read above, which returns only the rows it finds.
  EXPECT_EQ(counts->size(), 1000u);
  EXPECT_EQ(statements_.Sent(), 1u);
  std::vector<std::string> projects = {"p1"};
  for (int i = 0; i < 1000; ++i) projects.push_back("q" + std::to_string(i));
  statements_.Clear();
  Result<std::map<std::string, bool>> running = GetRunningProjectIDs(plain_, ctx_, projects);
  ZELNOR_ASSERT_OK(running);
  // p1 is running through t0, whose counters are 1 and 0. The thousand other ids have no entry at
  // all, so a caller must treat an absent key as not running.
  EXPECT_EQ(*running, (std::map<std::string, bool>{{"p1", true}}));
  EXPECT_EQ(statements_.Sent(), 1u);
}

TEST_F(TurnsTest, RunningProjectsCountsAndRecentThreads) {
  SeedProject("p2", 7);
  SeedProject("p3", 7);
  ThreadPO old = Thread("old", 7, "p3");
  old.CurrentChatTurn = 1;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &old));  // updated exactly 2 hours before the read
  clock_.Advance(std::chrono::hours(2));
  // Each thread fails or meets one condition of the reads below: "running" has unequal counters,
  // "done" is idle after three turns, "fresh" never completed one, and "node" is idle but of the
  // left-out type. The thread "p2-done" keeps the counters of a new thread despite its id, so it
  // is not counted as completed.
  SeedThread("running", 2, 1);
  SeedThread("done", 3, 3);
  SeedThread("fresh", 0, 0);
  ThreadPO node = Thread("node");
  node.Type = "workflow_agent_node";
  node.CurrentChatTurn = node.CompletedChatTurn = 2;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &node));
  ThreadPO p2 = Thread("p2-done", 7, "p2");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &p2));

  Result<std::map<std::string, bool>> running =
      GetRunningProjectIDs(plain_, ctx_, {"p1", "p2", "p3", "none"});
  ZELNOR_ASSERT_OK(running);
  // p3 is missing although "old" has an open turn, so an update exactly 2 hours back is already
  // outside the window. p2 is missing because its thread has no open turn.
  EXPECT_EQ(*running, (std::map<std::string, bool>{{"p1", true}}));
  Result<int64_t> completed = CountCompletedThreadsByUserID(plain_, ctx_, 7);
  ZELNOR_ASSERT_OK(completed);
  EXPECT_EQ(*completed, 1);  // "done" only
  Result<std::vector<ThreadPO>> recent =
      GetRecentActiveThreads(plain_, ctx_, std::chrono::minutes(30));
  ZELNOR_ASSERT_OK(recent);
  // The five threads stored after the clock moved; only "old" falls outside the 30 minutes.
  EXPECT_EQ(recent->size(), 5u);

  statements_.FailAt(1, Error::New("injected"));
  Result<std::map<std::string, bool>> failed = GetRunningProjectIDs(plain_, ctx_, {"p1"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "query running project IDs: injected");

  // This thread is in the middle of a turn, with counters 2 and 1, and its deletion must still
  // succeed. The second call then clears the user's other threads in both idle and running states.
  ZELNOR_ASSERT_OK(DeleteThread(plain_, ctx_, "running"));
  ZELNOR_ASSERT_OK(DeleteThreadsByUserID(plain_, ctx_, 7));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM threads"), 0);
}

TEST_F(TurnsTest, LabThreadIsMadeOnce) {
  Result<ThreadPO> first = GetOrCreateLabThread(guarded_, ctx_, 9, "/work");
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(first->Title, "[Lab Workspace]");
  EXPECT_EQ(first->ProductID, "lab");
  EXPECT_EQ(first->ProductVersion, 1);
  // The length of a UUID in its text form with hyphens; the id is generated and cannot be compared
  // with a fixed value.
  EXPECT_EQ(first->ThreadID.size(), 36u);
  statements_.Clear();
  // The different work dir must not lead to a second thread: an existing lab thread is found by
  // user and type. The single statement counted below is that read, with no insert and no guard
  // locks.
  Result<ThreadPO> second = GetOrCreateLabThread(guarded_, ctx_, 9, "/elsewhere");
  ZELNOR_ASSERT_OK(second);
  EXPECT_EQ(second->ThreadID, first->ThreadID);
  EXPECT_EQ(statements_.Sent(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM threads WHERE type = 'lab'"), 1);
}

// Operations bound to the caller's context send nothing once it has ended; the ones that must
// finish whatever happens to the request run on a detached context.
TEST_F(TurnsTest, EndedContexts) {
  SeedThread("th1", 1, 0);
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // A timeout of zero has passed as soon as the context is made, so it ends with DeadlineExceeded
  // where the other ends with Canceled.
  auto [expired, stop] = WithTimeout(ctx_, std::chrono::nanoseconds(0));
  // detached marks the operations that must succeed on an ended context. CompleteTurn is one of
  // them while CompleteTurnWithUserMessage is not, so the two completions differ when the caller
  // has gone away.
  struct Case {
    const char* name;
    std::function<Status(const Context&)> run;
    bool detached;
  };
  const Case cases[] = {
      {"GetThread", [&](const Context& c) { return turnsStatusOf(GetThread(plain_, c, "th1")); },
       true},
      {"CompleteTurn", [&](const Context& c) { return CompleteTurn(plain_, c, "th1", 1); }, true},
      {"UpdateLastActivity", [&](const Context& c) { return UpdateLastActivity(plain_, c, "th1"); },
       true},
      {"DeleteThread", [&](const Context& c) { return DeleteThread(plain_, c, "none"); }, true},
      {"StartTurn", [&](const Context& c) { return StartTurn(guarded_, c, "th1", 2); }, false},
      {"CreateThread",
       [&](const Context& c) {
         ThreadPO t = Thread("th9");
         return CreateThread(guarded_, c, t);
       },
       false},
      {"CompleteTurnWithUserMessage",
       [&](const Context& c) { return CompleteTurnWithUserMessage(plain_, c, "th1", 1, "m", {}); },
       false},
      {"CreateMessage",
       [&](const Context& c) {
         return turnsStatusOf(CreateMessage(plain_, c, "assistant", "th1", "x"));
       },
       false},
      {"UpsertMessageFeedback",
       [&](const Context& c) {
         MessageFeedbackPO f{.MessageID = "m", .UserID = 1};
         return turnsStatusOf(UpsertMessageFeedback(plain_, c, &f));
       },
       false},
  };
  for (const Context* c : {&cancelled, &expired}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name);
      statements_.Clear();
      Status st = tc.run(*c);
      if (tc.detached) {
        ZELNOR_EXPECT_OK(st);
        // Success alone could also come from returning early; a statement sent shows that the work
        // really reached the database. That holds even for DeleteThread, whose thread does not
        // exist.
        EXPECT_GT(statements_.Sent(), 0u);
      } else {
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().Is(context::Canceled) || st.error().Is(context::DeadlineExceeded))
            << st.error().Text();
        // Not even a BEGIN may go out. This is also why the cases can name a message that was
        // never stored and reuse th9 for both contexts: none of them gets as far as the rows.
        EXPECT_EQ(statements_.Sent(), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace zelnor::database
