// Pins and relations of projects, on PostgreSQL and SQLite.

#include "zelnor/database/workspace/projects/management.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/records_testing.h"
#include "zelnor/database/workspace/projects/management_records.h"
#include "zelnor/database/workspace/projects/pins.h"
#include "zelnor/database/workspace/projects/relations.h"
#include "zelnor/database/workspace/projects/workspace.h"

namespace zelnor::database {
namespace {

// The projects of the fixture: ws-1 is a workspace with the legacy id legacy-1, ws-2 has none.
struct SeedProject {
  const char* id;
  int64_t user;
  const char* legacy;
  const char* public_id;
  const char* type;
  const char* title;
  bool deleted;
};
// c-3 carries only the legacy id and reaches ws-1 through the workspaces row that SetUp inserts.
// b-2 sits in the same workspace but belongs to user 2, e-5 and f-6 have no workspace, and g-7
// starts out deleted. The tests name these ids directly, so a changed row changes their expected
// lists and totals.
constexpr SeedProject kManagementProjects[] = {
    {"a-1", 1, "", "ws-1", "canvas", "Alpha launch", false},
    {"b-2", 2, "", "ws-1", "regular", "Beta", false},
    {"c-3", 1, "legacy-1", "", "ad_agent", "Gamma ads", false},
    {"d-4", 1, "", "ws-2", "canvas", "Delta", false},
    {"e-5", 1, "", "", "video_editor", "Epsilon", false},
    {"f-6", 1, "", "", "canvas", "Zeta", false},
    {"g-7", 1, "", "ws-1", "canvas", "Eta", true},
};

// Every TEST_P of this fixture runs once per dialect. The helpers call the functions under test
// with a null authoriser, so a test about authorisation calls those functions itself.
class ProjectManagementTest : public testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this override, so without the check
    // the seeding would go on against a session that may not be usable.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Status st = db_.AutoMigrate<ProjectPO, ProjectUserPinPO, ProjectRelationPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // This table is made by hand with three columns. It holds the mapping from ws-1 to legacy-1,
    // without which c-3 would match no public workspace id.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "CREATE TABLE workspaces (id integer PRIMARY KEY, workspace_id text, "
                              "ostrande_workspace_id text)"));
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "INSERT INTO workspaces (id, workspace_id, ostrande_workspace_id) VALUES "
                 "(1, 'legacy-1', 'ws-1')"));
    for (const SeedProject& s : kManagementProjects) {
      ProjectPO p;
      p.ProjectID = s.id;
      p.UserID = s.user;
      p.LegacyWorkspaceID = s.legacy;
      p.OstrandeWorkspaceID = s.public_id;
      p.Type = s.type;
      p.Title = s.title;
      p.IsDeleted = s.deleted;
      Status created = db_.Create(ctx_, &p);
      ZELNOR_ASSERT_OK(created) << s.id << ": " << created.error().Text();
    }
    // AuthoriserSeesTheLockedProjectInTheTransaction reads the recorded SQL without clearing it
    // first, so the seeding statements must not be left there.
    statements_.Clear();
  }

  // A failed query is recorded as a test failure and gives -1, so the test goes on without reading
  // a missing row. The table name is pasted into the SQL text, and callers pass literals.
  int64_t Count(std::string_view table) {
    Result<orm::ResultSet> rs = db_.Query(ctx_, "SELECT count(*) FROM " + std::string(table));
    ZELNOR_EXPECT_OK(rs);
    return rs ? rs->At(0, 0).int_value() : -1;
  }

  // SetProjectUserPin skips authorisation for the null authoriser passed here, so only the lookup
  // of the project can refuse a pin.
  Result<std::optional<ProjectUserPinPO>> Pin(int64_t user, std::string_view project,
                                              bool pinned = true) {
    return SetProjectUserPin(store_, ctx_, user, project, pinned, nullptr);
  }
  // The user comes last, unlike in Pin, because most tests relate as user 1; it ends up in the
  // CreatedBy of a new relation.
  Result<std::optional<ProjectRelationPO>> Relate(std::string_view a, std::string_view b,
                                                  bool related = true, int64_t user = 1) {
    return SetProjectRelation(store_, ctx_, user, a, b, related, nullptr);
  }

  // Joins each project id to its resolved workspace, so one comparison checks the order, the
  // filter and the workspace: "c-3@ws-1" shows a mapped legacy project and "e-5@" one without a
  // workspace. On failure it returns an empty list and leaves total as the caller had it.
  std::vector<std::string> PinnedIDs(int64_t user, std::string_view workspace,
                                     std::string_view category = "", std::string_view keyword = "",
                                     int offset = 0, int limit = -1,
                                     std::vector<std::string> exclude = {},
                                     int64_t* total = nullptr) {
    Result<ListPinnedProjectsResult> got = ListPinnedProjects(
        store_, ctx_, user, workspace, category, keyword, offset, limit, exclude);
    ZELNOR_EXPECT_OK(got);
    std::vector<std::string> ids;
    if (!got) return ids;
    for (const ProjectPO& p : got->Projects) ids.push_back(p.ProjectID + "@" + p.WorkspaceID);
    if (total != nullptr) *total = got->Total;
    return ids;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// The parameter itself becomes the suffix of the test name, so a filter ending in /sqlite runs one
// dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, ProjectManagementTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST(ProjectManagementRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<ProjectUserPinPO, ProjectRelationPO>();
  EXPECT_TRUE(RelatedProjectRow::OrmSchema().error().IsNil());
  // The lookup goes by the SQL column name and yields the C++ field, so this breaks if either side
  // of the mapping is renamed.
  EXPECT_EQ(RelatedProjectRow::OrmSchema().FindColumn("related_at")->name, "RelatedAt");
}

