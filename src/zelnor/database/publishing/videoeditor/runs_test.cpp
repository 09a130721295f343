/*
 * Checks owner binding, run creation, listing and stop requests on PostgreSQL and SQLite, then
 * races the writers on PostgreSQL alone. The fixture creates the tables, and its helpers insert
 * threads and runs and reduce answers to run ids or metadata. Two race tests hold a bind between
 * its read and its UPDATE while another write lands, so their interleaving is forced. The tests
 * with sixteen threads leave the order to chance and assert only what must hold in any order.
 */
#include "zelnor/database/publishing/videoeditor/runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/publishing/storyboards/chat_threads.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// A thread of the tests: its counters, type and owner tag (empty: none).
struct RunThreadSpec {
  // The tests fill these fields by position, so their order matters: {"f-normal", 4, 5,
  // "env;turn=5", "normal"} sets id, completed, current, owner and type.
  std::string id;
  int32_t completed = 0;
  int32_t current = 0;
  std::string owner;
  std::string type = "storyboard";
};

ThreadPO RunThreadRow(const RunThreadSpec& spec) {
  ThreadPO t;
  t.ThreadID = spec.id;
  t.UserID = 7;
  t.ProjectID = "p1";
  t.Type = spec.type;
  t.CompletedChatTurn = spec.completed;
  t.CurrentChatTurn = spec.current;
  // Without an owner the metadata stays unset and reads back as nullopt, which gives the owner
  // bind a thread with no metadata to start from.
  if (!spec.owner.empty()) {
    t.ExtraInfo = JSONObject({{"video_editor_run_owner", json::Value::String(spec.owner)}});
  }
  return t;
}

// The suffix allows a second run on the same thread and turn, whose id would otherwise equal the
// first one's.
AgentRunPO RunRow(const std::string& thread, int32_t turn, const std::string& suffix = "") {
  AgentRunPO r;
  r.AgentRunID = VideoEditorRunID(thread, turn) + suffix;
  r.ThreadID = thread;
  r.Turn = turn;
  return r;
}

