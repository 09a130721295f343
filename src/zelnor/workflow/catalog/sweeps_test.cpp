// The workflow app catalogue's sweeps: its multi-statement writes faulted at every statement (the
// versioned writes with the guard off and on, likes, the owner actions, an administrator's review
// and the published-order move).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/status_matchers.h"
#include "zelnor/workflow/catalog/admin_testing.h"
#include "zelnor/workflow/catalog/lookups.h"
#include "zelnor/workflow/catalog/manage.h"
#include "zelnor/workflow/catalog/order.h"
#include "zelnor/workflow/catalog/versions.h"

namespace zelnor::workflow {
namespace {

namespace zts = ::zelnor::testsupport;
using testsupport::WorkflowAppPO;
using testsupport::WorkflowAppVersionPO;

const std::vector<std::string>& CatalogTables() {
  static const std::vector<std::string> tables = {"workflow_apps", "workflow_app_versions",
                                                  "workflow_app_likes", "workflow_app_audit_logs",
                                                  "workflow_app_translations"};
  return tables;
}

class CatalogSweepsTest : public testsupport::AdminCatalogTest {
 protected:
  Status Seeded() { return HasFailure() ? Errorf("the seed failed") : Ok(); }
  // Store on the sweep's session, with the fixture's account-deletion handle when the guard is on.
  Store On(const orm::Session& s) {
    Store store(s);
    if (guard_) SetAccountDeletionDatabase(&store, database::Database(s, false));
    return store;
  }
  bool guard_ = false;
  int64_t app_ = 0;
  int64_t other_ = 0;
  int64_t pending_ = 0;
};

TEST_F(CatalogSweepsTest, AtomicitySweep) {
  const std::vector<std::string> times = {"created_at", "updated_at"};
  // Each set-up starts at the same time, so that every run writes the same times.
  const Time start = clock_.Now();
  auto app = [&](const Context&) -> Status {
    clock_.Set(start);
    app_ = SeedApp(7, "app-1");
    return Seeded();
  };
  auto published = [&](const Context&) -> Status {
    clock_.Set(start);
    app_ = SeedPublished(7, "app-1");
    other_ = SeedPublished(8, "app-2", "p-2", "c-2");
    SetApp(app_, {{"sort_order", int64_t{0}}});
    SetApp(other_, {{"sort_order", int64_t{1}}});
    pending_ = AddVersion(app_, "pending_review");
    return Seeded();
  };
  auto create = [&](bool guard) {
    return zts::SweepRow{
        .operation = "CreateWorkflowAppWithVersion",
        .tables = CatalogTables(),
        .setup = [&, guard](const Context&) -> Status {
          guard_ = guard;
          return Ok();
        },
        .run = [&](const Context& ctx, const orm::Session& s) -> Status {
          WorkflowAppPO a = NewApp(7, "new-app", "public");
          WorkflowAppVersionPO v = NewVersion(7, "published");
          return CreateWorkflowAppWithVersion(On(s), ctx, &a, &v);
        },
        .volatile_columns = times,
    };
  };
  std::vector<zts::SweepRow> rows = {create(false)};
  rows.push_back({
      .operation = "UpdateWorkflowAppWithVersion",
      .tables = CatalogTables(),
      .setup = app,
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        WorkflowAppPO patch;
        patch.Title = "Renamed";
        patch.Visibility = "private";
        WorkflowAppVersionPO v = NewVersion(7, "published", "p-1", "c-1");
        return zts::SweepStatus(UpdateWorkflowAppWithVersion(On(s), ctx, 7, app_, &patch, &v));
      },
      .volatile_columns = times,
  });
  rows.push_back({
      .operation = "SetWorkflowAppLiked",
      .tables = CatalogTables(),
      .setup = app,
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        return zts::SweepStatus(SetWorkflowAppLiked(On(s), ctx, app_, 11, true));
      },
      .volatile_columns = times,
  });
  for (const char* action : {"delete", "make_public", "duplicate"}) {
    rows.push_back({
        .operation = "ManageWorkflowApp",
        .tables = CatalogTables(),
        .setup = app,
        .run = [&, action](const Context& ctx, const orm::Session& s) -> Status {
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
  zts::AtomicitySweep(db_, database_->dsn(), clock_.AsClock()).Expect("workflow/catalog", rows);
}

// The same writes under the account-deletion guard: the shared fence locks come first.
TEST_F(CatalogSweepsTest, GuardedAtomicitySweep) {
  GuardOn();
  std::vector<std::string> tables = CatalogTables();
  tables.push_back("account_deletion_fences");
  tables.push_back("projects");
  const std::vector<zts::SweepRow> rows = {
      {
          .operation = "CreateWorkflowAppWithVersion",
          .tables = tables,
          .setup = [&](const Context&) -> Status {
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

}  // namespace
}  // namespace zelnor::workflow