// Writes with raw SQL, because SetProjectUserPin absorbs a duplicate and SetProjectRelation orders
// the pair, so neither would ever reach the constraints of the tables.
TEST_P(ProjectManagementTest, TablesHaveTheirKeysCheckAndDefaults) {
  EXPECT_EQ(db_.HasConstraint(ctx_, "project_relations", "project_relation_order"),
            Result<bool>(true));
  // The ids are in the wrong order on purpose: b-2 sorts after a-1, so it may not stand in
  // project_id_a.
  Result<int64_t> bad = db_.Exec(
      ctx_,
      "INSERT INTO project_relations (project_id_a, project_id_b, created_by) VALUES (?, ?, ?)",
      "b-2", "a-1", 1);
  EXPECT_FALSE(bad.has_value());
  // Both rows go in one statement, so the repeated key refuses the whole insert and no pin is left
  // behind.
  Result<int64_t> dup = db_.Exec(ctx_,
                                 "INSERT INTO project_user_pins (user_id, project_id) VALUES (1, "
                                 "'a-1'), (1, 'a-1')");
  EXPECT_FALSE(dup.has_value());
}

// The check orders a pair by bytes as CanonicalProjectPair does, also on a database whose
// collation orders the two ids the other way round (ICU's root collation puts "a-1" before "B-2";
// their bytes put "B-2" first).
TEST(ProjectRelationCollationTest, PairsAreStoredUnderAnICUCollation) {
  ZELNOR_REQUIRE_POSTGRES(server);
  // PostgreSQL lets a new database take a locale other than its template's only when it is copied
  // from template0.
  Result<std::unique_ptr<testsupport::TestDatabase>> database =
      testsupport::TestDatabase::CreateWith(
          server, "TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'und'");
  ZELNOR_ASSERT_OK(database);
  const Context ctx = Context::Background();
  Result<orm::Session> db = orm::Open(ctx, orm::kPostgres, (*database)->dsn());
  ZELNOR_ASSERT_OK(db);
  // Checks the premise of the test. 'B' is byte 0x42 and 'a' is 0x61, so bytes put B-2 first; if
  // the database agreed, the rest would pass without showing anything about collations.
  Result<orm::ResultSet> order = db->Query(ctx, "SELECT 'B-2' < 'a-1', 'a-1' < 'B-2'");
  ZELNOR_ASSERT_OK(order);
  ASSERT_FALSE(order->At(0, 0).bool_value()) << "the database orders the ids by their bytes";
  ASSERT_TRUE(order->At(0, 1).bool_value());

  // The extra parentheses keep the commas between the template arguments from splitting the
  // macro's argument.
  ASSERT_TRUE((db->AutoMigrate<ProjectPO, ProjectUserPinPO, ProjectRelationPO>(ctx).ok()));
  ZELNOR_ASSERT_OK(db->Exec(ctx,
                            "CREATE TABLE workspaces (id integer PRIMARY KEY, workspace_id text, "
                            "ostrande_workspace_id text)"));
  // This test has no fixture to seed it. Both projects share ws-1, since a relation across
  // workspaces is refused.
  for (const char* id : {"a-1", "B-2"}) {
    ProjectPO p;
    p.ProjectID = id;
    p.UserID = 1;
    p.OstrandeWorkspaceID = "ws-1";
    p.Type = "canvas";
    p.Title = id;
    Status created = db->Create(ctx, &p);
    ZELNOR_ASSERT_OK(created);
  }
  EXPECT_EQ(CanonicalProjectPair("a-1", "B-2"),
            (std::pair<std::string, std::string>{"B-2", "a-1"}));
  Database store(*db, false);
  // The second round names the pair the other way and meets the row of the first. It must return
  // that row rather than add another, which the size check below confirms.
  for (auto [project, related] : {std::pair{"a-1", "B-2"}, std::pair{"B-2", "a-1"}}) {
    Result<std::optional<ProjectRelationPO>> r =
        SetProjectRelation(store, ctx, 1, project, related, true, nullptr);
    ZELNOR_ASSERT_OK(r) << project << ": " << r.error().Text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->ProjectIDA, "B-2");
    EXPECT_EQ((*r)->ProjectIDB, "a-1");
  }
  Result<orm::ResultSet> stored =
      db->Query(ctx, "SELECT project_id_a, project_id_b FROM project_relations");
  ZELNOR_ASSERT_OK(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->At(0, 0).text(), "B-2");
  // The pair the other way round is refused, though the database's collation would accept it.
  Result<int64_t> reversed = db->Exec(
      ctx,
      "INSERT INTO project_relations (project_id_a, project_id_b, created_by) VALUES (?, ?, 1)",
      "a-1", "B-2");
  EXPECT_FALSE(reversed.has_value());
  // Removal is asked with a-1 first while the row holds B-2 first, so it finds the row only if it
  // orders the pair as the insert did.
  Result<std::optional<ProjectRelationPO>> off =
      SetProjectRelation(store, ctx, 1, "a-1", "B-2", false, nullptr);
  ZELNOR_ASSERT_OK(off);
  Result<orm::ResultSet> left = db->Query(ctx, "SELECT count(*) FROM project_relations");
  ZELNOR_ASSERT_OK(left);
  EXPECT_EQ(left->At(0, 0).int_value(), 0);
}

