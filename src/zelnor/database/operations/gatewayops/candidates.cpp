/*
 * Writes, leases and reads the rows of gateway_rule_candidates, keeping nothing between calls but
 * one shared conflict clause. A row enters through the upsert, is found by the analysis list,
 * taken by the claim, and then changed through the column-map update. List and claim test the same
 * condition in separate statements, so a listed row may be gone to another worker by the time it
 * is claimed; the claim's answer decides. Blank fingerprints are turned away before a statement is
 * built.
 */
#include "zelnor/database/operations/gatewayops/candidates.h"

#include <string>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/operations/gatewayops/records_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// An analysis limit out of range falls back to the default instead of being clamped: 100 is kept,
// 101 gives 20.
constexpr int kAnalysisDefaultLimit = 20;
constexpr int kAnalysisMaxLimit = 100;
// Pages follow the same fallback: 200 is kept, 201 gives 50.
constexpr int kCandidatePageDefault = 50;
constexpr int kCandidatePageMax = 200;

// The refresh of a stored candidate by a new sample.
const orm::OnConflict& candidateRefresh() {
  // Built once, on the first call, under C++'s thread-safe static initialisation, and never
  // destroyed, so the reference stays valid during program exit.
  static const orm::OnConflict& refresh = *new orm::OnConflict([] {
    orm::OnConflict c;
    // ON CONFLICT needs a unique index on exactly this column; without it the database rejects the
    // statement.
    c.columns = {"fingerprint"};
    // A column missing here keeps its stored value on a conflict. Adding an analysis or review
    // column would let the next sample overwrite a worker's or operator's result.
    for (const char* column :
         {"ability_key", "model", "provider", "phase", "error_code", "error_class",
          "sample_message", "options_json", "occurrence_count", "last_seen_at", "updated_at"}) {
      // EXCLUDED is the row the insert proposed, so a stored occurrence_count of 4 met by a sample
      // with 2 ends as 2. The name is joined into SQL text, so it must stay one of the literals
      // above.
      c.update.Set(column, orm::Expr("EXCLUDED.\"" + std::string(column) + "\""));
    }
    // The table-qualified name reads the stored status, not the incoming one; the caller's status
    // therefore counts on a first insert alone. The arguments fill the placeholders in order:
    // covered is compared, pending is written.
    c.update.Set("status", orm::Expr("CASE WHEN \"gateway_rule_candidates\".\"status\" = ? "
                                     "THEN ? ELSE \"gateway_rule_candidates\".\"status\" END",
                                     std::string(kGatewayCandidateCovered),
                                     std::string(kGatewayCandidatePending)));
    return c;
  }());
  return refresh;
}

}  // namespace

Status UpsertGatewayRuleCandidate(const OperationsDatabase& db, const Context& ctx,
                                  GatewayRuleCandidatePO* candidate) {
  // A blank fingerprint would fold every candidate stored without one into one row.
  if (Status id = CheckCallerID("gateway rule candidate fingerprint", candidate->Fingerprint);
      !id) {
    return Fail(id.error());
  }
  ZELNOR_RETURN_IF_ERROR(checkGatewayOpsRecordTexts(*candidate));
  Result<int64_t> n =
      db.DB.Model<GatewayRuleCandidatePO>().OnConflict(candidateRefresh()).Create(ctx, candidate);
  // The row count is dropped, so a caller cannot tell an insert from a refresh.
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::vector<GatewayRuleCandidatePO>> ListGatewayRuleCandidatesForAnalysis(
    const OperationsDatabase& db, const Context& ctx, Time stale_before, int limit) {
  if (limit < 1 || limit > kAnalysisMaxLimit) limit = kAnalysisDefaultLimit;
  // The comparison is strict: a claim started exactly at stale_before is still held. Ordering by
  // id after last_seen_at settles ties, so the limit cuts at a definite row.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<GatewayRuleCandidatePO> rows,
      db.DB.Model<GatewayRuleCandidatePO>()
          .Where("status = ? OR (status = ? AND analysis_started_at < ?)", kGatewayCandidatePending,
                 kGatewayCandidateAnalyzing, stale_before)
          .Order("last_seen_at DESC")
          .Order("id DESC")
          .Limit(limit)
          .All(ctx));
  return rows;
}

