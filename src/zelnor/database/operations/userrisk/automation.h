// The automation of the back office: one policy row ("internal") that operators change by a
// compare-and-set on its revision, with an audit row per accepted change; the cases that still
// await an evaluation under a revision; and the evaluations, which in enforce mode queue the
// product-scope actions of the selected members and mark the case as reviewed by the automation.
//
// Lock order: the policy row (FOR UPDATE), then the case row (FOR UPDATE), then the inserted
// evaluation and action rows. The authorisation of automatic actions (actions.h) takes the same
// two locks in the same order.
//
// The protection lookup (protection.h) reads one read-only REPEATABLE READ snapshot: the allowlist
// values of each kind in one statement (the values one parameter), then the dismissed users in
// one statement whose ids are one parameter (on PostgreSQL a CTE over unnest, the principal and
// the membership tests as two semi-joins so that the membership test uses the partial GIN index
// of dismissed members; on SQLite a JSON array; any number of ids).
//
// automation_test.cpp forces both orders of an evaluation and an authorisation, and of an
// evaluation and a manual review. The other lock orders of the back office's actions (actions.h,
// sanctions.h): the block commit and the unblock take the user's users row first, then the action
// (sanctions_test.cpp forces both orders); an appeal locks its action row; claims and the notice
// reader skip locked rows. Every lease step names the holder's execution token, and a blank id or
// token is refused unsent. The claim and the recovery take the caller's now, the rest the session
// clock. SaveRiskAutoEvaluation queues only actions that its evaluation asks for (a selected member
// of the locked case, its scan, the locked revision, automatic and queued); a manual reservation
// refuses a user or operator id below 1 and a blank reason before any write. The sanctions read and
// write only the block columns of users (a private record of four columns), so the family links no
// account store; its tests see a committed block through the connector actor.
//
// Benchmark: bench/risk_actions_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/scans.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

inline constexpr std::string_view kRiskPolicyID = "internal";
inline constexpr std::string_view kRiskPolicyVersion = "farm_auto_zelnor_v2";
inline constexpr std::string_view kRiskPolicyOff = "off";
inline constexpr std::string_view kRiskPolicyObserve = "observe";
inline constexpr std::string_view kRiskPolicyEnforce = "enforce";

// The policy in force when no row exists: revision 0, "off", minimum score 100, scans disabled
// every hour, the fixed version, no operator.
UserRiskAutomationPolicyPO DefaultRiskAutomationPolicy();

// The stored policy, or the default one (not stored) when there is none.
Result<UserRiskAutomationPolicyPO> GetRiskAutomationPolicy(const Database& db, const Context& ctx);

// Replaces the policy when its stored revision is still `expected` (the first change of a fresh
// database passes 0): mode, minimum score, scans and interval, operator and reason come from next;
// id, revision (expected + 1), version and time are the store's. "invalid automation policy"
// before any statement unless expected >= 0, UpdatedBy > 0, MinimumScore 90 to 100,
// ScanIntervalHours 1 to 24 and Mode "off", "observe" or "enforce". In one transaction: the default
// row (ON CONFLICT DO NOTHING), the compare-and-set (none changed: ErrRiskPolicyConflict) and the
// audit row. Returns the accepted policy.
Result<UserRiskAutomationPolicyPO> UpdateRiskAutomationPolicy(const Database& db,
                                                              const Context& ctx,
                                                              UserRiskAutomationPolicyPO next,
                                                              int64_t expected);

// The cases that await an evaluation under the revision: pending or automatically confirmed, of a
// succeeded scan, without an evaluation of (case, scan, revision); "created_at DESC, case_id",
// limit passed as given (0: none, negative: no limit). Returned as stored.
Result<std::vector<UserRiskCasePO>> ListRiskAutomationCandidates(const Database& db,
                                                                 const Context& ctx,
                                                                 int64_t revision, int limit);

// Records the evaluation of riskCase (as the caller read it: CaseID, ScanID, UpdatedAt) and, in
// enforce mode on a current case, queues the actions (their Scope and ActiveKey are set here; the
// rest is the caller's and stored as given, but each must be an automatic, queued action on a
// member of the locked case that the evaluation selected, naming the case, its scan and the locked
// policy revision, else ErrRiskActionStopped and nothing is written) and marks the case "confirmed"
// when every member was selected, else "pending", with review source "automatic". Refusals: policy
// off, at another revision or version ErrRiskPolicyConflict; the case reviewed, rescanned or
// changed since ErrUserRiskCaseConflict; actions offered outside enforce mode or for a retired case
// ErrRiskActionStopped. An evaluation recorded before writes nothing and succeeds. Blank case or
// evaluation ids are refused before any statement.
Status SaveRiskAutoEvaluation(const Database& db, const Context& ctx,
                              const UserRiskCasePO& riskCase,
                              const UserRiskAutoEvaluationPO& evaluation,
                              std::vector<UserRiskAccountActionPO> actions);

// A page of evaluations, "created_at DESC, id DESC": offset below 0 counts as 0, limit 0 or less as
// 1 and above 100 as 100.
Result<UserRiskPage<UserRiskAutoEvaluationPO>> ListRiskAutoEvaluations(const Database& db,
                                                                       const Context& ctx,
                                                                       int offset, int limit);

}  // namespace zelnor::database
