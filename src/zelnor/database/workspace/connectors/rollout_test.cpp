/*
 * Runs the mirror and the membership removal against a database and checks the rows they leave as
 * well as the status they return. The fixture adds the memberships table to the connector store's
 * tables, reads both tables back in a fixed order and empties them between cases that must start
 * alone. Input that must be refused or skipped is checked through a statement count, cleared right
 * before the call so that it covers that call only. Two mirrors that take no common lock are made
 * to overlap by holding the first at its insert.
 */
#include "zelnor/database/workspace/connectors/rollout.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/workspace/connectors/connectors_testing.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

class RolloutMirrorTest : public testsupport::ConnectorStoreTest {
 protected:
  void SetUp() override {
    ConnectorStoreTest::SetUp();
    // A skip or a fatal failure in the base set-up only returns from that function, so it is
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(db_.AutoMigrate<WorkspaceMemberPO>(ctx_));
    // Forgets the migration's own statements, so a test counts from zero.
    statements_.Clear();
  }
  std::vector<WorkspacePO> Workspaces() {
    std::vector<WorkspacePO> rows;
    ZELNOR_EXPECT_OK(db_.Model<WorkspacePO>().Order("id").Find(ctx_, &rows));
    return rows;
  }
  std::vector<WorkspaceMemberPO> Members() {
    std::vector<WorkspaceMemberPO> rows;
    ZELNOR_EXPECT_OK(
        db_.Model<WorkspaceMemberPO>().Order("workspace_id, user_id").Find(ctx_, &rows));
    return rows;
  }
  // Both tables go, since a membership left behind would be counted by the next case.
  void Reset() {
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM workspaces"));
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM workspace_members"));
  }
};

TEST_F(RolloutMirrorTest, RefusesBeforeAnyStatement) {
  struct Case {
    const char* publicID;
    int64_t owner;
  };
  // Three spaces trim to a blank id; 0 and -3 both fall under the owner rule of <= 0.
  for (const Case& c : std::vector<Case>{{"", 5}, {"   ", 5}, {"pub", 0}, {"pub", -3}}) {
    SCOPED_TRACE(std::string("[") + c.publicID + "] " + std::to_string(c.owner));
    statements_.Clear();
    Status st = MirrorRolloutDefaultWorkspace(store_, ctx_, c.publicID, c.owner, "n");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "rollout workspace mirror requires a public ID and an owner");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(RolloutMirrorTest, Mirror) {
  // The padded public id is stored trimmed in both id columns, while the blank name gives way to
  // the default.
  ZELNOR_ASSERT_OK(MirrorRolloutDefaultWorkspace(store_, ctx_, "  pub-1 ", 7, "   "));
  std::vector<WorkspacePO> ws = Workspaces();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].WorkspaceID, "pub-1");
  EXPECT_EQ(ws[0].OstrandeWorkspaceID, "pub-1");
  EXPECT_EQ(ws[0].Name, "My Workspace");
  EXPECT_EQ(ws[0].Image, "");
  EXPECT_EQ(ws[0].OwnerID, 7);
  EXPECT_TRUE(ws[0].IsDefaultPersonal);
  EXPECT_EQ(ws[0].SeatLimit, 0);
  EXPECT_EQ(ws[0].PlanType, "free");
  EXPECT_EQ(ws[0].CreatedAt, ws[0].UpdatedAt);
  std::vector<WorkspaceMemberPO> members = Members();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].WorkspaceID, "pub-1");
  EXPECT_EQ(members[0].UserID, 7);
  EXPECT_EQ(members[0].Role, "owner");
  EXPECT_EQ(members[0].CreatedAt, ws[0].CreatedAt);
  EXPECT_EQ(members[0].UpdatedAt, ws[0].CreatedAt);

  struct Case {
    const char* name;
    const char* publicID;
    int64_t owner;
    // The same number is expected of memberships, as each mirrored workspace brings its owner's
    // one.
    size_t workspaces;  // afterwards
  };
  // The cases build on pub-1 of owner 7 and on each other: only pub-3 of owner 9 adds a row,
  // taking the count from 1 to 2, so their order matters.
  const std::vector<Case> cases = {
      {"same public id, another owner", "pub-1", 8, 1},
      {"same owner, another public id", "pub-2", 7, 1},
      {"another owner and public id", "pub-3", 9, 2},
      {"again", "pub-3", 9, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(MirrorRolloutDefaultWorkspace(store_, ctx_, c.publicID, c.owner, ""));
    EXPECT_EQ(Workspaces().size(), c.workspaces);
    EXPECT_EQ(Members().size(), c.workspaces);
  }
  // The names: kept as given unless blank.
  Reset();
  // The outer spaces of a name that is not blank survive, unlike those of the public id.
  ZELNOR_ASSERT_OK(MirrorRolloutDefaultWorkspace(store_, ctx_, "pub-4", 4, "  Team A "));
  ASSERT_EQ(Workspaces().size(), 1u);
  EXPECT_EQ(Workspaces()[0].Name, "  Team A ");
}

