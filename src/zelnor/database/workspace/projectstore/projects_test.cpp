/*
 * Tests the project store's create, read, list, count, update and delete functions on a Postgres
 * session, checking rows, errors and, in many cases, the number of statements sent. The fixture
 * seeds workspace mappings and opens two handles on one session, with and without account deletion
 * guards. Tests place rows directly through the session, call the store through a handle, then
 * read the rows back or inspect the recorded statements. That record must be cleared right before
 * the call being measured. Seeding also advances the fixture's clock, which gives the lists a
 * known order.
 */
#include "zelnor/database/workspace/projectstore/projects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database {
namespace {

namespace wo = workspaceownership;
using std::chrono::minutes;

// The error of a result or status; nil for success.
template <class R>
Error err(const R& r) {
  if (r) return Error();
  return r.error();
}

// Workspaces: ws-1 -> pub-1 (a public id with one legacy id), ws-2 and ws-3 -> pub-2 (conflict).
class ProjectStoreTest : public zelnor::testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so both outcomes are
    // checked here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st =
        db_.AutoMigrate<ProjectPO, WorkspacePO, ThreadPO, TemplatesPO, AccountDeletionFencePO>(
            ctx_);
    ZELNOR_ASSERT_OK(st);
    // ws-1 is the one mapping that resolves. Two rows share pub-2, so resolving ws-2, or listing
    // by pub-2, has to end in ErrMappingConflict.
    Workspace("ws-1", "pub-1");
    Workspace("ws-2", "pub-2");
    Workspace("ws-3", "pub-2");
    db_handle_ = Database(db_, false);
    guarded_ = Database(db_, false);
    ZELNOR_ASSERT_OK(guarded_.EnableAccountDeletionGuards(ctx_));
    // Setup itself sends statements. Clearing last means a test starts with an empty record.
    statements_.Clear();
  }
  void Workspace(const std::string& legacy, const std::string& ostrande) {
    WorkspacePO w;
    w.WorkspaceID = legacy;
    w.OstrandeWorkspaceID = ostrande;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
  }
  // A stored project; later calls are more recently active.
  struct Seed {
    // Only the id has to be given. The defaults make a live canvas project of user 1 outside any
    // workspace.
    std::string id;
    int64_t user = 1;
    std::string legacy, ostrande;
    std::string type = "canvas";
    std::string title = "";
    bool deleted = false;
  };
  // Writes the row through the session instead of CreateProject, because tests need rows that
  // CreateProject refuses or cannot express, such as legacy workspace ids, fenced workspaces and
  // deleted projects.
  void Store(const Seed& s) {
    ProjectPO p;
    p.ProjectID = s.id;
    p.UserID = s.user;
    p.LegacyWorkspaceID = s.legacy;
    p.OstrandeWorkspaceID = s.ostrande;
    p.Type = s.type;
    // An empty title falls back to the id, so keyword searches can match on the id. A project with
    // an empty title cannot be seeded this way.
    p.Title = s.title.empty() ? s.id : s.title;
    p.IsDeleted = s.deleted;
    p.Version = "v1";
    clock_.Advance(minutes(1));
    p.LastActivityAt = clock_.Now();
    // With the clock starting at T, the first row gets activity T+1 and creation T+1-100 = T-99,
    // the second T+2 and T+2-200 = T-198. Activity rises while creation falls, so a list sorted by
    // the wrong column comes out in the opposite order.
    p.CreatedAt = clock_.Now().Add(-minutes(100 * ++stored_));  // creation order is reversed
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  }
  // The project id is stored as given and need not belong to a stored project. Some tests rely on
  // that, using an empty id or one that no project has.
  void Template(const std::string& project, const std::string& status, bool published,
                bool deleted = false) {
    TemplatesPO t;
    t.SourceType = "project";
    t.SourceID = project;
    t.Status = status;
    t.IsPublished = published;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
    // A deleted template is first created like the others and then removed through the session, so
    // its status and published flag are the same as those of a live one.
    if (deleted) {
      ZELNOR_ASSERT_OK(db_.Delete(ctx_, t));
    }
  }
  // Reduces a list to its ids, keeping the order, so one comparison checks both membership and
  // sorting. A failed result records a test failure and yields an empty list, which alone would
  // look like an empty result.
  static std::vector<std::string> IDs(const Result<std::vector<ProjectPO>>& list) {
    ZELNOR_EXPECT_OK(list);
    std::vector<std::string> ids;
    if (list) {
      for (const ProjectPO& p : *list) ids.push_back(p.ProjectID);
    }
    return ids;
  }
  // Goes around the store and its filters, so it also returns deleted projects and shows the
  // stored columns without a resolved workspace. The check is non-fatal because gtest's fatal
  // assertions need a void function; after a failure the caller gets a default project.
  ProjectPO Read(const std::string& id) {
    ProjectPO p;
    ZELNOR_EXPECT_OK(db_.Model<ProjectPO>().Where("project_id = ?", id).First(ctx_, &p));
    return p;
  }

  const Context ctx_ = Context::Background();
  // Guards are off here and on in guarded_. Both wrap the session in db_, so they see the same
  // rows and their statements land in the same record.
  Database db_handle_;
  Database guarded_;
  // Number of projects stored so far in this test; it spaces out the creation times in Store.
  int stored_ = 0;
};