TEST_P(ProjectManagementTest, PinKeepsTheFirstPinAndUnpinIsIdempotent) {
  // User 7 owns none of the seeded projects: without an authoriser, a pin needs only a project
  // that exists and is not deleted.
  Result<std::optional<ProjectUserPinPO>> first = Pin(7, "a-1");
  ZELNOR_ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->UserID, 7);
  EXPECT_EQ((*first)->ProjectID, "a-1");
  EXPECT_FALSE((*first)->PinnedAt.IsZero());

  // Pinning again returns the stored pin unchanged.
  const Time old = Time::Date(2020, 5, 6, 7, 8, 9, 0, 0);
  // Moves the stored time far into the past, so that a pin rewritten with the current time could
  // not pass for the old one.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE project_user_pins SET pinned_at = ?", old));
  Result<std::optional<ProjectUserPinPO>> again = Pin(7, "a-1");
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->PinnedAt, old);
  EXPECT_EQ(Count("project_user_pins"), 1);

  // The first round deletes the row and the second finds none; both succeed with an empty
  // optional, so a caller cannot tell them apart.
  for (int i = 0; i < 2; ++i) {
    Result<std::optional<ProjectUserPinPO>> off = Pin(7, "a-1", false);
    ZELNOR_ASSERT_OK(off);
    EXPECT_FALSE(off->has_value());
  }
  EXPECT_EQ(Count("project_user_pins"), 0);

  // nope has no row and g-7 is marked deleted, yet both give the same error and text.
  for (const char* missing : {"nope", "g-7"}) {
    EXPECT_TRUE(Pin(7, missing).error().Is(ErrManagementProjectNotFound)) << missing;
    EXPECT_EQ(Pin(7, missing).error().Text(), "project not found");
  }
}

// Blank ids from callers: the personal projects e-5 and f-6 store empty workspace columns, and a
// public-only workspace ws-2 stores an empty legacy id; no blank id pins, relates, lists or
// promotes them, or any other project.
TEST_P(ProjectManagementTest, BlankIdsPinRelateListAndPromoteNothing) {
  // SetUp maps only ws-1. This row gives ws-2 a blank legacy id, which is what could wrongly tie
  // the blank columns of e-5 and f-6 to ws-2.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO workspaces (id, workspace_id, ostrande_workspace_id) VALUES "
               "(2, '', 'ws-2')"));
  // These rows give a blank id something to remove or list by mistake. b-2 is pinned by its owner,
  // user 2, for the pinned list case below.
  ZELNOR_ASSERT_OK(Pin(1, "e-5"));
  ZELNOR_ASSERT_OK(Pin(2, "b-2"));
  ZELNOR_ASSERT_OK(Relate("a-1", "b-2"));
  // The baselines are two pins and one relation; they are compared again after both blank ids have
  // gone through every case.
  const int64_t pins = Count("project_user_pins");
  const int64_t relations = Count("project_relations");
  for (const std::string id : {"", "  "}) {
    // The brackets make the empty id and the two spaces visible in a failure message.
    SCOPED_TRACE("[" + id + "]");
    struct Case {
      const char* name;
      std::function<void()> check;
    };
    // The lambdas hold id by reference, which works because they run before this iteration ends.
    const Case cases[] = {
        {"pin", [&] { EXPECT_TRUE(Pin(1, id).error().Is(ErrManagementProjectNotFound)); }},
        {"unpin", [&] { EXPECT_TRUE(Pin(1, id, false).error().Is(ErrManagementProjectNotFound)); }},
        {"relate",
         [&] { EXPECT_TRUE(Relate(id, "a-1").error().Is(ErrManagementProjectNotFound)); }},
        {"unrelate",
         [&] { EXPECT_TRUE(Relate("b-2", id, false).error().Is(ErrManagementProjectNotFound)); }},
        {"pin times",
         [&] {
           auto got = GetProjectUserPins(store_, ctx_, 1, {id});
           ZELNOR_ASSERT_OK(got);
           EXPECT_TRUE(got->empty());
         }},
        // An empty workspace id means the user's own projects; white space is no workspace.
        {"pinned list",
         [&] {
           // User 2 owns one pinned project, so the empty id has exactly b-2 to list. Two spaces
           // are not an empty string to ListPinnedProjects, so they take the workspace branch and
           // end in an error.
           auto got = ListPinnedProjects(store_, ctx_, 2, id, "", "", 0, -1, {});
           if (!id.empty()) {
             EXPECT_FALSE(got.has_value());
             return;
           }
           ZELNOR_ASSERT_OK(got);
           ASSERT_EQ(got->Projects.size(), 1u);
           EXPECT_EQ(got->Projects[0].ProjectID, "b-2");
         }},
        {"related of a blank project",
         [&] {
           auto got = ListRelatedProjects(store_, ctx_, id, "ws-1", 0, -1);
           ZELNOR_ASSERT_OK(got);
           EXPECT_TRUE(got->Rows.empty());
         }},
        // An empty workspace id gives nothing; white space is no workspace.
        {"related in a blank workspace",
         [&] {
           auto got = ListRelatedProjects(store_, ctx_, "a-1", id, 0, -1);
           EXPECT_TRUE(!got.has_value() || got->Rows.empty());
         }},
        {"promote by a blank legacy id",
         [&] {
           // Clears the recorder so that the count below covers this case alone; zero shows that
           // the blank id is turned away before any SQL is sent.
           statements_.Clear();
           for (const char* project : {"e-5", "f-6"}) {
             auto got = PromoteProjectWorkspaceID(store_, ctx_, project, id, "ws-2");
             ZELNOR_ASSERT_OK(got);
             EXPECT_FALSE(*got) << project;
           }
           EXPECT_EQ(statements_.Sent(), 0u);
         }},
        {"promote a blank project or to a blank public id",
         [&] {
           statements_.Clear();
           auto got = PromoteProjectWorkspaceID(store_, ctx_, id, "legacy-1", "ws-1");
           ZELNOR_ASSERT_OK(got);
           EXPECT_FALSE(*got);
           // c-3 really does hold legacy-1, so only the blank target can stop this promotion.
           got = PromoteProjectWorkspaceID(store_, ctx_, "c-3", "legacy-1", id);
           ZELNOR_ASSERT_OK(got);
           EXPECT_FALSE(*got);
           EXPECT_EQ(statements_.Sent(), 0u);
         }},
    };
    for (const Case& c : cases) {
      // A failed ZELNOR_ASSERT_OK inside a check returns from that lambda only, so the later cases
      // still run; the trace tells which case failed.
      SCOPED_TRACE(c.name);
      c.check();
    }
  }
  EXPECT_EQ(Count("project_user_pins"), pins);
  EXPECT_EQ(Count("project_relations"), relations);
  // c-3 was offered a blank public id, and e-5 and f-6 were offered ws-2; all three must still
  // have none. COALESCE counts NULL and the empty string alike.
  Result<orm::ResultSet> rs =
      db_.Query(ctx_,
                "SELECT count(*) FROM projects WHERE COALESCE(ostrande_workspace_id, '') = '' AND "
                "project_id IN ('c-3', 'e-5', 'f-6')");
  ZELNOR_ASSERT_OK(rs);
  EXPECT_EQ(rs->At(0, 0).int_value(), 3);
}

