// Error-rule candidates on the operations database: one per error fingerprint. A sample of
// unmatched failures upserts its candidate; a worker of the host claims one for analysis with a
// compare-and-set on its status and claim start (the lease is the distance between the caller's now
// and stale time), writes its findings through UpdateGatewayRuleCandidate, and operators review it.
//
// Every operation is one statement (the page two) and returns database errors unchanged; two
// upserts of one fingerprint serialise on its unique index, and of two workers claiming one
// candidate only one changes the row.
//
//   Result<bool> mine = ClaimGatewayRuleCandidate(ops, ctx, fingerprint, now, now - 10min);
//   if (mine && *mine) {
//     orm::ColumnMap found{{"status", "proposed"}, {"proposed_rule_json", rule}};
//     Status st = UpdateGatewayRuleCandidate(ops, ctx, id, &found);
//   }
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/gatewayops/records.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// Inserts the candidate with the status the caller gives, or refreshes the stored one of its
// fingerprint in one statement (ON CONFLICT (fingerprint) DO UPDATE): ability_key, model, provider,
// phase, error_code, error_class, sample_message, options_json, occurrence_count (replaced, not
// added to), last_seen_at and updated_at take the new values, and a "covered" candidate goes back
// to "pending" (any other status stays). first_seen_at, created_at and the whole analysis and
// review record are kept. The row's id is written back into the record. A blank or padded
// fingerprint is refused (CheckCallerID), nothing sent.
Status UpsertGatewayRuleCandidate(const OperationsDatabase& db, const Context& ctx,
                                  GatewayRuleCandidatePO* candidate);

// The candidates due for analysis: "pending", or "analyzing" with a claim started before
// stale_before; latest last_seen_at first, then id descending; at most limit rows when limit lies
// in 1..100, else 20.
Result<std::vector<GatewayRuleCandidatePO>> ListGatewayRuleCandidatesForAnalysis(
    const OperationsDatabase& db, const Context& ctx, Time stale_before, int limit);

// Claims the candidate of the fingerprint for analysis: status "analyzing", analysis_started_at
// and updated_at now, analysis_error emptied, when it is "pending" or "analyzing" with a claim
// started before stale_before. True when this call changed the row; a blank fingerprint gives false
// without a statement.
Result<bool> ClaimGatewayRuleCandidate(const OperationsDatabase& db, const Context& ctx,
                                       std::string_view fingerprint, Time now, Time stale_before);

// One candidate by id / by fingerprint; orm::ErrRecordNotFound when none (a blank fingerprint,
// without a statement).
Result<GatewayRuleCandidatePO> GatewayRuleCandidateByID(const OperationsDatabase& db,
                                                        const Context& ctx, int64_t id);
Result<GatewayRuleCandidatePO> GatewayRuleCandidateByFingerprint(const OperationsDatabase& db,
                                                                 const Context& ctx,
                                                                 std::string_view fingerprint);

struct ListGatewayRuleCandidatesResult {
  std::vector<GatewayRuleCandidatePO> Candidates;  // the page
  int64_t Total = 0;                               // every candidate of the filter
};

// A page of candidates, only those of the status when it is not empty: the count first, then the
// page ordered by last_seen_at descending, id descending, with limit when it lies in 1..200 (else
// 50) and offset (0 when negative).
Result<ListGatewayRuleCandidatesResult> ListGatewayRuleCandidates(const OperationsDatabase& db,
                                                                  const Context& ctx,
                                                                  std::string_view status,
                                                                  int limit, int offset);

// Writes the map's columns on the candidate with the id. An absent or empty map succeeds without a
// statement. Otherwise updated_at = the session's time is added to the caller's map, and the map
// goes through the session's checked Updates: a name that is not a column of
// gateway_rule_candidates, the primary key id, the fingerprint or created_at, is refused
// (orm::ErrInvalidColumn) before any statement and nothing is written. orm::ErrRecordNotFound when
// no row changed.
Status UpdateGatewayRuleCandidate(const OperationsDatabase& db, const Context& ctx, int64_t id,
                                  orm::ColumnMap* updates);

}  // namespace zelnor::database
