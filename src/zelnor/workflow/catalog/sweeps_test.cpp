// The workflow app catalogue's sweeps: its multi-statement writes faulted at every statement (the
// versioned writes with the guard off and on, likes, the owner actions, an administrator's review
// and the published-order move), its id-list, paging and plan sweeps, and its writers at once for
// the lock order.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/workflow/catalog/admin_testing.h"
#include "zelnor/workflow/catalog/audit.h"
#include "zelnor/workflow/catalog/credit.h"
#include "zelnor/workflow/catalog/errors.h"
#include "zelnor/workflow/catalog/lookups.h"
#include "zelnor/workflow/catalog/manage.h"
#include "zelnor/workflow/catalog/order.h"
#include "zelnor/workflow/catalog/template_listing.h"
#include "zelnor/workflow/catalog/templates.h"
#include "zelnor/workflow/catalog/templates_testing.h"
#include "zelnor/workflow/catalog/translations.h"
#include "zelnor/workflow/catalog/versions.h"

namespace zelnor::workflow {
namespace {

namespace zts = ::zelnor::testsupport;
using testsupport::TemplatesTest;
using testsupport::WorkflowAppPO;
using testsupport::WorkflowAppVersionPO;

// The static vector is built on the first call and lives until the program ends, so the returned
// reference stays valid in any row that uses it. It is const and shared: a test that needs more
// tables has to copy it first, as the guarded sweep does before it adds its two.
const std::vector<std::string>& CatalogTables() {
  static const std::vector<std::string> tables = {"workflow_apps", "workflow_app_versions",
                                                  "workflow_app_likes", "workflow_app_audit_logs",
                                                  "workflow_app_translations"};
  return tables;
}

// The link between a row's set-up and its run. A set-up lambda stores the ids it seeded in these
// members, and the run lambda reads them when it is called, so a run makes sense only after its
// own set-up. GoogleTest builds a new fixture object for each test, so no id or guard setting
// passes from one test to the next.
class CatalogSweepsTest : public testsupport::AdminCatalogTest {
 protected:
  // The seeding helpers return ids, not a status, so a failed seed shows only as a failure
  // recorded in the test. This turns that into the Status a set-up must return. HasFailure covers
  // the whole test so far: after one recorded failure, every later set-up that ends here reports
  // an error too.
  Status Seeded() { return HasFailure() ? Errorf("the seed failed") : Ok(); }
  // Store on the sweep's session, with the fixture's account-deletion handle when the guard is on.
  Store On(const orm::Session& s) {
    // The store is built on the session passed in, not taken from the fixture's store_, so that
    // the write's statements go through the session the sweep handed to the run.
    Store store(s);
    // The deletion handle wraps the same session as the store, so the guard's statements go
    // through the session under test as well. Without the handle the store is left as it was
    // constructed.
    if (guard_) SetAccountDeletionDatabase(&store, database::Database(s, false));
    return store;
  }
  // Read by On at each call, not when a row is built, so a set-up can still switch it before its
  // run. It is off unless a test or a set-up turns it on.
  bool guard_ = false;
  // The ids below are 0 until a set-up fills them. Set-ups assign them afresh, because a newly
  // seeded app need not get the id of the one before it.
  int64_t app_ = 0;
  int64_t other_ = 0;
  int64_t pending_ = 0;
};

TEST_F(CatalogSweepsTest, AtomicitySweep) {
  // Passed to the sweep as the columns whose values may differ between runs. The manage rows spell
  // out their own list, because they add deleted_at to these two.
  const std::vector<std::string> times = {"created_at", "updated_at"};
  // Each set-up starts at the same time, so that every run writes the same times.
  const Time start = clock_.Now();
  // The clock is put back before the seed, not after it: the seed may write times too, and they
  // have to start from the same instant in each run.
  auto app = [&](const Context&) -> Status {
    clock_.Set(start);
    app_ = SeedApp(7, "app-1");
    return Seeded();
  };
  // Seeds what both administrator rows need: app_ at sort order 0 with a version waiting for
  // review, and other_ at sort order 1. The approve uses the pending version. The reorder moves
  // other_ in front of app_, which is a real change of order only because the set-up fixes 0 and 1
  // explicitly.
  auto published = [&](const Context&) -> Status {
    clock_.Set(start);
    app_ = SeedPublished(7, "app-1");
    other_ = SeedPublished(8, "app-2", "p-2", "c-2");
    SetApp(app_, {{"sort_order", int64_t{0}}});
    SetApp(other_, {{"sort_order", int64_t{1}}});
    pending_ = AddVersion(app_, "pending_review");
    return Seeded();
  };
  // Builds a create row for a given guard setting. The set-up copies guard, since the parameter is
  // gone by the time the sweep calls it. The run lambda uses nothing of this function's own, only
  // the fixture, so its by-reference capture stays valid after the return.
  auto create = [&](bool guard) {
    return zts::SweepRow{
        .operation = "CreateWorkflowAppWithVersion",
        .tables = CatalogTables(),
        .setup = [&, guard](const Context&) -> Status {
          guard_ = guard;
          return Ok();
        },
        .run = [&](const Context& ctx, const orm::Session& s) -> Status {
          // Both rows are made anew inside the run, because the create takes them by pointer and
          // writes the new id back into them. An object reused from an earlier run would carry
          // that id along.
          WorkflowAppPO a = NewApp(7, "new-app", "public");
          WorkflowAppVersionPO v = NewVersion(7, "published");
          return CreateWorkflowAppWithVersion(On(s), ctx, &a, &v);
        },
        .volatile_columns = times,
    };
  };
  // The create row comes first, and its set-up writes guard_ as false. None of the later set-ups
  // in this test touch it, so the remaining rows run without the deletion handle.
  std::vector<zts::SweepRow> rows = {create(false)};
  rows.push_back({
      .operation = "UpdateWorkflowAppWithVersion",
      .tables = CatalogTables(),
      .setup = app,
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // The patch sets only the fields to change. The version names project p-1 and canvas c-1
        // explicitly, where the create row relies on the helper's defaults.
        WorkflowAppPO patch;
        patch.Title = "Renamed";
        patch.Visibility = "private";
        WorkflowAppVersionPO v = NewVersion(7, "published", "p-1", "c-1");
        // The update returns a value along with its error, while a row's run has to return a bare
        // Status. SweepStatus bridges the two, and the calls that already return a Status go
        // without it.
        return zts::SweepStatus(UpdateWorkflowAppWithVersion(On(s), ctx, 7, app_, &patch, &v));
      },
      .volatile_columns = times,
  });
  rows.push_back({
      .operation = "SetWorkflowAppLiked",
      .tables = CatalogTables(),
      .setup = app,
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // User 11 likes an app owned by user 7. The set-up seeds a new app and no like, so the
        // write has to add the like and not merely confirm one.
        return zts::SweepStatus(SetWorkflowAppLiked(On(s), ctx, app_, 11, true));
      },
      .volatile_columns = times,
  });
  // Three rows from one body, one for each owner action. The lambda copies action, since the loop
  // variable ends with its iteration; the pointer it copies is to a string literal, which lives as
  // long as the program. Captured by reference, all three rows would read a variable that no
  // longer exists.
  for (const char* action : {"delete", "make_public", "duplicate"}) {
    rows.push_back({
        .operation = "ManageWorkflowApp",
        .tables = CatalogTables(),
        .setup = app,
        .run = [&, action](const Context& ctx, const orm::Session& s) -> Status {
          // The same last argument goes to all three actions. The fixed name dup-1 is enough here
          // because each run makes one call, whereas the concurrent load below has to number its
          // copies.
          return zts::SweepStatus(ManageWorkflowApp(On(s), ctx, 7, app_, action, "dup-1"));
        },
        .volatile_columns = {"created_at", "updated_at", "deleted_at"},
    });
  }
  rows.push_back({
      .operation = "AdminOperateWorkflowApp",
      .tables = CatalogTables(),
      .setup = published,
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // The expected revision is read at the moment of the call, after the set-up has finished
        // its own changes to the app. ReadApp is not given the session s, so this lookup is not
        // part of the write sent through it.
        return zts::SweepStatus(AdminOperateWorkflowApp(On(s), ctx, app_,
                                                        {kOperator, ReadApp(app_).AdminRevision},
                                                        "approve", pending_, "fine", {}));
      },
      .volatile_columns = times,
  });
  rows.push_back({
      .operation = "ReorderPublishedWorkflowApp",
      .tables = CatalogTables(),
      .setup = published,
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // Moves the app at sort order 1 in front of the one at 0. The option carries a revision
        // for each of the two apps, and both are read here, after the set-up, so that neither is
        // out of date when the write starts.
        WorkflowAppReorderOption o;
        o.OperatorID = kOperator;
        o.AppID = other_;
        o.TargetAppID = app_;
        o.ExpectedRevision = ReadApp(other_).AdminRevision;
        o.TargetExpectedRevision = ReadApp(app_).AdminRevision;
        o.Placement = "before";
        return ReorderPublishedWorkflowApp(On(s), ctx, o);
      },
      .volatile_columns = times,
  });
  // The rows hold references to the locals above, such as the start time, so the sweep has to run
  // within this scope. Keeping the rows for use after the test body returns would leave those
  // references dangling.
  zts::AtomicitySweep(db_, database_->dsn(), clock_.AsClock()).Expect("workflow/catalog", rows);
}