TEST_P(ProjectManagementTest, AuthoriserSeesTheLockedProjectInTheTransaction) {
  std::vector<std::string> seen;
  // Recording WorkspaceID beside the id shows that the project reaches the authoriser already
  // resolved: c-3 stores only legacy-1 and must still appear with ws-1.
  ManagementAuthorizer record = [&](const Database& tx, const ProjectPO& p) -> Status {
    EXPECT_TRUE(tx.DB.InTransaction());
    seen.push_back(p.ProjectID + "@" + p.WorkspaceID);
    return Ok();
  };
  ZELNOR_ASSERT_OK(SetProjectUserPin(store_, ctx_, 1, "c-3", true, record));
  ZELNOR_ASSERT_OK(SetProjectRelation(store_, ctx_, 1, "c-3", "a-1", true, record));
  // The pin adds the first entry and the relation the other two. The call names c-3 first, but a-1
  // is authorised before it, because the pair is taken in canonical order.
  EXPECT_EQ(seen, (std::vector<std::string>{"c-3@ws-1", "a-1@ws-1", "c-3@ws-1"}));
  // SQLite has no FOR UPDATE clause, so the row lock can be looked for only in the PostgreSQL
  // statements.
  if (postgres()) {
    std::vector<std::string> sql = statements_.Sql();
    EXPECT_NE(std::find_if(sql.begin(), sql.end(),
                           [](const std::string& s) {
                             return s.find("FROM \"projects\"") != std::string::npos &&
                                    s.ends_with("FOR UPDATE");
                           }),
              sql.end());
  }

  const Error denied = Error::New("not allowed");
  ManagementAuthorizer deny = [&](const Database&, const ProjectPO&) -> Status { return denied; };
  EXPECT_TRUE(SetProjectUserPin(store_, ctx_, 1, "a-1", true, deny).error().Is(denied));
  // The one pin is that of c-3 from above; the denied call added none for a-1.
  EXPECT_EQ(Count("project_user_pins"), 1);
}