// Invalid input must be refused before the database is touched, with the guard on as well as off.
// Zero statements also means that no transaction was opened for a request that could not succeed.
TEST_F(ProjectStoreTest, CreateChecksBeforeAnyStatement) {
  struct Case {
    const char* name;
    ProjectPO project;
    // Used when the error has only a text; otherwise the identity in the next field is compared
    // and this stays empty.
    std::string want;  // error text
    Error is;
  };
  auto project = [](const std::string& id, const std::string& workspace,
                    const std::string& legacy = "", const std::string& ostrande = "") {
    ProjectPO p;
    p.ProjectID = id;
    p.UserID = 1;
    p.WorkspaceID = workspace;
    p.LegacyWorkspaceID = legacy;
    p.OstrandeWorkspaceID = ostrande;
    return p;
  };
  // A new project names its workspace by public id only. A blank string is an invalid selection,
  // unlike an empty one, which means a personal project. Giving pub-1 as the selection and pub-2
  // as the stored id is a conflict, because neither may silently win.
  const Case cases[] = {
      {"no id", project("", "pub-1"), "project id is required", {}},
      {"legacy id", project("p", "", "ws-1"), "new projects cannot use a legacy workspace ID", {}},
      {"blank workspace", project("p", "   "), "", wo::ErrWorkspaceSelectionInvalid},
      {"256 bytes", project("p", std::string(256, 'w')), "", wo::ErrWorkspaceSelectionInvalid},
      {"leading hyphen", project("p", "-pub"), "", wo::ErrWorkspaceSelectionInvalid},
      {"two public ids", project("p", "pub-1", "", "pub-2"), "", wo::ErrWorkspaceSelectionConflict},
  };
  for (const Database* db : {&db_handle_, &guarded_}) {
    // Copied on purpose: CreateProject takes a mutable pointer, and the second handle has to start
    // from the same input as the first.
    for (Case c : cases) {
      statements_.Clear();
      Status st = CreateProject(*db, ctx_, &c.project);
      ASSERT_FALSE(st.ok()) << c.name;
      if (c.is.IsNil()) {
        EXPECT_EQ(st.error().Text(), c.want) << c.name;
      } else {
        EXPECT_TRUE(st.error().Is(c.is)) << c.name << ": " << st.error().Text();
      }
      EXPECT_EQ(statements_.Sent(), 0u) << c.name;
    }
  }
  EXPECT_EQ(CreateProject(db_handle_, ctx_, nullptr).error().Text(), "project id is required");
}

// Fences on user 66 and on workspace pub-gone stand for deletions in progress. A creation that
// touches either must fail with ErrAccountDeleting and leave no row, while others run inside one
// transaction.
TEST_F(ProjectStoreTest, CreateRunsUnderTheGuard) {
  ZELNOR_ASSERT_OK(InstallAccountDeletionFences(guarded_, ctx_, "op", std::vector<int64_t>{66}, {},
                                                {}, std::vector<std::string>{"pub-gone"}));
  struct Case {
    const char* name;
    int64_t user;
    std::string workspace;  // asked for through WorkspaceID
    std::string ostrande;   // or stored directly
    bool refused;
  };
  // The workspace is tried through both fields because a check of only the selected id would let a
  // project in through the stored id. The fenced owner is tried without a workspace, so that
  // refusal can come only from the user fence.
  const Case cases[] = {
      {"fenced workspace", 1, "pub-gone", "", true},
      {"fenced workspace given as the stored id", 1, "", "pub-gone", true},
      {"fenced owner of a personal project", 66, "", "", true},
      {"free workspace", 1, "pub-1", "", false},
      {"personal project", 2, "", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    ProjectPO p;
    p.ProjectID = "p" + std::to_string(++n);
    p.UserID = c.user;
    p.WorkspaceID = c.workspace;
    p.OstrandeWorkspaceID = c.ostrande;
    statements_.Clear();
    Status st = CreateProject(guarded_, ctx_, &p);
    // Copied before the count below, which runs on the same session and would otherwise become the
    // last recorded statement in place of COMMIT.
    const std::vector<std::string> sql = statements_.Sql();
    Result<int64_t> rows = db_.Model<ProjectPO>().Where("project_id = ?", p.ProjectID).Count(ctx_);
    if (c.refused) {
      EXPECT_TRUE(!st.ok() && st.error().Is(ErrAccountDeleting)) << c.name;
      EXPECT_EQ(*rows, 0) << c.name;
      continue;
    }
    ZELNOR_ASSERT_OK(st) << c.name << ": " << st.error().Text();
    EXPECT_EQ(*rows, 1);
    // The selected public id ends up in the stored public id column; a personal project stores an
    // empty one.
    EXPECT_EQ(Read(p.ProjectID).OstrandeWorkspaceID, c.workspace);
    EXPECT_EQ(sql.front(), "BEGIN");
    EXPECT_EQ(sql.back(), "COMMIT");
  }
  // Guard off: the insert alone.
  ProjectPO off;
  off.ProjectID = "off";
  // The same fenced owner is accepted here, since a handle without guards does not look at the
  // fences. One statement also shows that no BEGIN and COMMIT surround the insert.
  off.UserID = 66;
  statements_.Clear();
  ZELNOR_ASSERT_OK(CreateProject(db_handle_, ctx_, &off));
  EXPECT_EQ(statements_.Sent(), 1u);
}

// Single reads resolve the workspace while loading. They keep three outcomes apart: a project, a
// success without a project for unknown or deleted ids, and an error when the workspace mapping is
// ambiguous.
TEST_F(ProjectStoreTest, Reads) {
  Store({.id = "public", .ostrande = "pub-1", .type = "canvas"});
  Store({.id = "legacy", .legacy = "ws-1", .type = "ad_agent"});
  Store({.id = "both", .legacy = "ws-1", .ostrande = "pub-1"});
  Store({.id = "none", .type = "video_editor"});
  // ws-2 shares its public id with ws-3, so this project exists but its workspace cannot be
  // resolved.
  Store({.id = "conflict", .legacy = "ws-2"});
  Store({.id = "deleted", .deleted = true});
  ThreadPO thread{.ThreadID = "th1", .UserID = 1, .ProjectID = "legacy"};
  ThreadPO orphan{.ThreadID = "th2", .UserID = 1};
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &thread));
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &orphan));

  struct Case {
    std::string id;
    std::optional<std::string> workspace;  // nullopt: no project
    Error err;
  };
  // A project with only ws-1 reads as pub-1 through the mapping, the same answer as for one that
  // stores pub-1 itself. The conflict must surface as an error; returning no project would make an
  // existing one look deleted.
  const Case cases[] = {
      {"public", "pub-1", {}},
      {"legacy", "pub-1", {}},
      {"both", "pub-1", {}},
      {"none", "", {}},
      {"deleted", std::nullopt, {}},
      {"unknown", std::nullopt, {}},
      {"conflict", std::nullopt, wo::ErrMappingConflict},
  };
  for (const Case& c : cases) {
    Result<std::optional<ProjectPO>> got = GetProjectByID(db_handle_, ctx_, c.id);
    if (!c.err.IsNil()) {
      EXPECT_TRUE(!got.has_value() && got.error().Is(c.err)) << c.id;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.id << ": " << got.error().Text();
    ASSERT_EQ(got->has_value(), c.workspace.has_value()) << c.id;
    if (c.workspace) {
      EXPECT_EQ((*got)->WorkspaceID, *c.workspace) << c.id;
    }
  }
  Result<std::optional<ProjectPO>> by_thread = GetProjectByThreadID(db_handle_, ctx_, "th1");
  ASSERT_TRUE(by_thread.has_value() && by_thread->has_value());
  EXPECT_EQ((*by_thread)->ProjectID, "legacy");
  // A thread without a project and an unknown thread give the same answer: success with no
  // project.
  EXPECT_FALSE(GetProjectByThreadID(db_handle_, ctx_, "th2")->has_value());
  EXPECT_FALSE(GetProjectByThreadID(db_handle_, ctx_, "nope")->has_value());

  std::vector<std::string> ids;
  // The ids that exist sit at the first and last positions, so splitting the 600 ids or cutting
  // the list short would show up in the statement count or the result. The deleted project in the
  // middle must be left out of the map.
  for (int i = 0; i < 600; ++i) ids.push_back("missing-" + std::to_string(i));
  ids[0] = "legacy";
  ids[599] = "none";
  ids[300] = "deleted";
  statements_.Clear();
  Result<std::map<std::string, std::string>> types = GetProjectTypesByIDs(db_handle_, ctx_, ids);
  ZELNOR_ASSERT_OK(types);
  EXPECT_EQ(*types,
            (std::map<std::string, std::string>{{"legacy", "ad_agent"}, {"none", "video_editor"}}));
  EXPECT_EQ(statements_.Sent(), 1u);
  EXPECT_TRUE(GetProjectTypesByIDs(db_handle_, ctx_, {})->empty());
}

