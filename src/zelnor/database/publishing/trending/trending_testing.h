// Test helpers of the trending templates (test binaries only).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/trending/records.h"
#include "zelnor/database/publishing/trending/trending.h"

namespace zelnor::testsupport {}  // namespace zelnor::testsupport

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

// A fresh PostgreSQL database with the trending table, and the operations handle on it.
class TrendingTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ops_ = OperationsDatabase(db_, false);
    Status st = EnsureTrendingTemplatesTable(ops_);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }

  // Inserts a recipe with the given slug, weight and publication flag.
  TrendingTemplatePO Seed(const std::string& slug, int weight = 0, bool published = true,
                          const std::string& category = "", std::vector<std::string> tags = {}) {
    TrendingTemplatePO t;
    t.Slug = slug;
    t.Name = "name " + slug;
    t.Description = "about " + slug;
    t.SortWeight = weight;
    t.IsPublished = published;
    t.Category = category;
    t.Tags = StringArray(std::move(tags));
    Status st = CreateTrendingTemplate(ops_, ctx_, &t);
    ZELNOR_EXPECT_OK(st);
    return t;
  }

  std::vector<std::string> Slugs(const std::vector<TrendingTemplatePO>& rows) {
    std::vector<std::string> out;
    for (const TrendingTemplatePO& r : rows) out.push_back(r.Slug);
    return out;
  }

  // slug=weight of every row, by id.
  std::vector<std::string> Weights() {
    std::vector<std::string> rows;
    Status st = db_.Scan(ctx_, &rows,
                         "SELECT slug || '=' || sort_weight FROM trending_templates ORDER BY id");
    ZELNOR_EXPECT_OK(st);
    return rows;
  }

  const Context ctx_ = Context::Background();
  OperationsDatabase ops_;
};

}  // namespace zelnor::database::testsupport
