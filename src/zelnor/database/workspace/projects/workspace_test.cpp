/*
 * Checks the workspace functions against a PostgreSQL session with four seeded workspaces, by
 * result, by error and by the number of statements sent. The fixture seeds the mappings and then
 * clears the statement counter, so a test counts only its own calls. Tests that count again later
 * clear it themselves. Most cases are tables run in a loop, and in the promotion test the order of
 * the rows matters.
 */
#include "zelnor/database/workspace/projects/workspace.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database {
namespace {

namespace wo = workspaceownership;

// Workspaces: ws-1 -> pub-1; ws-2 and ws-3 both -> pub-2 (a mapping conflict); ws-4 -> pub-4.
class ProjectWorkspaceTest : public zelnor::testsupport::PostgresSessionTest {
 protected:
  // A fatal failure in the base SetUp only returns from that function, so it is checked here
  // before the session is used. The counter is cleared last, which keeps the migration and the
  // seed rows out of the counts.
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE((db_.AutoMigrate<ProjectPO, WorkspacePO>(ctx_).ok()));
    Workspace("ws-1", "pub-1");
    Workspace("ws-2", "pub-2");
    Workspace("ws-3", "pub-2");
    Workspace("ws-4", "pub-4");
    db_handle_ = Database(db_, false);
    statements_.Clear();
  }
  void Workspace(const std::string& legacy, const std::string& ostrande) {
    WorkspacePO w;
    w.WorkspaceID = legacy;
    w.OstrandeWorkspaceID = ostrande;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
  }
  // Leaves WorkspaceID unset, so whatever a test later finds there was written by the code under
  // test or by the test itself.
  static ProjectPO P(const std::string& id, const std::string& legacy,
                     const std::string& ostrande) {
    ProjectPO p;
    p.ProjectID = id;
    p.LegacyWorkspaceID = legacy;
    p.OstrandeWorkspaceID = ostrande;
    return p;
  }
  void Store(ProjectPO p, bool deleted = false) {
    p.IsDeleted = deleted;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  }

  const Context ctx_ = Context::Background();
  Database db_handle_;
};

TEST_F(ProjectWorkspaceTest, HydrationResolvesLegacyIdsInOneBatch) {
  std::vector<ProjectPO> projects = {P("public", "", "pub-9"),      P("legacy", "ws-1", ""),
                                     P("both", "ws-1", "pub-7"),    P("none", "", ""),
                                     P("legacy-again", "ws-4", ""), P("legacy-dup", "ws-1", "")};
  ZELNOR_ASSERT_OK(HydrateProjectWorkspaceIDs(db_handle_, ctx_, projects));
  std::vector<std::string> got;
  for (const ProjectPO& p : projects) got.push_back(p.WorkspaceID);
  // The row "both" keeps its stored pub-7 although ws-1 maps to pub-1: a stored public id wins
  // over the mapping.
  EXPECT_EQ(got, (std::vector<std::string>{"pub-9", "pub-1", "pub-7", "", "pub-4", "pub-1"}));
  // Three rows need a mapping, two of them for ws-1, and they share this one statement. The rows
  // with a public id or with no id add none.
  EXPECT_EQ(statements_.Sent(), 1u);

  // Null entries are skipped; no legacy id, no statement.
  statements_.Clear();
  ProjectPO alone = P("alone", "", "pub-3");
  std::vector<ProjectPO*> refs = {nullptr, &alone};
  ZELNOR_ASSERT_OK(HydrateProjectWorkspaceIDs(db_handle_, ctx_, refs));
  EXPECT_EQ(alone.WorkspaceID, "pub-3");
  std::vector<ProjectPO> none;
  ZELNOR_ASSERT_OK(HydrateProjectWorkspaceIDs(db_handle_, ctx_, none));
  EXPECT_EQ(statements_.Sent(), 0u);

  struct Case {
    const char* name;
    std::vector<ProjectPO> projects;
    Error want;
  };
  // In the first case pub-1 resolves, then the batch fails because ws-2 shares pub-2 with ws-3. In
  // the last case the malformed public id ends the call in the first pass, before ws-1 is looked
  // up.
  const Case cases[] = {
      {"mapping conflict", {P("a", "", "pub-1"), P("b", "ws-2", "")}, wo::ErrMappingConflict},
      {"unmapped legacy id", {P("b", "ws-9", "")}, wo::ErrMappingNotFound},
      {"invalid public id",
       {P("a", "", "-bad"), P("b", "ws-1", "")},
       wo::ErrWorkspaceSelectionInvalid},
  };
  for (const Case& c : cases) {
    // Hydration writes into the projects, so each case works on a copy of its constant table row.
    std::vector<ProjectPO> ps = c.projects;
    Status st = HydrateProjectWorkspaceIDs(db_handle_, ctx_, ps);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Text();
  }
  // ProjectList passes a prior error on and hydrates otherwise.
  Result<std::vector<ProjectPO>> failed =
      ProjectList(db_handle_, ctx_, Result<std::vector<ProjectPO>>(Fail(Error::New("read"))));
  EXPECT_EQ(failed.error().Text(), "read");
  Result<std::vector<ProjectPO>> listed =
      ProjectList(db_handle_, ctx_, std::vector<ProjectPO>{P("x", "ws-9", "")});
  EXPECT_TRUE(listed.error().Is(wo::ErrMappingNotFound));
}

