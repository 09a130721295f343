// The trending templates in the store sweeps (tests/support): the paged lists through 1,000 rows
// tied on weight and creation time, and their plans at 10^5 rows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/plan_sweep.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/publishing/trending/trending_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::PageByOffset;
using testsupport::PageRow;
using testsupport::TrendingTest;

// Turns a list result into its ids as strings, in row order, and passes a failed list on as the
// same error. Taking the whole Result lets the callers below wrap a list call directly.
Result<std::vector<std::string>> TrendingIDs(const Result<std::vector<TrendingTemplatePO>>& rows) {
  if (!rows) return Fail(rows.error());
  std::vector<std::string> ids;
  for (const TrendingTemplatePO& t : *rows) ids.push_back(std::to_string(t.ID));
  return ids;
}

// n published recipes of one category and tag, tied on weight and creation time, in one statement.
Status SeedTiedTrending(const orm::Session& s, const Context& ctx, int n) {
  // The slugs differ ('r1', 'r2' and so on), but weight and creation time are the same in each
  // row, which leaves the id as the one sort key that can order them.
  Result<int64_t> r = s.Exec(
      ctx,
      "INSERT INTO trending_templates (slug, name, description, category, tags, sort_weight, "
      "is_published, created_at, updated_at) SELECT 'r' || g, 'recipe', '', 'dance', '{fun}', 5, "
      "true, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z' FROM generate_series(1, ?) g",
      n);
  if (!r) return Fail(r.error());
  return Ok();
}

// Runs the three paged lists over the same tied rows, where a sort without a unique last key could
// repeat or lose rows between pages.
TEST_F(TrendingTest, PagingSweep) {
  const std::vector<std::string> tables = {"trending_templates"};
  auto seed = [&](const Context& ctx, int n) { return SeedTiedTrending(db_, ctx, n); };
  const std::vector<PageRow> rows = {
      {
          .operation = "ListTrendingTemplates",
          .tables = tables,
          .seed = seed,
          .page = PageByOffset([&](const Context& ctx, int offset, int limit) {
            // The callback receives offset before limit, while the list functions take limit
            // before offset. Category and tag match what the seed writes, so the filters keep
            // every seeded row.
            return TrendingIDs(ListTrendingTemplates(ops_, ctx, "dance", "fun", limit, offset));
          }),
      },
      {
          .operation = "ListAllTrendingTemplates",
          .tables = tables,
          .seed = seed,
          .page = PageByOffset([&](const Context& ctx, int offset, int limit) {
            // Has no filter, so it returns whatever the table holds, published or not.
            return TrendingIDs(ListAllTrendingTemplates(ops_, ctx, limit, offset));
          }),
      },
      {
          // Pages are numbered from 1: the offset is a whole number of pages here.
          .operation = "ListTrendingTemplatesForAdmin",
          .tables = tables,
          .seed = seed,
          .page = PageByOffset([&](const Context& ctx, int offset,
                                   int limit) -> Result<std::vector<std::string>> {
            ListTrendingTemplatesForAdminParams p;
            p.PageSize = limit;
            // Offset 40 with limit 20 gives page 3, which the list turns back into offset (3 - 1)
            // * 20 = 40. An offset of 30 would give page 2 and start at row 20 instead, so offsets
            // must be multiples of the limit.
            p.Page = offset / limit + 1;
            // Each seeded row is published, so this filter runs without removing any of them.
            p.IsPublished = true;
            Result<TrendingTemplatesAdminPage> page = ListTrendingTemplatesForAdmin(ops_, ctx, p);
            if (!page) return Fail(page.error());
            return TrendingIDs(page->Templates);
          }),
      },
  };
  testsupport::PagingSweep(db_).Expect("publishing/trending", rows);
}

TEST_F(TrendingTest, PlanSweep) {
  const std::vector<std::string> tables = {"trending_templates"};
  // 10^5 published recipes of one category and tag, tied on weight and creation time.
  auto seed = [&](const Context& ctx) { return SeedTiedTrending(db_, ctx, 100000); };
  const std::vector<testsupport::PlanRow> rows = {
      {
          .operation = "ListTrendingTemplates",
          .tables = tables,
          .seed = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Runs on the session passed in rather than on ops_, so the statement goes through the
            // sweep's own session. The limit of 60 given below is the offset of 40 plus the page
            // of 20, the rows an ordered walk has to pass.
            Result<std::vector<TrendingTemplatePO>> page =
                ListTrendingTemplates(OperationsDatabase(s, false), ctx, "dance", "fun", 20, 40);
            if (!page) return Fail(page.error());
            return Ok();
          },
          .limit = 60,
      },
      {
          .operation = "ListAllTrendingTemplates",
          .tables = tables,
          .seed = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The first page without filters: offset 0 plus 20 rows gives the limit of 20 below.
            Result<std::vector<TrendingTemplatePO>> page =
                ListAllTrendingTemplates(OperationsDatabase(s, false), ctx, 20, 0);
            if (!page) return Fail(page.error());
            return Ok();
          },
          .limit = 20,
      },
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/trending", rows);
}

TEST_F(TrendingTest, TextSweep) {
  const std::vector<std::string> tables = {"trending_templates"};
  // Matches by identity and not by message, because the check puts the field name in front of the
  // error it wraps.
  auto invalid = [](const Error& e) { return e.Is(ErrTrendingTemplateInvalidText); };
  // Reads the name back from the database, so the sweep sees what was stored and not what the
  // record in memory still holds.
  auto stored = [&](const Context& ctx, int64_t id) -> Result<std::optional<std::string>> {
    ZELNOR_ASSIGN_OR_RETURN(TrendingTemplatePO t, GetTrendingTemplateByID(ops_, ctx, id));
    return std::optional<std::string>(t.Name);
  };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateTrendingTemplate",
          .tables = tables,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            TrendingTemplatePO t{.Slug = "s", .Name = text};
            // A refused text returns here. For an accepted one, the call has set t.ID, which the
            // next line uses for reading back.
            ZELNOR_RETURN_IF_ERROR(CreateTrendingTemplate(ops_, ctx, &t));
            return stored(ctx, t.ID);
          },
          .invalid = invalid,
      },
      {
          .operation = "SaveTrendingTemplate",
          .tables = tables,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // Unlike the create row, the id is set beforehand. This callback inserts nothing
            // itself, so the save has to leave a row under id 7 for the read to find.
            TrendingTemplatePO t{.ID = 7, .Slug = "s", .Name = text};
            ZELNOR_RETURN_IF_ERROR(SaveTrendingTemplate(ops_, ctx, &t));
            return stored(ctx, t.ID);
          },
          .invalid = invalid,
      },
  };
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetTrendingTemplateBySlug",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            // Returns the slug of a row that exists, which gives the sweep a value that must be
            // found beside the blank ones.
            TrendingTemplatePO t{.Slug = "dance", .Name = "Dance"};
            ZELNOR_RETURN_IF_ERROR(CreateTrendingTemplate(ops_, ctx, &t));
            return t.Slug;
          },
          .call = [&](const Context& ctx, const std::string& slug) -> Result<bool> {
            Result<TrendingTemplatePO> t = GetTrendingTemplateBySlug(ops_, ctx, slug);
            if (!t) {
              // Not found is an answer here, not a failure: it becomes false, while any other
              // error still fails the call.
              if (t.error().Is(orm::ErrRecordNotFound)) return false;
              return Fail(t.error());
            }
            return true;
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("publishing/trending", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database