class VideoEditorRunsTest : public testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    // The base SetUp can skip or fail without stopping this one, so the migration below must not
    // run without a session.
    if (IsSkipped() || HasFatalFailure()) return;
    // Messages and storyboards are here because the stop check and BindStoryboardChatThread use
    // them; the listing needs just threads and runs.
    Status st = db_.AutoMigrate<ThreadPO, MessagePO, AgentRunPO, StoryboardPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
  }

  void Threads(std::vector<RunThreadSpec> specs) {
    std::vector<ThreadPO> rows;
    for (const RunThreadSpec& s : specs) rows.push_back(RunThreadRow(s));
    Status st = db_.CreateInBatches(ctx_, &rows, 200);
    ZELNOR_ASSERT_OK(st);
  }

  void Runs(std::vector<AgentRunPO> rows) {
    Status st = db_.CreateInBatches(ctx_, &rows, 200);
    ZELNOR_ASSERT_OK(st);
  }

  // Keeps the ids in the order the query returned them, so comparisons check the ordering too. An
  // error is recorded as a test failure and yields an empty list.
  std::vector<std::string> Pending(const std::string& scope, const std::string& after = "",
                                   int64_t limit = 100) {
    Result<std::vector<AgentRunPO>> got =
        ListPendingVideoEditorRuns(store_, ctx_, after, limit, scope);
    ZELNOR_EXPECT_OK(got);
    std::vector<std::string> ids;
    if (got) {
      for (const AgentRunPO& r : *got) ids.push_back(r.AgentRunID);
    }
    return ids;
  }

  std::optional<JSONObject> Metadata(const std::string& thread) {
    ThreadPO t;
    Status st = db_.Model<ThreadPO>().Where("thread_id = ?", thread).First(ctx_, &t);
    ZELNOR_EXPECT_OK(st);
    return t.ExtraInfo;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// Runs each test once per dialect, which exercises both forms of the pending-run query against the
// same expectations.
INSTANTIATE_TEST_SUITE_P(Dialects, VideoEditorRunsTest, ::testing::Values("postgres", "sqlite"));

TEST_P(VideoEditorRunsTest, ListsTheRunsOfTheLowestPendingTurnTheScopeOwns) {
  // Threads a to d have turns 5 and 6 pending. Thread a's tag names 6 while its lowest run is at
  // 5, so it yields nothing; b's names 5 and yields that run without the one at 6. Thread c has no
  // run at 5, so its run at 6 counts. Thread d returns both runs at 5 but not the completed one at
  // 4. Thread e has nothing pending, f has the wrong type and g belongs to another scope.
  Threads({
      {"a-both-owner6", 4, 6, "env;turn=6"},
      {"b-both-owner5", 4, 6, "env;turn=5"},
      {"c-only6", 4, 6, "env;turn=6"},
      {"d-two-at-5", 4, 6, "env;turn=5"},
      {"e-completed", 5, 5, "env;turn=5"},
      {"f-normal", 4, 5, "env;turn=5", "normal"},
      {"g-other-env", 4, 5, "other;turn=5"},
  });
  Runs({RunRow("a-both-owner6", 5), RunRow("a-both-owner6", 6), RunRow("b-both-owner5", 5),
        RunRow("b-both-owner5", 6), RunRow("c-only6", 6), RunRow("d-two-at-5", 5),
        RunRow("d-two-at-5", 5, "_retry"), RunRow("d-two-at-5", 4), RunRow("e-completed", 5),
        RunRow("f-normal", 5), RunRow("g-other-env", 5)});
  EXPECT_EQ(Pending("env"),
            (std::vector<std::string>{"agent_run_b-both-owner5_5", "agent_run_c-only6_6",
                                      "agent_run_d-two-at-5_5", "agent_run_d-two-at-5_5_retry"}));
  // The cursor is exclusive: the id passed in is not returned again, and the limit of 1 cuts
  // thread d's two runs to the first.
  EXPECT_EQ(Pending("env", "agent_run_c-only6_6", 1),
            (std::vector<std::string>{"agent_run_d-two-at-5_5"}));
  EXPECT_EQ(Pending("other"), (std::vector<std::string>{"agent_run_g-other-env_5"}));
  EXPECT_TRUE(Pending("nobody").empty());
  statements_.Clear();
  EXPECT_TRUE(Pending("").empty());
  EXPECT_TRUE(statements_.Statements().empty());
}

// Compares the SQL with a nested-loop computation of the same rule, over threads built to include
// the awkward cases.
TEST_P(VideoEditorRunsTest, PagesAgreeWithAPlainComputationOverRandomThreads) {
  // A fixed seed gives the same threads on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 rng(20261217);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<RunThreadSpec> specs;
  std::vector<AgentRunPO> runs;
  for (int i = 0; i < 300; ++i) {
    RunThreadSpec s;
    s.id = "t" + std::to_string(i);
    s.completed = pick(0, 3);
    // A step of 0 leaves the thread with no pending turn, so completed threads are part of the
    // mix.
    s.current = s.completed + pick(0, 3);
    if (pick(0, 9) == 0) s.type = "normal";
    // About one thread in five gets no tag. The others name a turn from the completed one to one
    // past the current, so tags for finished and future turns occur as well.
    if (pick(0, 4) != 0) {
      s.owner = std::string(pick(0, 1) ? "s1" : "s2") +
                ";turn=" + std::to_string(pick(s.completed, s.current + 1));
    }
    specs.push_back(s);
    // Runs reach one turn below the completed turn and one above the current, so rows just outside
    // the pending range are there to be excluded. With completed 2 and current 3 the loop covers
    // turns 1 to 4.
    for (int turn = std::max(0, s.completed - 1); turn <= s.current + 1; ++turn) {
      // Zero copies leave gaps, so the lowest turn with a run can lie above the first pending one;
      // two copies make ties, which must both be listed.
      int copies = pick(0, 2);
      for (int k = 0; k < copies; ++k) {
        runs.push_back(RunRow(s.id, turn, k == 0 ? "" : "_" + std::to_string(k)));
      }
    }
  }
  Threads(specs);
  Runs(runs);

  for (const std::string scope : {"s1", "s2"}) {
    SCOPED_TRACE(scope);
    std::vector<std::string> want;
    for (const RunThreadSpec& s : specs) {
      if (s.type != "storyboard" || s.current <= s.completed) continue;
      // Found without looking at the tag. Choosing among tagged turns instead would wrongly accept
      // a tag for a later turn.
      std::optional<int32_t> lowest;
      for (const AgentRunPO& r : runs) {
        if (r.ThreadID == s.id && r.Turn > s.completed && r.Turn <= s.current &&
            (!lowest || r.Turn < *lowest)) {
          lowest = r.Turn;
        }
      }
      if (!lowest || s.owner != scope + ";turn=" + std::to_string(*lowest)) continue;
      for (const AgentRunPO& r : runs) {
        if (r.ThreadID == s.id && r.Turn == *lowest) want.push_back(r.AgentRunID);
      }
    }
    // The loops collect by thread, while the query orders by run id. The comparison also needs the
    // database to order these ids as std::sort does, byte by byte.
    std::sort(want.begin(), want.end());
    // Keeps the test from passing on two empty lists.
    ASSERT_FALSE(want.empty());
    std::vector<std::string> got;
    std::string after;
    // Walks the pages with the last id as the next cursor and stops at the first short page. A
    // total of 14 takes two full pages and then an empty one.
    for (;;) {
      std::vector<std::string> page = Pending(scope, after, 7);
      ASSERT_LE(page.size(), 7u);
      got.insert(got.end(), page.begin(), page.end());
      if (page.size() < 7) break;
      after = page.back();
    }
    EXPECT_EQ(got, want);
  }
}

// The second call must hand back the row of the first: an equal CreatedAt and a count of one show
// that nothing was inserted or replaced.
TEST_P(VideoEditorRunsTest, EnsureRunIntentInsertsOnce) {
  Threads({{"t1", 2, 3}});
  Result<AgentRunPO> first = EnsureVideoEditorRunIntent(store_, ctx_, "t1", 3);
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(first->AgentRunID, "agent_run_t1_3");
  EXPECT_EQ(first->ThreadID, "t1");
  EXPECT_EQ(first->Turn, 3);
  EXPECT_EQ(first->EventStreamID, "");
  Result<AgentRunPO> second = EnsureVideoEditorRunIntent(store_, ctx_, "t1", 3);
  ZELNOR_ASSERT_OK(second);
  EXPECT_EQ(second->AgentRunID, first->AgentRunID);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_EQ(db_.Model<AgentRunPO>().Count(ctx_), Result<int64_t>(1));
}

TEST_P(VideoEditorRunsTest, StopRequestsAreReadPerTurn) {
  MessagePO stop;
  stop.MessageID = "m1";
  stop.ThreadID = "t1";
  stop.MessageType = "user_stop";
  stop.Turn = 3;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &stop));
  // The copy differs in id, type and turn, so turn 4 has a message but no stop, and the check
  // there must filter by type. Asking for "t2" tests the thread filter.
  MessagePO user = stop;
  user.MessageID = "m2";
  user.MessageType = "user";
  user.Turn = 4;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &user));
  EXPECT_EQ(HasVideoEditorStopRequest(store_, ctx_, "t1", 3), Result<bool>(true));
  EXPECT_EQ(HasVideoEditorStopRequest(store_, ctx_, "t1", 4), Result<bool>(false));
  EXPECT_EQ(HasVideoEditorStopRequest(store_, ctx_, "t2", 3), Result<bool>(false));
}

