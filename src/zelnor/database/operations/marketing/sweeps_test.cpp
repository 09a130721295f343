// The marketing set-ups in the atomicity sweep: each starts from no tables (the column add from
// an older videos table) and either completes or leaves the schema as it found it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/schema_view.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/operations/marketing/schema.h"

namespace zelnor::database {
namespace {

using ::zelnor::testsupport::SweepRow;

// The set-ups drop exactly the tables that the schema view below is built from, so a table added
// here is both watched and reset. The static is built on the first call, and later calls return
// the same vector.
const std::vector<std::string>& TopicTables() {
  static const std::vector<std::string> tables = {"marketing_topics", "marketing_topic_videos",
                                                  "marketing_topic_assets"};
  return tables;
}
const std::vector<std::string>& PricingTables() {
  static const std::vector<std::string> tables = {
      "model_pricing_versions", "model_price_rules", "model_price_campaigns",
      "model_pricing_publications", "model_pricing_audit_logs"};
  return tables;
}

class MarketingSweepsTest : public ::zelnor::testsupport::PostgresSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_F(MarketingSweepsTest, AtomicitySweep) {
  // Both views come before the rows because each row names one of them in its tables field. The
  // topic view serves two rows, the pricing view one.
  ZELNOR_ASSERT_OK(
      testsupport::CreateSchemaView(db_, ctx_, "marketing_topic_schema", TopicTables()));
  ZELNOR_ASSERT_OK(
      testsupport::CreateSchemaView(db_, ctx_, "marketing_pricing_schema", PricingTables()));
  const std::vector<SweepRow> rows = {
      {
          .operation = "EnsureMarketingTopicTables",
          .tables = {"marketing_topic_schema"},
          .setup =
              [&](const Context& ctx) { return testsupport::DropTables(db_, ctx, TopicTables()); },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            // The Database wraps the session handed in by the sweep, not db_, so the statements
            // under test run on that session while the set-ups use the fixture's own.
            const Database db(s, false);
            return EnsureMarketingTopicTables(&db);
          },
      },
      {
          .operation = "EnsureMarketingTopicRemotionSourceColumn",
          .tables = {"marketing_topic_schema"},
          .setup = [&](const Context& ctx) -> Status {
            // The older schema is made in three steps: drop the topic tables, create them in their
            // present form, then take remotion_source away. Without the last step the operation
            // would find its column already there and have nothing to add.
            if (Status st = testsupport::DropTables(db_, ctx, TopicTables()); !st)
              return Fail(st.error());
            const Database db(db_, false);
            if (Status st = EnsureMarketingTopicTables(&db); !st) return Fail(st.error());
            // IF EXISTS lets the script pass even when the table was created without the column.
            return db_.ExecScript(
                ctx, "ALTER TABLE marketing_topic_videos DROP COLUMN IF EXISTS remotion_source");
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            const Database db(s, false);
            return EnsureMarketingTopicRemotionSourceColumn(&db, ctx);
          },
      },
      {
          .operation = "EnsureModelPricingTables",
          .tables = {"marketing_pricing_schema"},
          .setup =
              [&](const Context& ctx) {
                // The drop leaves no pricing tables behind, so the run has to create them all.
                return testsupport::DropTables(db_, ctx, PricingTables());
              },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            const Database db(s, false);
            return EnsureModelPricingTables(&db);
          },
      },
  };
  ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("operations/marketing", rows);
}

}  // namespace
}  // namespace zelnor::database