// The same writes under the account-deletion guard: the shared fence locks come first.
TEST_F(CatalogSweepsTest, GuardedAtomicitySweep) {
  // Turns the guard on for the fixture before the sweep starts. The set-ups below then set guard_,
  // which makes On attach the deletion handle; a run needs both.
  GuardOn();
  // A copy, so the two extra tables are added for this test only and the shared list stays as it
  // is.
  std::vector<std::string> tables = CatalogTables();
  tables.push_back("account_deletion_fences");
  tables.push_back("projects");
  const std::vector<zts::SweepRow> rows = {
      {
          .operation = "CreateWorkflowAppWithVersion",
          .tables = tables,
          .setup = [&](const Context&) -> Status {
            // Unlike the unguarded rows, these seed project p-1 for user 7, the owner in whose
            // name the app and its version are written. The project comes before the app in the
            // update row's set-up for the same reason: it is there by the time anything names it.
            guard_ = true;
            SeedProject("p-1", 7);
            return Seeded();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            WorkflowAppPO a = NewApp(7, "new-app", "public");
            WorkflowAppVersionPO v = NewVersion(7, "published");
            return CreateWorkflowAppWithVersion(On(s), ctx, &a, &v);
          },
          .volatile_columns = {"created_at", "updated_at"},
      },
      {
          .operation = "UpdateWorkflowAppWithVersion",
          .tables = tables,
          .setup = [&](const Context&) -> Status {
            guard_ = true;
            SeedProject("p-1", 7);
            app_ = SeedApp(7, "app-1");
            return Seeded();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            WorkflowAppPO patch;
            patch.Title = "Renamed";
            patch.Visibility = "private";
            WorkflowAppVersionPO v = NewVersion(7, "published", "p-1", "c-1");
            return zts::SweepStatus(UpdateWorkflowAppWithVersion(On(s), ctx, 7, app_, &patch, &v));
          },
          .volatile_columns = {"created_at", "updated_at"},
      },
  };
  zts::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workflow/catalog guarded", rows);
}

