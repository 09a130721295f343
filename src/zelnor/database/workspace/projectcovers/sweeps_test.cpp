// The hides of the resource history under load: sixteen connections hide overlapping sets of new
// resources of one project, each set in its own order, and no pair deadlocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/projectcovers/covers.h"

namespace zelnor::database {
namespace {

class ProjectCoversLoadTest : public testsupport::PostgresSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

// The covers of 70,000 project ids: five projects with a cover each (and an older version that
// loses to it).
TEST_F(ProjectCoversLoadTest, IdListSweep) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<ResourceVersionV2Descriptor>(ctx_));
  const std::vector<testsupport::IdListRow> rows = {{
      .operation = "GetLatestProjectCoverResources",
      .tables = {"resource_versions_v2"},
      .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
        std::vector<ResourceVersionV2Descriptor> versions;
        std::vector<std::string> projects;
        for (int i = 1; i <= 5; ++i) {
          projects.push_back("p" + std::to_string(i));
          for (int age : {1, 2}) {
            ResourceVersionV2Descriptor v;
            v.ProjectID = projects.back();
            v.ResourceID = "r" + std::to_string(i) + "-" + std::to_string(age);
            v.VersionID = "default";
            v.Status = "ready";
            v.MediaType = "image";
            v.OSSKey = "key";
            v.Metadata = "{}";
            v.CreatedAt = Time::FromUnix(1800000000 - age, 0);
            v.UpdatedAt = v.CreatedAt;
            versions.push_back(std::move(v));
          }
        }
        ZELNOR_RETURN_IF_ERROR(db_.CreateInBatches(ctx, &versions, 100));
        return projects;
      },
      .call = [&](const Context& ctx,
                  std::span<const std::string> ids) -> Result<std::vector<std::string>> {
        ZELNOR_ASSIGN_OR_RETURN(auto covers,
                                GetLatestProjectCoverResources(Database(db_, false), ctx, ids));
        std::vector<std::string> out;
        for (const auto& [project, cover] : covers) {
          if (cover.ResourceID != "r" + project.substr(1) + "-1") {
            return Fail(Errorf("project %s: cover %s", project, cover.ResourceID));
          }
          out.push_back(project);
        }
        return out;
      },
  }};
  testsupport::IdListSweep(db_).Expect("workspace/projectcovers", rows);
}

TEST_F(ProjectCoversLoadTest, LockOrderSweep) {
  const Database setup(db_, false);
  ZELNOR_ASSERT_OK(EnsureProjectResourceHistoryTable(&setup));
  testsupport::LockOrderGroup group{.name = "workspace/projectcovers"};
  std::vector<Database> stores;
  for (int i = 0; i < group.options.workers; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    stores.emplace_back(*s, false);
  }
  // Every few calls move on to a project none has hidden in yet, so the inserts meet uncommitted
  // rows of each other instead of stored ones.
  std::atomic<int64_t> calls{0};
  group.ops = {{
      .name = "HideProjectResourcesFromHistory",
      .run = [&](int worker, std::mt19937_64& rng) -> Status {
        const std::string project = "p-" + std::to_string(calls.fetch_add(1) / 4);
        std::vector<std::string> ids;
        for (int i = 0; i < 24; ++i) ids.push_back("r-" + std::to_string(i));
        std::shuffle(ids.begin(), ids.end(), rng);
        ids.resize(16);
        return HideProjectResourcesFromHistory(stores[worker], ctx_, project, ids, worker + 1);
      },
  }};
  group.tolerated = [](const Error&) { return false; };
  // Each project holds what its calls hid, once per resource.
  group.invariants = [&](const Context& ctx) -> std::vector<std::string> {
    Result<orm::ResultSet> dup =
        db_.Query(ctx,
                  "SELECT count(*) FROM (SELECT project_id, resource_id FROM "
                  "project_resource_history_hides GROUP BY 1, 2 HAVING count(*) > 1) AS d");
    if (!dup) return {dup.error().Text()};
    if (dup->At(0, 0).int_value() != 0) return {"a resource hidden twice in one project"};
    return {};
  };
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// The ids a hide stores: refused before any statement when PostgreSQL cannot store them, otherwise
// stored whole (and read back). Every id of the family is trimmed by contract, so a padded id names
// the same project or resource and the blank-id cases do not apply.
TEST_F(ProjectCoversLoadTest, TextSweep) {
  const Database store(db_, false);
  ZELNOR_ASSERT_OK(EnsureProjectResourceHistoryTable(&store));
  const std::vector<std::string> tables = {"project_resource_history_hides"};
  auto invalid = [](const Error& e) { return e.Is(ErrProjectResourceHistoryTextNotStorable); };
  using Text = Result<std::optional<std::string>>;
  auto hidden = [&](const Context& ctx, const std::string& project) -> Text {
    ZELNOR_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                            ListHiddenProjectResourceIDs(store, ctx, project));
    if (ids.size() != 1) return Fail(Errorf("%d hidden resources", ids.size()));
    return std::optional<std::string>(ids[0]);
  };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "HideProjectResourcesFromHistory",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            const std::vector<std::string> ids = {text};
            ZELNOR_RETURN_IF_ERROR(HideProjectResourcesFromHistory(store, ctx, "p1", ids, 7));
            return hidden(ctx, "p1");
          },
          .invalid = invalid,
      },
      {
          .operation = "HideProjectResourcesFromHistory (project id)",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            const std::vector<std::string> ids = {"r1"};
            ZELNOR_RETURN_IF_ERROR(HideProjectResourcesFromHistory(store, ctx, text, ids, 7));
            std::vector<std::string> got;
            ZELNOR_RETURN_IF_ERROR(
                db_.Scan(ctx, &got, "SELECT project_id FROM project_resource_history_hides"));
            if (got.size() != 1) return Fail(Errorf("%d hides", got.size()));
            return std::optional<std::string>(got[0]);
          },
          .invalid = invalid,
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("workspace/projectcovers", texts);
}

}  // namespace
}  // namespace zelnor::database
