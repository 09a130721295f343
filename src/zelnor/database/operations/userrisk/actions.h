// The leases of account actions. A worker takes an action through two leased steps of 60 seconds:
// the preflight ("checking", from a claim of a queued automatic action or a manual reservation) and
// the execution ("running", from an authorisation that re-checks the policy and the case of an
// automatic action and claims the action's target), then finishes it. Every step names the holder's
// execution token; recovery and takeover replace or clear the token and so fence the old holder
// out. The active key keeps one active action per user and scope, the target key one executed
// action per target.
//
// Times: the claim and the recovery take the caller's now; the authorisation and the reservations
// read the session clock. Lock order of an automatic authorisation: the policy row, then the case
// row (as the evaluation of automation.h), then the action's compare-and-set. The authorisation
// takes the action's source, scope, user, case, scan and revision from the stored row (read under
// the token without a lock), never from the caller's copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/scans.h"

namespace zelnor::database {

inline constexpr std::string_view kRiskScopeZelnor = "zelnor";
inline constexpr std::string_view kRiskScopeGlobal = "global";
inline constexpr std::string_view kRiskSourceAutomatic = "automatic";
inline constexpr std::string_view kRiskSourceManual = "manual";
inline constexpr std::string_view kRiskActionQueued = "queued";
inline constexpr std::string_view kRiskActionChecking = "checking";
inline constexpr std::string_view kRiskActionRunning = "running";
inline constexpr std::string_view kRiskActionSucceeded = "succeeded";
inline constexpr std::string_view kRiskActionSkipped = "skipped";
inline constexpr std::string_view kRiskActionUnknown = "unknown";
// Each leased step lasts this long; no lease is ever extended.
inline constexpr Duration kRiskActionLease = std::chrono::seconds(60);
// The longest global uid an authorisation accepts, in bytes.
inline constexpr size_t kRiskGlobalUIDMax = 128;

// Releases lapsed leases (lease_until before now) in one transaction: a manual preflight becomes
// "skipped" ("preflight_interrupted", active key freed), a running action of either source
// "unknown" ("execution_interrupted", keys kept). Lapsed automatic preflights are left to the
// claim.
Status RecoverRiskAccountActions(const Database& db, const Context& ctx, Time now);

// Takes the oldest queued automatic action, or one whose preflight lapsed before now, for a
// preflight of 60 seconds from now under a new token (FOR UPDATE SKIP LOCKED, then a
// compare-and-set on the status and token read). None, without error, when there is none or the
// race was lost. The read walks idx_risk_action_claim (the claimable automatic actions in
// (created_at, action_id) order), so it reads a handful of rows however many are queued.
Result<std::optional<UserRiskAccountActionPO>> ClaimRiskAccountAction(const Database& db,
                                                                      const Context& ctx, Time now);

// Moves the held "checking" action to "running" for 60 seconds and claims its target ("internal:"
// and the global uid; "zelnor:user:<id>" for the product scope). Automatic actions first lock the
// policy (enforce, the action's revision, the fixed version) and the case (same scan, current,
// reviewed automatically, pending or confirmed). ErrRiskActionStopped for a missing action, a
// blank token, a blank global uid outside the product scope, a global uid above 128 bytes, a failed
// re-check or a lost lease; the unique violation of a target held by another action comes back as
// the database reported it.
Status AuthorizeRiskAccountAction(const Database& db, const Context& ctx,
                                  const UserRiskAccountActionPO* action,
                                  std::string_view globalUID);
// The same, and the case must still have the version (updated_at) the caller read.
Status AuthorizeRiskAccountActionForCaseVersion(const Database& db, const Context& ctx,
                                                const UserRiskAccountActionPO* action,
                                                std::string_view globalUID, Time version);

// Ends the holder's lease with a final status and result code, in one statement: the action must
// be "checking" or "running" under the token (or "succeeded" under it, finished as "succeeded").
// "skipped" also frees both keys. ErrRiskActionStopped when no row changed or the token is blank.
Status FinishRiskAccountAction(const Database& db, const Context& ctx,
                               const UserRiskAccountActionPO& action, std::string_view status,
                               std::string_view code);

// The outcome of a manual reservation.
struct RiskReservation {
  UserRiskAccountActionPO Action;
  bool Created = false;  // false: Action is the user's existing active action of the scope
};

// Reserves a manual action of scope "zelnor" or "global" straight into "checking" (new token, 60 s
// lease): a lapsed manual reservation of the same key is given up first, the insert does nothing
// on a conflict, and the existing holder of the key is returned then, without its execution token
// and lease (ExecutionToken '', LeaseUntil empty): the copy can neither authorise nor finish it, so
// the holder's fence stands. Other scopes, a user or operator id below 1 and a blank reason or one
// that is not valid UTF-8 or holds a NUL byte are ErrRiskActionStopped before any statement; the
// ids and the reason are otherwise stored as given.
Result<RiskReservation> ReserveScopedRiskAccountAction(const Database& db, const Context& ctx,
                                                       int64_t userID, int64_t operatorID,
                                                       std::string_view reason,
                                                       std::string_view scope);
// ReserveScopedRiskAccountAction with the scope "global".
Result<RiskReservation> ReserveManualRiskAccountAction(const Database& db, const Context& ctx,
                                                       int64_t userID, int64_t operatorID,
                                                       std::string_view reason);

// A page of every action, "created_at DESC, action_id DESC": offset below 0 counts as 0, limit 0 or
// less as 1 and above 100 as 100.
Result<UserRiskPage<UserRiskAccountActionPO>> ListRiskAccountActions(const Database& db,
                                                                     const Context& ctx, int offset,
                                                                     int limit);

// A keyset page of dismissed cases after afterCaseID ('' from the start), by case_id, with only
// case_id, user_id and user_ids; limit 0 or less counts as 1, above 200 as 200. The walk reads
// idx_user_risk_cases_dismissed_id (the dismissed cases by case_id), so a page reads its limit.
Result<std::vector<UserRiskCasePO>> ListDismissedRiskCasesPage(const Database& db,
                                                               const Context& ctx,
                                                               std::string_view afterCaseID,
                                                               int limit);

}  // namespace zelnor::database