// An owner's texts (a title, a description; a version's review reason): refused unsent, or stored
// whole.
TEST_F(CatalogSweepsTest, TextSweep) {
  // Tells a refusal of the text from any other error. Only this one error counts as the catalogue
  // turning the text down, so a database error cannot pass as a refusal.
  auto invalid = [](const Error& e) { return e.Is(ErrWorkflowAppInvalidText); };
  // Reads the row back from the table by id. Looking at the object that was passed to the write
  // would prove nothing, since it still holds the text as given even if the table had kept a
  // shortened one.
  auto stored = [&](const Context& ctx, int64_t id) -> Result<WorkflowAppPO> {
    WorkflowAppPO a;
    ZELNOR_RETURN_IF_ERROR(db_.Model<WorkflowAppPO>().Where("id = ?", id).First(ctx, &a));
    return a;
  };
  using Text = Result<std::optional<std::string>>;
  const std::vector<zts::TextRow> texts = {
      {
          .operation = "CreateWorkflowAppWithVersion",
          .tables = CatalogTables(),
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The text goes into the title, and the row is then found again by the id that the
            // create wrote into a. The read therefore has to follow a successful create; after a
            // refusal the macro returns the error before a.ID is used.
            WorkflowAppPO a = NewApp(7, "new-app", "private");
            a.Title = text;
            WorkflowAppVersionPO v = NewVersion(7, "published");
            ZELNOR_RETURN_IF_ERROR(CreateWorkflowAppWithVersion(*store_, ctx, &a, &v));
            ZELNOR_ASSIGN_OR_RETURN(WorkflowAppPO got, stored(ctx, a.ID));
            return std::optional<std::string>(got.Title);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateWorkflowAppWithVersion",
          .tables = CatalogTables(),
          .setup = [&](const Context&) -> Status {
            app_ = SeedApp(7, "app-1");
            return Seeded();
          },
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            WorkflowAppPO patch;
            // The description this time, where the create row uses the title, so the two rows
            // between them cover both columns. The title is left out of the patch, which keeps the
            // outcome dependent on the description alone.
            patch.Description = text;
            WorkflowAppVersionPO v = NewVersion(7, "published", "p-1", "c-1");
            ZELNOR_RETURN_IF_ERROR(
                zts::SweepStatus(UpdateWorkflowAppWithVersion(*store_, ctx, 7, app_, &patch, &v)));
            ZELNOR_ASSIGN_OR_RETURN(WorkflowAppPO got, stored(ctx, app_));
            return std::optional<std::string>(got.Description);
          },
          .invalid = invalid,
      },
  };
  zts::TextSweep(db_, statements_).Expect("workflow/catalog", texts);
}

// The template catalogue's texts (a category's name, a template's title; the same through the
// update maps), on both dialects: refused unsent, or stored whole.
TEST_P(TemplatesTest, TextSweep) {
  // The same refusal test as for the apps: the template writers are expected to answer with the
  // app catalogue's error for an invalid text.
  auto invalid = [](const Error& e) { return e.Is(ErrWorkflowAppInvalidText); };
  using Text = Result<std::optional<std::string>>;
  const std::vector<std::string> categories = {"workflow_template_categories"};
  const std::vector<std::string> templates = {"workflow_templates", "workflow_template_snapshots"};
  // Shared by the two update rows, whose set-ups each write it before their calls read it. It
  // holds a category id in one row and a template id in the other, so neither call may run without
  // its own set-up.
  int64_t id = 0;
  // The lookup can fail in two ways, with an error or with an empty optional. Both become failures
  // here, so a missing category is never mistaken for one that was stored without a name.
  auto category = [&](const Context& ctx, int64_t category_id) -> Text {
    ZELNOR_ASSIGN_OR_RETURN(std::optional<database::WorkflowTemplateCategoryPO> got,
                            GetWorkflowTemplateCategoryByID(*store_, ctx, category_id));
    if (!got) return Fail(Errorf("no category stored"));
    return std::optional<std::string>(got->Name);
  };
  const std::vector<zts::TextRow> texts = {
      {
          .operation = "CreateWorkflowTemplateCategory",
          .tables = categories,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            database::WorkflowTemplateCategoryPO c;
            c.Name = text;
            ZELNOR_RETURN_IF_ERROR(CreateWorkflowTemplateCategory(*store_, ctx, &c));
            return category(ctx, c.ID);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateWorkflowTemplateCategory",
          .tables = categories,
          .setup = [&](const Context& ctx) -> Status {
            // The category is created by the catalogue's own writer, with a plain name, and its
            // new id is kept for the update. An error here ends the set-up, so the call does not
            // go on to update a category that was not made.
            database::WorkflowTemplateCategoryPO c;
            c.Name = "first";
            ZELNOR_RETURN_IF_ERROR(CreateWorkflowTemplateCategory(*store_, ctx, &c));
            id = c.ID;
            return Ok();
          },
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The text travels as a map entry keyed by the column's name, not as a field of the
            // row type. This path has to apply the same text rule as the create does.
            ZELNOR_RETURN_IF_ERROR(zts::SweepStatus(
                UpdateWorkflowTemplateCategory(*store_, ctx, id, orm::ColumnMap{{"name", text}})));
            return category(ctx, id);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateWorkflowTemplateWithSnapshot",
          .tables = templates,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            database::WorkflowTemplatePO t;
            // The title is the only text under test, so the snapshot is a minimal empty JSON
            // object. The stored title is read back through the id that the create wrote into t.
            t.Title = text;
            database::WorkflowTemplateSnapshotPO snap;
            snap.SnapshotJSON = orm::Json("{}");
            ZELNOR_RETURN_IF_ERROR(CreateWorkflowTemplateWithSnapshot(*store_, ctx, &t, &snap));
            return std::optional<std::string>(BaseRow(t.ID).Title);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateWorkflowTemplate",
          .tables = templates,
          .setup = [&](const Context&) -> Status {
            // SeedTemplate returns only an id, so a failed seed has to be picked up from the
            // test's recorded failures, as the other fixture does in its own helper.
            id = SeedTemplate({});
            return HasFailure() ? Errorf("the seed failed") : Ok();
          },
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            ZELNOR_RETURN_IF_ERROR(zts::SweepStatus(
                UpdateWorkflowTemplate(*store_, ctx, id, orm::ColumnMap{{"title", text}}, "")));
            return std::optional<std::string>(BaseRow(id).Title);
          },
          .invalid = invalid,
      },
  };
  zts::TextSweep(db_, statements_).Expect("workflow/catalog", texts);
}

