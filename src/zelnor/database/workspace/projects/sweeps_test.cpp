// The writers that lock project rows, against each other (the lock-order sweep of the project
// group): pins and relations of this family, the guarded create and update of the project store,
// the creation with a binding, the canvas snapshot's save and revert (which touch the project
// last) and the resource history's hides, over three projects of one workspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/canvases/records.h"
#include "zelnor/database/workspace/canvases/snapshots.h"
#include "zelnor/database/workspace/projectbindings/bindings.h"
#include "zelnor/database/workspace/projectcovers/covers.h"
#include "zelnor/database/workspace/projects/pins.h"
#include "zelnor/database/workspace/projects/relations.h"
#include "zelnor/database/workspace/projects/workspace.h"
#include "zelnor/database/workspace/projectstore/projects.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database {
namespace {

// The projects that the random writers pick from. Three give several overlapping pairs, yet are
// few enough for concurrent workers to keep meeting on the same rows.
constexpr std::string_view kGroupProjects[] = {"g-1", "g-2", "g-3"};

// Sets up the tables the writers touch and three projects in one workspace, on PostgreSQL. The
// inherited db_ serves for seeding and checking, while Store opens further connections for work
// that has to run concurrently.
class ProjectGroupLoadTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<ProjectPO, WorkspacePO, ProjectUserPinPO, ProjectRelationPO,
                                CanvasStoragePO, AccountDeletionFencePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    const Database plain(db_, false);
    ZELNOR_ASSERT_OK(EnsureSkeltGalleryIntegrationSchema(&plain));
    ZELNOR_ASSERT_OK(EnsureProjectResourceHistoryTable(&plain));
    ZELNOR_ASSERT_OK(Seed(ctx_));
  }
  // SetUp calls this, and so do the seeds of TextSweep. The project ids are primary keys, so a
  // repeated call succeeds only after the projects table has been emptied.
  Status Seed(const Context& ctx) {
    for (std::string_view id : kGroupProjects) {
      ProjectPO p;
      p.ProjectID = std::string(id);
      p.UserID = 1;
      // All three share one public workspace id; SetProjectRelation would otherwise refuse every
      // pair with ErrProjectWorkspaceMismatch.
      p.OstrandeWorkspaceID = "ws-1";
      p.Type = "canvas";
      p.Title = "t";
      ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &p));
    }
    return Ok();
  }
  // A guarded store on a connection of its own.
  Result<Database> Store() {
    ZELNOR_ASSIGN_OR_RETURN(orm::Session s, OpenSession());
    Database db(s, false);
    ZELNOR_RETURN_IF_ERROR(db.EnableAccountDeletionGuards(ctx_));
    return db;
  }
  static std::string Pick(std::mt19937_64& rng) {
    // The remainder is an index from 0 to 2: a draw of 7 gives 7 % 3 = 1, which is "g-2".
    return std::string(kGroupProjects[rng() % std::size(kGroupProjects)]);
  }

  const Context ctx_ = Context::Background();
};

