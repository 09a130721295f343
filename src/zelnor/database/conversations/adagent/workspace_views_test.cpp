/*
 * Runs the workspace reads against a real database in both dialects and checks which rows come
 * back, which arguments are refused, and how many statements are sent. The fixture stores one
 * workspace that ties a legacy id to the public id, and the tests add rows that belong by public
 * id, by legacy id alone, or to another workspace. Several tests clear the statement log just
 * before a call and inspect it afterwards, so the order of clearing, calling and checking matters.
 * The last test drops the schedules table and then uses a cancelled context, to separate the reads
 * that depend on that table from those that do not.
 */
#include "zelnor/database/conversations/adagent/workspace_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/conversations/adagent/adagent_testing.h"
#include "zelnor/database/conversations/agent/records.h"

namespace zelnor::database {
namespace {

using adagenttesting::kScope;
using adagenttesting::kUser;
using adagenttesting::kWorkspace;
using adagenttesting::Proposal;
using testsupport::ErrorOf;

// Adds to the schedule fixture the tables and the workspace mapping these reads need, a way to
// store schedules with chosen workspace columns, and a listing helper that reduces a page to its
// ids.
class AdAgentWorkspaceViewTest : public adagenttesting::AdAgentScheduleTest {
 protected:
  void SetUp() override {
    AdAgentScheduleTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE((db_.AutoMigrate<ProjectPO, AgentPlatformRunPO>(ctx_).ok()));
    // This row is what makes legacy-1 a legacy id of kWorkspace. Without it the rows seeded with
    // legacy-1 and no public id would not be found through the workspace.
    WorkspacePO ws;
    ws.WorkspaceID = "legacy-1";
    ws.OstrandeWorkspaceID = std::string(kWorkspace);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &ws));
  }

  // Stores a schedule row as given (no quota, no validation).
  void Seed(const std::string& id, const std::string& project, const std::string& legacy,
            std::optional<std::string> public_id) {
    AdAgentSchedulePO s = Proposal("req-" + id, At(60));
    s.ID = id;
    s.ProjectID = project;
    s.Revision = 1;
    s.CreatedAt = At(0);
    s.UpdatedAt = At(0);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &s));
    // The workspace columns are set by a plain UPDATE so that a missing public_id is stored as
    // NULL and an empty one as an empty string; the listing has to treat both as having no public
    // id.
    Result<int64_t> n = db_.Exec(
        ctx_,
        "UPDATE ad_agent_schedules SET workspace_id = ?, ostrande_workspace_id = ? WHERE id = ?",
        legacy, public_id ? orm::Arg(*public_id) : orm::Arg(nullptr), id);
    ZELNOR_ASSERT_OK(n);
  }

  // Returns the ids in the order the listing gave them, so comparisons check order as well as
  // membership. A failed read is recorded as a test failure and yields an empty list.
  std::vector<std::string> Page(std::string_view workspace, std::string_view after_project,
                                std::string_view after_id, int limit) {
    Result<std::vector<AdAgentSchedulePO>> page = ListWorkspaceAdAgentSchedules(
        db_handle_, ctx_, kScope, kUser, workspace, after_project, after_id, limit);
    ZELNOR_EXPECT_OK(page) << (page ? "" : page.error().Text());
    std::vector<std::string> ids;
    if (page) {
      for (const AdAgentSchedulePO& s : *page) ids.push_back(s.ID);
    }
    return ids;
  }
};