TEST_P(VideoEditorRunsTest, OwnerBindKeepsTheOtherKeysAndChecksTheTurn) {
  Threads({{"t1", 2, 3}, {"t-normal", 2, 3, "", "normal"}});
  // Puts two unrelated keys into the metadata before the binds, which must survive them.
  ZELNOR_ASSERT_OK(db_.Model<ThreadPO>()
                       .Where("thread_id = ?", "t1")
                       .Update(ctx_, "extra_info",
                               JSONObject({{"storyboard_id", json::Value::String("sb")},
                                           {"n", json::Value::NumberLiteral("1.50")}})));
  Status st = BindVideoEditorRunOwner(store_, ctx_, "t1", 3, "env-a");
  ZELNOR_ASSERT_OK(st);
  // A later scope may take over the same turn, as the tag checked below shows.
  st = BindVideoEditorRunOwner(store_, ctx_, "t1", 3, "env-b");
  ZELNOR_ASSERT_OK(st);
  std::optional<JSONObject> stored = Metadata("t1");
  ASSERT_TRUE(stored.has_value() && !stored->IsAbsent());
  EXPECT_EQ(stored->fields->at("storyboard_id"), json::Value::String("sb"));
  EXPECT_EQ(stored->fields->at("video_editor_run_owner"), json::Value::String("env-b;turn=3"));
  // The two earlier keys and one owner tag: the second bind replaced the first tag and did not add
  // another.
  EXPECT_EQ(stored->fields->size(), 3u);

  struct Case {
    const char* name;
    std::string thread;
    int32_t turn;
    std::string scope;
    std::string want;
    bool sends;
  };
  // Thread t1 has completed 2 and current 3, so turn 3 alone can be owned. The last column
  // separates the empty scope, refused before any statement, from the refusals that first have to
  // read the thread.
  const Case cases[] = {
      {"empty scope", "t1", 3, "", "无法识别视频编辑器运行环境", false},
      {"completed turn", "t1", 2, "env", "视频编辑器轮次不可登记归属", true},
      {"past turn", "t1", 1, "env", "视频编辑器轮次不可登记归属", true},
      {"future turn", "t1", 4, "env", "视频编辑器轮次不可登记归属", true},
      {"not a storyboard thread", "t-normal", 3, "env", "视频编辑器轮次不可登记归属", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both messages have 13 characters of three bytes each in UTF-8, so a source file saved or
    // compiled in another encoding fails here.
    EXPECT_EQ(c.want.size(), 39u);
    statements_.Clear();
    Status failed = BindVideoEditorRunOwner(store_, ctx_, c.thread, c.turn, c.scope);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Text(), c.want);
    // A refusal may read but must not write; the metadata checks after the loop confirm that
    // nothing changed.
    for (const std::string& sql : statements_.Sql()) EXPECT_FALSE(sql.starts_with("UPDATE")) << sql;
    EXPECT_EQ(statements_.Sent() > 0, c.sends);
  }
  EXPECT_EQ(Metadata("t1"), stored);
  EXPECT_EQ(Metadata("t-normal"), std::nullopt);
}