TEST_P(ProjectManagementTest, GetProjectUserPinsReadsInOneStatement) {
  ZELNOR_ASSERT_OK(Pin(1, "a-1"));
  ASSERT_TRUE(Pin(1, "g-7").has_value() == false);  // deleted: cannot be pinned now
  // Raw SQL stands in for a pin made before the project was deleted. GetProjectUserPins reads the
  // pins table without joining projects, so g-7 is still reported.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "INSERT INTO project_user_pins (user_id, project_id) VALUES (1, 'g-7')"));
  std::vector<std::string> ids;
  // With the two ids below the list has 1102 entries, of which two have pins. A lookup split into
  // batches would show up as more than one statement.
  for (int i = 0; i < 1100; ++i) ids.push_back("x-" + std::to_string(i));
  ids.push_back("a-1");
  ids.push_back("g-7");
  statements_.Clear();
  Result<std::map<std::string, Time>> pins = GetProjectUserPins(store_, ctx_, 1, ids);
  ZELNOR_ASSERT_OK(pins);
  EXPECT_EQ(pins->size(), 2u);
  EXPECT_EQ(pins->count("g-7"), 1u);
  // A zero offset shows that the time was turned into UTC, whatever zone the session reads it in.
  EXPECT_EQ(pins->at("a-1").Offset(), 0);
  EXPECT_EQ(statements_.Sent(), 1u);

  statements_.Clear();
  // Ids of zero and below belong to no user, and the lookup returns an empty map before it sends
  // anything.
  for (int64_t user : {0, -1}) {
    Result<std::map<std::string, Time>> none = GetProjectUserPins(store_, ctx_, user, ids);
    ZELNOR_ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_P(ProjectManagementTest, PinnedListsByOwnerOrWorkspace) {
  // Pinned oldest first: b-2 (another owner), c-3, a-1, e-5, d-4; g-7 pinned before deletion.
  int second = 0;
  // The pins get seconds 0 to 5 in this order, so newest first reads the list backwards, from d-4.
  // The raw insert sets these times and can also pin g-7, which the function would refuse.
  for (const char* id : {"g-7", "b-2", "c-3", "a-1", "e-5", "d-4"}) {
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "INSERT INTO project_user_pins (user_id, project_id, pinned_at) VALUES "
                 "(1, ?, ?)",
                 std::string(id), Time::Date(2024, 1, 1, 0, 0, second++, 0, 0)));
  }
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE projects SET is_deleted = ? WHERE project_id = 'g-7'", true));

  int64_t total = 0;
  // Without a workspace the list goes by owner: b-2 drops out because user 2 owns it, while e-5
  // stays although it has no workspace.
  EXPECT_EQ(PinnedIDs(1, "", "", "", 0, -1, {}, &total),
            (std::vector<std::string>{"d-4@ws-2", "e-5@", "a-1@ws-1", "c-3@ws-1"}));
  EXPECT_EQ(total, 4);
  // With a workspace the owner no longer matters, so b-2 joins the list, and c-3 comes in through
  // its legacy id. d-4 and e-5 lie outside ws-1.
  EXPECT_EQ(PinnedIDs(1, "ws-1", "", "", 0, -1, {}, &total),
            (std::vector<std::string>{"a-1@ws-1", "c-3@ws-1", "b-2@ws-1"}));
  EXPECT_EQ(total, 3);

  struct Case {
    const char* name;
    std::string category;
    std::string keyword;
    int offset;
    int limit;
    std::vector<std::string> exclude;
    std::vector<std::string> want;
    // The number of matches before offset and limit: the page case returns one project and still
    // expects 3.
    int64_t total;
  };
  // Each case narrows the ws-1 list a-1, c-3, b-2. An unknown category filters nothing rather than
  // matching nothing, a negative offset acts as 0, a limit of -1 means no limit, and a limit of 0
  // returns no projects but still counts them. The exclusion takes effect only when ad_agent is
  // the first entry.
  const std::vector<Case> cases = {
      {"canvas, trimmed", " canvas ", "", 0, -1, {}, {"a-1@ws-1", "b-2@ws-1"}, 2},
      {"ad agent", "ad_agent", "", 0, -1, {}, {"c-3@ws-1"}, 1},
      {"unknown category", "other", "", 0, -1, {}, {"a-1@ws-1", "c-3@ws-1", "b-2@ws-1"}, 3},
      {"keyword, any case", "", " ALPHA ", 0, -1, {}, {"a-1@ws-1"}, 1},
      {"underscore matches any character", "", "g_mma", 0, -1, {}, {"c-3@ws-1"}, 1},
      {"exclude ad agent", "", "", 0, -1, {"ad_agent"}, {"a-1@ws-1", "b-2@ws-1"}, 2},
      {"ad agent not first",
       "",
       "",
       0,
       -1,
       {"canvas", "ad_agent"},
       {"a-1@ws-1", "c-3@ws-1", "b-2@ws-1"},
       3},
      {"page", "", "", 1, 1, {}, {"c-3@ws-1"}, 3},
      {"negative offset", "", "", -5, 2, {}, {"a-1@ws-1", "c-3@ws-1"}, 3},
      {"limit 0", "", "", 0, 0, {}, {}, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PinnedIDs(1, "ws-1", c.category, c.keyword, c.offset, c.limit, c.exclude, &total),
              c.want)
        << c.name;
    EXPECT_EQ(total, c.total) << c.name;
  }
  // A malformed workspace id is an error rather than an empty list, and the error of the ownership
  // code reaches the caller unchanged.
  EXPECT_TRUE(ListPinnedProjects(store_, ctx_, 1, "-bad", "", "", 0, -1, {})
                  .error()
                  .Is(workspaceownership::ErrWorkspaceSelectionInvalid));
}