// The reads by a list of app ids, each given 70,000 ids (one repeated at 0, 499, 500 and 69,999):
// each stored row once, the list one parameter.
TEST_F(CatalogSweepsTest, IdListSweep) {
  // Two of the rows below use the template catalogue's tables, so they are created here before the
  // sweep starts. The extra parentheses around the call are needed: without them the preprocessor
  // would split the macro's argument at the commas between the template arguments.
  ZELNOR_ASSERT_OK(
      (db_.AutoMigrate<database::WorkflowTemplateCategoryPO, database::WorkflowTemplatePO,
                       database::WorkflowTemplateSnapshotPO>(ctx_)));
  // Turns the sweep's decimal ids into numbers, keeping their order and any repeats, so that a
  // repeated id reaches the read under test as a repeat. std::stoll throws on text that is no
  // number, so these rows must be given numeric ids.
  auto ints = [](std::span<const std::string> ids) {
    std::vector<int64_t> out;
    out.reserve(ids.size());
    for (const std::string& id : ids) out.push_back(std::stoll(id));
    return out;
  };
  // Five public apps 1..5, each with its published version, its metadata translation and two
  // unpublish audit rows, liked by user 11.
  auto seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
    // Ids are written out, not generated, so the seed can name the expected ones without reading
    // them back: for g = 3, app 3 has version 3 and a like by user 11. The audit rows go to app g
    // % 5 + 1, so app 2 gets g = 1 and g = 6 and app 1 gets g = 5 and g = 10. The g seconds added
    // keep an app's two rows five seconds apart.
    const std::vector<std::string> script = {
        "INSERT INTO workflow_apps (id, slug, title, owner_user_id, visibility, status, "
        "output_type, sort_order, created_at, updated_at) SELECT g, 'app-' || g, 'App ' || g, 7, "
        "'public', 'published', 'image', g, now(), now() FROM generate_series(1, 5) g",
        "INSERT INTO workflow_app_versions (id, app_id, version, source_project_id, "
        "source_canvas_id, snapshot_json, interface_schema, status, created_by, created_at) "
        "SELECT g, g, 1, 'p-1', 'c-1', '{}', '{}', 'published', 7, now() FROM "
        "generate_series(1, 5) g",
        "INSERT INTO workflow_app_likes (app_id, user_id, created_at) SELECT g, 11, now() FROM "
        "generate_series(1, 5) g",
        "INSERT INTO workflow_app_audit_logs (app_id, operator_id, action, reason, before_json, "
        "after_json, created_at) SELECT g % 5 + 1, 900, 'unpublish', 'why ' || g, '{}', '{}', "
        "now() + g * interval '1 second' FROM generate_series(1, 10) g",
        "INSERT INTO workflow_app_translations (app_id, version_id, translations, updated_at) "
        "SELECT g, 0, '{}', now() FROM generate_series(1, 5) g",
    };
    for (const std::string& sql : script) {
      // Stops at the first statement that fails and passes its error on, so a half-seeded
      // catalogue is never used as the expected state.
      if (Result<int64_t> n = db_.Exec(ctx, sql); !n) return Fail(n.error());
    }
    return std::vector<std::string>{"1", "2", "3", "4", "5"};
  };
  // For the reads that answer with a map by app id. A key occurs once in a map, so the result has
  // one entry for an app however often its id was asked for; the values are not looked at.
  auto keys = [](const auto& map) {
    std::vector<std::string> out;
    for (const auto& [id, value] : map) out.push_back(std::to_string(id));
    return out;
  };
  const std::vector<std::string> tables = CatalogTables();
  const std::vector<zts::IdListRow> rows = {
      {
          .operation = "GetWorkflowAppsByIDs",
          .numeric = true,
          .tables = tables,
          .seed = seed,
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(auto apps, GetWorkflowAppsByIDs(*store_, ctx, ints(ids)));
            return keys(apps);
          },
      },
      {
          .operation = "GetWorkflowAppLikedSet",
          .numeric = true,
          .tables = tables,
          .seed = seed,
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // User 11 is the one whose likes the seed stores, so all five apps are expected back.
            ZELNOR_ASSIGN_OR_RETURN(auto liked,
                                    GetWorkflowAppLikedSet(*store_, ctx, ints(ids), 11));
            return keys(liked);
          },
      },
      {
          .operation = "GetWorkflowAppUnpublishReasons",
          .numeric = true,
          .tables = tables,
          .seed = seed,
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // Each seeded app has two unpublish rows in the audit log, and the answer still has to
            // come to one entry for each app: five keys from ten rows.
            ZELNOR_ASSIGN_OR_RETURN(auto reasons,
                                    GetWorkflowAppUnpublishReasons(*store_, ctx, ints(ids)));
            return keys(reasons);
          },
      },
      {
          // Six categories, the first five stored: the listing leaves out the listed ones, so
          // what it leaves out of the six comes back.
          .operation = "ListWorkflowTemplateCategories",
          .numeric = true,
          .tables = {"workflow_template_categories"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            std::vector<std::string> ids;
            for (int i = 1; i <= 6; ++i) {
              database::WorkflowTemplateCategoryPO c;
              c.Name = "category " + std::to_string(i);
              ZELNOR_RETURN_IF_ERROR(CreateWorkflowTemplateCategory(*store_, ctx, &c));
              ids.push_back(std::to_string(c.ID));
            }
            // The sixth category stays in the table but is dropped from the returned ids, so the
            // listing has exactly one category left to show. With all six excluded, an empty
            // answer could not be told from a listing that shows nothing at all.
            ids.pop_back();
            return ids;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            ListWorkflowTemplateCategoriesOption option;
            option.ExcludedIDs = ints(ids);
            ZELNOR_ASSIGN_OR_RETURN(auto listed,
                                    ListWorkflowTemplateCategories(*store_, ctx, option));
            // The listing cannot show what it left out, so the full set of ids is read straight
            // from the table and the listed ones are taken away. With six stored and the first
            // five excluded, shown holds the sixth and out gets the five the seed returned. Had
            // the exclusion been ignored, out would be empty; had the sixth been dropped as well,
            // it would hold six.
            std::vector<int64_t> all;
            ZELNOR_RETURN_IF_ERROR(
                db_.Scan(ctx, &all, "SELECT id FROM workflow_template_categories ORDER BY id"));
            std::set<int64_t> shown;
            for (const auto& c : listed) shown.insert(c.ID);
            std::vector<std::string> out;
            for (int64_t id : all) {
              if (!shown.count(id)) out.push_back(std::to_string(id));
            }
            return out;
          },
      },
      {
          .operation = "ListWorkflowTemplates",
          .numeric = true,
          .tables = {"workflow_templates", "workflow_template_snapshots"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            std::vector<std::string> ids;
            for (int i = 1; i <= 5; ++i) {
              // A template needs a snapshot to be created with, so each gets an empty one. The ids
              // are taken from the rows after the write, since the create assigns them.
              database::WorkflowTemplatePO t;
              t.Title = "template " + std::to_string(i);
              database::WorkflowTemplateSnapshotPO snap;
              snap.SnapshotJSON = orm::Json("{}");
              ZELNOR_RETURN_IF_ERROR(CreateWorkflowTemplateWithSnapshot(*store_, ctx, &t, &snap));
              ids.push_back(std::to_string(t.ID));
            }
            return ids;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            ListWorkflowTemplatesOption option;
            option.TemplateIDs = ints(ids);
            ZELNOR_ASSIGN_OR_RETURN(WorkflowTemplatePage page,
                                    ListWorkflowTemplates(*store_, ctx, option));
            // The total and the page have to agree. For the five seeded templates both must be 5,
            // so a total that counted the repeated id twice, or a page that cut the matches short,
            // fails here. The size is cast because Total is signed.
            if (page.Total != static_cast<int64_t>(page.Templates.size())) {
              return Fail(Errorf("total %d, listed %d", page.Total, page.Templates.size()));
            }
            std::vector<std::string> out;
            for (const auto& t : page.Templates) out.push_back(std::to_string(t.ID));
            return out;
          },
      },
      {
          .operation = "ReadWorkflowAppTranslations",
          .numeric = true,
          .tables = tables,
          .seed = seed,
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // The same long list serves for both id parameters, so both are tested at full length.
            // The rows come back as a list, not as a map, so a row read twice would show as a
            // repeated app id.
            const std::vector<int64_t> list = ints(ids);
            ZELNOR_ASSIGN_OR_RETURN(auto rows,
                                    ReadWorkflowAppTranslations(*store_, ctx, list, list));
            std::vector<std::string> out;
            for (const auto& r : rows) out.push_back(std::to_string(r.AppID));
            return out;
          },
      },
  };
  zts::IdListSweep(db_).Expect("workflow/catalog", rows);
}