// Each TEST_P below runs once per dialect, which matters because the id lists are bound
// differently on PostgreSQL and SQLite.
INSTANTIATE_TEST_SUITE_P(Dialects, AdAgentWorkspaceViewTest,
                         ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(AdAgentWorkspaceViewTest, ListingPagesThePublicAndLegacyRowsOfTheWorkspace) {
  Seed("a1", "p-a", "", std::string(kWorkspace));
  Seed("a2", "p-a", "", std::string(kWorkspace));
  Seed("b1", "p-b", "legacy-1", std::nullopt);   // legacy only
  Seed("b2", "p-b", "legacy-1", "");             // legacy only, empty public id
  Seed("c1", "p-c", "legacy-1", "ws-public-2");  // another workspace, same legacy id
  Seed("c2", "p-c", "", "ws-public-2");
  // a2 would otherwise be the second row of the first page; marked as deleted, it must vanish from
  // the results without using up a place under the limit.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE ad_agent_schedules SET deleted_at = ? WHERE id = 'a2'", At(1)));

  // a1 matches by public id, b1 and b2 by legacy id. c1 shares that legacy id but has a public id
  // of its own, which takes precedence and keeps it out.
  EXPECT_EQ(Page(kWorkspace, "", "", 51), (std::vector<std::string>{"a1", "b1", "b2"}));
  // The public branch yields a1 and the legacy branch b1 and b2; the merged three are cut to two,
  // which shows that the limit also holds across branches.
  EXPECT_EQ(Page(kWorkspace, "", "", 2), (std::vector<std::string>{"a1", "b1"}));
  // Continues from the last row of the page above: b2 is in the same project as the cursor and
  // passes only because its id is greater than b1.
  EXPECT_EQ(Page(kWorkspace, "p-b", "b1", 2), (std::vector<std::string>{"b2"}));
  EXPECT_EQ(Page(kWorkspace, "p-a", "a1", 51), (std::vector<std::string>{"b1", "b2"}));
  // A workspace without legacy ids lists its public rows only.
  EXPECT_EQ(Page("ws-public-2", "", "", 51), (std::vector<std::string>{"c1", "c2"}));

  // One refused call of the listing. Each case spoils a single argument and keeps the others
  // valid, so the refusal can be traced to the argument in its name.
  struct Case {
    std::string name;
    std::string workspace, after_project, after_id, scope;
    int64_t user;
    int limit;
  };
  const std::string ws(kWorkspace), scope(kScope);
  // Limits 0 and 52 lie just outside the accepted range of 1 to 51. The scope with a NUL passes
  // its length explicitly, as the string would otherwise end before that byte.
  const std::vector<Case> cases = {
      {"limit 0", ws, "", "", scope, kUser, 0},
      {"limit 52", ws, "", "", scope, kUser, 52},
      {"cursor without id", ws, "p-a", "", scope, kUser, 10},
      {"cursor without project", ws, "", "a1", scope, kUser, 10},
      {"cursor id of 37 bytes", ws, "p-a", std::string(37, 'i'), scope, kUser, 10},
      {"blank workspace", "  ", "", "", scope, kUser, 10},
      {"workspace of 10 KB", std::string(10240, 'w'), "", "", scope, kUser, 10},
      {"scope with NUL", ws, "", "", std::string("r\0", 2), kUser, 10},
      {"user 0", ws, "", "", scope, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the check at the end of the loop sees only the statements of this
    // call: a refusal must come before the schedules table is read.
    statements_.Clear();
    EXPECT_TRUE(
        ErrorOf(ListWorkspaceAdAgentSchedules(db_handle_, ctx_, c.scope, c.user, c.workspace,
                                              c.after_project, c.after_id, c.limit))
            .Is(ErrAdAgentScheduleNotFound));
    EXPECT_FALSE(adagenttesting::TouchedScheduleTable(statements_));
  }
  // A workspace id the mapping refuses passes its error on.
  EXPECT_TRUE(
      ErrorOf(ListWorkspaceAdAgentSchedules(db_handle_, ctx_, kScope, kUser, "-bad'id", "", "", 10))
          .Is(workspaceownership::ErrWorkspaceSelectionInvalid));
}

// a1 belongs to the workspace by public id and b1 through the legacy mapping, so both are found.
// c1 exists but belongs elsewhere, and a1 is asked for by another user; both must look like
// missing schedules.
TEST_P(AdAgentWorkspaceViewTest, WorkspaceReadChecksTheResolvedWorkspace) {
  Seed("a1", "p-a", "", std::string(kWorkspace));
  Seed("b1", "p-b", "legacy-1", std::nullopt);
  Seed("c1", "p-c", "", "ws-public-2");
  for (const char* id : {"a1", "b1"}) {
    Result<AdAgentSchedulePO> got =
        GetWorkspaceAdAgentSchedule(db_handle_, ctx_, id, kScope, kUser, kWorkspace);
    ZELNOR_ASSERT_OK(got) << id << ": " << got.error().Text();
    EXPECT_EQ(got->ID, id);
  }
  EXPECT_TRUE(
      ErrorOf(GetWorkspaceAdAgentSchedule(db_handle_, ctx_, "c1", kScope, kUser, kWorkspace))
          .Is(ErrAdAgentScheduleNotFound));
  EXPECT_TRUE(
      ErrorOf(GetWorkspaceAdAgentSchedule(db_handle_, ctx_, "a1", kScope, kUser + 1, kWorkspace))
          .Is(ErrAdAgentScheduleNotFound));
  // A blank id, one that is too long and one holding a NUL are refused by the argument check, so
  // after the three calls the log must show no use of the schedules table.
  statements_.Clear();
  for (const std::string& id : {std::string(" "), std::string(37, 'i'), std::string("a\0", 2)}) {
    EXPECT_TRUE(
        ErrorOf(GetWorkspaceAdAgentSchedule(db_handle_, ctx_, id, kScope, kUser, kWorkspace))
            .Is(ErrAdAgentScheduleNotFound));
  }
  EXPECT_FALSE(adagenttesting::TouchedScheduleTable(statements_));
}

TEST_P(AdAgentWorkspaceViewTest, OriginProjectsOfTheWorkspace) {
  auto project = [&](const std::string& id, const std::string& public_id, const std::string& legacy,
                     bool deleted) {
    ProjectPO p;
    p.ProjectID = id;
    p.UserID = kUser;
    p.OstrandeWorkspaceID = public_id;
    p.LegacyWorkspaceID = legacy;
    p.Title = "title " + id;
    p.Type = "ad_agent";
    p.IsDeleted = deleted;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  };
  // p-a matches by public id and p-b by legacy id. p-c is in another workspace and p-d is deleted,
  // so neither may be returned although both are asked for.
  project("p-a", std::string(kWorkspace), "", false);
  project("p-b", "", "legacy-1", false);
  project("p-c", "ws-public-2", "", false);
  project("p-d", std::string(kWorkspace), "", true);

  // The id with quotes must match nothing, which holds only if ids are compared as values and not
  // read as SQL. The loop then adds missing-6 to missing-49, bringing the list to exactly the 50
  // ids allowed.
  std::vector<std::string> ids = {"p-a", "p-b", "p-c", "p-d", "  ", "x' OR '1'='1"};
  while (ids.size() < 50) ids.push_back("missing-" + std::to_string(ids.size()));
  Result<std::vector<ProjectPO>> got =
      GetAdAgentScheduleOriginProjects(db_handle_, ctx_, kWorkspace, ids);
  ZELNOR_ASSERT_OK(got);
  std::vector<std::string> found;
  for (const ProjectPO& p : *got) {
    found.push_back(p.ProjectID);
    // This also covers p-b, which was stored with an empty public id: the read fills in the
    // workspace that was asked for.
    EXPECT_EQ(p.WorkspaceID, kWorkspace);
    EXPECT_EQ(p.Title, "title " + p.ProjectID);
    EXPECT_EQ(p.Type, "ad_agent");
  }
  // The read sets no order, so the ids are sorted before they are compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"p-a", "p-b"}));

  // The 51st id takes the list over the cap. The statement count at the end covers this refused
  // call and the empty list together: neither may send anything, not even the lookup of legacy
  // ids.
  ids.push_back("one-too-many");
  statements_.Clear();
  EXPECT_TRUE(ErrorOf(GetAdAgentScheduleOriginProjects(db_handle_, ctx_, kWorkspace, ids))
                  .Is(ErrAdAgentScheduleNotFound));
  Result<std::vector<ProjectPO>> none =
      GetAdAgentScheduleOriginProjects(db_handle_, ctx_, kWorkspace, {});
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
}

// The threads name projects that this test never stores, so the read must rely on the thread rows
// alone. The blank id is dropped and t-9 does not exist, which leaves two rows of four ids.
TEST_P(AdAgentWorkspaceViewTest, OriginThreadsWhateverTheirWorkspace) {
  for (const char* id : {"t-1", "t-2"}) {
    ThreadPO t;
    t.ThreadID = id;
    t.ProjectID = std::string("p-") + id;
    t.Title = std::string("thread ") + id;
    t.Type = "normal";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
  }
  std::vector<std::string> ids = {"t-1", "t-2", "", "t-9"};
  Result<std::vector<ThreadPO>> got = GetAdAgentScheduleOriginThreads(db_handle_, ctx_, ids);
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  for (const ThreadPO& t : *got) EXPECT_EQ(t.Title, "thread " + t.ThreadID);

  // All 51 entries are the same id, which shows that the cap counts entries and not distinct ids.
  std::vector<std::string> many(51, "t-1");
  statements_.Clear();
  EXPECT_TRUE(ErrorOf(GetAdAgentScheduleOriginThreads(db_handle_, ctx_, many))
                  .Is(ErrAdAgentScheduleNotFound));
  Result<std::vector<ThreadPO>> none = GetAdAgentScheduleOriginThreads(db_handle_, ctx_, {});
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_P(AdAgentWorkspaceViewTest, HistoryRunContextsOfOneThread) {
  auto run = [&](const std::string& id, const std::string& thread) {
    AgentPlatformRunPO r;
    r.RunID = id;
    r.ConversationID = "conv";
    r.ProjectID = "p-a";
    r.ThreadID = thread;
    r.ClientRunID = "client-" + id;
    r.ContinuationContextJSON = orm::Json(R"({"ad_agent_scheduled":{"schedule_id":"s1"}})");
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &r));
  };
  // r-1 and r-2 are the expected answer. r-3 is in the id list too but belongs to t-2, and r-9 is
  // never stored, so the thread condition and the id list are both tested.
  run("r-1", "t-1");
  run("r-2", "t-1");
  run("r-3", "t-2");
  std::vector<std::string> ids = {"r-1", "r-2", "r-3", "r-9"};
  Result<std::vector<AdAgentScheduleHistoryRun>> got =
      ListAdAgentScheduleHistoryRunContexts(db_handle_, ctx_, "p-a", "t-1", ids);
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  for (const AdAgentScheduleHistoryRun& r : *got) {
    EXPECT_EQ(r.ThreadID, "t-1");
    EXPECT_EQ(r.ClientRunID, "client-" + r.RunID);
    EXPECT_NE(r.ContinuationContextJSON.text.find("schedule_id"), std::string::npos);
  }
  // The two calls that follow, one without ids and one with a blank project id, must succeed with
  // no runs. The final count covers both and expects no statement.
  statements_.Clear();
  Result<std::vector<AdAgentScheduleHistoryRun>> none =
      ListAdAgentScheduleHistoryRunContexts(db_handle_, ctx_, "p-a", "t-1", {});
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  Result<std::vector<AdAgentScheduleHistoryRun>> blank =
      ListAdAgentScheduleHistoryRunContexts(db_handle_, ctx_, " ", "t-1", ids);
  ZELNOR_ASSERT_OK(blank);
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
}

// The history takes any number of run ids, also past the server's 65,535 bind parameters, in one
// statement; blank ids among them still match nothing.
TEST_P(AdAgentWorkspaceViewTest, HistoryRunContextsOfManyRunIDs) {
  // r-1 and r-2 are runs of the thread, r-3 of another thread; " " is a run of the thread whose id
  // is blank, which a blank id of the list must not match.
  for (const auto& [id, thread] :
       {std::pair{"r-1", "t-1"}, {"r-2", "t-1"}, {"r-3", "t-2"}, {" ", "t-1"}}) {
    AgentPlatformRunPO r;
    r.RunID = id;
    r.ConversationID = "conv";
    r.ProjectID = "p-a";
    r.ThreadID = thread;
    r.ClientRunID = std::string("client-") + id;
    r.ContinuationContextJSON = orm::Json("{}");
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &r));
  }
  std::vector<std::string> ids;
  // With the four ids added below, the 69,999 missing ones make 70,003. The ids that matter are
  // spread over the start, middle and end, so a list that was cut short or split up would lose a
  // run or send more than one statement.
  for (int i = 0; i < 69999; ++i) ids.push_back("missing-" + std::to_string(i));
  ids.insert(ids.begin() + 35000, "r-2");
  ids.insert(ids.begin() + 7, " ");
  ids.push_back("r-1");
  ids.push_back("r-3");
  ASSERT_EQ(ids.size(), 70003u);
  statements_.Clear();
  Result<std::vector<AdAgentScheduleHistoryRun>> got =
      ListAdAgentScheduleHistoryRunContexts(db_handle_, ctx_, "p-a", "t-1", ids);
  ZELNOR_ASSERT_OK(got);
  std::vector<std::string> found;
  for (const AdAgentScheduleHistoryRun& r : *got) {
    found.push_back(r.RunID);
    EXPECT_EQ(r.ClientRunID, "client-" + r.RunID);
  }
  std::sort(found.begin(), found.end());
  // r-3 falls out by its thread. The stored run with the blank id falls out because blank ids are
  // dropped before the query, although its project and thread both match.
  EXPECT_EQ(found, (std::vector<std::string>{"r-1", "r-2"}));
  EXPECT_EQ(statements_.Sent(), 1u);
}