TEST_F(RolloutMirrorTest, ExistingRowsStopIt) {
  struct Case {
    const char* name;
    const char* sql;  // the row that exists
  };
  // Each row meets one stop condition alone: the first has the public id but owner 1, the second
  // has owner 7 but another public id.
  const std::vector<Case> cases = {
      {"a legacy workspace maps the public id",
       "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, owner_id) VALUES ('L', 'pub', "
       "1)"},
      {"the owner has a default personal workspace",
       "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, owner_id, "
       "is_default_personal) "
       "VALUES ('other', 'other', 7, true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, c.sql));
    ZELNOR_ASSERT_OK(MirrorRolloutDefaultWorkspace(store_, ctx_, "pub", 7, "x"));
    EXPECT_EQ(Workspaces().size(), 1u);
    // The existing workspace is not given the missing membership either.
    EXPECT_TRUE(Members().empty());
  }
}

TEST_F(RolloutMirrorTest, ConcurrentMirrors) {
  // Eight of one public id and owner: one workspace, one membership.
  std::vector<Error> errs(8);
  // Each thread writes its own element of a vector sized beforehand, so the results need no lock.
  testsupport::RunAtOnce(8, [&](int i) {
    errs[i] = ErrorOf(MirrorRolloutDefaultWorkspace(store_, ctx_, "pub", 7, "n"));
  });
  // The seven that find the workspace already there also report success.
  for (const Error& e : errs) EXPECT_TRUE(e.IsNil()) << e.Text();
  EXPECT_EQ(Workspaces().size(), 1u);
  EXPECT_EQ(Members().size(), 1u);

  // Two of one owner with different public ids share no lock: forced to overlap, both write.
  Reset();
  // The pause observes the extra session only, so the mirror through store_ runs past it.
  testsupport::StatementPause beforeInsert(testsupport::NthStatement("INSERT", 1));
  orm::Options options;
  options.observer = beforeInsert.Observer();
  Result<orm::Session> paused = OpenSession(options);
  ZELNOR_ASSERT_OK(paused);
  Error first;
  std::thread t([&] {
    first = ErrorOf(MirrorRolloutDefaultWorkspace(Database(*paused, false), ctx_, "pub-a", 7, ""));
  });
  // The first mirror has made its checks by now and stands before its insert. Started earlier,
  // either one could see the other's workspace and write nothing.
  ASSERT_TRUE(beforeInsert.WaitReached());
  ZELNOR_EXPECT_OK(MirrorRolloutDefaultWorkspace(store_, ctx_, "pub-b", 7, ""));
  beforeInsert.Release();
  // The join comes before the read of first, which the thread writes.
  t.join();
  EXPECT_TRUE(first.IsNil()) << first.Text();
  EXPECT_EQ(Workspaces().size(), 2u);
  EXPECT_EQ(Members().size(), 2u);
}

TEST_F(RolloutMirrorTest, DropMembers) {
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO workspace_members (workspace_id, user_id, role) VALUES "
               "('a', 7, 'owner'), ('b', 7, 'member'), ('c', 7, 'admin'), ('a', 8, 'member')"));
  struct Case {
    const char* name;
    int64_t user;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{{"user 0", 0, {"a"}},
                                         {"negative user", -7, {"a"}},
                                         {"no workspaces", 7, {}},
                                         {"blank workspaces", 7, {"", "  "}}}) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    ZELNOR_EXPECT_OK(DropRolloutWorkspaceMembers(store_, ctx_, c.user, c.ids));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  EXPECT_EQ(Members().size(), 4u);
  // The repeated "a" does no harm, and user 8's membership of it stays.
  ZELNOR_ASSERT_OK(DropRolloutWorkspaceMembers(store_, ctx_, 7, {"a", "b", "a"}));
  std::vector<WorkspaceMemberPO> left = Members();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].WorkspaceID + "/" + std::to_string(left[0].UserID), "a/8");
  EXPECT_EQ(left[1].WorkspaceID + "/" + std::to_string(left[1].UserID), "c/7");

  // Without the table the removal succeeds and does nothing.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE workspace_members"));
  ZELNOR_EXPECT_OK(DropRolloutWorkspaceMembers(store_, ctx_, 7, {"c"}));
}

TEST_F(RolloutMirrorTest, EndedContextsSendNothing) {
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"MirrorRolloutDefaultWorkspace",
           [&](const Context& c) {
             return ErrorOf(MirrorRolloutDefaultWorkspace(store_, c, "pub", 7, ""));
           }},
          {"DropRolloutWorkspaceMembers",
           [&](const Context& c) {
             return ErrorOf(DropRolloutWorkspaceMembers(store_, c, 7, {"a"}));
           }},
      });
  // ctx_ itself is still live, so this read works and shows that the mirror left no row.
  EXPECT_TRUE(Workspaces().empty());
}

}  // namespace
}  // namespace zelnor::database