// The audit listing (offset) and the credit backfill's candidate pages (after the last id) over
// 1,000 rows of equal times, in pages of 20, 1 and the largest each gives.
TEST_F(CatalogSweepsTest, PagingSweep) {
  // App 1 with n audit rows of one time.
  auto audits = [&](const Context& ctx, int n) -> Status {
    // The first statement is wrapped in std::string because a braced list in a range-for needs
    // elements of one type, and the second is a std::string already through its concatenation. All
    // n audit rows share one created_at, so time alone cannot order them: without a further sort
    // key, offset pages could repeat a row or skip one.
    for (const std::string& sql :
         {std::string("INSERT INTO workflow_apps (id, slug, title, owner_user_id, visibility, "
                      "status, output_type, created_at, updated_at) VALUES (1, 'app-1', 'App', 7, "
                      "'public', 'published', 'image', now(), now())"),
          "INSERT INTO workflow_app_audit_logs (app_id, operator_id, action, reason, before_json, "
          "after_json, created_at) SELECT 1, 900, 'edit', 'r', '{}', '{}', '2024-01-01' FROM "
          "generate_series(1, " +
              std::to_string(n) + ")"}) {
      if (Result<int64_t> r = db_.Exec(ctx, sql); !r) return Fail(r.error());
    }
    return Ok();
  };
  // n homepage apps, each with its published version.
  auto homepage = [&](const Context& ctx, int n) -> Status {
    // One count for both statements, so that app g and version g exist in pairs and
    // published_version_id = g points to a stored version for each g from 1 to n.
    const std::string count = std::to_string(n);
    for (const std::string& sql :
         {"INSERT INTO workflow_apps (id, slug, title, owner_user_id, visibility, status, "
          "output_type, published_version_id, created_at, updated_at) SELECT g, 'app-' || g, "
          "'App', 7, 'public', 'published', 'image', g, '2024-01-01', '2024-01-01' FROM "
          "generate_series(1, " +
              count + ") g",
          "INSERT INTO workflow_app_versions (id, app_id, version, source_project_id, "
          "source_canvas_id, snapshot_json, interface_schema, status, created_by, created_at) "
          "SELECT g, g, 1, 'p-1', 'c-1', '{}', '{}', 'published', 7, '2024-01-01' FROM "
          "generate_series(1, " +
              count + ") g"}) {
      if (Result<int64_t> r = db_.Exec(ctx, sql); !r) return Fail(r.error());
    }
    return Ok();
  };
  const std::vector<zts::PageRow> rows = {
      {
          .operation = "ListWorkflowAppAuditLogs",
          .tables = CatalogTables(),
          .seed = audits,
          .page = zts::PageByOffset(
              [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
                // The ids are returned in the order the listing gave them, without sorting, so
                // that the order across pages is left for the sweep to judge.
                ZELNOR_ASSIGN_OR_RETURN(WorkflowAppAuditLogList list,
                                        ListWorkflowAppAuditLogs(*store_, ctx, 1, offset, limit));
                std::vector<std::string> out;
                for (const auto& l : list.Logs) out.push_back(std::to_string(l.ID));
                return out;
              }),
      },
      {
          .operation = "ListPublicWorkflowAppCreditCandidates",
          .tables = CatalogTables(),
          .seed = homepage,
          .page = [&](const Context& ctx, const std::string& cursor,
                      int size) -> Result<zts::SweepPage> {
            // The cursor is the last id of the page before. An empty one means the first page and
            // becomes 0, which lies below the first seeded id, 1, so no app is skipped.
            ZELNOR_ASSIGN_OR_RETURN(
                auto candidates, ListPublicWorkflowAppCreditCandidates(
                                     *store_, ctx, cursor.empty() ? 0 : std::stoll(cursor), size));
            zts::SweepPage page;
            for (const auto& c : candidates) page.ids.push_back(std::to_string(c.App->ID));
            // Only a full page names a next one; a shorter page ends the walk. With 1,000
            // candidates in pages of 20, the fiftieth page is still full and names id 1000, and
            // the fifty-first comes back empty and stops. The size test also keeps back() from
            // being called on an empty page, as the sizes are at least 1.
            if (static_cast<int>(page.ids.size()) == size) page.next = page.ids.back();
            return page;
          },
          .page_sizes = {20, 1, 100},
      },
  };
  zts::PagingSweep(db_).Expect("workflow/catalog", rows);
}

