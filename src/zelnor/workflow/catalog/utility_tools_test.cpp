/*
 * Checks the utility tool functions against a PostgreSQL session: reads, likes, favourites, uses,
 * refused input and database errors. The fixture runs the schema script, which stores the built-in
 * tools with their baselines, so an expected count is a baseline plus the like or use rows the
 * test made. Tests call the functions through store_, compare the answer with the stored rows read
 * by plain SQL, and clear statements_ before a call whose statements they count. The last two
 * tests run likes beside that same script on sessions of their own and check that counts and rows
 * still agree once both are done.
 */
#include "zelnor/workflow/catalog/utility_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/workflowapps/utility_tools.h"
#include "zelnor/orm/errors.h"

namespace zelnor::workflow {
namespace {

using namespace ::zelnor::testsupport;
using database::WorkflowUtilityToolPO;

// Gives -1 for an id outside the built-in definitions, so a misspelt tool spoils the expected sum
// instead of passing as a baseline of 0.
int64_t BaselineLikesOf(std::string_view tool) {
  for (const auto& d : database::WorkflowUtilityToolDefinitions()) {
    if (d.ToolID == tool) return d.BaselineLikes;
  }
  return -1;
}
int64_t BaselineUsesOf(std::string_view tool) {
  for (const auto& d : database::WorkflowUtilityToolDefinitions()) {
    if (d.ToolID == tool) return d.BaselineUses;
  }
  return -1;
}

class UtilityToolsTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure inside the base SetUp only leaves that function, so it has to be
    // tested here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    handle_ = database::Database(db_, false);
    ZELNOR_ASSERT_OK(database::EnsureWorkflowUtilityToolSchema(&handle_, ctx_));
    store_.emplace(db_);
    // Forgets the statements of the schema script, so that a later count starts from the test's
    // own calls.
    statements_.Clear();
  }