TEST_F(ProjectWorkspaceTest, ResolveAndFrozenMatch) {
  ProjectPO both = P("both", "ws-1", "pub-7");
  Result<std::string> id = ResolveProjectWorkspaceID(db_handle_, ctx_, &both);
  EXPECT_EQ(*id, "pub-7");
  EXPECT_EQ(*ResolveProjectWorkspaceID(db_handle_, ctx_, nullptr), "");
  EXPECT_EQ(statements_.Sent(), 0u);  // a public id needs no statement

  struct Case {
    const char* name;
    ProjectPO project;  // WorkspaceID filled as a read fills it
    std::string frozen;
    bool want;
    Error err;
  };
  auto filled = [](ProjectPO p, const std::string& effective) {
    p.WorkspaceID = effective;
    return p;
  };
  // The fourth case needs the lookup: ws-4 is the project's own legacy id but maps to pub-4, while
  // the project is in pub-1. In the fifth, pub-4 equals neither id of the project and is refused
  // before any lookup.
  const Case cases[] = {
      {"personal, empty frozen id", filled(P("a", "", ""), ""), "", true, {}},
      {"same public id", filled(P("a", "", "pub-1"), "pub-1"), "pub-1", true, {}},
      {"legacy id mapping to the project's id",
       filled(P("a", "ws-1", ""), "pub-1"),
       "ws-1",
       true,
       {}},
      {"legacy id mapping elsewhere", filled(P("a", "ws-4", "pub-1"), "pub-1"), "ws-4", false, {}},
      {"other id", filled(P("a", "ws-1", ""), "pub-1"), "pub-4", false, {}},
      {"legacy id of a conflicting mapping", filled(P("a", "ws-2", ""), "pub-2"), "ws-2", false,
       wo::ErrMappingConflict},
  };
  for (const Case& c : cases) {
    Result<bool> got = ProjectMatchesFrozenWorkspace(db_handle_, ctx_, &c.project, c.frozen);
    if (!c.err.IsNil()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Is(c.err)) << c.name;
      continue;
    }
    ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(*ProjectMatchesFrozenWorkspace(db_handle_, ctx_, nullptr, ""));
}