// The writers refuse an unusable thread id, even the merely padded " t1", and do not trim it. The
// stop check answers false for a blank one. None of them reaches the database.
TEST_P(VideoEditorRunsTest, BlankThreadIDsSendNothing) {
  struct Case {
    const char* name;
    std::function<Error()> call;
    bool refused;  // an error, else an empty answer
  };
  const Case cases[] = {
      {"bind", [&] { return ErrorOf(BindVideoEditorRunOwner(store_, ctx_, " ", 1, "env")); }, true},
      {"ensure", [&] { return ErrorOf(EnsureVideoEditorRunIntent(store_, ctx_, "", 1)); }, true},
      {"ensure padded", [&] { return ErrorOf(EnsureVideoEditorRunIntent(store_, ctx_, " t1", 1)); },
       true},
      {"stop",
       [&] {
         Result<bool> r = HasVideoEditorStopRequest(store_, ctx_, "  ", 1);
         EXPECT_EQ(r, Result<bool>(false));
         return ErrorOf(r);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Error e = c.call();
    if (c.refused) {
      EXPECT_TRUE(e.Is(orm::ErrRecordNotFound)) << (e.IsNil() ? "no error" : e.Text());
    } else {
      EXPECT_TRUE(e.IsNil());
    }
    EXPECT_TRUE(statements_.Statements().empty());
  }
}

// The owner bind is not in this list, because its thread read does not run with the caller's
// context.
TEST_P(VideoEditorRunsTest, DoneContextsSendNothing) {
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"EnsureVideoEditorRunIntent",
           [&](const Context& c) {
             return ErrorOf(EnsureVideoEditorRunIntent(store_, c, "t1", 1));
           }},
          {"ListPendingVideoEditorRuns",
           [&](const Context& c) {
             return ErrorOf(ListPendingVideoEditorRuns(store_, c, "", 10, "env"));
           }},
          {"HasVideoEditorStopRequest",
           [&](const Context& c) {
             return ErrorOf(HasVideoEditorStopRequest(store_, c, "t1", 1));
           }},
      });
}