TEST_P(ProjectManagementTest, RelationsAreStoredOncePerPairInCanonicalOrder) {
  EXPECT_EQ(CanonicalProjectPair("b-2", "a-1"),
            (std::pair<std::string, std::string>{"a-1", "b-2"}));
  EXPECT_EQ(CanonicalProjectPair("a-1", "b-2"),
            (std::pair<std::string, std::string>{"a-1", "b-2"}));

  // Names the pair backwards, so the stored columns show the sorting and not merely the order of
  // the arguments.
  Result<std::optional<ProjectRelationPO>> first = Relate("b-2", "a-1", true, 5);
  ZELNOR_ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->ProjectIDA, "a-1");
  EXPECT_EQ((*first)->ProjectIDB, "b-2");
  EXPECT_EQ((*first)->CreatedBy, 5);
  EXPECT_FALSE((*first)->CreatedAt.IsZero());

  // User 6 repeats the pair the other way round. Getting user 5 and the first time back shows that
  // the stored row is returned, not the one just offered.
  Result<std::optional<ProjectRelationPO>> again = Relate("a-1", "b-2", true, 6);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->CreatedBy, 5);
  EXPECT_EQ((*again)->CreatedAt, (*first)->CreatedAt);
  EXPECT_EQ(Count("project_relations"), 1);

  // A legacy project relates through its mapped workspace.
  ZELNOR_ASSERT_OK(Relate("c-3", "a-1"));

  struct Case {
    const char* name;
    const char* a;
    const char* b;
    Error want;
  };
  // Two projects without a workspace count as a mismatch, not as sharing a blank one, so e-5 and
  // f-6 cannot be related even though user 1 owns both.
  const std::vector<Case> cases = {
      {"itself", "a-1", "a-1", ErrInvalidProjectRelation},
      {"two workspaces", "a-1", "d-4", ErrProjectWorkspaceMismatch},
      {"personal projects", "e-5", "f-6", ErrProjectWorkspaceMismatch},
      {"personal and workspace", "a-1", "e-5", ErrProjectWorkspaceMismatch},
      {"missing", "a-1", "zz", ErrManagementProjectNotFound},
      {"deleted", "a-1", "g-7", ErrManagementProjectNotFound},
  };
  for (const Case& c : cases) {
    Result<std::optional<ProjectRelationPO>> got = Relate(c.a, c.b);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(c.want)) << c.name << ": " << got.error().Text();
  }
  // The texts are compared exactly, so rewording either error fails here even where the error
  // value stays the same.
  EXPECT_EQ(Relate("a-1", "a-1").error().Text(), "invalid_project_relation");
  EXPECT_EQ(Relate("a-1", "d-4").error().Text(), "project_workspace_mismatch");

  // The first project's authorisation comes before the self-relation check.
  const Error denied = Error::New("denied");
  ManagementAuthorizer deny = [&](const Database&, const ProjectPO&) -> Status { return denied; };
  EXPECT_TRUE(SetProjectRelation(store_, ctx_, 1, "a-1", "a-1", true, deny).error().Is(denied));

  for (int i = 0; i < 2; ++i) {
    Result<std::optional<ProjectRelationPO>> off = Relate("b-2", "a-1", false);
    ZELNOR_ASSERT_OK(off);
    EXPECT_FALSE(off->has_value());
  }
  // The row left is the relation of a-1 and c-3; removing a-1 and b-2 twice must not touch it.
  EXPECT_EQ(Count("project_relations"), 1);
}

TEST_P(ProjectManagementTest, RelatedListsStayInsideTheWorkspace) {
  // Raw SQL is needed because SetProjectRelation would refuse d-4 for its workspace and g-7 for
  // its deletion. The times rise by a second per row, so newest first puts c-3, at second 2,
  // before b-2, at second 1.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO project_relations (project_id_a, project_id_b, created_by, "
               "created_at) VALUES ('a-1', 'b-2', 1, ?), ('a-1', 'c-3', 1, ?), ('a-1', "
               "'d-4', 1, ?), ('a-1', 'g-7', 1, ?)",
               Time::Date(2024, 1, 1, 0, 0, 1, 0, 0), Time::Date(2024, 1, 1, 0, 0, 2, 0, 0),
               Time::Date(2024, 1, 1, 0, 0, 3, 0, 0), Time::Date(2024, 1, 1, 0, 0, 4, 0, 0)));
  auto ids = [&](std::string_view project, std::string_view workspace, int offset = 0,
                 int limit = -1, int64_t* total = nullptr) {
    Result<ListRelatedProjectsResult> got =
        ListRelatedProjects(store_, ctx_, project, workspace, offset, limit);
    ZELNOR_EXPECT_OK(got);
    std::vector<std::string> out;
    if (!got) return out;
    for (const RelatedProjectRow& r : got->Rows) {
      out.push_back(r.Project.ProjectID + "@" + r.Project.WorkspaceID);
      EXPECT_FALSE(r.RelatedAt.IsZero());
    }
    if (total != nullptr) *total = got->Total;
    return out;
  };
  int64_t total = 0;
  // d-4 belongs to ws-2 and g-7 is deleted: neither shows.
  EXPECT_EQ(ids("a-1", "ws-1", 0, -1, &total), (std::vector<std::string>{"c-3@ws-1", "b-2@ws-1"}));
  EXPECT_EQ(total, 2);
  // b-2 stands in project_id_b of its row, so the list has to look for the source in both columns.
  EXPECT_EQ(ids("b-2", "ws-1"), (std::vector<std::string>{"a-1@ws-1"}));
  // Skipping one of two leaves b-2, and the total still counts both.
  EXPECT_EQ(ids("a-1", "ws-1", 1, 5, &total), (std::vector<std::string>{"b-2@ws-1"}));
  EXPECT_EQ(total, 2);
  // The source must belong to the workspace too.
  EXPECT_EQ(ids("d-4", "ws-2", 0, -1, &total), (std::vector<std::string>{}));
  // d-4 is itself in ws-2, but its one relation leads to a-1, which is in ws-1.
  EXPECT_EQ(total, 0);
  // The relation to d-4 would fit ws-2 here; the list is empty because a-1, the source, does not.
  EXPECT_EQ(ids("a-1", "ws-2"), (std::vector<std::string>{}));

  // The relation row stays in the table; the deleted flag of b-2 alone takes it out of the list
  // and the total.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE projects SET is_deleted = ? WHERE project_id = 'b-2'", true));
  EXPECT_EQ(ids("a-1", "ws-1", 0, -1, &total), (std::vector<std::string>{"c-3@ws-1"}));
  EXPECT_EQ(total, 1);

  // An empty workspace ends the call before any statement, unlike in ListPinnedProjects, where it
  // selects the user's own projects.
  statements_.Clear();
  EXPECT_EQ(ids("a-1", "", 0, -1, &total), (std::vector<std::string>{}));
  EXPECT_EQ(total, 0);
  EXPECT_EQ(statements_.Sent(), 0u);
}

