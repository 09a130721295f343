// Schema set-up of the marketing-topic and model-pricing tables on the main database. Each may run
// at every start: the migration only adds (tables, columns, single-column indexes) and every index
// statement is IF NOT EXISTS. The topic and the pricing set-ups each run in one transaction, so a
// failed one leaves nothing of its own; the column add is one statement.
//
// Lock order: none of our own (no fence keys, no advisory lock, no row lock); each set-up takes
// only the catalogue locks of its DDL, on its own tables.
//
// sweep replay: exempt EnsureMarketingTopicTables, a schema set-up: no key to replay
// sweep replay: exempt EnsureMarketingTopicRemotionSourceColumn, a schema set-up: no key to replay
// sweep replay: exempt EnsureModelPricingTables, a schema set-up: no key to replay
// sweep text: none, schema set-ups only
// sweep lockorder: none, schema set-ups only
//
// The marketing set-up runs its eight unique indexes as statements after the migration; the
// remotion_source add is bounded by 30 s and reconciles a concurrent add by checking the column
// again.
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Migrates the three topic tables, then creates the eight unique indexes
// (kMarketingTopicUniqueIndexes), one statement each in order, all in one transaction; the first
// failure is returned, the later statements are not run and nothing of the set-up is kept. An
// absent handle or session: success, nothing done.
Status EnsureMarketingTopicTables(const Database* db);

// Adds the jsonb column remotion_source to an older marketing_topic_videos, bounded by 30 s from
// ctx. No table, or the column present: the bounded context's error (nil while it lives). When the
// add fails but the column exists afterwards (another instance added it), success; otherwise
// "添加 marketing_topic_videos.remotion_source: %w". An absent handle or session fails with
// "专题视频数据库未初始化".
Status EnsureMarketingTopicRemotionSourceColumn(const Database* db, const Context& ctx);

// Migrates model_pricing_versions, model_price_rules, model_price_campaigns,
// model_pricing_publications and model_pricing_audit_logs, in this order, in one transaction. An
// absent handle or session fails with "pricing database unavailable".
Status EnsureModelPricingTables(const Database* db);

}  // namespace zelnor::database
