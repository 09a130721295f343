// The project store's paged listings through ties: 1,000 projects of one owner and workspace with
// the same activity and creation time, read in pages of 20, 1 and 999, each project exactly once.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/workspace/projectstore/projects.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database {
namespace {

// The tests here share one migrated database holding a single workspace. Seed writes projects
// through db_, and store_ is what the store functions under test are called with. The sweeps
// themselves live in test support: each test only builds rows that say how to seed, what to call
// and which tables are involved, then hands them to Expect.
class ProjectStoreSweepTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be asked for here; without this line the migration would run on a session that may not
    // exist.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st =
        db_.AutoMigrate<ProjectPO, WorkspacePO, ThreadPO, TemplatesPO, AccountDeletionFencePO>(
            ctx_);
    ZELNOR_ASSERT_OK(st);
    // The workspace carries both a public id, pub-1, and a legacy id, ws-1. The scope lists of the
    // paging and plan sweeps name both, and Seed files its projects under pub-1.
    WorkspacePO w;
    w.WorkspaceID = "ws-1";
    w.OstrandeWorkspaceID = "pub-1";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
    // Built from db_ itself, so the store functions read the rows that Seed wrote. Until this line
    // store_ is only default-constructed, which is why nothing above uses it.
    store_ = Database(db_, false);
  }
  // n canvas projects of user 7 in pub-1, all active and made at one instant; with templates, each
  // with its approved, published template.
  Status Seed(const Context& ctx, int n, bool templates) {
    // The series numbers the ids: n = 3 gives p-1, p-2 and p-3, and n = 0 gives no row. Each time
    // is bound once for the whole statement, so all rows tie on all three columns and a listing
    // needs something besides time to order them. Numbering restarts at p-1 on every call, so a
    // second call on uncleared tables repeats the ids.
    Result<int64_t> made = db_.Exec(
        ctx,
        "INSERT INTO projects (project_id, user_id, ostrande_workspace_id, type, title, "
        "is_deleted, "
        "last_activity_at, created_at, updated_at) SELECT 'p-' || g, 7, 'pub-1', 'canvas', 't', "
        "false, ?, ?, ? FROM generate_series(1, ?) AS g",
        clock_.Now(), clock_.Now(), clock_.Now(), n);
    if (!made) return Fail(made.error());
    // Leaving here adds no row to templates, which the ListProjectsWithoutTemplate paging row
    // relies on.
    if (!templates) return Ok();
    // The same 'p-' || g expression over the same range pairs the template of p-3 with the project
    // p-3; the two statements must keep the same id pattern.
    Result<int64_t> published = db_.Exec(
        ctx,
        "INSERT INTO templates (source_id, source_type, status, is_published) SELECT 'p-' || g, "
        "'project', 'approved', true FROM generate_series(1, ?) AS g",
        n);
    if (!published) return Fail(published.error());
    return Ok();
  }
  // Takes the whole Result so that a store call can be passed in directly and its error comes out
  // unchanged. Order and repeats are kept, because a project listed twice has to stay visible to
  // the caller.
  static Result<std::vector<std::string>> IDs(Result<std::vector<ProjectPO>> rows) {
    if (!rows) return Fail(rows.error());
    std::vector<std::string> ids;
    for (const ProjectPO& p : *rows) ids.push_back(p.ProjectID);
    return ids;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// The types of 70,000 project ids (repeats among them) in one read, each project once.
TEST_F(ProjectStoreSweepTest, IdListSweep) {
  // Each row's seed returns the ids that really exist, and its call returns the ids the read
  // found, so the sweep can compare the two lists.
  const std::vector<testsupport::IdListRow> rows = {
      {
          .operation = "GetProjectTypesByIDs",
          .tables = {"projects"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            ZELNOR_RETURN_IF_ERROR(Seed(ctx, 5, false));
            // Must name exactly what Seed(ctx, 5, ...) writes, p-1 to p-5; changing the count
            // means changing this list.
            return std::vector<std::string>{"p-1", "p-2", "p-3", "p-4", "p-5"};
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            using Types = std::map<std::string, std::string>;
            // The Types alias keeps the comma between the map's template arguments out of the
            // macro call, where the preprocessor would take it as an argument separator.
            ZELNOR_ASSIGN_OR_RETURN(Types types, GetProjectTypesByIDs(store_, ctx, ids));
            std::vector<std::string> out;
            for (const auto& [id, type] : types) out.push_back(id);
            return out;
          },
      },
      {
          .operation = "BatchGetProjectPublishInfo",
          .tables = {"projects", "templates"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            // Seeded with templates, since this read spans both tables.
            ZELNOR_RETURN_IF_ERROR(Seed(ctx, 5, true));
            return std::vector<std::string>{"p-1", "p-2", "p-3", "p-4", "p-5"};
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(auto infos, BatchGetProjectPublishInfo(store_, ctx, ids));
            std::vector<std::string> out;
            // Taken from the info's own SourceID and not from the map key, so the sweep sees the
            // id the value carries.
            for (const auto& [id, info] : infos) out.push_back(info.SourceID);
            return out;
          },
      }};
  testsupport::IdListSweep(db_).Expect("workspace/projectstore", rows);
}

TEST_F(ProjectStoreSweepTest, PagingSweep) {
  using Read = std::function<Result<std::vector<ProjectPO>>(const Context&, int offset, int limit)>;
  // Completes a PageRow that arrives with only its operation set: the same tables for each row, a
  // seed with or without templates, and a page function around the given read.
  auto row = [&](testsupport::PageRow named, bool templates, Read read) {
    named.tables = {"projects", "templates"};
    // The flag is captured by value because the seed runs long after this helper has returned; a
    // reference to the parameter would dangle. The number of projects, n, is left to the sweep.
    named.seed = [this, templates](const Context& ctx, int n) { return Seed(ctx, n, templates); };
    // read is copied for the same reason. The inner function receives offset before limit, and
    // each read below must pass them on in the order its own store function wants.
    named.page = testsupport::PageByOffset([read](const Context& ctx, int offset, int limit) {
      return IDs(read(ctx, offset, limit));
    });
    return named;
  };
  const std::vector<std::string> none;
  // Both ids of the one workspace. Seed sets only the public id on its projects, so ws-1 must
  // neither add a project nor make one appear twice.
  const std::vector<std::string> scope = {"pub-1", "ws-1"};
  const std::vector<testsupport::PageRow> rows = {
      row({.operation = "ListProjectsByUserIDWithPagination"}, false,
          [&](const Context& ctx, int offset, int limit) {
            // User 7 is the owner Seed writes on each project, so the list has all n of them to
            // page through.
            return ListProjectsByUserIDWithPagination(store_, ctx, 7, offset, limit);
          }),
      row({.operation = "ListProjectsByUserIDWithPaginationAndCategory"}, false,
          [&](const Context& ctx, int offset, int limit) {
            // canvas is the type Seed gives each project, so the category drops none and the pages
            // still have to cover all n.
            return ListProjectsByUserIDWithPaginationAndCategory(store_, ctx, 7, offset, limit,
                                                                 "canvas");
          }),
      row({.operation = "ListProjectsByUserIDWithFilters"}, false,
          [&](const Context& ctx, int offset, int limit) {
            // The text t is the title of each seeded project, so this filter too leaves the full
            // set of ties.
            return ListProjectsByUserIDWithFilters(store_, ctx, 7, offset, limit, "", "t", none);
          }),
      row({.operation = "ListProjectsByWorkspaceIDWithPagination"}, false,
          [&](const Context& ctx, int offset, int limit) {
            return ListProjectsByWorkspaceIDWithPagination(store_, ctx, "pub-1", offset, limit);
          }),
      row({.operation = "ListProjectsByWorkspaceIDWithPaginationAndCategory"}, false,
          [&](const Context& ctx, int offset, int limit) {
            return ListProjectsByWorkspaceIDWithPaginationAndCategory(store_, ctx, "pub-1", offset,
                                                                      limit, "canvas");
          }),
      row({.operation = "ListProjectsByWorkspaceIDWithFilters"}, false,
          [&](const Context& ctx, int offset, int limit) {
            return ListProjectsByWorkspaceIDWithFilters(store_, ctx, "pub-1", offset, limit, "",
                                                        "t", none);
          }),
      row({.operation = "ListProjectsInWorkspacesWithFilters"}, false,
          [&](const Context& ctx, int offset, int limit) {
            return ListProjectsInWorkspacesWithFilters(store_, ctx, scope, offset, limit, "", "",
                                                       none);
          }),
      row({.operation = "ListProjectsByUserWithPublishStatus"}, true,
          [&](const Context& ctx, int offset, int limit) {
            // Limit comes before offset in this store function, the reverse of the lists above.
            // Both are ints, so swapping them would compile and read the wrong page. The row seeds
            // templates because only published projects qualify.
            return ListProjectsByUserWithPublishStatus(store_, ctx, 7, "published", limit, offset);
          }),
      row({.operation = "ListProjectsWithTemplate"}, true,
          [&](const Context& ctx, int offset, int limit) {
            return ListProjectsWithTemplate(store_, ctx, 7, limit, offset);
          }),
      row({.operation = "ListProjectsWithoutTemplate"}, false,
          [&](const Context& ctx, int offset, int limit) {
            // Limit first here as well. The row is seeded without templates; with them, each
            // project would have one and the list would be empty.
            return ListProjectsWithoutTemplate(store_, ctx, 7, limit, offset);
          }),
  };
  // The rows capture local variables by reference, so the sweep has to run here, while none and
  // scope are still alive.
  testsupport::PagingSweep(db_).Expect("workspace/projectstore", rows);
}

// The owner's activity lists at 10^5 projects, half of them the owner's and all active at one
// instant: a page of 100 reads about 100 rows through the owner's activity index; and the
// workspace lists, whose scope is a public id or a legacy one.
TEST_F(ProjectStoreSweepTest, PlanSweep) {
  // Even numbers go to user 7 and odd ones to the user of the same number: p-6 belongs to 7 and
  // p-9 to 9. p-7 lands on user 7 as well, which makes 50,001 projects for the owner. Templates go
  // to p-4, p-8 and so on, 25,000 in all, leaving 25,001 of the owner's projects without one. Both
  // halves are far larger than a page of 100, so a read that collects them all stands out.
  auto seed = [&](const Context& ctx) -> Status {
    // The store's own index script runs before the load, so the plans are judged with the indexes
    // the store defines.
    ZELNOR_RETURN_IF_ERROR(db_.ExecScript(ctx, kProjectStoreIndexesSQL));
    Result<int64_t> made = db_.Exec(
        ctx,
        "INSERT INTO projects (project_id, user_id, ostrande_workspace_id, type, title, "
        "is_deleted, last_activity_at, created_at, updated_at) SELECT 'p-' || g, CASE WHEN g % 2 "
        "= 0 THEN 7 ELSE g END, 'pub-1', 'canvas', 't', false, ?, ?, ? FROM generate_series(1, "
        "100000) AS g",
        clock_.Now(), clock_.Now(), clock_.Now());
    if (!made) return Fail(made.error());
    // Every other one of the owner's projects has its published template.
    Result<int64_t> published = db_.Exec(
        ctx,
        "INSERT INTO templates (source_id, source_type, status, is_published) SELECT 'p-' || g, "
        "'project', 'approved', true FROM generate_series(4, 100000, 4) AS g");
    if (!published) return Fail(published.error());
    return Ok();
  };
  const std::vector<std::string> none;
  // Like the paging helper, but for PlanRow: the read gets its Database as an argument, because
  // the sweep chooses the session.
  auto row = [&](testsupport::PlanRow named,
                 std::function<Status(const Database&, const Context&)> read) {
    // Only a default: the rows that touch templates name both tables themselves and keep their
    // list.
    if (named.tables.empty()) named.tables = {"projects"};
    named.seed = seed;
    // Rows with this name all share the one seed above; the workspace rows pair another name with
    // another seed, so the two data sets stay distinguishable.
    named.seed_name = "user projects";
    // The Database is built around the session the sweep passes in, not taken from store_, so the
    // statements of the read go through that session.
    named.run = [read](const Context& ctx, const orm::Session& s) {
      return read(Database(s, false), ctx);
    };
    // SetUp writes a single workspace and neither seed adds another, so this table stays tiny
    // beside the 100,000 projects.
    named.small_tables = {"workspaces"};
    return named;
  };
  // The workspace lists at 10^5 projects all active at one instant: a quarter in pub-1 under its
  // public id, a quarter under its legacy id ws-1 without a public id, the rest in another
  // workspace. A page of 100 reads about 100 rows of each side of the scope, not every project of
  // the workspace.
  auto workspace_seed = [&](const Context& ctx) -> Status {
    ZELNOR_RETURN_IF_ERROR(db_.ExecScript(ctx, kProjectStoreIndexesSQL));
    // Traced for four numbers: g = 4 gets the legacy id ws-1 and a NULL public id, g = 5 an empty
    // legacy id and pub-1, g = 6 and g = 7 an empty legacy id and pub-2. That makes 25,000
    // projects on each side of the scope and 50,000 outside it. The user id is g, so no owner has
    // more than one project and the owner index cannot narrow these lists.
    Result<int64_t> made = db_.Exec(
        ctx,
        "INSERT INTO projects (project_id, user_id, workspace_id, ostrande_workspace_id, type, "
        "title, is_deleted, last_activity_at, created_at, updated_at) SELECT 'p-' || g, g, CASE "
        "WHEN g % 4 = 0 THEN 'ws-1' ELSE '' END, CASE WHEN g % 4 = 0 THEN NULL WHEN g % 4 = 1 THEN "
        "'pub-1' ELSE 'pub-2' END, 'canvas', 't', false, ?, ?, ? FROM generate_series(1, 100000) "
        "AS g",
        clock_.Now(), clock_.Now(), clock_.Now());
    if (!made) return Fail(made.error());
    return Ok();
  };
  const std::vector<std::string> scope = {"pub-1", "ws-1"};
  // Same shape as row with the workspace seed in place of the owner's; tables is set outright,
  // since none of these lists names templates.
  auto workspace_row = [&](testsupport::PlanRow named,
                           std::function<Status(const Database&, const Context&)> read) {
    named.tables = {"projects"};
    named.seed = workspace_seed;
    named.seed_name = "workspace projects";
    named.run = [read](const Context& ctx, const orm::Session& s) {
      return read(Database(s, false), ctx);
    };
    named.small_tables = {"workspaces"};
    return named;
  };
  const std::vector<testsupport::PlanRow> rows = {
      row({.operation = "ListProjectsByUserIDWithPagination"},
          [](const Database& db, const Context& ctx) {
            // SweepStatus turns the list's result into the plain Status that run has to return;
            // the rows read are not compared here.
            return testsupport::SweepStatus(ListProjectsByUserIDWithPagination(db, ctx, 7, 0, 100));
          }),
      row({.operation = "ListProjectsByUserIDWithPaginationAndCategory"},
          [](const Database& db, const Context& ctx) {
            // Offset 100 and limit 100, so this row measures the second page, where the skipped
            // rows count too.
            return testsupport::SweepStatus(
                ListProjectsByUserIDWithPaginationAndCategory(db, ctx, 7, 100, 100, "canvas"));
          }),
      row({.operation = "ListProjectsByUserIDWithFilters"},
          [&](const Database& db, const Context& ctx) {
            // Type and title match each seeded project, so the filters narrow nothing and the page
            // still has to come from the owner's whole set of ties.
            return testsupport::SweepStatus(
                ListProjectsByUserIDWithFilters(db, ctx, 7, 0, 100, "canvas", "t", none));
          }),
      row({.operation = "ListProjectsByUserWithPublishStatus", .tables = {"projects", "templates"}},
          [](const Database& db, const Context& ctx) {
            // Here 100 is the limit and 0 the offset, in the publish and template lists' own
            // argument order.
            return testsupport::SweepStatus(
                ListProjectsByUserWithPublishStatus(db, ctx, 7, "published", 100, 0));
          }),
      row({.operation = "ListProjectsWithTemplate", .tables = {"projects", "templates"}},
          [](const Database& db, const Context& ctx) {
            return testsupport::SweepStatus(ListProjectsWithTemplate(db, ctx, 7, 100, 0));
          }),
      row({.operation = "ListProjectsWithoutTemplate", .tables = {"projects", "templates"}},
          [](const Database& db, const Context& ctx) {
            return testsupport::SweepStatus(ListProjectsWithoutTemplate(db, ctx, 7, 100, 0));
          }),
      workspace_row({.operation = "ListProjectsByWorkspaceIDWithPagination"},
                    [](const Database& db, const Context& ctx) {
                      return testsupport::SweepStatus(
                          ListProjectsByWorkspaceIDWithPagination(db, ctx, "pub-1", 0, 100));
                    }),
      workspace_row({.operation = "ListProjectsByWorkspaceIDWithPaginationAndCategory"},
                    [](const Database& db, const Context& ctx) {
                      // The second page of the workspace list, like the owner's category row.
                      return testsupport::SweepStatus(
                          ListProjectsByWorkspaceIDWithPaginationAndCategory(db, ctx, "pub-1", 100,
                                                                             100, "canvas"));
                    }),
      workspace_row({.operation = "ListProjectsByWorkspaceIDWithFilters"},
                    [&](const Database& db, const Context& ctx) {
                      return testsupport::SweepStatus(ListProjectsByWorkspaceIDWithFilters(
                          db, ctx, "pub-1", 0, 100, "canvas", "t", none));
                    }),
      workspace_row({.operation = "ListProjectsInWorkspacesWithFilters"},
                    [&](const Database& db, const Context& ctx) {
                      // Both sides of the scope are asked for at once: the 25,000 projects under
                      // pub-1 and the 25,000 under ws-1 have to be merged into one page.
                      return testsupport::SweepStatus(ListProjectsInWorkspacesWithFilters(
                          db, ctx, scope, 0, 100, "", "", none));
                    }),
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/projectstore", rows);
}

// The caller's texts of a project: refused before any statement when PostgreSQL cannot store them,
// otherwise stored whole; a blank or padded project id finds and changes nothing.
TEST_F(ProjectStoreSweepTest, TextSweep) {
  const std::vector<std::string> tables = {"projects"};
  // Only this error counts as the expected refusal; a failure reported by PostgreSQL for the same
  // text would not match.
  auto invalid = [](const Error& e) { return e.Is(ErrProjectTextNotStorable); };
  // The update rows need p-1 to exist beforehand. CreateProject has no setup, because it makes p-1
  // itself.
  auto seeded = [&](const Context& ctx) { return Seed(ctx, 1, false); };
  // The stored column of p-1.
  auto stored = [&](const Context& ctx,
                    const std::string& column) -> Result<std::optional<std::string>> {
    std::vector<std::string> got;
    // A column name cannot be a bound parameter, so it is joined into the statement; the callers
    // below pass only fixed names.
    ZELNOR_RETURN_IF_ERROR(
        db_.Scan(ctx, &got, "SELECT " + column + " FROM projects WHERE project_id = 'p-1'"));
    // No row, or more than one, is an error, so a write that missed p-1 cannot pass for an empty
    // stored text.
    if (got.size() != 1) return Fail(Errorf("%d rows of p-1", got.size()));
    return std::optional<std::string>(got[0]);
  };
  using Text = Result<std::optional<std::string>>;
  // Each call writes the text through one store function and returns what the column holds
  // afterwards, so a shortened or altered text differs from the one given.
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateProject",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            ProjectPO p;
            p.ProjectID = "p-1";
            p.UserID = 7;
            // The public id of the workspace made in SetUp.
            p.WorkspaceID = "pub-1";
            p.Type = "canvas";
            p.Title = text;
            ZELNOR_RETURN_IF_ERROR(CreateProject(store_, ctx, &p));
            return stored(ctx, "title");
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateProject",
          .tables = tables,
          .setup = seeded,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // Only the id and the thumbnail are set, so the thumbnail is the one text under test
            // in this row.
            ProjectPO p;
            p.ProjectID = "p-1";
            p.Thumbnail = text;
            ZELNOR_RETURN_IF_ERROR(UpdateProject(store_, ctx, &p));
            return stored(ctx, "thumbnail");
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateProjectTitle",
          .tables = tables,
          .setup = seeded,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            ZELNOR_RETURN_IF_ERROR(UpdateProjectTitle(store_, ctx, "p-1", text));
            return stored(ctx, "title");
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateProjectCover",
          .tables = tables,
          .setup = seeded,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The first text is fixed; the swept one is the last argument, which is read back from
            // share_image_key.
            ZELNOR_RETURN_IF_ERROR(UpdateProjectCover(store_, ctx, "p-1", "thumb", text));
            return stored(ctx, "share_image_key");
          },
          .invalid = invalid,
      },
  };
  // Returns the one id that is really stored, next to which blank and padded forms can be tried.
  auto seed = [&](const Context& ctx) -> Result<std::string> {
    ZELNOR_RETURN_IF_ERROR(Seed(ctx, 1, false));
    return std::string("p-1");
  };
  // Whether p-1 took the title "changed".
  auto touched = [&](const Context& ctx) -> Result<bool> {
    // Looks up the plain p-1 and not the id under test, so a change that got through by a padded
    // id is noticed. Seed titles the project t, so the title changed can only come from the
    // update.
    ZELNOR_ASSIGN_OR_RETURN(std::optional<ProjectPO> p, GetProjectByID(store_, ctx, "p-1"));
    return p.has_value() && p->Title == "changed";
  };
  // Each call answers whether the given id had an effect: found, retitled or deleted p-1.
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetProjectByID",
          .tables = tables,
          .seed = seed,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(std::optional<ProjectPO> p, GetProjectByID(store_, ctx, id));
            return p.has_value();
          },
      },
      {
          .operation = "UpdateProjectTitle",
          .tables = tables,
          .seed = seed,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_RETURN_IF_ERROR(UpdateProjectTitle(store_, ctx, id, "changed"));
            return touched(ctx);
          },
      },
      {
          .operation = "DeleteProject",
          .tables = tables,
          .seed = seed,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            // The delete uses the id under test and the lookup the plain one, so true means that
            // p-1 itself is gone.
            ZELNOR_RETURN_IF_ERROR(DeleteProject(store_, ctx, id));
            ZELNOR_ASSIGN_OR_RETURN(std::optional<ProjectPO> p, GetProjectByID(store_, ctx, "p-1"));
            return !p.has_value();
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("workspace/projectstore", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database