// Covers the lists of one owner: live projects only, newest activity first, narrowed by category,
// keyword and excluded types. The project of user 2 and the deleted one must not appear in any of
// them.
TEST_F(ProjectStoreTest, OwnerListsFilterOrderAndPage) {
  // Stored oldest activity first; created_at runs the other way.
  Store({.id = "a", .type = "canvas", .title = "My Trip 2"});
  Store({.id = "b", .type = "regular", .title = "abc"});
  Store({.id = "c", .type = "ad_agent", .title = "Ad one"});
  Store({.id = "d", .type = "workflow_canvas", .title = "flow"});
  Store({.id = "e", .type = "video_editor", .title = "cut"});
  Store({.id = "f", .type = "ad_agent", .title = "Ad two"});
  Store({.id = "g", .type = "canvas", .deleted = true});
  Store({.id = "h", .user = 2, .type = "canvas"});
  // Raw SQL is needed to get a real NULL into type, since Store writes a string. The old activity
  // time puts this row last in activity order, and it has no version.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "INSERT INTO projects (project_id, user_id, type, title, "
                            "last_activity_at, is_deleted) VALUES ('n', 1, NULL, 'null type', "
                            "'2000-01-01', false)"));
  const std::vector<std::string> ad = {"ad_agent"};
  const std::vector<std::string> ad_second = {"video_editor", "ad_agent"};
  struct Case {
    const char* name;
    int offset, size;
    std::string category, keyword;
    std::vector<std::string> exclude;
    std::vector<std::string> want;
  };
  // A negative size means no limit, while 0 means no rows. The exact category ad_agent filters and
  // switches the order to creation, newest first: c was stored before f, so its creation time is
  // later and it leads. With a leading blank the category no longer filters but still switches the
  // order, so n, a, b come first. Excluding ad_agent must keep the NULL type, which a plain SQL
  // inequality would drop, and the exclusion takes effect only when ad_agent is first in its list.
  const Case cases[] = {
      {"all", 0, -1, "", "", {}, {"f", "e", "d", "c", "b", "a", "n"}},
      {"size 0", 0, 0, "", "", {}, {}},
      {"negative offset", -5, 2, "", "", {}, {"f", "e"}},
      {"offset", 2, 2, "", "", {}, {"d", "c"}},
      {"canvas holds regular", 0, -1, "canvas", "", {}, {"b", "a"}},
      {"workflow canvas", 0, -1, "workflow_canvas", "", {}, {"d"}},
      {"unknown category", 0, 2, "other", "", {}, {"f", "e"}},
      {"ad agent orders by creation", 0, -1, "ad_agent", "", {}, {"c", "f"}},
      {"ad agent with a blank orders only", 0, 3, " ad_agent", "", {}, {"n", "a", "b"}},
      {"keyword trimmed and lower-cased", 0, -1, "", "  Trip ", {}, {"a"}},
      {"underscore keeps its pattern meaning", 0, -1, "", "a_c", {}, {"b"}},
      {"exclude ad agent keeps null types", 0, -1, "", "", ad, {"e", "d", "b", "a", "n"}},
      {"ad agent second excludes nothing", 0, 2, "", "", ad_second, {"f", "e"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<ProjectPO>> got = ListProjectsByUserIDWithFilters(
        db_handle_, ctx_, 1, c.offset, c.size, c.category, c.keyword, c.exclude);
    EXPECT_EQ(IDs(got), c.want) << c.name;
    // The count ignores paging, so it can be compared only with cases that return the whole list.
    if (c.offset <= 0 && c.size < 0) {
      Result<int64_t> n =
          CountProjectsByUserIDWithFilters(db_handle_, ctx_, 1, c.category, c.keyword, c.exclude);
      EXPECT_EQ(*n, static_cast<int64_t>(c.want.size())) << c.name;
    }
  }
  EXPECT_EQ(IDs(ListProjectsByUserIDWithPagination(db_handle_, ctx_, 1, 1, 2)),
            (std::vector<std::string>{"e", "d"}));
  // This variant keeps activity order for ad_agent, giving f before c, whereas the call with
  // filters above gives c before f.
  EXPECT_EQ(
      IDs(ListProjectsByUserIDWithPaginationAndCategory(db_handle_, ctx_, 1, 0, -1, "ad_agent")),
      (std::vector<std::string>{"f", "c"}));
  // Row n is missing because its insert sets no version.
  EXPECT_EQ(IDs(ListProjectsByUserIDAndVersion(db_handle_, ctx_, 1, "v1")),
            (std::vector<std::string>{"f", "e", "d", "c", "b", "a"}));
  // Seven are the live projects a to f plus n. The canvas count below is two because regular
  // belongs to that category: a and b.
  EXPECT_EQ(*CountProjectsByUserID(db_handle_, ctx_, 1), 7);
  EXPECT_EQ(*CountProjectsByUserIDAndCategory(db_handle_, ctx_, 1, "canvas"), 2);
}

// Lists fill in WorkspaceID as single reads do. The newest project comes first, so index 0 is the
// one storing pub-9. That id has no workspace row and is passed through unchanged.
TEST_F(ProjectStoreTest, OwnerListsAreHydrated) {
  Store({.id = "legacy", .legacy = "ws-1"});
  Store({.id = "public", .ostrande = "pub-9"});
  Result<std::vector<ProjectPO>> list =
      ListProjectsByUserIDWithPagination(db_handle_, ctx_, 1, 0, -1);
  ZELNOR_ASSERT_OK(list);
  EXPECT_EQ((*list)[0].WorkspaceID, "pub-9");
  EXPECT_EQ((*list)[1].WorkspaceID, "pub-1");
  // One project with an ambiguous workspace fails the whole list; it is neither skipped nor
  // returned with an empty workspace.
  Store({.id = "conflict", .legacy = "ws-2"});
  list = ListProjectsByUserIDWithPagination(db_handle_, ctx_, 1, 0, -1);
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().Is(wo::ErrMappingConflict));
}

