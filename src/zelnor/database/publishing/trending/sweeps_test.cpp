// The trending templates in the store sweeps (tests/support): the paged lists through 1,000 rows
// tied on weight and creation time, and their plans at 10^5 rows.
#include "tests/support/store_sweeps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/database/publishing/trending/trending_testing.h"

namespace zelnor::database {
namespace {

using testsupport::PageByOffset;
using testsupport::PageRow;
using testsupport::TrendingTest;

Result<std::vector<std::string>> TrendingIDs(const Result<std::vector<TrendingTemplatePO>>& rows) {
  if (!rows) return Fail(rows.error());
  std::vector<std::string> ids;
  for (const TrendingTemplatePO& t : *rows) ids.push_back(std::to_string(t.ID));
  return ids;
}

// n published recipes of one category and tag, tied on weight and creation time, in one statement.
Status SeedTiedTrending(const orm::Session& s, const Context& ctx, int n) {
  Result<int64_t> r = s.Exec(
      ctx,
      "INSERT INTO trending_templates (slug, name, description, category, tags, sort_weight, "
      "is_published, created_at, updated_at) SELECT 'r' || g, 'recipe', '', 'dance', '{fun}', 5, "
      "true, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z' FROM generate_series(1, ?) g",
      n);
  if (!r) return Fail(r.error());
  return Ok();
}

TEST_F(TrendingTest, PagingSweep) {
  const std::vector<std::string> tables = {"trending_templates"};
  auto seed = [&](const Context& ctx, int n) { return SeedTiedTrending(db_, ctx, n); };
  const std::vector<PageRow> rows = {
      {
          .operation = "ListTrendingTemplates",
          .tables = tables,
          .seed = seed,
          .page = PageByOffset([&](const Context& ctx, int offset, int limit) {
            return TrendingIDs(ListTrendingTemplates(ops_, ctx, "dance", "fun", limit, offset));
          }),
      },
      {
          .operation = "ListAllTrendingTemplates",
          .tables = tables,
          .seed = seed,
          .page = PageByOffset([&](const Context& ctx, int offset, int limit) {
            return TrendingIDs(ListAllTrendingTemplates(ops_, ctx, limit, offset));
          }),
      },
      {
          // Pages are numbered from 1: the offset is a whole number of pages here.
          .operation = "ListTrendingTemplatesForAdmin",
          .tables = tables,
          .seed = seed,
          .page = PageByOffset(
              [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
                ListTrendingTemplatesForAdminParams p;
                p.PageSize = limit;
                p.Page = offset / limit + 1;
                p.IsPublished = true;
                Result<TrendingTemplatesAdminPage> page = ListTrendingTemplatesForAdmin(ops_, ctx, p);
                if (!page) return Fail(page.error());
                return TrendingIDs(page->Templates);
              }),
      },
  };
  testsupport::PagingSweep(db_).Expect("publishing/trending", rows);
}

}  // namespace
}  // namespace zelnor::database
