// The marketing set-ups in the atomicity sweep: each starts from no tables (the column add from
// an older videos table) and either completes or leaves the schema as it found it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/operations/marketing/schema.h"

namespace zelnor::database {
namespace {

using ::zelnor::testsupport::SweepRow;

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

// The columns, indexes and constraints of the tables as rows of a view, so that the sweep's dump
// of the view compares what a schema set-up created; a DELETE of the view (the sweep empties
// every table it dumps) changes nothing.
Status CreateSchemaView(const orm::Session& db, const Context& ctx, const std::string& view,
                        const std::vector<std::string>& tables) {
  std::string names = "ARRAY[";
  for (size_t i = 0; i < tables.size(); ++i) names += (i ? ",'" : "'") + tables[i] + "'";
  names += "]::text[]";
  return db.ExecScript(
      ctx,
      "CREATE OR REPLACE VIEW " + view +
          " AS SELECT 'column' AS kind, table_name::text AS tbl, column_name::text AS name, "
          "concat_ws(' ', data_type, character_maximum_length, is_nullable, column_default) AS def "
          "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = "
          "ANY(" +
          names +
          ") UNION ALL SELECT 'index', tablename::text, indexname::text, indexdef FROM pg_indexes "
          "WHERE schemaname = current_schema() AND tablename = ANY(" +
          names +
          ") UNION ALL SELECT 'constraint', c.relname::text, k.conname::text, "
          "pg_get_constraintdef(k.oid) FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid "
          "WHERE c.relnamespace = current_schema()::regnamespace AND c.relname = ANY(" +
          names + "); CREATE OR REPLACE FUNCTION " + view +
          "_keep() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NULL; END$$; "
          "CREATE OR REPLACE TRIGGER " +
          view + "_keep INSTEAD OF DELETE ON " + view + " FOR EACH ROW EXECUTE FUNCTION " + view +
          "_keep()");
}

// Drops the tables: a schema set-up's sweep starts from none.
Status DropTables(const orm::Session& db, const Context& ctx,
                  const std::vector<std::string>& tables) {
  std::string list;
  for (const std::string& t : tables) list += (list.empty() ? "" : ", ") + t;
  return db.ExecScript(ctx, "DROP TABLE IF EXISTS " + list + " CASCADE");
}

class MarketingSweepsTest : public ::zelnor::testsupport::PostgresSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_F(MarketingSweepsTest, AtomicitySweep) {
  ZELNOR_ASSERT_OK(CreateSchemaView(db_, ctx_, "marketing_topic_schema", TopicTables()));
  ZELNOR_ASSERT_OK(CreateSchemaView(db_, ctx_, "marketing_pricing_schema", PricingTables()));
  const std::vector<SweepRow> rows = {
      {
          .operation = "EnsureMarketingTopicTables",
          .tables = {"marketing_topic_schema"},
          .setup = [&](const Context& ctx) { return DropTables(db_, ctx, TopicTables()); },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            const Database db(s, false);
            return EnsureMarketingTopicTables(&db);
          },
      },
      {
          .operation = "EnsureMarketingTopicRemotionSourceColumn",
          .tables = {"marketing_topic_schema"},
          .setup = [&](const Context& ctx) -> Status {
            if (Status st = DropTables(db_, ctx, TopicTables()); !st) return Fail(st.error());
            const Database db(db_, false);
            if (Status st = EnsureMarketingTopicTables(&db); !st) return Fail(st.error());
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
          .setup = [&](const Context& ctx) { return DropTables(db_, ctx, PricingTables()); },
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
