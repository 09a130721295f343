/*
 * Keeps one row per gateway request and turns its unmatched failures into samples. Live writes go
 * through an upsert whose conflict clause is built once by requestMerge and decides, column by
 * column, whether the incoming or the stored value survives. Historical rows take a separate path
 * that leaves an existing row alone, so a backfill cannot overwrite live data. Record texts are
 * checked before either kind of insert is sent. The sample query reads what both paths stored and
 * depends on the merge keeping error columns across later stages that carry none.
 */
#include "zelnor/database/operations/gatewayops/requests.h"

#include <string>
#include <utility>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/operations/gatewayops/records_internal.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// Rows per insert statement: 450 records go out as 200, 200 and 50.
constexpr size_t kHistoricalBatch = 200;
constexpr int kSamplesDefaultLimit = 100;
constexpr int kSamplesMaxLimit = 500;

// The phases whose failures make error samples.
const std::vector<std::string>& gatewaySampledPhases() {
  // The vector is allocated once and never freed, so the reference stays valid even while other
  // static objects are being destroyed at exit.
  static const std::vector<std::string>& phases = *new std::vector<std::string>{
      "submit",   "async_submit", "submission",
      "poll",     "async_poll",   "model_execution",
      "delivery", "download",     std::string(kGatewayPhaseHistoricalBackfill)};
  return phases;
}

// The stored value of a column in the DO UPDATE of the request upsert.
std::string storedRequestColumn(std::string_view column) {
  // Qualified with the table name, because inside DO UPDATE the stored row and the proposed row
  // both have a column of this name.
  return "\"gateway_request_records\".\"" + std::string(column) + "\"";
}
std::string newRequestColumn(std::string_view column) {
  return "EXCLUDED.\"" + std::string(column) + "\"";
}

// The merge of the request upsert: one assignment per column but id, request_id and created_at,
// in table order.
const orm::OnConflict& requestMerge() {
  // Built on the first call, under the language's guard for static initialisation, then shared
  // unchanged by every upsert.
  static const orm::OnConflict& merge = *new orm::OnConflict([] {
    enum class Rule { kNew, kNewUnlessEmpty, kErrorCode, kErrorText, kOptions, kNewAbove0 };
    // A column missing from this list keeps its stored value on conflict, so a new record column
    // needs a row here or later stages cannot change it.
    const std::pair<const char*, Rule> columns[] = {
        {"project_id", Rule::kNew},
        {"thread_id", Rule::kNew},
        {"user_id", Rule::kNew},
        {"environment", Rule::kNewUnlessEmpty},
        {"surface", Rule::kNew},
        {"mode", Rule::kNew},
        {"phase", Rule::kNew},
        {"capability", Rule::kNew},
        {"model", Rule::kNew},
        {"ability_key", Rule::kNew},
        {"provider", Rule::kNew},
        {"status", Rule::kNew},
        {"provider_task_id", Rule::kNew},
        {"error_code", Rule::kErrorCode},
        {"error_class", Rule::kErrorText},
        {"error_message", Rule::kErrorText},
        {"error_fingerprint", Rule::kErrorText},
        {"options_json", Rule::kOptions},
        {"retry_count", Rule::kNewAbove0},
        {"poll_count", Rule::kNew},
        {"matched_rule_id", Rule::kNewUnlessEmpty},
        {"matched_rule_revision", Rule::kNewAbove0},
        {"message_source", Rule::kNewUnlessEmpty},
        {"message_rule_id", Rule::kNewUnlessEmpty},
        {"message_rule_revision", Rule::kNewAbove0},
        {"submit_duration_ms", Rule::kNewAbove0},
        {"total_duration_ms", Rule::kNew},
        {"completed_at", Rule::kNew},
        {"updated_at", Rule::kNew},
    };
    const std::string failed(kGatewayRequestStatusFailed);
    const std::string status = newRequestColumn("status");
    orm::OnConflict c;
    c.columns = {"request_id"};
    for (const auto& [column, rule] : columns) {
      const std::string now = newRequestColumn(column);
      const std::string stored = storedRequestColumn(column);
      // Captures this iteration's now and stored by reference; the CASE falls back to the stored
      // value, so a rejected new value changes nothing.
      auto when = [&](const std::string& condition) {
        return "CASE WHEN " + condition + " THEN " + now + " ELSE " + stored + " END";
      };
      switch (rule) {
        case Rule::kNew:
          c.update.Set(column, orm::Expr(now));
          break;
        case Rule::kNewUnlessEmpty:
          c.update.Set(column, orm::Expr(when(now + " <> ''")));
          break;
        case Rule::kErrorCode:
          // The failed status is a bound argument for the question mark. With 500 stored, a
          // succeeded stage carrying 0 keeps 500, while a failed stage carrying 0 writes 0.
          c.update.Set(column, orm::Expr(when(now + " <> 0 OR " + status + " = ?"), failed));
          break;
        case Rule::kErrorText:
          c.update.Set(column, orm::Expr(when(now + " <> '' OR " + status + " = ?"), failed));
          break;
        case Rule::kOptions:
          // The text 'null' is treated like an empty one, so a stage without options does not wipe
          // those stored earlier.
          c.update.Set(column, orm::Expr(when(now + " <> '' AND " + now + " <> 'null'")));
          break;
        case Rule::kNewAbove0:
          // This is not a maximum: over a stored 2, a new 0 keeps 2, but a new 1 replaces it.
          c.update.Set(column, orm::Expr(when(now + " > 0")));
          break;
      }
    }
    return c;
  }());
  return merge;
}

}  // namespace