// A failure after the first project is locked leaves nothing, alone or inside a caller's
// transaction (whose own work survives and commits).
TEST_P(ProjectManagementTest, FailuresAfterTheFirstLockRollEverythingBack) {
  using Op = std::function<Status(const Database&)>;
  // Runs op alone or in a caller's transaction that first changes f-6; fail_at > 0 makes the
  // fail_at-th statement of op after its first lock fail. Returns op's status.
  auto run = [&](bool in_caller_tx, size_t fail_at, const Op& op) -> Status {
    const Error fault = Error::New("injected fault");
    statements_.Clear();
    if (!in_caller_tx) {
      // BEGIN and the lock come first.
      if (fail_at > 0) statements_.FailAt(2 + fail_at, fault);
      Status st = op(store_);
      // Disarms the fault. When op has fewer statements than fail_at asks for, it would otherwise
      // still be pending and hit a later query, such as the one in Count.
      statements_.FailAt(0, Error());
      if (!st.ok() && fail_at > 0) {
        EXPECT_TRUE(st.error().Is(fault)) << st.error().Text();
      }
      return st;
    }
    Status inner;
    Status outer = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      // The title changes with fail_at, so the value written by the run just before cannot pass
      // for this one.
      Result<int64_t> n = tx.Exec(ctx_, "UPDATE projects SET title = ? WHERE project_id = 'f-6'",
                                  "kept " + std::to_string(fail_at));
      if (!n) return Fail(n.error());
      // The savepoint and the lock come first.
      if (fail_at > 0) statements_.FailAt(2 + fail_at, fault);
      inner = op(store_.WithTx(tx));
      statements_.FailAt(0, Error());
      // Commits even when op has failed, with its status kept in inner. The check of f-6 below
      // then tells whether op undid its own part and left the caller's change in place.
      return Ok();
    });
    ZELNOR_EXPECT_OK(outer);
    ProjectPO f6;
    ZELNOR_EXPECT_OK(db_.Model<ProjectPO>().Where("project_id = 'f-6'").First(ctx_, &f6));
    EXPECT_EQ(f6.Title, "kept " + std::to_string(fail_at));
    return inner;
  };

  const Error denied = Error::New("second project denied");
  // Lets a-1 through and refuses b-2. Since a-1 comes first in canonical order, the refusal
  // arrives when the first project is already locked, even though the call below names b-2 first.
  ManagementAuthorizer deny_second = [&](const Database&, const ProjectPO& p) -> Status {
    return p.ProjectID == "b-2" ? Status(denied) : Ok();
  };
  const std::vector<std::pair<const char*, Op>> ops = {
      {"relate",
       [&](const Database& db) -> Status {
         Result<std::optional<ProjectRelationPO>> r =
             SetProjectRelation(db, ctx_, 1, "a-1", "b-2", true, nullptr);
         return r ? Ok() : Status(r.error());
       }},
      {"pin",
       [&](const Database& db) -> Status {
         Result<std::optional<ProjectUserPinPO>> r =
             SetProjectUserPin(db, ctx_, 1, "a-1", true, nullptr);
         return r ? Ok() : Status(r.error());
       }},
  };
  for (bool in_caller_tx : {false, true}) {
    SCOPED_TRACE(in_caller_tx ? "in a caller's transaction" : "alone");
    Status st = run(in_caller_tx, 0, [&](const Database& db) -> Status {
      Result<std::optional<ProjectRelationPO>> r =
          SetProjectRelation(db, ctx_, 1, "b-2", "a-1", true, deny_second);
      return r ? Ok() : Status(r.error());
    });
    EXPECT_TRUE(!st.ok() && st.error().Is(denied));
    EXPECT_EQ(Count("project_relations"), 0);

    for (const auto& [name, op] : ops) {
      // Every statement after the first lock fails in turn, until there is none left to fail.
      size_t n = 1;
      // The first n at which op succeeds is one more than the number of its statements after the
      // lock. The bound of 10 ends the loop if op never succeeds.
      for (; n < 10; ++n) {
        Status got = run(in_caller_tx, n, op);
        if (got.ok()) break;
        EXPECT_EQ(Count("project_relations"), 0) << name << " " << n;
        EXPECT_EQ(Count("project_user_pins"), 0) << name << " " << n;
      }
      // An n of 1 would mean that no statement was ever made to fail, and an n of 10 that op never
      // got through.
      EXPECT_GT(n, 1u) << name;
      EXPECT_LT(n, 10u) << name;
      // The last run succeeded and left its row, which would break the zero counts of the next
      // operation.
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM project_relations"));
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM project_user_pins"));
    }
  }
}