// The two schedule reads need the table; the origin and history reads do not probe it.
TEST_P(AdAgentWorkspaceViewTest, MissingTableAndEndedContext) {
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE ad_agent_schedules"));
  EXPECT_TRUE(ErrorOf(ListWorkspaceAdAgentSchedules(db_handle_, ctx_, kScope, kUser, kWorkspace, "",
                                                    "", 10))
                  .Is(ErrAdAgentScheduleUnavailable));
  EXPECT_TRUE(
      ErrorOf(GetWorkspaceAdAgentSchedule(db_handle_, ctx_, "a1", kScope, kUser, kWorkspace))
          .Is(ErrAdAgentScheduleUnavailable));
  // The id matches nothing but is not blank, so the three reads get past their early returns and
  // really query. They must succeed while the schedules table is gone.
  const std::vector<std::string> ids = {"x"};
  ZELNOR_EXPECT_OK(GetAdAgentScheduleOriginThreads(db_handle_, ctx_, ids));
  ZELNOR_EXPECT_OK(GetAdAgentScheduleOriginProjects(db_handle_, ctx_, kWorkspace, ids));
  ZELNOR_EXPECT_OK(ListAdAgentScheduleHistoryRunContexts(db_handle_, ctx_, "p", "t", ids));

  // The context is cancelled before any call, so each of the five reads must fail. Only the
  // schedule reads are held to a particular error; for the others any error will do.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  statements_.Clear();
  EXPECT_TRUE(ErrorOf(ListWorkspaceAdAgentSchedules(db_handle_, cancelled, kScope, kUser,
                                                    kWorkspace, "", "", 10))
                  .Is(ErrAdAgentScheduleUnavailable));
  EXPECT_TRUE(
      ErrorOf(GetWorkspaceAdAgentSchedule(db_handle_, cancelled, "a1", kScope, kUser, kWorkspace))
          .Is(ErrAdAgentScheduleUnavailable));
  EXPECT_FALSE(GetAdAgentScheduleOriginThreads(db_handle_, cancelled, ids).has_value());
  EXPECT_FALSE(
      GetAdAgentScheduleOriginProjects(db_handle_, cancelled, kWorkspace, ids).has_value());
  EXPECT_FALSE(
      ListAdAgentScheduleHistoryRunContexts(db_handle_, cancelled, "p", "t", ids).has_value());
  // An ended context has to stop each read before its first statement, so the log stays empty
  // across all five calls.
  EXPECT_EQ(statements_.Sent(), 0u);
}

}  // namespace
}  // namespace zelnor::database