// The same two reads at 10^5 rows: the audit rows of a thousand apps (a page of one app's newest
// 20), and 10^5 apps of which every tenth is on the home page (a page of 100 after an id).
TEST_F(CatalogSweepsTest, PlanSweep) {
  // Makes a set-up from a list of statements. The returned lambda keeps its own copy of the
  // script, because the parameter is gone when the sweep calls it later.
  auto seed = [&](std::vector<std::string> script) {
    return [&, script](const Context& ctx) -> Status {
      for (const std::string& sql : script) {
        if (Result<int64_t> r = db_.Exec(ctx, sql); !r) return Fail(r.error());
      }
      return Ok();
    };
  };
  // App g points to version g, which the credit row's second statement inserts, so both statements
  // have to cover the same range. The expression g % 10 = 0 puts 10,000 of the 100,000 apps on the
  // home page.
  const std::string apps =
      "INSERT INTO workflow_apps (id, slug, title, owner_user_id, visibility, status, output_type, "
      "published_version_id, homepage_visible, created_at, updated_at) SELECT g, 'app-' || g, "
      "'App', 7, 'public', 'published', 'image', g, g % 10 = 0, '2024-01-01', '2024-01-01' FROM "
      "generate_series(1, 100000) g";
  const std::vector<zts::PlanRow> rows = {
      {
          .operation = "ListWorkflowAppAuditLogs",
          .tables = {"workflow_app_audit_logs"},
          .seed = seed({"INSERT INTO workflow_app_audit_logs (app_id, operator_id, action, reason, "
                        "before_json, after_json, created_at) SELECT g % 1000 + 1, 900, 'edit', "
                        "'r', '{}', '{}', '2024-01-01' FROM generate_series(1, 100000) g"}),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // A plain store on the sweep's session is enough for a read, so On and its deletion
            // handle are not used here. The seed's g % 1000 + 1 gives app 7 the rows g = 6, 1006
            // and so on up to 99006: 100 rows, of which the page takes 20.
            return zts::SweepStatus(ListWorkflowAppAuditLogs(Store(s), ctx, 7, 0, 20));
          },
          .limit = 20,
      },
      {
          .operation = "ListPublicWorkflowAppCreditCandidates",
          .tables = {"workflow_apps", "workflow_app_versions"},
          .seed =
              seed({apps,
                    "INSERT INTO workflow_app_versions (id, app_id, version, source_project_id, "
                    "source_canvas_id, snapshot_json, interface_schema, status, created_by, "
                    "created_at) SELECT g, g, 1, 'p-1', 'c-1', '{}', '{}', 'published', 7, "
                    "'2024-01-01' FROM generate_series(1, 100000) g"}),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Starts in the middle of the id range. The next hundred home-page apps after 50000
            // are 50010, 50020 and so on up to 51000, so a full page exists and lies within about
            // a thousand app rows of the start.
            return zts::SweepStatus(
                ListPublicWorkflowAppCreditCandidates(Store(s), ctx, 50000, 100));
          },
          .limit = 100,
      },
  };
  zts::PlanSweep(db_, database_->dsn(), clock_.AsClock()).Expect("workflow/catalog", rows);
}

