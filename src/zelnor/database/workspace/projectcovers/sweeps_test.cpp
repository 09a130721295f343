// The hides of the resource history under load: sixteen connections hide overlapping sets of new
// resources of one project, each set in its own order, and no pair deadlocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/mixed_load.h"
#include "zelnor/database/workspace/projectcovers/covers.h"

namespace zelnor::database {
namespace {

class ProjectCoversLoadTest : public testsupport::PostgresSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_F(ProjectCoversLoadTest, LockOrderSweep) {
  const Database setup(db_, false);
  ASSERT_TRUE(EnsureProjectResourceHistoryTable(&setup).ok());
  testsupport::MixedLoadOptions options;
  options.duration = std::chrono::milliseconds(2000);
  std::vector<Database> stores;
  for (int i = 0; i < options.workers; ++i) {
    Result<orm::Session> s = OpenSession();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    stores.emplace_back(*s, false);
  }
  // Every few calls move on to a project none has hidden in yet, so the inserts meet uncommitted
  // rows of each other instead of stored ones.
  std::atomic<int64_t> calls{0};
  const std::vector<testsupport::MixedLoadOp> ops = {{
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
  const testsupport::MixedLoadReport report =
      testsupport::RunMixedLoad(options, ops, [](const Error&) { return false; });
  int64_t run = 0;
  for (const auto& [name, n] : report.succeeded) run += n;
  std::printf("lock-order sweep workspace/projectcovers: %lld operations run, %lld deadlocks, %zu "
              "unexpected\n",
              static_cast<long long>(run), static_cast<long long>(report.deadlocks),
              report.unexpected.size() - static_cast<size_t>(report.deadlocks));
  EXPECT_EQ(report.deadlocks, 0);
  EXPECT_TRUE(report.unexpected.empty()) << report.unexpected.front();
  // Each project holds the union of what its calls hid, once per resource.
  Result<orm::ResultSet> dup = db_.Query(
      ctx_,
      "SELECT count(*) FROM (SELECT project_id, resource_id FROM project_resource_history_hides "
      "GROUP BY 1, 2 HAVING count(*) > 1) AS d");
  ASSERT_TRUE(dup.has_value()) << dup.error().Text();
  EXPECT_EQ(dup->At(0, 0).int_value(), 0);
}

}  // namespace
}  // namespace zelnor::database