// A workspace list takes in projects that store the public id and projects that store only a
// legacy id mapped to it, whoever owns them. When both ids are stored the public one decides, so
// the project moved appears under pub-7 and not under pub-1.
TEST_F(ProjectStoreTest, WorkspaceLists) {
  Store({.id = "public", .ostrande = "pub-1"});
  Store({.id = "legacy", .user = 2, .legacy = "ws-1", .type = "ad_agent"});
  Store({.id = "both", .legacy = "ws-1", .ostrande = "pub-1"});
  Store({.id = "moved", .legacy = "ws-1", .ostrande = "pub-7"});
  Store({.id = "personal"});
  Store({.id = "gone", .ostrande = "pub-1", .deleted = true});
  struct Case {
    std::string workspace;
    std::vector<std::string> want;
    Error err;
    size_t statements;  // on projects and workspaces together
  };
  // Two statements are the mapping lookup and the project query. For pub-2 the lookup finds the
  // conflict, so the project query is never sent. An empty id is an empty list without any
  // statement, but a blank, overlong or hyphen-led id is an error, also without one.
  const Case cases[] = {
      {"pub-1", {"both", "legacy", "public"}, {}, 2},
      {"pub-7", {"moved"}, {}, 2},
      {"", {}, {}, 0},
      {"  ", {}, wo::ErrWorkspaceSelectionInvalid, 0},
      {std::string(256, 'w'), {}, wo::ErrWorkspaceSelectionInvalid, 0},
      {"-pub-1", {}, wo::ErrWorkspaceSelectionInvalid, 0},
      {"pub-2", {}, wo::ErrMappingConflict, 1},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Result<std::vector<ProjectPO>> list = ListProjectsByWorkspaceID(db_handle_, ctx_, c.workspace);
    EXPECT_EQ(statements_.Sent(), c.statements) << c.workspace;
    if (!c.err.IsNil()) {
      EXPECT_TRUE(!list.has_value() && list.error().Is(c.err)) << c.workspace;
      Result<int64_t> n = CountProjectsByWorkspaceID(db_handle_, ctx_, c.workspace);
      EXPECT_TRUE(!n.has_value() && n.error().Is(c.err)) << c.workspace;
      continue;
    }
    EXPECT_EQ(IDs(list), c.want) << c.workspace;
    for (const ProjectPO& p : *list) EXPECT_EQ(p.WorkspaceID, c.workspace);
    EXPECT_EQ(*CountProjectsByWorkspaceID(db_handle_, ctx_, c.workspace),
              static_cast<int64_t>(c.want.size()));
  }
  // Scopes built by the caller.
  statements_.Clear();
  // An empty scope must mean no projects. Were it to drop the workspace condition, the caller
  // would get those of every workspace.
  EXPECT_TRUE(ListProjectsInWorkspaces(db_handle_, ctx_, {})->empty());
  EXPECT_EQ(*CountProjectsInWorkspacesWithFilters(db_handle_, ctx_, {}, "", "", {}), 0);
  EXPECT_EQ(statements_.Sent(), 0u);
  // The public id comes first in a scope and legacy ids follow. Without a public id the list stays
  // empty, even though ws-1 does hold a project.
  const std::vector<std::string> empty_first = {"", "ws-1"};
  EXPECT_TRUE(ListProjectsInWorkspaces(db_handle_, ctx_, empty_first)->empty());
  const std::vector<std::string> ad = {"ad_agent"};
  EXPECT_EQ(IDs(ListProjectsByWorkspaceIDWithFilters(db_handle_, ctx_, "pub-1", 0, -1, "", "", ad)),
            (std::vector<std::string>{"both", "public"}));
  EXPECT_EQ(IDs(ListProjectsByWorkspaceIDWithPaginationAndCategory(db_handle_, ctx_, "pub-1", 0, -1,
                                                                   "ad_agent")),
            (std::vector<std::string>{"legacy"}));
  EXPECT_EQ(IDs(ListProjectsByWorkspaceIDWithPagination(db_handle_, ctx_, "pub-1", 1, 1)),
            (std::vector<std::string>{"legacy"}));
  EXPECT_EQ(*CountProjectsByWorkspaceIDAndCategory(db_handle_, ctx_, "pub-1", "canvas"), 2);
  // The keyword is matched without regard to case, here against the title that Store copied from
  // the id.
  EXPECT_EQ(*CountProjectsByWorkspaceIDWithFilters(db_handle_, ctx_, "pub-1", "", "BOTH", {}), 1);
}

