// The listing's dialect branches (keyword ILIKE or LIKE, the marketing rules test) and the version
// filter on both dialects.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/workflow/catalog/listing.h"
#include "zelnor/workflow/catalog/templates_testing.h"

namespace zelnor::workflow {
namespace {

using database::WorkflowAppPO;
using database::WorkflowAppVersionPO;
using database::WorkflowTemplatePO;

// Each test runs once per dialect. PublicApp and Ids share the statement log with the test body,
// so a check on the recorded SQL has to take its copy before the next listing adds to the log.
class ListingDialectTest : public testsupport::TemplatesTest {
 protected:
  // A published public app of the template with its one published version.
  int64_t PublicApp(int64_t template_id, const std::string& snapshot) {
    const int64_t app = SeedApp(template_id, {.visibility = "public"});
    const int64_t version = SeedVersion(app, 1, snapshot);
    // The app has to exist before its version can name it, and the version's id is known only
    // after its insert, so the link to the published version is written last.
    ZELNOR_EXPECT_OK(db_.Model<WorkflowAppPO>()
                         .Where("id = ?", app)
                         .Updates(ctx_, {{"published_version_id", version}}));
    statements_.Clear();
    return app;
  }
  std::vector<int64_t> Ids(const ListWorkflowAppsOption& option) {
    Result<WorkflowAppList> got = ListWorkflowApps(*store_, ctx_, option);
    // A failed listing is reported here and also yields an empty list, so a case that wants no ids
    // cannot pass on an error.
    ZELNOR_EXPECT_OK(got);
    std::vector<int64_t> out;
    if (got) {
      for (const WorkflowAppPO& a : got->Apps) out.push_back(a.ID);
    }
    return out;
  }
};

TEST_P(ListingDialectTest, MarketingKeywordAndFilter) {
  const int64_t category = SeedCategory("Open", "published", 1);
  const int64_t shown = SeedTemplate({.category_id = category});
  const int64_t hidden = SeedTemplate({.category_id = category});
  // Both templates sit in the same category, which leaves this rule as the difference between them
  // for the marketing list.
  ZELNOR_ASSERT_OK(db_.Model<WorkflowTemplatePO>()
                       .Where("id = ?", hidden)
                       .Updates(ctx_, {{"rules", orm::Json(R"({"show_on_home":false})")}}));
  const int64_t a = PublicApp(shown, R"({"keep":true})");
  const int64_t b = PublicApp(hidden, R"({"keep":false})");

  EXPECT_EQ(Ids({.MarketingTemplates = true}), std::vector<int64_t>{a});

  // "App <shown id>" in another letter case; "%" and "_" in a keyword are the characters
  // themselves.
  statements_.Clear();
  const std::string keyword = "aPP " + std::to_string(shown);
  EXPECT_EQ(Ids({.Keyword = keyword}), std::vector<int64_t>{a});
  // Copied now because the listings below append to the log. The keyword condition is already in
  // the first statement, the count.
  const std::vector<std::string> sql = statements_.Sql();
  ASSERT_FALSE(sql.empty());
  // LIKE on PostgreSQL respects letter case and needs ILIKE to match "aPP"; SQLite's LIKE already
  // ignores the case of ASCII letters.
  EXPECT_EQ(sql.front().find("ILIKE") != std::string::npos, postgres()) << sql.front();
  // Taken as a wildcard, the trailing "%" would still match app a, and a lone "_" would match both
  // apps.
  EXPECT_EQ(Ids({.Keyword = keyword + "%"}), std::vector<int64_t>{});
  EXPECT_EQ(Ids({.Keyword = "_"}), std::vector<int64_t>{});

  ListWorkflowAppsOption filtered;
  filtered.VersionFilter = [](const WorkflowAppVersionPO& v) {
    return v.SnapshotJSON.text.find("true") != std::string::npos;
  };
  EXPECT_EQ(Ids(filtered), std::vector<int64_t>{a});
  filtered.VersionFilter = [](const WorkflowAppVersionPO&) { return true; };
  // Sorted so that the check covers which apps are kept and not their order. App b returns here
  // because its rule hides it from the marketing list alone.
  std::vector<int64_t> both = Ids(filtered);
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<int64_t>{a, b}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, ListingDialectTest, ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::workflow
