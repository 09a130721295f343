// The trending templates' writes of more than one statement, each faulted at every statement
// (tests/support's sweep): the table set-up, the weight batch and the save of an id without a row.
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/trending/trending_testing.h"

namespace zelnor::database {
namespace {

using testsupport::TrendingTest;

// The shape of the trending table (its columns and indexes) as the rows of a view that the sweep
// dumps like a table: a set-up half made differs from none and from a whole one. Deleting from the
// view (the sweep's restore) does nothing.
constexpr std::string_view kTrendingShapeView =
    "CREATE VIEW sweep_trending_shape AS "
    "SELECT 'column' AS kind, column_name::text || ' ' || data_type AS what "
    "FROM information_schema.columns WHERE table_schema = current_schema() "
    "AND table_name = 'trending_templates' "
    "UNION ALL SELECT 'index', indexdef FROM pg_indexes WHERE schemaname = current_schema() "
    "AND tablename = 'trending_templates';"
    "CREATE RULE sweep_trending_shape_keep AS ON DELETE TO sweep_trending_shape DO INSTEAD NOTHING";

TEST_F(TrendingTest, AtomicitySweep) {
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, std::string(kTrendingShapeView)));
  auto seedThree = [&](const Context&) -> Status {
    Seed("a", 1);
    Seed("b", 2);
    Seed("c", 3);
    return HasFailure() ? Errorf("the seed failed") : Ok();
  };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "EnsureTrendingTemplatesTable",
          .tables = {"sweep_trending_shape"},
          .setup = [&](const Context& ctx) -> Status {
            Result<int64_t> n = db_.Exec(ctx, "DROP TABLE IF EXISTS trending_templates");
            if (!n) return Fail(n.error());
            return Ok();
          },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            return EnsureTrendingTemplatesTable(OperationsDatabase(s, false));
          },
      },
      {
          .operation = "BatchUpdateSortWeights",
          .tables = {"trending_templates"},
          .setup = seedThree,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return BatchUpdateSortWeights(OperationsDatabase(s, false), ctx,
                                          {{1, 30}, {2, 20}, {3, 10}, {99, 5}});
          },
      },
      {
          // An id without a row: the UPDATE finds nothing, then the record is inserted.
          .operation = "SaveTrendingTemplate",
          .tables = {"trending_templates"},
          .setup = seedThree,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            TrendingTemplatePO t{.ID = 42, .Slug = "saved", .Name = "Saved"};
            return SaveTrendingTemplate(OperationsDatabase(s, false), ctx, &t);
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/trending", rows);
}

}  // namespace
}  // namespace zelnor::database