// The catalogue's writers at once over three published apps of one owner under the guard: the
// owner's versioned update (of the first app) and duplicate (fence locks, then the app row),
// likes, the operator's unpublish and restore (fence locks, the app row), the reorder (every
// published app row, by id) and the credit fill (the app row, then its published version). No
// deadlock, and each app's like count equals its likes.
TEST_F(CatalogSweepsTest, LockOrderSweep) {
  // The guard is set up once here, before any worker starts. From then on guard_ is only read,
  // which lets all workers call On at the same time without a lock.
  GuardOn();
  guard_ = true;
  SeedProject("p-1", 7);
  std::vector<int64_t> apps;
  for (int i = 0; i < 3; ++i) {
    apps.push_back(SeedPublished(7, "app-" + std::to_string(i)));
    SetApp(apps.back(), {{"sort_order", int64_t{i}}, {"homepage_visible", true}});
  }
  // Without the three apps the operations would have nothing to work on, so the test stops here
  // and does not start the load.
  ASSERT_FALSE(HasFailure());
  // Worker n uses sessions[n], so that workers do not run statements on each other's session. The
  // index is not checked, so there must be at least as many sessions here as the sweep starts
  // workers. The vector is complete before the load and is not changed during it.
  std::vector<orm::Session> sessions;
  for (int i = 0; i < 16; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    sessions.push_back(*s);
  }
  // Shared by all workers, hence atomic: the pre-increment hands each duplicate its own number,
  // dup-1, dup-2 and so on, even when two workers duplicate at once.
  std::atomic<int> copies{0};
  // A plain read that takes no row lock, so another worker can change the app before the revision
  // is used. The write may then be refused as a conflict, which the group tolerates. A missing app
  // becomes ErrRecordNotFound, which is tolerated as well.
  auto revision = [&](const orm::Session& s, int64_t id) -> Result<int64_t> {
    Result<orm::ResultSet> rs =
        s.Query(ctx_, "SELECT admin_revision FROM workflow_apps WHERE id = ?", id);
    if (!rs) return Fail(rs.error());
    if (rs->empty()) return Fail(orm::ErrRecordNotFound);
    return rs->At(0, 0).int_value();
  };
  // Wraps one writer as a load operation. It draws one of the three apps and the worker's session
  // for each call, and passes on the worker's random generator. run is copied into the inner
  // lambda, because the parameter ends when op returns. The app is drawn even for writers that
  // ignore it.
  auto op = [&](std::string name, int weight,
                std::function<Status(const orm::Session&, std::mt19937_64&, int64_t)> run) {
    return zts::MixedLoadOp{
        .name = std::move(name),
        .weight = weight,
        .run = [&, run](int worker, std::mt19937_64& rng) -> Status {
          const int64_t app = apps[rng() % apps.size()];
          return run(sessions[static_cast<size_t>(worker)], rng, app);
        },
    };
  };
  zts::LockOrderGroup group{
      .name = "workflow/catalog",
      .ops =
          {
              // The owner's update takes its app out of the public catalogue (a public app
              // goes back to review, any other is private), where the operator and the reorder
              // could no longer reach it: it updates the first app only, so that they always
              // keep public apps to work on.
              op("UpdateWorkflowAppWithVersion", 2,
                 [&](const orm::Session& s, std::mt19937_64&, int64_t) -> Status {
                   // Visibility is left unset, unlike in the atomicity rows, so the patch itself
                   // asks for a new title and nothing more.
                   WorkflowAppPO patch;
                   patch.Title = "Renamed";
                   WorkflowAppVersionPO v = NewVersion(7, "published", "p-1", "c-1");
                   return zts::SweepStatus(
                       UpdateWorkflowAppWithVersion(On(s), ctx_, 7, apps[0], &patch, &v));
                 }),
              op("ManageWorkflowApp", 1,
                 [&](const orm::Session& s, std::mt19937_64&, int64_t app) -> Status {
                   // A new name for each copy, so that two duplicates running at once do not ask
                   // for the same one.
                   return zts::SweepStatus(ManageWorkflowApp(On(s), ctx_, 7, app, "duplicate",
                                                             "dup-" + std::to_string(++copies)));
                 }),
              op("SetWorkflowAppLiked", 2,
                 [&](const orm::Session& s, std::mt19937_64& rng, int64_t app) -> Status {
                   // Users 11 to 13 only, across three apps, so there are nine possible like rows
                   // and workers often meet on the same one. Likes and unlikes are equally likely
                   // and may repeat the state already stored, and the count still has to match at
                   // the end.
                   return zts::SweepStatus(SetWorkflowAppLiked(
                       On(s), ctx_, app, 11 + static_cast<int64_t>(rng() % 3), rng() % 2 == 0));
                 }),
              op("AdminOperateWorkflowApp", 2,
                 [&](const orm::Session& s, std::mt19937_64& rng, int64_t app) -> Status {
                   // The revision is read just before the write and on the same session, which
                   // keeps the time in which another worker can outdate it short. The 0 further on
                   // stands where the approve passes its pending version, as these two actions
                   // name none.
                   ZELNOR_ASSIGN_OR_RETURN(const int64_t rev, revision(s, app));
                   const bool unpublish = rng() % 2 == 0;
                   return zts::SweepStatus(
                       AdminOperateWorkflowApp(On(s), ctx_, app, {kOperator, rev},
                                               unpublish ? "unpublish" : "restore", 0, "load", {}));
                 }),
              op("ReorderPublishedWorkflowApp", 2,
                 [&](const orm::Session& s, std::mt19937_64& rng, int64_t app) -> Status {
                   // The target is drawn independently, so about one call in three picks the app
                   // itself. That is no move, and the call ends as a success without writing.
                   const int64_t target = apps[rng() % apps.size()];
                   if (target == app) return Ok();
                   WorkflowAppReorderOption o;
                   o.OperatorID = kOperator;
                   o.AppID = app;
                   o.TargetAppID = target;
                   // Two separate reads, so either revision may be out of date by the time the
                   // reorder checks them; such a call is refused and counted as tolerated.
                   ZELNOR_ASSIGN_OR_RETURN(o.ExpectedRevision, revision(s, app));
                   ZELNOR_ASSIGN_OR_RETURN(o.TargetExpectedRevision, revision(s, target));
                   o.Placement = rng() % 2 ? "before" : "after";
                   return ReorderPublishedWorkflowApp(On(s), ctx_, o);
                 }),
              op("BackfillWorkflowAppCreditCost", 1,
                 [&](const orm::Session& s, std::mt19937_64&, int64_t) -> Status {
                   // Lists from the start of the catalogue and ignores the app drawn for it, so
                   // several workers tend to fill the same apps. The list is read before the
                   // fills, so an app may change in between. Only an error fails the operation: a
                   // result of false is accepted, as another worker may have got there first.
                   Result<std::vector<WorkflowAppCreditCandidate>> got =
                       ListPublicWorkflowAppCreditCandidates(On(s), ctx_, 0, 10);
                   if (!got) return Fail(got.error());
                   for (const WorkflowAppCreditCandidate& c : *got) {
                     // Gives each version listed with the candidate the same cost of 10, so the
                     // fill finds a cost for whichever of them it looks up.
                     std::map<int64_t, int64_t> costs;
                     for (const WorkflowAppVersionPO& v : c.Versions) costs[v.ID] = 10;
                     Result<bool> filled = BackfillWorkflowAppCreditCost(On(s), ctx_, c, costs);
                     if (!filled) return Fail(filled.error());
                   }
                   return Ok();
                 }),
          },
      .tolerated =
          [](const Error& e) {
            // An owner's write on an app the operator has just unpublished is refused too.
            return e.Is(ErrWorkflowAppConflict) || e.Is(orm::ErrRecordNotFound) ||
                   e.Text() == "app was unpublished by an administrator";
          },
      .invariants =
          [&](const Context& ctx) {
            std::vector<std::string> problems;
            // Compares the stored count with the like rows for every app in the table, copies made
            // by the duplicates included. An app without likes counts as 0 and so must store 0.
            Result<orm::ResultSet> rs = db_.Query(
                ctx,
                "SELECT a.id FROM workflow_apps a WHERE a.like_count <> (SELECT count(*) FROM "
                "workflow_app_likes l WHERE l.app_id = a.id)");
            // A query that fails is reported as a problem itself; returning an empty list would
            // read as if the counts had been checked and found right.
            if (!rs) return std::vector<std::string>{rs.error().Text()};
            for (size_t i = 0; i < rs->size(); ++i) {
              problems.push_back("like count of app " + rs->At(i, 0).text());
            }
            return problems;
          },
  };
  // The forced pairs. What each writer locks, in order (guard on):
  //   update with version: the fence keys (shared), the app row, its pending and published
  //                        version rows (superseded), then the app row's update
  //   duplicate:           the fence keys (shared), the source app row; the copy is new rows
  //   like:                the app row, the user's like row, the app row's count
  //   unpublish, restore:  the fence keys (shared), the app row; the audit row is new
  //   reorder:             every published app row (by id), then those that move
  //   credit fill:         the app row, then its published version row
  // The fence keys are taken shared by every writer here and wait only for an account deletion,
  // so between these writers the first lock that can wait is the app row: each pair is held
  // there. Pairs with two or more locks in common: update with itself and with the credit fill
  // (the app row and its published version), the credit fill with itself (the same two), the
  // reorder with itself (every published app row), a like with itself (the app row and the like
  // row). Every other pair has one app row in common and nothing else: left out.
  int64_t forced_app = 0, forced_target = 0;
  // Grows across resets and is never set back, so each reset seeds its two apps under new names:
  // forced-1 with forced-target-1, then forced-2 with forced-target-2.
  int seeded = 0;
  // Finds the point where a side is held: a locking read of the app table. Both parts must be in
  // the statement, so the plain revision reads do not match, and neither does a lock on
  // workflow_app_versions, whose name does not contain "workflow_apps". The match is on exact
  // text, so a change in how the lock is written has to be repeated here.
  auto appLock = [](std::string_view sql) {
    return sql.find("workflow_apps") != std::string_view::npos &&
           sql.find("FOR UPDATE") != std::string_view::npos;
  };
  // Gives each side the same first lock and keeps a copy of its function, so the side can be
  // copied into several pairs. The context the sweep passes is dropped, and the bodies use the
  // fixture's ctx_.
  auto side = [&](std::string name, std::function<Status(const orm::Session&)> run) {
    return zts::ForcedSide{.name = std::move(name),
                           .first_lock = appLock,
                           .run = [run](const Context&, const orm::Session& s) { return run(s); }};
  };
  // forced_app is still 0 when this side is built. The lambda holds it by reference and reads it
  // when it runs, so it gets the app of the latest reset; a copy taken here would stay 0.
  const zts::ForcedSide update = side("UpdateWorkflowAppWithVersion", [&](const orm::Session& s) {
    WorkflowAppPO patch;
    patch.Title = "Forced";
    WorkflowAppVersionPO v = NewVersion(7, "published", "p-1", "c-1");
    return zts::SweepStatus(UpdateWorkflowAppWithVersion(On(s), ctx_, 7, forced_app, &patch, &v));
  });
  const zts::ForcedSide credit =
      side("BackfillWorkflowAppCreditCost", [&](const orm::Session& s) -> Status {
        // Asks for one candidate after the id just below the forced app: for app 42, one candidate
        // after 41. That is app 42 if it qualifies, otherwise a later app or none.
        ZELNOR_ASSIGN_OR_RETURN(
            std::vector<WorkflowAppCreditCandidate> got,
            ListPublicWorkflowAppCreditCandidates(On(s), ctx_, forced_app - 1, 1));
        // Makes sure the pair really meets on the forced app. If another app were filled instead,
        // the two sides would have no row in common and the pair would pass without testing
        // anything.
        if (got.empty() || !got[0].App || got[0].App->ID != forced_app) {
          return Errorf("the forced app is no credit candidate");
        }
        std::map<int64_t, int64_t> costs;
        for (const WorkflowAppVersionPO& v : got[0].Versions) costs[v.ID] = 10;
        return zts::SweepStatus(BackfillWorkflowAppCreditCost(On(s), ctx_, got[0], costs));
      });
  const zts::ForcedSide reorder =
      side("ReorderPublishedWorkflowApp", [&](const orm::Session& s) -> Status {
        // When this side is paired with itself, both copies ask for the same move, so they want
        // the same set of published app rows. The revisions are read by plain queries first, and
        // the side is held only at the reorder's own locking read.
        WorkflowAppReorderOption o;
        o.OperatorID = kOperator;
        o.AppID = forced_app;
        o.TargetAppID = forced_target;
        ZELNOR_ASSIGN_OR_RETURN(o.ExpectedRevision, revision(s, forced_app));
        ZELNOR_ASSIGN_OR_RETURN(o.TargetExpectedRevision, revision(s, forced_target));
        o.Placement = "before";
        return ReorderPublishedWorkflowApp(On(s), ctx_, o);
      });
  // Both copies act for user 11, so they share the like row as well as the app row. With two
  // different users they would have only the app row in common.
  const zts::ForcedSide like = side("SetWorkflowAppLiked", [&](const orm::Session& s) {
    return zts::SweepStatus(SetWorkflowAppLiked(On(s), ctx_, forced_app, 11, true));
  });
  // A fresh published homepage app of the owner for each order, its credit cost not filled,
  // and a fresh published app to reorder it against.
  auto reset = [&](const Context&) -> Status {
    // New apps for each order mean that what the last order wrote, a raised revision, a filled
    // cost or a like, cannot change what the next one locks. The null cost matters to the credit
    // side, which needs the forced app to be listed as a candidate.
    const std::string k = std::to_string(++seeded);
    forced_app = SeedPublished(7, "forced-" + k);
    SetApp(forced_app, {{"homepage_visible", true}, {"credit_cost_cent", orm::Arg(nullptr)}});
    forced_target = SeedPublished(7, "forced-target-" + k);
    return Seeded();
  };
  // Four writers against themselves and one mixed pair, update with credit fill, each with the
  // same reset. The sides are copied into the pairs, but their lambdas still refer to the locals
  // above.
  group.forced = {
      {.a = update, .b = update, .reset = reset}, {.a = update, .b = credit, .reset = reset},
      {.a = credit, .b = credit, .reset = reset}, {.a = reorder, .b = reorder, .reset = reset},
      {.a = like, .b = like, .reset = reset},
  };
  // Runs while the sessions, the app list, the counter and the forced ids are all in scope; the
  // group's lambdas refer to them, so it must not outlive this test body.
  zts::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

}  // namespace
}  // namespace zelnor::workflow