// Hands the sweep a weighted set of random writers, an invariant on the canvases, and two forced
// pairs of calls that contend for the same locks. The random part covers combinations nobody
// listed, and the forced part covers the two overlaps that matter most without waiting for chance.
TEST_F(ProjectGroupLoadTest, LockOrderSweep) {
  testsupport::LockOrderGroup group{
      .name =
          "workspace/projects+workspace/projectstore+workspace/projectbindings+workspace/"
          "canvases+workspace/projectcovers"};
  std::vector<Database> stores;
  // One store per worker, since transactions on a shared connection could not contend with each
  // other. The writers index stores by their worker number, so the vector needs all its entries
  // before they run.
  for (int i = 0; i < group.options.workers; ++i) {
    Result<Database> db = Store();
    ZELNOR_ASSERT_OK(db);
    stores.push_back(std::move(*db));
  }
  // Shared by all workers, hence atomic. Each number is handed out once across all writers, so
  // generated keys do not collide: if one call draws 4 and makes "new-4", the next may draw 5 and
  // make "bound-5".
  std::atomic<int64_t> serial{0};
  auto next = [&] { return std::to_string(serial.fetch_add(1)); };
  group.ops = {
      {.name = "SetProjectUserPin",
       .run = [&](int w, std::mt19937_64& rng) -> Status {
         // Spreads the workers over users 1 to 3. Workers 0 and 3 both act for user 1 and can meet
         // on the same pin row, while workers 0 and 1 meet only on the project's lock.
         return testsupport::SweepStatus(
             SetProjectUserPin(stores[w], ctx_, 1 + w % 3, Pick(rng), rng() % 2 == 0, nullptr));
       }},
      {.name = "SetProjectRelation",
       .weight = 2,
       .run = [&](int w, std::mt19937_64& rng) -> Status {
         const std::string a = Pick(rng), b = Pick(rng);
         // Two draws from three projects are equal about one time in three. That call would fail
         // with ErrInvalidProjectRelation, which the group does not tolerate, so it is left out.
         if (a == b) return Ok();
         // The ids go in as drawn, in either order, so that the sweep exercises the canonical
         // ordering inside SetProjectRelation instead of doing it here.
         return testsupport::SweepStatus(
             SetProjectRelation(stores[w], ctx_, 1, a, b, rng() % 2 == 0, nullptr));
       }},
      {.name = "UpdateProject",
       .run = [&](int w, std::mt19937_64& rng) -> Status {
         ProjectPO p;
         p.ProjectID = Pick(rng);
         p.Title = "title " + next();
         return UpdateProject(stores[w], ctx_, &p);
       }},
      {.name = "UpdateProjectTitle",
       .run = [&](int w, std::mt19937_64& rng) -> Status {
         return UpdateProjectTitle(stores[w], ctx_, Pick(rng), "renamed");
       }},
      {.name = "CreateProject",
       .run = [&](int w, std::mt19937_64&) -> Status {
         ProjectPO p;
         p.ProjectID = "new-" + next();
         p.UserID = 1;
         p.OstrandeWorkspaceID = "ws-1";
         p.Type = "canvas";
         return CreateProject(stores[w], ctx_, &p);
       }},
      {.name = "CreateProjectWithSkeltBinding",
       .run = [&](int w, std::mt19937_64&) -> Status {
         // One number names the project, the request and the bound project, so no two runs reuse
         // any of these ids. The binding has to carry the id of the project created in the same
         // call.
         const std::string n = next();
         ProjectPO p;
         p.ProjectID = "bound-" + n;
         p.UserID = 1;
         p.OstrandeWorkspaceID = "ws-1";
         p.Type = "canvas";
         ProjectSkeltProjectBindingPO b;
         b.OstrandeWorkspaceID = "ws-1";
         b.ZelnorProjectID = p.ProjectID;
         b.RelationType = "share_project";
         b.ClientRequestID = "req-" + n;
         b.State = "active";
         b.SkeltProjectID = "skelt-" + n;
         return CreateProjectWithSkeltBinding(stores[w], ctx_, &p, &b);
       }},
      {.name = "SaveCanvasSnapshot",
       .weight = 2,
       .run = [&](int w, std::mt19937_64& rng) -> Status {
         // The canvas id follows from the project, "c-g-2" for "g-2", so a save and a revert that
         // draw the same project also compete for the same canvas.
         const std::string project = Pick(rng);
         return testsupport::SweepStatus(SaveCanvasSnapshot(stores[w], ctx_, "c-" + project,
                                                            project, "v-" + next(), "{}", 1, 1));
       }},
      {.name = "RevertCanvasVersion",
       .run = [&](int w, std::mt19937_64& rng) -> Status {
         const std::string project = Pick(rng);
         Result<CanvasStoragePO> r =
             RevertCanvasVersion(stores[w], ctx_, "c-" + project, "first", "v-" + next(), 1);
         // Before the first save of the canvas there is nothing to revert to.
         if (!r && r.error().Text() == "target version not found") return Ok();
         return testsupport::SweepStatus(r);
       }},
      {.name = "HideProjectResourcesFromHistory",
       .run = [&](int w, std::mt19937_64& rng) -> Status {
         // Three ids are common to all runs and the fourth is new. The shuffle makes two runs name
         // the common ones in different orders, so a writer that locked them in the order given
         // could deadlock here.
         std::vector<std::string> ids = {"r-1", "r-2", "r-3", "r-" + next()};
         std::shuffle(ids.begin(), ids.end(), rng);
         return HideProjectResourcesFromHistory(stores[w], ctx_, Pick(rng), ids, 1);
       }},
  };
  // No error is accepted, deadlocks included. A writer whose draw can lead to an expected failure
  // has to turn that into Ok itself, as SetProjectRelation does for equal ids and
  // RevertCanvasVersion for a missing target.
  group.tolerated = [](const Error&) { return false; };
  // Each canvas keeps exactly one current version once it has any.
  group.invariants = [&](const Context& ctx) -> std::vector<std::string> {
    // FILTER counts only the current versions but keeps every canvas in its group, so both a
    // canvas with none and one with two are reported. A WHERE on is_current would hide the first
    // kind. A canvas without rows forms no group and passes.
    Result<orm::ResultSet> rs =
        db_.Query(ctx, "SELECT canvas_id FROM " + std::string(CanvasStoragePO::TableName()) +
                           " GROUP BY canvas_id HAVING count(*) FILTER (WHERE is_current) <> 1 "
                           "ORDER BY canvas_id");
    // A failed query is reported as a problem itself, so the invariant cannot pass without having
    // been read.
    if (!rs) return {rs.error().Text()};
    std::vector<std::string> problems;
    for (size_t i = 0; i < rs->size(); ++i) {
      problems.push_back(rs->At(i, 0).text() + ": not one current version");
    }
    return problems;
  };
  // The relation of one pair named either way round, and a save against a revert of one canvas:
  // each locks two or more things the other locks.
  auto isRowLock = [](std::string_view sql) {
    // Recognises the lock by the text of the statement, in upper case; a writer that spelled the
    // clause differently would not be matched.
    return sql.find("FOR UPDATE") != std::string_view::npos;
  };
  auto isAdvisory = [](std::string_view sql) {
    // The canvas writers are matched by their advisory lock instead, because they touch the
    // project row last.
    return sql.find("pg_advisory_xact_lock") != std::string_view::npos;
  };
  auto reset = [&](const Context& ctx) -> Status {
    // Gives a forced pair a known start: no relations, and one canvas whose only version is
    // "first". That version has to exist because the revert below names it as its target, and
    // versions "saved" and "reverted" from an earlier run have to be gone. The projects stay.
    ZELNOR_RETURN_IF_ERROR(
        db_.ExecScript(ctx, "DELETE FROM " + std::string(ProjectRelationPO::TableName()) +
                                "; DELETE FROM " + std::string(CanvasStoragePO::TableName())));
    return testsupport::SweepStatus(
        SaveCanvasSnapshot(Database(db_, false), ctx, "c-g-1", "g-1", "first", "{}", 1, 1));
  };
  group.forced = {
      {.a = {.name = "SetProjectRelation g-1 g-2",
             .first_lock = isRowLock,
             .run =
                 [&](const Context& ctx, const orm::Session& s) {
                   // This side inserts the relation while the other side deletes it, so both want
                   // the same row as well as the same two projects.
                   return testsupport::SweepStatus(
                       SetProjectRelation(Database(s, false), ctx, 1, "g-1", "g-2", true, nullptr));
                 }},
       .b = {.name = "SetProjectRelation g-2 g-1",
             .first_lock = isRowLock,
             .run =
                 [&](const Context& ctx, const orm::Session& s) {
                   // The ids are swapped on purpose. If the function locked them as given, this
                   // call would hold g-2 and wait for g-1 while the other held g-1 and waited for
                   // g-2. With the canonical order both start at g-1, and one simply waits for the
                   // other.
                   return testsupport::SweepStatus(SetProjectRelation(
                       Database(s, false), ctx, 1, "g-2", "g-1", false, nullptr));
                 }},
       .reset = reset},
      {.a = {.name = "SaveCanvasSnapshot",
             .first_lock = isAdvisory,
             .run =
                 [&](const Context& ctx, const orm::Session& s) {
                   return testsupport::SweepStatus(SaveCanvasSnapshot(
                       Database(s, false), ctx, "c-g-1", "g-1", "saved", "{}", 1, 2));
                 }},
       .b = {.name = "RevertCanvasVersion",
             .first_lock = isAdvisory,
             .run =
                 [&](const Context& ctx, const orm::Session& s) {
                   return testsupport::SweepStatus(RevertCanvasVersion(
                       Database(s, false), ctx, "c-g-1", "first", "reverted", 1));
                 }},
       .reset = reset},
  };
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// The pinned and related lists through ties: 1,000 projects of ws-1 pinned, or related to a-0, at
// one instant, read in pages of 20, 1 and 999.
// The user's pins among 70,000 project ids (repeats among them) in one read, each pin once.
TEST_F(ProjectGroupLoadTest, IdListSweep) {
  // Describes one operation to the sweep: the tables it reads, a seed that returns the ids it
  // pinned, and a call that turns a list of ids into the pinned ones found.
  const std::vector<testsupport::IdListRow> rows = {{
      .operation = "GetProjectUserPins",
      .tables = {std::string(ProjectUserPinPO::TableName())},
      .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
        // The series 1 to 3 has to yield the ids in kGroupProjects, which are returned as user 1's
        // pins. User 2's pin of g-1 adds a row that fits the id list but belongs to someone else.
        ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(
            db_.Exec(ctx, "INSERT INTO " + std::string(ProjectUserPinPO::TableName()) +
                              " (user_id, project_id) SELECT 1, 'g-' || g FROM "
                              "generate_series(1, 3) AS g UNION ALL SELECT 2, 'g-1'")));
        return std::vector<std::string>(std::begin(kGroupProjects), std::end(kGroupProjects));
      },
      .call = [&](const Context& ctx,
                  std::span<const std::string> ids) -> Result<std::vector<std::string>> {
        using Pins = std::map<std::string, Time>;
        // Without the alias, the comma in std::map<std::string, Time> would split the macro's
        // argument in two.
        ZELNOR_ASSIGN_OR_RETURN(
            Pins pins, GetProjectUserPins(Database(db_, false), ctx, 1,
                                          std::vector<std::string>(ids.begin(), ids.end())));
        // The map is walked in key order and holds a project once, so the result is sorted and
        // free of repeats however often an id occurs in the input. This matches the ascending
        // order of kGroupProjects.
        std::vector<std::string> out;
        for (const auto& [id, at] : pins) out.push_back(id);
        return out;
      },
  }};
  testsupport::IdListSweep(db_).Expect("workspace/projects", rows);
}