TEST_F(ProjectWorkspaceTest, ScopesAndTheirCondition) {
  struct Case {
    std::string public_id;
    std::vector<std::string> want;
    Error err;
    size_t statements;
  };
  // Malformed ids are refused with no statement sent, while a well-formed id costs one even if it
  // has no legacy ids. So pub-none yields a scope of just itself, and pub-2 fails only after its
  // two legacy ids are read.
  const Case cases[] = {
      {"", {}, {}, 0},
      {"pub-1", {"pub-1", "ws-1"}, {}, 1},
      {"pub-none", {"pub-none"}, {}, 1},
      {"pub-2", {}, wo::ErrMappingConflict, 1},
      {"  ", {}, wo::ErrWorkspaceSelectionInvalid, 0},
      {std::string(256, 'a'), {}, wo::ErrWorkspaceSelectionInvalid, 0},
      {"-lead", {}, wo::ErrWorkspaceSelectionInvalid, 0},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Result<std::vector<std::string>> scope = ProjectWorkspaceScope(db_handle_, ctx_, c.public_id);
    EXPECT_EQ(statements_.Sent(), c.statements) << c.public_id;
    if (!c.err.IsNil()) {
      EXPECT_TRUE(!scope.has_value() && scope.error().Is(c.err)) << c.public_id;
      continue;
    }
    ZELNOR_ASSERT_OK(scope) << c.public_id;
    EXPECT_EQ(*scope, c.want);
  }
  EXPECT_EQ(internal::projectWorkspaceScopeCondition({}).sql(), "1 = 0");
  // A legacy id alone must not open a scope: with an empty public id in front the condition
  // matches nothing, although ws-1 follows.
  const std::vector<std::string> empty_first = {"", "ws-1"};
  EXPECT_EQ(internal::projectWorkspaceScopeCondition(empty_first).sql(), "1 = 0");
  const std::vector<std::string> alone = {"pub-1"};
  EXPECT_EQ(internal::projectWorkspaceScopeCondition(alone).sql(),
            "projects.ostrande_workspace_id = ?");
}

TEST_F(ProjectWorkspaceTest, PromotionWritesOneColumnOnce) {
  Store(P("legacy", "ws-1", ""));
  Store(P("already", "ws-1", "pub-1"));
  Store(P("deleted", "ws-1", ""), true);
  Store(P("shared", "ws-2", ""));
  // Moves the clock past the creation time, so a write to updated_at would show up as a difference
  // from created_at below.
  clock_.Advance(std::chrono::hours(1));
  struct Case {
    const char* id;
    const char* legacy;
    const char* public_id;
    bool want;
  };
  // The order counts: the first row promotes the project, and the second repeats the call and
  // finds the public id already stored. The last row is refused because the project is stored
  // under ws-1, not ws-4, and has a public id by then.
  const Case cases[] = {
      {"legacy", "ws-1", "pub-1", true},   {"legacy", "ws-1", "pub-1", false},
      {"already", "ws-1", "pub-1", false}, {"deleted", "ws-1", "pub-1", false},
      {"shared", "ws-2", "pub-2", false},  // ws-3 maps to pub-2 too
      {"legacy", "ws-4", "pub-4", false},
  };
  for (const Case& c : cases) {
    Result<bool> changed = PromoteProjectWorkspaceID(db_handle_, ctx_, c.id, c.legacy, c.public_id);
    ZELNOR_ASSERT_OK(changed);
    EXPECT_EQ(*changed, c.want) << c.id << " " << c.public_id;
  }
  ProjectPO got;
  ZELNOR_ASSERT_OK(db_.Model<ProjectPO>().Where("project_id = ?", "legacy").First(ctx_, &got));
  EXPECT_EQ(got.OstrandeWorkspaceID, "pub-1");
  EXPECT_EQ(got.UpdatedAt, got.CreatedAt);  // updated_at untouched

  // The shared mapping is refused by the statement's own conditions: one UPDATE is still sent, and
  // it matches no row. The text below also pins the SET list to a single column.
  statements_.Clear();
  ZELNOR_ASSERT_OK(PromoteProjectWorkspaceID(db_handle_, ctx_, "shared", "ws-2", "pub-2"));
  ASSERT_EQ(statements_.Sent(), 1u);
  EXPECT_EQ(statements_.Sql()[0],
            "UPDATE \"projects\" SET \"ostrande_workspace_id\" = $1 WHERE (project_id = $2 AND "
            "is_deleted = $3 AND workspace_id = $4) AND ((ostrande_workspace_id IS NULL OR "
            "ostrande_workspace_id = '')) AND (EXISTS (SELECT 1 FROM workspaces AS mapping\n"
            "\t\tWHERE mapping.workspace_id = $5 AND mapping.ostrande_workspace_id = $6\n"
            "\t\tAND NOT EXISTS (SELECT 1 FROM workspaces AS other WHERE "
            "other.ostrande_workspace_id = mapping.ostrande_workspace_id\n"
            "\t\tAND other.workspace_id <> mapping.workspace_id)))");
}

}  // namespace
}  // namespace zelnor::database