  void Exec(const std::string& sql) { ZELNOR_ASSERT_OK(db_.Exec(ctx_, sql)) << sql; }
  // Changes the status column alone: the tool's counts, like rows and use rows stay, which is how
  // the tests tell an inactive tool from a missing one.
  void Deactivate(const std::string& tool) {
    Exec("UPDATE workflow_utility_tools SET status = 'inactive' WHERE tool_id = '" + tool + "'");
  }
  // (like_count, use_count) as stored.
  std::pair<int64_t, int64_t> Counts(const std::string& tool) {
    std::vector<std::tuple<int64_t, int64_t>> rows;
    ZELNOR_EXPECT_OK(
        db_.Scan(ctx_, &rows,
                 "SELECT like_count, use_count FROM workflow_utility_tools WHERE tool_id "
                 "= '" +
                     tool + "'"));
    // A pair of -1 marks a missing tool or a failed read, so neither can be mistaken for counts of
    // 0.
    return rows.empty() ? std::pair<int64_t, int64_t>{-1, -1}
                        : std::pair{std::get<0>(rows[0]), std::get<1>(rows[0])};
  }
  int64_t Rows(const std::string& table, const std::string& tool) {
    std::vector<std::tuple<int64_t>> rows;
    ZELNOR_EXPECT_OK(
        db_.Scan(ctx_, &rows, "SELECT count(*) FROM " + table + " WHERE tool_id = '" + tool + "'"));
    // count(*) returns one row even when nothing matches, so an unknown tool gives 0 and -1 is
    // left for a failed query.
    return rows.empty() ? -1 : std::get<0>(rows[0]);
  }
  // Whether every built-in tool's counts are its baseline plus its like and use rows.
  void ExpectBaselinePlusRows() {
    for (const auto& d : database::WorkflowUtilityToolDefinitions()) {
      const std::string tool(d.ToolID);
      SCOPED_TRACE(tool);
      // For example, a tool with 248 baseline likes and two like rows must store a like_count of
      // 250. The rows are read after the count, so this check needs all writers to have finished.
      EXPECT_EQ(Counts(tool),
                std::make_pair(d.BaselineLikes + Rows("workflow_utility_tool_likes", tool),
                               d.BaselineUses + Rows("workflow_utility_tool_uses", tool)));
    }
  }
  // Polls until some session of this database waits for a lock, and gives up after 6000 rounds of
  // 10 ms, about a minute. The database name comes from pg_stat_activity because pg_locks can list
  // a wait for another transaction without a database. A failed query counts as no waiter yet.
  bool WaitForLockWait() {
    for (int i = 0; i < 6000; ++i) {
      std::vector<std::tuple<int64_t>> rows;
      if (db_.Scan(ctx_, &rows,
                   "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                   "WHERE NOT l.granted AND a.datname = current_database()")
              .ok() &&
          !rows.empty() && std::get<0>(rows[0]) > 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  const Context ctx_ = Context::Background();
  database::Database handle_;
  // Empty until SetUp has a session to build it from; a test body does not run when SetUp was
  // skipped or failed fatally, so the tests dereference it without asking.
  std::optional<Store> store_;
};

// An inactive tool is absent from the list and, when asked for by id, gives the same
// record-not-found as a tool that does not exist.
TEST_F(UtilityToolsTest, Reads) {
  Deactivate("video-depth");
  Result<std::vector<WorkflowUtilityToolPO>> all = ListWorkflowUtilityTools(*store_, ctx_);
  ZELNOR_ASSERT_OK(all);
  std::vector<std::string> ids;
  for (const WorkflowUtilityToolPO& t : *all) ids.push_back(t.ToolID);
  std::vector<std::string> want;
  for (const auto& d : database::WorkflowUtilityToolDefinitions()) {
    if (d.ToolID != "video-depth") want.emplace_back(d.ToolID);
  }
  std::sort(want.begin(), want.end());
  // The result is compared as it came, without sorting it first, so this also fixes the list's
  // order: ascending by tool id.
  EXPECT_EQ(ids, want);

  Result<WorkflowUtilityToolPO> tool = GetWorkflowUtilityTool(*store_, ctx_, "image-prompt");
  ZELNOR_ASSERT_OK(tool);
  // No like or use has been made yet, so 241 and 1384 are the tool's bare baselines.
  EXPECT_EQ(
      std::make_tuple(tool->ToolID, tool->Kind, tool->Status, tool->LikeCount, tool->UseCount),
      std::make_tuple(std::string("image-prompt"), std::string("image"), std::string("active"),
                      int64_t{241}, int64_t{1384}));
  for (const char* missing : {"video-depth", "no-such-tool"}) {
    SCOPED_TRACE(missing);
    Result<WorkflowUtilityToolPO> got = GetWorkflowUtilityTool(*store_, ctx_, missing);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(orm::ErrRecordNotFound));
  }
}

// The steps run in order on the same rows, so each expected count builds on the steps before it.
// The tool starts at 248 likes: user 1 makes it 249, user 2 makes it 250 and taking that like back
// returns it to 249. Repeating a like or an unlike changes nothing, and refused calls leave the
// one row of user 1 in place.
TEST_F(UtilityToolsTest, Likes) {
  struct Step {
    const char* name;
    const char* tool;
    int64_t user;
    bool liked;
    int64_t count;  // -1: record-not-found
    int64_t rows;   // like rows of the tool afterwards
  };
  const Step steps[] = {
      {"like", "video-upscale", 1, true, 249, 1},
      {"like again", "video-upscale", 1, true, 249, 1},
      {"another user", "video-upscale", 2, true, 250, 2},
      {"unlike", "video-upscale", 2, false, 249, 1},
      {"unlike again", "video-upscale", 2, false, 249, 1},
      {"unlike, never liked", "video-upscale", 3, false, 249, 1},
      {"missing tool", "no-such-tool", 1, true, -1, 0},
      {"inactive tool", "video-depth", 1, true, -1, 0},
      {"user 0", "video-upscale", 0, true, -1, 1},
      {"negative user", "video-upscale", -4, false, -1, 1},
  };
  Deactivate("video-depth");
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    statements_.Clear();
    Result<int64_t> got = SetWorkflowUtilityToolLiked(*store_, ctx_, s.tool, s.user, s.liked);
    if (s.count < 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(orm::ErrRecordNotFound)) << got.error().Text();
      // A user id below 1 is refused before the database is asked. The check has to come before
      // Rows below, which sends a statement of its own.
      if (s.user < 1) {
        EXPECT_EQ(statements_.Sent(), 0u);
      }
    } else {
      ZELNOR_ASSERT_OK(got);
      EXPECT_EQ(*got, s.count);
      // The returned count must be the stored one as well, not a figure worked out for the caller
      // alone.
      EXPECT_EQ(Counts(s.tool).first, s.count);
    }
    EXPECT_EQ(Rows("workflow_utility_tool_likes", s.tool), s.rows);
  }
  // The count is written even when it stays: a stored 0 with a like row left behind stays 0.
  Exec("UPDATE workflow_utility_tools SET like_count = 0 WHERE tool_id = 'video-upscale'");
  statements_.Clear();
  // User 1 still has a like row while the stored count is already 0. The unlike removes the row,
  // and the count stops at 0 instead of going to -1.
  Result<int64_t> got = SetWorkflowUtilityToolLiked(*store_, ctx_, "video-upscale", 1, false);
  // Copied before Rows runs its own query, which would otherwise be part of the list.
  std::vector<std::string> sql = statements_.Sql();
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(*got, 0);
  EXPECT_EQ(Rows("workflow_utility_tool_likes", "video-upscale"), 0);
  ASSERT_EQ(sql.size(), 5u) << ::testing::PrintToString(sql);
  // The tool row is locked first, then the like row goes, then the count is written. Concurrent
  // likes of one tool queue at that lock, so each of them works from a count the others have
  // finished with.
  EXPECT_TRUE(sql[1].ends_with("FOR UPDATE")) << sql[1];
  EXPECT_TRUE(sql[2].starts_with("DELETE")) << sql[2];
  EXPECT_TRUE(sql[3].starts_with("UPDATE")) << sql[3];
  statements_.Clear();
  // Now there is no like row left to delete and the count is still 0, yet the same number of
  // statements is expected.
  got = SetWorkflowUtilityToolLiked(*store_, ctx_, "video-upscale", 1, false);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(*got, 0);
  EXPECT_EQ(statements_.Sql().size(), 5u) << "the unchanged count is written too";
}

// The like rows are inserted directly with chosen times, because the order of the favourites
// depends on created_at.
TEST_F(UtilityToolsTest, LikedAndFavourites) {
  Exec(
      "INSERT INTO workflow_utility_tool_likes (tool_id, user_id, created_at) VALUES "
      "('video-upscale', 7, '2026-01-01T00:00:00Z'), ('image-prompt', 7, '2026-01-03T00:00:00Z'), "
      "('image-angle', 7, '2026-01-02T00:00:00Z'), ('image-resize', 7, '2026-01-02T00:00:00Z'), "
      "('video-depth', 7, '2026-01-04T00:00:00Z'), ('video-upscale', 8, '2026-01-05T00:00:00Z')");
  Deactivate("video-depth");
  Result<std::vector<WorkflowUtilityToolPO>> favourites =
      ListFavoriteWorkflowUtilityTools(*store_, ctx_, 7);
  ZELNOR_ASSERT_OK(favourites);
  std::vector<std::string> ids;
  for (const WorkflowUtilityToolPO& t : *favourites) ids.push_back(t.ToolID);
  // Newest like first: image-prompt from the 3rd, then the two likes of the 2nd in order of tool
  // id, then video-upscale from the 1st. The newest of user 7, video-depth, is left out as
  // inactive, and the like of user 8 belongs to someone else.
  EXPECT_EQ(ids, (std::vector<std::string>{"image-prompt", "image-angle", "image-resize",
                                           "video-upscale"}));
  ASSERT_FALSE(favourites->empty());
  // Still the baseline: a like row inserted by hand does not move like_count, and the listing
  // returns the stored count without recounting.
  EXPECT_EQ(favourites->front().LikeCount, 241);

  Result<std::vector<std::string>> liked = ListLikedWorkflowUtilityToolIDs(*store_, ctx_, 7);
  ZELNOR_ASSERT_OK(liked);
  std::sort(liked->begin(), liked->end());
  // Unlike the favourites, the list of liked ids keeps the inactive video-depth. Its order is not
  // part of the check, hence the sort.
  EXPECT_EQ(*liked, (std::vector<std::string>{"image-angle", "image-prompt", "image-resize",
                                              "video-depth", "video-upscale"}));

  struct Case {
    const char* tool;
    int64_t user;
    bool want;
  };
  // An inactive tool still counts as liked, and an unknown tool is a plain false and not an error.
  const Case cases[] = {
      {"video-upscale", 7, true},  {"video-upscale", 9, false}, {"video-depth", 7, true},
      {"image-upscale", 7, false}, {"no-such-tool", 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(c.user));
    Result<bool> got = WorkflowUtilityToolLiked(*store_, ctx_, c.tool, c.user);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }

  // Users of 0 or less: nothing, and the favourites query finds nothing either.
  statements_.Clear();
  Result<bool> nobody = WorkflowUtilityToolLiked(*store_, ctx_, "video-upscale", 0);
  ZELNOR_ASSERT_OK(nobody);
  EXPECT_FALSE(*nobody);
  Result<std::vector<std::string>> none = ListLikedWorkflowUtilityToolIDs(*store_, ctx_, -1);
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // Checked before the favourites call, which is held only to an empty answer and not to sending
  // nothing.
  EXPECT_EQ(statements_.Sent(), 0u);
  Result<std::vector<WorkflowUtilityToolPO>> no_favourites =
      ListFavoriteWorkflowUtilityTools(*store_, ctx_, 0);
  ZELNOR_ASSERT_OK(no_favourites);
  EXPECT_TRUE(no_favourites->empty());
}

// A project counts once per tool, whoever uses it: from a baseline of 1486 the first use in p-1
// gives 1487, a second use in p-1 by another user adds nothing, and p-2 gives 1488.
TEST_F(UtilityToolsTest, Uses) {
  ZELNOR_ASSERT_OK(RecordWorkflowUtilityToolUse(*store_, ctx_, "image-upscale", "p-1", 5));
  ZELNOR_ASSERT_OK(RecordWorkflowUtilityToolUse(*store_, ctx_, "image-upscale", "p-1", 6));
  EXPECT_EQ(Counts("image-upscale").second, 1487);
  std::vector<std::tuple<std::string, int64_t>> uses;
  ZELNOR_ASSERT_OK(
      db_.Scan(ctx_, &uses,
               "SELECT project_id, user_id FROM workflow_utility_tool_uses WHERE tool_id = "
               "'image-upscale'"));
  // The row keeps user 5, who came first; the repeat by user 6 neither replaces it nor adds
  // another.
  EXPECT_EQ(uses, (std::vector<std::tuple<std::string, int64_t>>{{"p-1", 5}}));
  ZELNOR_ASSERT_OK(RecordWorkflowUtilityToolUse(*store_, ctx_, "image-upscale", "p-2", 6));
  EXPECT_EQ(Counts("image-upscale").second, 1488);

  Deactivate("video-depth");
  struct Case {
    const char* name;
    const char* tool;
    const char* project;
    int64_t user;
    const char* text;  // the whole error text, or "" for record-not-found
    size_t sent;
  };
  // Missing user or project ids are refused before anything is sent. Whether the tool exists and
  // is active is known only to the database, so those two cases cost three statements.
  const Case cases[] = {
      {"empty project", "image-upscale", "", 5, "user and project are required", 0},
      {"user 0", "image-upscale", "p-3", 0, "user and project are required", 0},
      {"negative user", "image-upscale", "p-3", -1, "user and project are required", 0},
      {"inactive tool", "video-depth", "p-3", 5, "", 3},
      {"missing tool", "no-such-tool", "p-3", 5, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Status st = RecordWorkflowUtilityToolUse(*store_, ctx_, c.tool, c.project, c.user);
    ASSERT_FALSE(st.ok());
    // An empty text selects the comparison by error identity; the other cases must match the
    // message in full, so added wrapping would fail them.
    if (c.text[0] == '\0') {
      EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << st.error().Text();
    } else {
      EXPECT_EQ(st.error().Text(), c.text);
    }
    EXPECT_EQ(statements_.Sent(), c.sent);
  }
  // The refused use of the inactive tool must leave no row behind, or a later recount would
  // include it.
  EXPECT_EQ(Rows("workflow_utility_tool_uses", "video-depth"), 0);
}

// An id made of spaces is treated as no id at all and is answered without the database. Most of
// these calls refuse it with record-not-found, while asking whether a blank tool is liked is
// answered with no.
TEST_F(UtilityToolsTest, BlankIdsSendNothing) {
  struct Case {
    const char* name;
    std::function<Error()> call;
    bool refused;  // false: an empty answer
  };
  const Case cases[] = {
      {"get, empty", [&] { return ErrorOf(GetWorkflowUtilityTool(*store_, ctx_, "")); }, true},
      {"get, blank", [&] { return ErrorOf(GetWorkflowUtilityTool(*store_, ctx_, "  ")); }, true},
      {"liked, blank",
       [&] {
         Result<bool> r = WorkflowUtilityToolLiked(*store_, ctx_, "  ", 1);
         // A true answer is turned into an error, so that the shared check for a nil error also
         // proves the answer was false.
         return r.has_value() && *r ? Error::New("liked") : ErrorOf(r);
       },
       false},
      {"like, empty",
       [&] { return ErrorOf(SetWorkflowUtilityToolLiked(*store_, ctx_, "", 1, true)); }, true},
      {"unlike, blank",
       [&] { return ErrorOf(SetWorkflowUtilityToolLiked(*store_, ctx_, " ", 1, false)); }, true},
      {"use, blank tool",
       [&] { return ErrorOf(RecordWorkflowUtilityToolUse(*store_, ctx_, "  ", "p-1", 1)); }, true},
      {"use, blank project",
       [&] {
         // A project of spaces gives record-not-found, whereas the empty project in the Uses test
         // gives the message about required values; callers can tell the two apart.
         return ErrorOf(RecordWorkflowUtilityToolUse(*store_, ctx_, "image-upscale", "  ", 1));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Error e = c.call();
    if (c.refused) {
      EXPECT_TRUE(e.Is(orm::ErrRecordNotFound)) << (e.IsNil() ? "no error" : e.Text());
    } else {
      EXPECT_TRUE(e.IsNil()) << e.Text();
    }
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(UtilityToolsTest, DatabaseErrorsComeBackUnchanged) {
  const Error injected = Error::New("injected");
  // The operations take their context as a parameter because they run twice: here with a live
  // context and a failing statement, and below with contexts that are already done.
  const std::vector<ContextOperation> operations = {
      {"get",
       [&](const Context& c) {
         return ErrorOf(GetWorkflowUtilityTool(*store_, c, "image-prompt"));
       }},
      {"list", [&](const Context& c) { return ErrorOf(ListWorkflowUtilityTools(*store_, c)); }},
      {"liked",
       [&](const Context& c) {
         return ErrorOf(WorkflowUtilityToolLiked(*store_, c, "image-prompt", 1));
       }},
      {"liked ids",
       [&](const Context& c) { return ErrorOf(ListLikedWorkflowUtilityToolIDs(*store_, c, 1)); }},
      {"favourites",
       [&](const Context& c) { return ErrorOf(ListFavoriteWorkflowUtilityTools(*store_, c, 1)); }},
      {"like",
       [&](const Context& c) {
         return ErrorOf(SetWorkflowUtilityToolLiked(*store_, c, "image-prompt", 1, true));
       }},
      {"use",
       [&](const Context& c) {
         return ErrorOf(RecordWorkflowUtilityToolUse(*store_, c, "image-prompt", "p-1", 1));
       }},
  };
  for (const ContextOperation& op : operations) {
    SCOPED_TRACE(op.name);
    statements_.Clear();
    // Set after Clear, so that the failure hits the first statement of the operation under test.
    statements_.FailAt(1, injected);
    Error e = op.call(ctx_);
    EXPECT_TRUE(e.Is(injected));
    // Is would also accept a wrapped error; the exact text shows that nothing was put around it.
    EXPECT_EQ(e.Text(), "injected");
  }
  ExpectDoneContextsSendNothing(ctx_, statements_, operations);
}

// 32 users like and unlike one tool on their own connections while the baseline script runs
// again: every count stays its baseline plus its rows.
TEST_F(UtilityToolsTest, LikesAndUsesRaceTheBaselineScript) {
  constexpr int kUsers = 32;
  std::vector<Store> stores;
  std::vector<database::Database> handles;
  // One session more than there are users: the last one, at index kUsers, runs the baseline
  // script. Both vectors are filled before the threads start, so the elements they use do not
  // move.
  for (int i = 0; i <= kUsers; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    stores.emplace_back(*s);
    handles.emplace_back(*s, false);
  }
  std::vector<Error> errors(kUsers + 1);
  RunAtOnce(kUsers + 1, [&](int i) {
    if (i == kUsers) {
      errors[i] = ErrorOf(database::EnsureWorkflowUtilityToolSchema(&handles[i], ctx_));
      return;
    }
    const int64_t user = i + 1;
    // Each thread writes just its own slot of errors and stops at its first failure, so the slots
    // need no lock and keep the original error.
    for (int round = 0; round < 3 && errors[i].IsNil(); ++round) {
      errors[i] =
          ErrorOf(SetWorkflowUtilityToolLiked(stores[i], ctx_, "video-upscale", user, true));
      // Alternates between keeping and removing the like. With i = 0 rounds 0 and 2 end in an
      // unlike, so no row remains; with i = 1 only round 1 does, so the like of round 2 stays. Of
      // 32 users 16 end up liking the tool.
      if (errors[i].IsNil() && (i + round) % 2 == 0) {
        errors[i] =
            ErrorOf(SetWorkflowUtilityToolLiked(stores[i], ctx_, "video-upscale", user, false));
      }
      if (errors[i].IsNil()) {
        errors[i] = ErrorOf(RecordWorkflowUtilityToolUse(stores[i], ctx_, "video-upscale",
                                                         "p-" + std::to_string(i % 5), user));
      }
    }
  });
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  ExpectBaselinePlusRows();
  // The 96 recorded uses name five projects, p-0 to p-4, and a project counts once, so the total
  // grows by 5.
  EXPECT_EQ(Counts("video-upscale").second, BaselineUsesOf("video-upscale") + 5);
}

// Lock order: a like takes the tool row before its like row and the count; the baseline script
// locks every tool row before it counts. Each order of the two ends with the same counts.
TEST_F(UtilityToolsTest, ALikeAndTheBaselineInEitherOrder) {
  struct Case {
    const char* name;
    const char* pause_before;  // the like stops before this statement, holding what it took
    bool baseline_waits;
  };
  const Case cases[] = {
      {"the like holds the tool row", "INSERT", true},
      {"the recount commits inside the like's transaction, before its lock", "SELECT", false},
  };
  // A fresh user per case, 101 and then 102, so that the second like really inserts a row and does
  // not repeat the first.
  int64_t user = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++user;
    // The pause watches only the liking session, through the observer in its options; the recount
    // gets a session without it and is never stopped by it.
    StatementPause pause(NthStatement(c.pause_before, 1));
    orm::Options options;
    options.observer = pause.Observer();
    Result<orm::Session> liker = OpenSession(options);
    ZELNOR_ASSERT_OK(liker);
    const Store liker_store(*liker);
    Result<orm::Session> recount = OpenSession();
    ZELNOR_ASSERT_OK(recount);
    const database::Database recount_handle(*recount, false);

    Result<int64_t> liked;
    std::thread like([&] {
      liked = SetWorkflowUtilityToolLiked(liker_store, ctx_, "image-relight", user, true);
    });
    // The script may start only after the like has reached its pause, otherwise the order named by
    // the case would be left to chance.
    ASSERT_TRUE(pause.WaitReached());
    Status recounted;
    std::thread baseline(
        [&] { recounted = database::EnsureWorkflowUtilityToolSchema(&recount_handle, ctx_); });
    // Paused before its INSERT, the like already holds the tool row, so the script must be seen
    // waiting. Paused before its first SELECT it holds no such lock, so the script can finish, and
    // joining it here makes sure it has committed before the like goes on.
    if (c.baseline_waits) {
      EXPECT_TRUE(WaitForLockWait());
    } else {
      baseline.join();
    }
    pause.Release();
    like.join();
    // Already joined in the second case, and joining a thread twice is an error.
    if (baseline.joinable()) baseline.join();
    ZELNOR_EXPECT_OK(recounted);
    ZELNOR_ASSERT_OK(liked);
    // Rows of earlier cases stay, so the like returns the baseline plus 1 in the first case and
    // plus 2 in the second. A like that counted from a value read before the recount could miss
    // this.
    EXPECT_EQ(*liked, BaselineLikesOf("image-relight") +
                          Rows("workflow_utility_tool_likes", "image-relight"));
    ExpectBaselinePlusRows();
  }
}

}  // namespace
}  // namespace zelnor::workflow