TEST_F(ProjectGroupLoadTest, PagingSweep) {
  const std::string projects(ProjectPO::TableName()), pins(ProjectUserPinPO::TableName()),
      relations(ProjectRelationPO::TableName());
  // n projects p-1..p-n of user 1 in ws-1 (and a-0 when asked), then a row of edges per project.
  auto seed = [&](const Context& ctx, int n, const std::string& edges) -> Status {
    // The first three times and n belong to the generated projects, the last three to a-0. That
    // project is inserted for both lists; it stays out of the pinned one because it gets no pin.
    ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(db_.Exec(
        ctx,
        "INSERT INTO " + projects +
            " (project_id, user_id, ostrande_workspace_id, type, title, is_deleted, "
            "last_activity_at, created_at, updated_at) SELECT 'p-' || g, 1, 'ws-1', 'canvas', "
            "'t', false, ?, ?, ? FROM generate_series(1, ?) AS g UNION ALL SELECT 'a-0', 1, "
            "'ws-1', 'canvas', 't', false, ?, ?, ?",
        clock_.Now(), clock_.Now(), clock_.Now(), n, clock_.Now(), clock_.Now(), clock_.Now())));
    // The edge statement has to take the time first and n second. The time is bound once for all
    // rows, so every pin or relation is tied and the page order rests on the tie-break alone.
    return testsupport::SweepStatus(db_.Exec(ctx, edges, clock_.Now(), n));
  };
  auto ids = [](const std::vector<ProjectPO>& rows) {
    std::vector<std::string> out;
    for (const ProjectPO& p : rows) out.push_back(p.ProjectID);
    return out;
  };
  const std::vector<std::string> none;
  const std::vector<testsupport::PageRow> rows = {
      {.operation = "ListPinnedProjects",
       .tables = {projects, pins},
       .seed =
           [&](const Context& ctx, int n) {
             // Pins p-1 to p-n, the same ids and the same n as the projects just inserted; a pin
             // beyond them would name no project and could not be listed.
             return seed(ctx, n,
                         "INSERT INTO " + pins +
                             " (user_id, project_id, pinned_at) SELECT 1, 'p-' || g, ? FROM "
                             "generate_series(1, ?) AS g");
           },
       .page = testsupport::PageByOffset([&](const Context& ctx, int offset,
                                             int limit) -> Result<std::vector<std::string>> {
         ZELNOR_ASSIGN_OR_RETURN(
             ListPinnedProjectsResult r,
             ListPinnedProjects(Database(db_, false), ctx, 1, "ws-1", "", "", offset, limit, none));
         return ids(r.Projects);
       })},
      {.operation = "ListRelatedProjects",
       .tables = {projects, relations},
       .seed =
           [&](const Context& ctx, int n) {
             // Written directly, past SetProjectRelation, so the statement has to keep the
             // canonical order itself. It does, as "a-0" sorts before every id that starts with
             // "p-".
             return seed(ctx, n,
                         "INSERT INTO " + relations +
                             " (project_id_a, project_id_b, created_by, created_at) SELECT 'a-0', "
                             "'p-' || g, 1, ? FROM generate_series(1, ?) AS g");
           },
       .page = testsupport::PageByOffset(
           [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
             // Asks from the side of a-0, which stands in project_id_a, so the rows come from the
             // first branch of the union. With all times equal they are sorted by id as text,
             // descending, which puts p-9 ahead of p-10.
             ZELNOR_ASSIGN_OR_RETURN(
                 ListRelatedProjectsResult r,
                 ListRelatedProjects(Database(db_, false), ctx, "a-0", "ws-1", offset, limit));
             std::vector<std::string> out;
             for (const RelatedProjectRow& row : r.Rows) out.push_back(row.Project.ProjectID);
             return out;
           })},
  };
  testsupport::PagingSweep(db_).Expect("workspace/projects", rows);
}