// Concurrency on one PostgreSQL database, each writer on its own connection.
class VideoEditorRunsConcurrencyTest : public VideoEditorRunsTest {};
// The derived suite registers its own tests only, so those of the base fixture are not repeated
// here.
INSTANTIATE_TEST_SUITE_P(Postgres, VideoEditorRunsConcurrencyTest, ::testing::Values("postgres"));

// No thread row is created: the insert and the read that follows it touch agent_runs alone.
TEST_P(VideoEditorRunsConcurrencyTest, SixteenEnsuresLeaveOneRow) {
  // Each slot starts as an error, so a slot that is never written fails the checks below.
  std::vector<Result<AgentRunPO>> got(16, Fail(Errorf("not run")));
  testsupport::RunAtOnce(16, [&](int i) {
    Result<orm::Session> s = OpenSession();
    if (!s) {
      got[i] = Fail(s.error());
      return;
    }
    got[i] = EnsureVideoEditorRunIntent(Database(*s, false), ctx_, "t1", 9);
  });
  for (const Result<AgentRunPO>& r : got) {
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->AgentRunID, "agent_run_t1_9");
    // Equal creation times show that the callers whose insert was ignored got the winner's stored
    // row and not their own.
    EXPECT_EQ(r->CreatedAt, got[0]->CreatedAt);
  }
  EXPECT_EQ(db_.Model<AgentRunPO>().Count(ctx_), Result<int64_t>(1));
}

// Forces a storyboard bind into the gap between the owner bind's read and its write, then expects
// both keys to survive.
TEST_P(VideoEditorRunsConcurrencyTest, AnOwnerBindPausedBeforeItsWriteKeepsAStoryboardBind) {
  Threads({{"t1", 2, 3}});
  StoryboardPO sb;
  sb.ID = "sb";
  sb.ProjectID = "p1";
  sb.ThreadID = "t1";
  // Gives BindStoryboardChatThread a way to accept the pair: the thread has neither metadata nor
  // messages, so the storyboard's pointer is what links them.
  sb.StoryboardChatThreadID = "t1";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &sb));
  // Holds the first UPDATE of the session it is attached to. A retry sends the second one, which
  // passes freely.
  testsupport::StatementPause beforeUpdate(testsupport::NthStatement("UPDATE", 1));
  orm::Options options;
  // The pause goes on a session of its own, so the storyboard bind through store_ is not held up,
  // and it passes statements on to the shared log.
  options.observer = beforeUpdate.Observer(statements_.Observer());
  Result<orm::Session> paused = OpenSession(options);
  ZELNOR_ASSERT_OK(paused);
  Status owner;
  std::thread binder(
      [&] { owner = BindVideoEditorRunOwner(Database(*paused, false), ctx_, "t1", 3, "env"); });
  // By now the bind has read a thread without metadata and is about to write on that basis.
  ASSERT_TRUE(beforeUpdate.WaitReached());
  Status bound = BindStoryboardChatThread(store_, ctx_, "sb", "t1");
  ZELNOR_EXPECT_OK(bound);
  // The released UPDATE matches no row, since the metadata is no longer empty. The bind reads
  // again, finds the storyboard key and adds its tag beside it.
  beforeUpdate.Release();
  binder.join();
  // Read after the join, because the binder thread writes this variable.
  ZELNOR_ASSERT_OK(owner);
  std::optional<JSONObject> stored = Metadata("t1");
  ASSERT_TRUE(stored.has_value() && !stored->IsAbsent());
  EXPECT_EQ(stored->fields->at("storyboard_id"), json::Value::String("sb"));
  EXPECT_EQ(stored->fields->at("video_editor_run_owner"), json::Value::String("env;turn=3"));
}