// Condition and write share one UPDATE, which is what makes the claim exclusive. With now 12:00
// and stale_before 11:50, a claim from 11:45 is taken over; a second worker with the same times
// then finds a start of 12:00, not before 11:50, and changes nothing. This needs stale_before to
// be no later than now.
Result<bool> ClaimGatewayRuleCandidate(const OperationsDatabase& db, const Context& ctx,
                                       std::string_view fingerprint, Time now, Time stale_before) {
  if (BlankID(fingerprint)) return false;
  Result<int64_t> changed =
      db.DB.Model<GatewayRuleCandidatePO>()
          .Where("fingerprint = ?", fingerprint)
          .Where("status = ? OR (status = ? AND analysis_started_at < ?)", kGatewayCandidatePending,
                 kGatewayCandidateAnalyzing, stale_before)
          .UpdateColumns(ctx, orm::ColumnMap{
                                  {"status", kGatewayCandidateAnalyzing},
                                  {"analysis_started_at", now},
                                  {"analysis_error", ""},
                                  {"updated_at", now},
                              });
  if (!changed) return Fail(changed.error());
  // The fingerprint is unique, so the count is 0 or 1. Zero covers a missing row, a claim still
  // held and a status that cannot be claimed, without telling them apart.
  return *changed == 1;
}

Result<GatewayRuleCandidatePO> GatewayRuleCandidateByID(const OperationsDatabase& db,
                                                        const Context& ctx, int64_t id) {
  GatewayRuleCandidatePO row;
  Status st = db.DB.Model<GatewayRuleCandidatePO>().Where("id = ?", id).First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

Result<GatewayRuleCandidatePO> GatewayRuleCandidateByFingerprint(const OperationsDatabase& db,
                                                                 const Context& ctx,
                                                                 std::string_view fingerprint) {
  if (BlankID(fingerprint)) {
    // The check is called here for its error, which relies on it refusing whatever BlankID calls
    // blank.
    return Fail(CheckCallerID("gateway rule candidate fingerprint", fingerprint).error());
  }
  GatewayRuleCandidatePO row;
  Status st =
      db.DB.Model<GatewayRuleCandidatePO>().Where("fingerprint = ?", fingerprint).First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

Result<ListGatewayRuleCandidatesResult> ListGatewayRuleCandidates(const OperationsDatabase& db,
                                                                  const Context& ctx,
                                                                  std::string_view status,
                                                                  int limit, int offset) {
  if (limit < 1 || limit > kCandidatePageMax) limit = kCandidatePageDefault;
  if (offset < 0) offset = 0;
  orm::Query<GatewayRuleCandidatePO> q = db.DB.Model<GatewayRuleCandidatePO>();
  if (!status.empty()) q.Where("status = ?", status);
  ListGatewayRuleCandidatesResult page;
  // Counted before order, limit and offset are added to the same query, so both statements share
  // the status filter: 60 rows with limit 10 and offset 55 give a total of 60 and a page of 5. A
  // row stored between the two statements can show in one and not the other.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(total.error());
  ZELNOR_ASSIGN_OR_RETURN(
      page.Candidates,
      q.Order("last_seen_at DESC").Order("id DESC").Limit(limit).Offset(offset).All(ctx));
  page.Total = *total;
  return page;
}

Status UpdateGatewayRuleCandidate(const OperationsDatabase& db, const Context& ctx, int64_t id,
                                  orm::ColumnMap* updates) {
  if (updates == nullptr || updates->empty()) return Ok();
  ZELNOR_RETURN_IF_ERROR(checkGatewayOpsColumnTexts(*updates));
  // The candidate's identity and creation time belong to the store: refused like an undeclared
  // name, before any statement.
  for (const auto& [column, value] : updates->items()) {
    if (column == "id" || column == "fingerprint" || column == "created_at") {
      return Errorf("%w: %q of \"gateway_rule_candidates\" is not updatable", orm::ErrInvalidColumn,
                    column);
    }
  }
  // Stamped after the loop, so a map refused there comes back unchanged, while one refused inside
  // Updates already carries updated_at.
  updates->Set("updated_at", db.DB.Now());
  // Updates checks every key against the record's columns (the primary key refused) before
  // it builds the statement, so a name from outside never reaches the SQL text.
  Result<int64_t> changed =
      db.DB.Model<GatewayRuleCandidatePO>().Where("id = ?", id).Updates(ctx, *updates);
  if (!changed) return Fail(changed.error());
  // The id is the whole condition, so no changed row means no such candidate.
  if (*changed == 0) return orm::ErrRecordNotFound;
  return Ok();
}

}  // namespace zelnor::database