// The family's writers take ids, never free text: a blank or padded project id names no project.
TEST_F(ProjectGroupLoadTest, TextSweep) {
  const std::string projects(ProjectPO::TableName()), pins(ProjectUserPinPO::TableName()),
      relations(ProjectRelationPO::TableName());
  // Returns the id that the calls should accept. It has to differ from g-1, which the
  // SetProjectRelation call uses as its fixed other project, or that call would fail as a relation
  // of a project with itself.
  auto seeded = [&](const Context& ctx) -> Result<std::string> {
    ZELNOR_RETURN_IF_ERROR(Seed(ctx));
    return std::string("g-2");
  };
  auto count = [&](const Context& ctx, const std::string& table) -> Result<int64_t> {
    ZELNOR_ASSIGN_OR_RETURN(orm::ResultSet rs, db_.Query(ctx, "SELECT count(*) FROM " + table));
    return rs.At(0, 0).int_value();
  };
  // Each call returns whether the id it was given had an effect, judged by the rows it left behind
  // or by the operation's own answer.
  const std::vector<testsupport::BlankIdRow> blanks = {
      {.operation = "SetProjectUserPin",
       .tables = {projects, pins},
       .seed = seeded,
       .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
         ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(
             SetProjectUserPin(Database(db_, false), ctx, 1, id, true, nullptr)));
         ZELNOR_ASSIGN_OR_RETURN(int64_t n, count(ctx, pins));
         // The control call pins it; remove the pin so a later padded call would show.
         ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(db_.Exec(ctx, "DELETE FROM " + pins)));
         return n > 0;
       }},
      {.operation = "SetProjectRelation",
       .tables = {projects, relations},
       .seed = seeded,
       .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
         ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(
             SetProjectRelation(Database(db_, false), ctx, 1, "g-1", id, true, nullptr)));
         ZELNOR_ASSIGN_OR_RETURN(int64_t n, count(ctx, relations));
         // A relation left in place would be counted by the next call too, and make an id that
         // matched nothing look as if it had worked.
         ZELNOR_RETURN_IF_ERROR(
             testsupport::SweepStatus(db_.Exec(ctx, "DELETE FROM " + relations)));
         return n > 0;
       }},
      {.operation = "PromoteProjectWorkspaceID",
       .tables = {projects, "workspaces"},
       .seed = [&](const Context& ctx) -> Result<std::string> {
         // Sets only the legacy column, so the project starts out unpromoted. The workspace row
         // that follows ties legacy-1 to ws-1, the same two ids that the call passes.
         ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(db_.Exec(
             ctx,
             "INSERT INTO " + projects +
                 " (project_id, user_id, workspace_id, type, title, is_deleted) VALUES ('old-1', "
                 "1, 'legacy-1', 'canvas', 't', false)")));
         WorkspacePO w;
         w.WorkspaceID = "legacy-1";
         w.OstrandeWorkspaceID = "ws-1";
         ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &w));
         return std::string("old-1");
       },
       .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
         // The operation already answers with a bool, so no rows need counting here.
         return PromoteProjectWorkspaceID(Database(db_, false), ctx, id, "legacy-1", "ws-1");
       }},
  };
  testsupport::TextSweep(db_, statements_).Expect("workspace/projects", {}, blanks);
}

}  // namespace
}  // namespace zelnor::database