TEST_P(VideoEditorRunsConcurrencyTest, AnOwnerBindRechecksTheTurnAfterALostRace) {
  Threads({{"t1", 2, 3}});
  testsupport::StatementPause beforeUpdate(testsupport::NthStatement("UPDATE", 1));
  orm::Options options;
  options.observer = beforeUpdate.Observer(statements_.Observer());
  Result<orm::Session> paused = OpenSession(options);
  ZELNOR_ASSERT_OK(paused);
  Status owner;
  std::thread binder(
      [&] { owner = BindVideoEditorRunOwner(Database(*paused, false), ctx_, "t1", 3, "env"); });
  ASSERT_TRUE(beforeUpdate.WaitReached());
  // Moves just the turn counter and leaves the metadata alone, so the held UPDATE can fail only on
  // its turn conditions. The second read then finds turn 3 completed and the bind gives up,
  // leaving no tag behind.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE threads SET completed_chat_turn = 3 WHERE thread_id = 't1'"));
  beforeUpdate.Release();
  binder.join();
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error().Text(), "视频编辑器轮次不可登记归属");
  EXPECT_EQ(Metadata("t1"), std::nullopt);
}

TEST_P(VideoEditorRunsConcurrencyTest, SixteenAlternatingBindsEndWithBothKeys) {
  Threads({{"t1", 2, 3}});
  MessagePO m;
  m.MessageID = "m1";
  m.ThreadID = "t1";
  m.MessageType = "user";
  // Names the storyboard in a user message, which is how the storyboard bind can resolve it here:
  // the storyboard row does not point at the thread.
  m.Content = R"({"task_params":{"storyboard_params":{"storyboard_id":"sb"}}})";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &m));
  StoryboardPO sb;
  sb.ID = "sb";
  sb.ProjectID = "p1";
  sb.ThreadID = "t1";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &sb));
  std::atomic<int> owners{0};
  testsupport::RunAtOnce(16, [&](int i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    Database own(*s, false);
    // Eight threads bind an owner and eight bind the storyboard, all on one thread row.
    if (i % 2 == 0) {
      Status st = BindVideoEditorRunOwner(own, ctx_, "t1", 3, "env-" + std::to_string(i));
      if (st.ok()) {
        ++owners;
      } else {
        // With this many writers a bind may lose all four of its passes, so this one error is
        // accepted and any other fails the test.
        EXPECT_EQ(st.error().Text(), "storyboard thread metadata changed; retry");
      }
      return;
    }
    // The storyboard bind reports a lost race without retrying, so the test does the retrying,
    // bounded so that a bind that never lands fails and does not hang.
    for (int attempt = 0; attempt < 100; ++attempt) {
      Status st = BindStoryboardChatThread(own, ctx_, "sb", "t1");
      if (st.ok()) return;
      ASSERT_EQ(st.error().Text(), "storyboard thread metadata changed; retry");
    }
    ADD_FAILURE() << "the storyboard bind never landed";
  });
  EXPECT_GT(owners.load(), 0);
  std::optional<JSONObject> stored = Metadata("t1");
  ASSERT_TRUE(stored.has_value() && !stored->IsAbsent());
  EXPECT_EQ(stored->fields->at("storyboard_id"), json::Value::String("sb"));
  ASSERT_TRUE(stored->fields->contains("video_editor_run_owner"));
  // Which scope wrote last depends on timing, so only the turn part of the tag is checked.
  EXPECT_TRUE(stored->fields->at("video_editor_run_owner").AsString().ends_with(";turn=3"));
}

}  // namespace
}  // namespace zelnor::database
