/*
 * Creates the tables described by the records and adds what those descriptions do not carry: the
 * multi-column and partial unique indexes, and one column for older tables. Each entry point tests
 * the handle first and then works through db->DB. Inside a transaction the lambda's failed Status
 * is what undoes the earlier steps, so an error there must be returned, not swallowed.
 */
#include "zelnor/database/operations/marketing/schema.h"

#include <chrono>
#include <string>

#include "zelnor/database/operations/marketing/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

constexpr auto kRemotionColumnBound = std::chrono::seconds(30);

// The null test must come first, since the second half reads through db.
bool marketingSessionAbsent(const Database* db) { return db == nullptr || !db->DB.IsOpen(); }

std::string marketingUniqueIndexStatement(const MarketingTopicUniqueIndex& index) {
  // IF NOT EXISTS compares the name only, so a changed column list or predicate needs a new index
  // name to take effect on an existing database.
  std::string sql = "CREATE UNIQUE INDEX IF NOT EXISTS " + std::string(index.name) + " ON " +
                    std::string(index.table) + " (" + std::string(index.columns) + ")";
  if (!index.where.empty()) sql += " WHERE " + std::string(index.where);
  return sql;
}

}  // namespace

Status EnsureMarketingTopicTables(const Database* db) {
  if (marketingSessionAbsent(db)) return Ok();
  const Context ctx = Context::Background();
  return db->DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Status st = tx.AutoMigrate<MarketingTopicPO, MarketingTopicVideoPO, MarketingTopicAssetPO>(ctx);
    if (!st) return Fail(st.error());
    for (const MarketingTopicUniqueIndex& index : kMarketingTopicUniqueIndexes) {
      Result<int64_t> n = tx.Exec(ctx, marketingUniqueIndexStatement(index));
      if (!n) return Fail(n.error());
    }
    return Ok();
  });
}

Status EnsureMarketingTopicRemotionSourceColumn(const Database* db, const Context& ctx) {
  if (marketingSessionAbsent(db)) return Errorf("专题视频数据库未初始化");
  auto [bounded, cancel] = WithTimeout(ctx, kRemotionColumnBound);
  const std::string table(MarketingTopicVideoPO::TableName());
  // The lambda gives its many returns one exit, so cancel() below runs on each path.
  Status result = [&]() -> Status {
    Result<bool> has_table = db->DB.HasTable(bounded, table);
    if (!has_table) return Fail(has_table.error());
    if (!*has_table) return bounded.Err();
    Result<bool> has_column = db->DB.HasColumn(bounded, table, "remotion_source");
    if (!has_column) return Fail(has_column.error());
    if (*has_column) return bounded.Err();
    Result<int64_t> added =
        db->DB.Exec(bounded, "ALTER TABLE marketing_topic_videos ADD COLUMN remotion_source jsonb");
    if (added) return Ok();
    // Another instance may have added it first.
    Result<bool> now_has = db->DB.HasColumn(bounded, table, "remotion_source");
    // If this check fails too, the error of the ALTER is still the one reported.
    if (now_has && *now_has) return Ok();
    return Errorf("添加 marketing_topic_videos.remotion_source: %w", added.error());
  }();
  cancel();
  return result;
}

Status EnsureModelPricingTables(const Database* db) {
  if (marketingSessionAbsent(db)) return Errorf("pricing database unavailable");
  return db->DB.Transaction(Context::Background(), [](orm::Session& tx) -> Status {
    return tx.AutoMigrate<ModelPricingVersionPO, ModelPriceRulePO, ModelPriceCampaignPO,
                          ModelPricingPublicationPO, ModelPricingAuditLogPO>(Context::Background());
  });
}

}  // namespace zelnor::database