Status EnsureGatewayOperationsTables(const OperationsDatabase& db) {
  return db.DB.Transaction(Context::Background(), [](orm::Session& tx) -> Status {
    return tx.AutoMigrate<GatewayRequestRecordPO, GatewayRuleSetPO, GatewayBackfillRunPO,
                          GatewayRuleCandidatePO>(Context::Background());
  });
}

Status UpsertGatewayRequestRecord(const OperationsDatabase& db, const Context& ctx,
                                  GatewayRequestRecordPO* record) {
  // A blank request id would merge every request stored without one into one row.
  if (Status id = CheckCallerID("gateway request id", record->RequestID); !id)
    return Fail(id.error());
  // Runs before the statement, so a record whose texts are refused leaves the stored row
  // untouched.
  ZELNOR_RETURN_IF_ERROR(checkGatewayOpsRecordTexts(*record));
  Result<int64_t> n =
      db.DB.Model<GatewayRequestRecordPO>().OnConflict(requestMerge()).Create(ctx, record);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<GatewayRequestRecordPO> GatewayRequestRecordByRequestID(const OperationsDatabase& db,
                                                               const Context& ctx,
                                                               std::string_view request_id) {
  // Only a blank id is turned away here. Reading error() from the check relies on CheckCallerID
  // failing for every id that BlankID accepts as blank.
  if (BlankID(request_id)) return Fail(CheckCallerID("gateway request id", request_id).error());
  GatewayRequestRecordPO row;
  Status st =
      db.DB.Model<GatewayRequestRecordPO>().Where("request_id = ?", request_id).First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

Result<int64_t> InsertGatewayRequestRecordsIfMissing(const OperationsDatabase& db,
                                                     const Context& ctx,
                                                     std::vector<GatewayRequestRecordPO> records) {
  if (records.empty()) return 0;
  // All records are checked before the first insert, so a bad last record stops the whole call
  // with nothing written.
  for (const GatewayRequestRecordPO& r : records) {
    ZELNOR_RETURN_IF_ERROR(checkGatewayOpsRecordTexts(r));
  }
  // More than one batch runs in one transaction (the session's CreateInBatches).
  return db.DB.Model<GatewayRequestRecordPO>()
      .OnConflict(orm::OnConflict::DoNothing({"request_id"}))
      .CreateInBatches(ctx, &records, kHistoricalBatch);
}

Result<int64_t> NormalizeHistoricalGatewayRecordEnvironment(const OperationsDatabase& db,
                                                            const Context& ctx) {
  // Leaving out rows that are prod already keeps their updated_at and makes the answer count real
  // changes; a second run in a row changes 0.
  return db.DB.Model<GatewayRequestRecordPO>()
      .Where("phase = ? AND environment <> ?", kGatewayPhaseHistoricalBackfill,
             kGatewayEnvironmentProd)
      .Updates(ctx, orm::ColumnMap{{"environment", kGatewayEnvironmentProd}});
}

Result<std::vector<UnmatchedGatewayErrorSample>> ListUnmatchedGatewayErrorSamples(
    const OperationsDatabase& db, const Context& ctx, Time since, int limit) {
  // An out-of-range limit falls back to the default instead of being clamped: 501 gives 100, not
  // 500.
  if (limit < 1 || limit > kSamplesMaxLimit) limit = kSamplesDefaultLimit;
  std::vector<unmatchedGatewayErrorSampleRow> rows;
  // Arguments bind by position: surface, status, phase condition, since, limit. The third
  // placeholder stands for a whole condition built by IDIn, not a single value. Each MAX is taken
  // on its own, so one sample may combine the model of one row with the message of another. The
  // CASE yields 0 for fingerprints without a candidate, which sorts them ahead of the 1s, and the
  // closing fingerprint key makes ties come out in a fixed order.
  Status st = db.DB.Scan(
      ctx, &rows,
      "SELECT r.error_fingerprint AS fingerprint, MAX(r.ability_key) AS ability_key, "
      "MAX(r.model) AS model, MAX(r.provider) AS provider, MAX(r.phase) AS phase, "
      "MAX(r.error_code) AS error_code, MAX(r.error_class) AS error_class, "
      "MAX(r.error_message) AS sample_message, MAX(r.options_json) AS options_json, "
      "COUNT(*) AS occurrence_count, MIN(r.created_at) AS first_seen_at, "
      "MAX(r.updated_at) AS last_seen_at "
      "FROM gateway_request_records AS r "
      "WHERE r.surface = ? AND r.status = ? AND ? AND r.matched_rule_id = '' "
      "AND r.error_fingerprint <> '' AND r.ability_key <> '' AND r.error_code <> 0 "
      "AND r.error_message <> '' AND r.created_at >= ? "
      "GROUP BY r.error_fingerprint "
      "ORDER BY CASE WHEN EXISTS (SELECT 1 FROM gateway_rule_candidates AS c "
      "WHERE c.fingerprint = r.error_fingerprint) THEN 1 ELSE 0 END, "
      "MAX(r.updated_at) DESC, r.error_fingerprint "
      "LIMIT ?",
      kGatewaySurfaceWorkflowCanvas, kGatewayRequestStatusFailed,
      IDIn(db.DB, "r.phase", gatewaySampledPhases()), since, static_cast<int64_t>(limit));
  if (!st) return Fail(st.error());
  std::vector<UnmatchedGatewayErrorSample> samples;
  samples.reserve(rows.size());
  for (const unmatchedGatewayErrorSampleRow& row : rows) samples.push_back(row.Sample());
  return samples;
}

}  // namespace zelnor::database