TEST_P(ProjectManagementTest, ADoneContextSendsNoStatement) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline already lies a millisecond in the past, so this context is done from the start
  // without any waiting.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  auto err = [](const auto& r) { return r ? Error() : r.error(); };
  struct Operation {
    const char* name;
    std::function<Error(const Context&)> call;
    // Reads the workspace's legacy ids first, whose lookup reports any failed statement as
    // ErrMappingUnavailable.
    bool mapping = false;
  };
  const std::vector<Operation> ops = {
      {"SetProjectUserPin",
       [&](const Context& c) {
         return err(SetProjectUserPin(store_, c, 1, "a-1", true, nullptr));
       }},
      {"GetProjectUserPins",
       [&](const Context& c) { return err(GetProjectUserPins(store_, c, 1, {"a-1"})); }},
      {"ListPinnedProjects",
       [&](const Context& c) {
         return err(ListPinnedProjects(store_, c, 1, "ws-1", "", "", 0, -1, {}));
       },
       true},
      {"SetProjectRelation",
       [&](const Context& c) {
         return err(SetProjectRelation(store_, c, 1, "a-1", "b-2", true, nullptr));
       }},
      {"ListRelatedProjects",
       [&](const Context& c) { return err(ListRelatedProjects(store_, c, "a-1", "ws-1", 0, -1)); },
       true},
  };
  for (const Operation& op : ops) {
    for (const auto& [c, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(op.name) + ": " + want.Text());
      statements_.Clear();
      Error e = op.call(c);
      EXPECT_TRUE(e.Is(op.mapping ? workspaceownership::ErrMappingUnavailable : want))
          << (e.IsNil() ? "no error" : e.Text());
      // BEGIN counts as a statement too, so the two setters must notice the done context before
      // they open their transaction.
      EXPECT_TRUE(statements_.Statements().empty());
    }
  }
  EXPECT_EQ(Count("project_user_pins"), 0);
  EXPECT_EQ(Count("project_relations"), 0);
}

// Relations of one pair named both ways, and identical pins, from 16 connections.
TEST_P(ProjectManagementTest, ConcurrentChangesOfOnePairEndWithOneRow) {
  if (!postgres()) GTEST_SKIP() << "one connection on in-memory SQLite";
  constexpr int kCallers = 16;
  std::latch start(kCallers);
  // Each thread writes only its own element and the vectors never change size, so no lock is
  // needed; the main thread reads them after the joins.
  std::vector<std::string> errors(kCallers);
  std::vector<int64_t> pinned(kCallers, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // A session of its own with a single connection lets each caller run its transaction beside
      // the others instead of queueing for a shared connection.
      Result<orm::Session> own = OpenSession({.max_open = 1});
      if (!own) {
        errors[i] = own.error().Text();
        return;
      }
      const Database db(*own, false);
      // Holds the callers back until all sixteen have connected, so that their transactions
      // overlap.
      start.arrive_and_wait();
      // Even callers name a-1 first and odd ones b-2. If the projects were locked in the order
      // named, two callers could each hold one and wait for the other.
      Result<std::optional<ProjectRelationPO>> r =
          i % 2 == 0 ? SetProjectRelation(db, ctx_, i, "a-1", "b-2", true, nullptr)
                     : SetProjectRelation(db, ctx_, i, "b-2", "a-1", true, nullptr);
      if (!r) {
        errors[i] = r.error().Text();
        return;
      }
      // All callers pin as user 1, so they compete for one key, and those that insert nothing must
      // still return the stored pin.
      Result<std::optional<ProjectUserPinPO>> p =
          SetProjectUserPin(db, ctx_, 1, "a-1", true, nullptr);
      if (!p || !p->has_value()) {
        errors[i] = p ? "no pin" : p.error().Text();
        return;
      }
      pinned[i] = (*p)->PinnedAt.UnixMicro();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(Count("project_relations"), 1);
  EXPECT_EQ(Count("project_user_pins"), 1);
  // One distinct value means that every caller returned the same stored pin. A caller that gave up
  // early would leave its 0 here as a second value.
  EXPECT_EQ(std::set<int64_t>(pinned.begin(), pinned.end()).size(), 1u);
}

// Pins and relations lock their projects, then write one row: a fault at any statement of
// either, or a backend ended before it, leaves the pins and relations as they were.
TEST_P(ProjectManagementTest, AtomicitySweep) {
  if (!postgres()) GTEST_SKIP() << "the sweep ends PostgreSQL backends";
  const std::string pins(ProjectUserPinPO::TableName()), relations(ProjectRelationPO::TableName());
  // Each row lists the table its operation writes. The projects table is only locked, so it is not
  // named.
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "SetProjectUserPin",
          .tables = {pins},
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(
                SetProjectUserPin(Database(s, false), ctx, 1, "a-1", true, nullptr));
          },
          .volatile_columns = {"pinned_at"},  // the server's now()
      },
      {
          .operation = "SetProjectRelation",
          .tables = {relations},
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(
                SetProjectRelation(Database(s, false), ctx, 1, "b-2", "a-1", true, nullptr));
          },
          .volatile_columns = {"created_at"},  // the server's now()
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/projects", rows);
}

}  // namespace
}  // namespace zelnor::database