// Sorts projects by the state of their template. In review counts as unpublished yet as having a
// template, while an unlisted or deleted template counts as having none.
TEST_F(ProjectStoreTest, GalleryStateLists) {
  Store({.id = "published"});
  Store({.id = "in-review"});
  Store({.id = "unlisted"});
  Store({.id = "template-deleted"});
  Store({.id = "plain"});
  Template("published", "approved", true);
  Template("in-review", "pending", false);
  Template("unlisted", "unlisted", false);
  Template("template-deleted", "approved", true, /*deleted=*/true);
  struct Case {
    std::string status;
    std::vector<std::string> want;
  };
  // The status is compared exactly: Published with a capital is not recognised and returns all
  // five projects. Each list runs from newest to oldest activity.
  const Case cases[] = {
      {"published", {"published"}},
      {"unpublished", {"plain", "template-deleted", "unlisted", "in-review"}},
      {"Published", {"plain", "template-deleted", "unlisted", "in-review", "published"}},
  };
  // A template whose source_id is NULL (of anyone) changes none of the lists.
  for (const bool with_null : {false, true}) {
    SCOPED_TRACE(with_null ? "with a NULL source_id" : "without NULL");
    if (with_null) {
      // In SQL, NOT IN over a set holding a NULL is never true, so a query built that way would
      // return an empty unpublished list once this row exists. The row is stored with a
      // placeholder first because the helper takes only a string.
      Template("nobody", "approved", true);
      ASSERT_EQ(db_.Exec(ctx_, "UPDATE templates SET source_id = NULL WHERE source_id = ?",
                         std::string("nobody")),
                Result<int64_t>(1));
    }
    for (const Case& c : cases) {
      // These functions take the size before the offset, the reverse of the owner lists above: -1,
      // 0 asks for everything from the start.
      EXPECT_EQ(IDs(ListProjectsByUserWithPublishStatus(db_handle_, ctx_, 1, c.status, -1, 0)),
                c.want)
          << c.status;
      EXPECT_EQ(*CountProjectsByUserWithPublishStatus(db_handle_, ctx_, 1, c.status),
                static_cast<int64_t>(c.want.size()));
    }
    EXPECT_EQ(IDs(ListProjectsByUserWithPublishStatus(db_handle_, ctx_, 1, "unpublished", 1, 1)),
              (std::vector<std::string>{"template-deleted"}));
    EXPECT_EQ(IDs(ListProjectsWithTemplate(db_handle_, ctx_, 1, -1, 0)),
              (std::vector<std::string>{"in-review", "published"}));
    EXPECT_EQ(*CountProjectsWithTemplate(db_handle_, ctx_, 1), 2);
    EXPECT_EQ(IDs(ListProjectsWithoutTemplate(db_handle_, ctx_, 1, 2, 0)),
              (std::vector<std::string>{"plain", "template-deleted"}));
    EXPECT_EQ(*CountProjectsWithoutTemplate(db_handle_, ctx_, 1), 3);
  }

  statements_.Clear();
  EXPECT_TRUE(BatchGetProjectPublishInfo(db_handle_, ctx_, {})->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
  const std::vector<std::string> ids = {"published", "unlisted", "template-deleted", "plain"};
  Result<std::map<std::string, ProjectPublishInfo>> infos =
      BatchGetProjectPublishInfo(db_handle_, ctx_, ids);
  ZELNOR_ASSERT_OK(infos);
  // Publish info is wider than the lists above: an unlisted template is still reported, with its
  // status. Projects whose template is deleted or was never created are absent from the map.
  ASSERT_EQ(infos->size(), 2u);
  EXPECT_TRUE(infos->at("published").IsPublished);
  EXPECT_EQ(infos->at("published").Status, "approved");
  EXPECT_EQ(infos->at("unlisted").Status, "unlisted");
  EXPECT_GT(infos->at("unlisted").ID, 0);
  EXPECT_EQ(statements_.Sent(), 1u);
}

// A template stored without a source project keeps an empty source_id: blank ids must not report
// it, and no blank id reads or writes a project.
TEST_F(ProjectStoreTest, BlankIdsReadAndChangeNothing) {
  Store({.id = "p1"});
  Template("", "approved", true);
  for (const std::string id : {"", "  "}) {
    SCOPED_TRACE("[" + id + "]");
    statements_.Clear();
    EXPECT_FALSE(GetProjectByID(db_handle_, ctx_, id).value().has_value());
    EXPECT_FALSE(GetProjectByThreadID(db_handle_, ctx_, id).value().has_value());
    EXPECT_TRUE(BatchGetProjectPublishInfo(db_handle_, ctx_, {{id, id}}).value().empty());
    ZELNOR_EXPECT_OK(UpdateProjectLastActivityAt(db_handle_, ctx_, id));
    ZELNOR_EXPECT_OK(DeleteProject(db_handle_, ctx_, id));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // An update or delete that lost its blank condition would reach every row, so the one stored
  // project must still be live.
  EXPECT_FALSE(Read("p1").IsDeleted);
}

// More project ids than the server takes parameters: still one statement.
TEST_F(ProjectStoreTest, PublishInfoOfManyProjectsIsOneStatement) {
  Template("p69999", "approved", true);
  std::vector<std::string> ids;
  // Postgres numbers bound parameters with 16 bits, so a statement takes at most 65535. The only
  // id with a template is the last of the 70000, beyond that limit, and would be lost if the list
  // were cut there. No project is stored: the info comes from the templates alone.
  for (int i = 0; i < 70000; ++i) ids.push_back("p" + std::to_string(i));
  statements_.Clear();
  Result<std::map<std::string, ProjectPublishInfo>> infos =
      BatchGetProjectPublishInfo(db_handle_, ctx_, ids);
  ZELNOR_ASSERT_OK(infos);
  ASSERT_EQ(infos->size(), 1u);
  EXPECT_TRUE(infos->at("p69999").IsPublished);
  EXPECT_EQ(statements_.Sent(), 1u);
}

// Title and cover updates need a live project and fail otherwise, while touching the activity time
// and deleting succeed quietly when there is nothing to change. An empty title is a real value and
// is written, moving the activity time too.
TEST_F(ProjectStoreTest, SingleColumnUpdates) {
  Store({.id = "p", .title = "Old"});
  Store({.id = "gone", .deleted = true});
  clock_.Advance(minutes(5));
  const Time now = clock_.StoredNow();
  ZELNOR_ASSERT_OK(UpdateProjectTitle(db_handle_, ctx_, "p", ""));
  ProjectPO p = Read("p");
  EXPECT_EQ(p.Title, "");
  EXPECT_EQ(p.LastActivityAt, now);
  EXPECT_EQ(p.UpdatedAt, now);
  ZELNOR_ASSERT_OK(UpdateProjectCover(db_handle_, ctx_, "p", "thumb", ""));
  // An empty argument leaves its column alone, so this call sets the share image and must not
  // erase the thumbnail from the call before.
  ZELNOR_ASSERT_OK(UpdateProjectCover(db_handle_, ctx_, "p", "", "share"));
  p = Read("p");
  EXPECT_EQ(p.Thumbnail, "thumb");
  EXPECT_EQ(p.ShareImageKey, "share");

  const std::string not_found = "project not found or has been deleted";
  EXPECT_EQ(UpdateProjectTitle(db_handle_, ctx_, "", "t").error().Text(), "project id is required");
  EXPECT_EQ(UpdateProjectCover(db_handle_, ctx_, "", "t", "").error().Text(),
            "project id is required");
  EXPECT_EQ(UpdateProjectTitle(db_handle_, ctx_, "gone", "t").error().Text(), not_found);
  EXPECT_EQ(UpdateProjectTitle(db_handle_, ctx_, "unknown", "t").error().Text(), not_found);
  EXPECT_EQ(UpdateProjectCover(db_handle_, ctx_, "gone", "t", "").error().Text(), not_found);
  ZELNOR_EXPECT_OK(UpdateProjectLastActivityAt(db_handle_, ctx_, "unknown"));
  ZELNOR_EXPECT_OK(DeleteProject(db_handle_, ctx_, "unknown"));
  ZELNOR_EXPECT_OK(DeleteProject(db_handle_, ctx_, "gone"));
  clock_.Advance(minutes(1));
  ZELNOR_ASSERT_OK(UpdateProjectLastActivityAt(db_handle_, ctx_, "p"));
  EXPECT_EQ(Read("p").LastActivityAt, clock_.StoredNow());
  ZELNOR_ASSERT_OK(DeleteProject(db_handle_, ctx_, "p"));
  EXPECT_TRUE(Read("p").IsDeleted);
  EXPECT_FALSE(GetProjectByID(db_handle_, ctx_, "p")->has_value());

  // Not guarded: a fenced owner's project still takes them.
  Store({.id = "fenced", .user = 77});
  ZELNOR_ASSERT_OK(
      InstallAccountDeletionFences(guarded_, ctx_, "op", std::vector<int64_t>{77}, {}, {}, {}));
  ZELNOR_EXPECT_OK(UpdateProjectTitle(guarded_, ctx_, "fenced", "still"));
}

// UpdateProject writes only fields that are set, so the empty title here keeps the stored one;
// clearing a title takes UpdateProjectTitle. Both handles must behave the same as long as no fence
// applies.
TEST_F(ProjectStoreTest, UpdateProjectWritesNonZeroFields) {
  for (const Database* db : {&db_handle_, &guarded_}) {
    const std::string id = db == &guarded_ ? "guarded" : "plain";
    Store({.id = id, .legacy = "ws-1", .title = "Keep"});
    clock_.Advance(minutes(3));
    ProjectPO change;
    change.ProjectID = id;
    change.Thumbnail = "t.png";
    change.LegacyWorkspaceID = "ws-9";     // never written
    change.OstrandeWorkspaceID = "pub-9";  // never written
    ZELNOR_ASSERT_OK(UpdateProject(*db, ctx_, &change)) << id;
    // The new activity time is also put into the caller's object, not just into the row.
    EXPECT_EQ(change.LastActivityAt, clock_.StoredNow());
    ProjectPO got = Read(id);
    EXPECT_EQ(got.Title, "Keep");
    EXPECT_EQ(got.Thumbnail, "t.png");
    EXPECT_EQ(got.LegacyWorkspaceID, "ws-1");
    EXPECT_EQ(got.OstrandeWorkspaceID, "");
    EXPECT_EQ(got.UpdatedAt, clock_.StoredNow());
    EXPECT_EQ(got.LastActivityAt, clock_.StoredNow());
  }
  const std::string not_found = "project not found or has been deleted";
  Store({.id = "gone", .deleted = true});
  for (const Database* db : {&db_handle_, &guarded_}) {
    ProjectPO missing;
    missing.ProjectID = "gone";
    missing.Title = "x";
    EXPECT_EQ(UpdateProject(*db, ctx_, &missing).error().Text(), not_found);
    EXPECT_EQ(UpdateProject(*db, ctx_, nullptr).error().Text(), "project id is required");
  }
  // Guard on: the stored workspace and a new owner are fenced.
  ZELNOR_ASSERT_OK(InstallAccountDeletionFences(guarded_, ctx_, "op", std::vector<int64_t>{88}, {},
                                                {}, std::vector<std::string>{"pub-fenced"}));
  // Stored through the session, because a guarded creation in a fenced workspace would be refused.
  // The change below names no workspace, so the refusal has to come from the one in the stored
  // row.
  Store({.id = "in-fenced", .ostrande = "pub-fenced"});
  ProjectPO retitle;
  retitle.ProjectID = "in-fenced";
  retitle.Title = "new";
  EXPECT_TRUE(UpdateProject(guarded_, ctx_, &retitle).error().Is(ErrAccountDeleting));
  // The project and its present owner, user 1, are not fenced. Only the new owner is, so the guard
  // has to check the incoming user as well as the stored one.
  ProjectPO give;
  give.ProjectID = "guarded";
  give.UserID = 88;
  EXPECT_TRUE(UpdateProject(guarded_, ctx_, &give).error().Is(ErrAccountDeleting));
  EXPECT_EQ(Read("guarded").UserID, 1);
}

// Another writer changes the owner between the read of the stored project and the write: the
// compare-and-set fails.
TEST_F(ProjectStoreTest, UpdateRacingAnOwnerChangeFails) {
  Store({.id = "p", .ostrande = "pub-1", .title = "Old"});
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  std::atomic<bool> changed{false};
  orm::Options options;
  options.observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    // The exchange lets the hook act on the first UPDATE only. The other session was opened
    // without this observer, so its own UPDATE does not enter the hook again. The hook must return
    // before the watched UPDATE is sent; if the earlier read held a row lock, the two sessions
    // would wait on each other.
    if (s.sql.starts_with("UPDATE") && !changed.exchange(true)) {
      ZELNOR_EXPECT_OK(other->Exec(Context::Background(),
                                   "UPDATE projects SET user_id = 2 WHERE project_id = 'p'"));
    }
    return Ok();
  };
  // Opened after the other session and the flag, both captured by reference in its observer, so it
  // is destroyed before them.
  Result<orm::Session> watched = OpenSession(options);
  ZELNOR_ASSERT_OK(watched);
  Database handle(*watched, false);
  ZELNOR_ASSERT_OK(handle.EnableAccountDeletionGuards(ctx_));
  ProjectPO update;
  update.ProjectID = "p";
  update.Title = "New";
  Status st = UpdateProject(handle, ctx_, &update);
  ASSERT_FALSE(st.ok());
  // The project still exists, but the lost race gives the same text as a missing one: the write
  // matched no row because the owner read earlier had changed. The title stays Old and the other
  // writer's owner stays 2.
  EXPECT_EQ(st.error().Text(), "project not found or has been deleted");
  ProjectPO got = Read("p");
  EXPECT_EQ(got.Title, "Old");
  EXPECT_EQ(got.UserID, 2);
}

// A done context sends nothing and fails every operation with its error, guard on and off. The
// workspace lookups of the ByWorkspaceID operations report an unreadable mapping instead.
TEST_F(ProjectStoreTest, ADoneContextSendsNoStatement) {
  Store({.id = "p", .legacy = "ws-1"});
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // A deadline one millisecond in the past has already expired when the first operation runs, so
  // the test needs no waiting.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  const std::vector<std::string> scope = {"pub-1", "ws-1"};
  const std::vector<std::string> ids = {"p"};
  struct Operation {
    const char* name;
    // Each call reduces its own return type to an Error, which lets operations with different
    // results share one table.
    std::function<Error(const Database&, const Context&)> call;
    bool mapping = false;  // fails with ErrMappingUnavailable
  };
  const std::vector<Operation> ops = {
      {"CreateProject",
       [](const Database& db, const Context& ctx) {
         ProjectPO p;
         p.ProjectID = "new";
         p.WorkspaceID = "pub-1";
         return Error(err(CreateProject(db, ctx, &p)));
       }},
      {"GetProjectByID",
       [&](const Database& db, const Context& ctx) { return err(GetProjectByID(db, ctx, "p")); }},
      {"GetProjectByThreadID",
       [&](const Database& db, const Context& ctx) {
         return err(GetProjectByThreadID(db, ctx, "th"));
       }},
      {"GetProjectTypesByIDs",
       [&](const Database& db, const Context& ctx) {
         return err(GetProjectTypesByIDs(db, ctx, ids));
       }},
      {"ListProjectsByUserIDWithFilters",
       [&](const Database& db, const Context& ctx) {
         return err(ListProjectsByUserIDWithFilters(db, ctx, 1, 0, -1, "canvas", "x", {}));
       }},
      {"CountProjectsByUserIDWithFilters",
       [&](const Database& db, const Context& ctx) {
         return err(CountProjectsByUserIDWithFilters(db, ctx, 1, "", "", {}));
       }},
      {"ListProjectsInWorkspacesWithFilters",
       [&](const Database& db, const Context& ctx) {
         return err(ListProjectsInWorkspacesWithFilters(db, ctx, scope, 0, -1, "", "", {}));
       }},
      {"CountProjectsInWorkspacesWithFilters",
       [&](const Database& db, const Context& ctx) {
         return err(CountProjectsInWorkspacesWithFilters(db, ctx, scope, "", "", {}));
       }},
      {"ListProjectsByWorkspaceID",
       [&](const Database& db, const Context& ctx) {
         return err(ListProjectsByWorkspaceID(db, ctx, "pub-1"));
       },
       true},
      {"CountProjectsByWorkspaceID",
       [&](const Database& db, const Context& ctx) {
         return err(CountProjectsByWorkspaceID(db, ctx, "pub-1"));
       },
       true},
      {"UpdateProject",
       [](const Database& db, const Context& ctx) {
         ProjectPO p;
         p.ProjectID = "p";
         p.Title = "t";
         return Error(err(UpdateProject(db, ctx, &p)));
       }},
      {"UpdateProjectTitle",
       [](const Database& db, const Context& ctx) {
         return Error(err(UpdateProjectTitle(db, ctx, "p", "t")));
       }},
      {"UpdateProjectCover",
       [](const Database& db, const Context& ctx) {
         return Error(err(UpdateProjectCover(db, ctx, "p", "t", "s")));
       }},
      {"UpdateProjectLastActivityAt",
       [](const Database& db, const Context& ctx) {
         return Error(err(UpdateProjectLastActivityAt(db, ctx, "p")));
       }},
      {"DeleteProject", [](const Database& db,
                           const Context& ctx) { return Error(err(DeleteProject(db, ctx, "p"))); }},
      {"ListProjectsByUserWithPublishStatus",
       [&](const Database& db, const Context& ctx) {
         return err(ListProjectsByUserWithPublishStatus(db, ctx, 1, "published", 10, 0));
       }},
      {"CountProjectsWithoutTemplate",
       [&](const Database& db, const Context& ctx) {
         return err(CountProjectsWithoutTemplate(db, ctx, 1));
       }},
      {"BatchGetProjectPublishInfo",
       [&](const Database& db, const Context& ctx) {
         return err(BatchGetProjectPublishInfo(db, ctx, ids));
       }},
  };
  for (const Database* db : {&db_handle_, &guarded_}) {
    for (const Operation& op : ops) {
      // Both ways of being done are tried, since cancellation and an expired deadline must stay
      // distinguishable in the returned error.
      for (const auto& [ctx, want] : {std::pair{cancelled, context::Canceled},
                                      std::pair{expired, context::DeadlineExceeded}}) {
        SCOPED_TRACE(std::string(op.name) + ": " + want.Text());
        statements_.Clear();
        Error e = op.call(*db, ctx);
        EXPECT_TRUE(e.Is(op.mapping ? wo::ErrMappingUnavailable : want))
            << (e.IsNil() ? "no error" : e.Text());
        EXPECT_TRUE(statements_.Statements().empty());
      }
    }
  }
  // The table includes updates and a deletion of this very project, so its unchanged title and
  // live state confirm that none of them got through.
  ProjectPO p = Read("p");
  EXPECT_FALSE(p.IsDeleted);
  EXPECT_EQ(p.Title, "p");
}

// Under the guard, a creation and an update take the fence locks, read the fences (and, for an
// update, the stored owner) and write: a fault at any statement, or a backend ended before it,
// leaves the projects as they were.
TEST_F(ProjectStoreTest, AtomicitySweep) {
  // Copies the guarded handle and swaps in the session supplied by the sweep, so the guard setting
  // carries over without enabling it again and the fixture's own handle stays on its session.
  auto guardedOn = [&](const orm::Session& s) {
    Database db = guarded_;
    db.DB = s;
    return db;
  };
  auto project = [&](const std::string& id) {
    ProjectPO p;
    p.ProjectID = id;
    p.UserID = 1;
    p.WorkspaceID = "pub-1";
    p.Type = "canvas";
    p.Title = "first";
    return p;
  };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "CreateProject",
          .tables = {"projects"},
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Built anew in each run, since the store receives a pointer and may change the
            // object, as UpdateProject does with the activity time.
            ProjectPO p = project("p-new");
            return CreateProject(guardedOn(s), ctx, &p);
          },
      },
      {
          .operation = "UpdateProject",
          .tables = {"projects"},
          .setup = [&](const Context& ctx) -> Status {
            // The update needs an existing project to start from. It is created with the title
            // first and the run writes second, so a write that slipped through is visible in the
            // row.
            ProjectPO p = project("p-1");
            return CreateProject(guarded_, ctx, &p);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            ProjectPO p;
            p.ProjectID = "p-1";
            p.Title = "second";
            return UpdateProject(guardedOn(s), ctx, &p);
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/projectstore", rows);
}

}  // namespace
}  // namespace zelnor::database
