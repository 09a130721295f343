/*
 * Keeps the one policy row that governs the automatic handling of risk cases and stores the
 * evaluations made under it. A policy change is a compare-and-set on the revision, and an
 * evaluation is accepted only while the locked policy still has the revision it was made under.
 * The flow is to read the policy, list the candidates of its revision, judge them in the caller,
 * then save each result with the case record as it was read. A save locks the policy and then the
 * case, and its evaluation, actions and case update commit or roll back together.
 */
#include "zelnor/database/operations/userrisk/automation.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/userrisk/actions.h"
#include "zelnor/database/operations/userrisk/actions_internal.h"
#include "zelnor/database/operations/userrisk/automation_internal.h"
#include "zelnor/database/operations/userrisk/owner.h"
#include "zelnor/database/operations/userrisk/owner_internal.h"
#include "zelnor/database/operations/userrisk/records_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Actions are inserted this many rows a statement.
constexpr size_t kRiskActionsPerInsert = 100;

// Both ends of each range pass: a score of 90 or 100 is valid, 89 or 101 is not. Modes compare
// byte for byte, so "Enforce" fails. expected may be 0 because the seeded row starts at that
// revision.
bool validRiskAutomationPolicy(const UserRiskAutomationPolicyPO& p, int64_t expected) {
  return expected >= 0 && p.UpdatedBy > 0 && p.MinimumScore >= 90 && p.MinimumScore <= 100 &&
         p.ScanIntervalHours >= 1 && p.ScanIntervalHours <= 24 &&
         (p.Mode == kRiskPolicyOff || p.Mode == kRiskPolicyObserve || p.Mode == kRiskPolicyEnforce);
}

// The locked case is still the one the caller evaluated.
bool sameEvaluatedRiskCase(const UserRiskCasePO& locked, const UserRiskCasePO& given) {
  // A case confirmed by the automation stays open, so a later policy revision can judge it again.
  // One confirmed by a person is closed, which keeps the automation from overwriting a manual
  // verdict.
  const bool open =
      locked.Status == kUserRiskCasePending ||
      (locked.Status == kUserRiskCaseConfirmed && locked.ReviewSource == kUserRiskReviewAutomatic);
  // UpdatedAt acts as the row's version: a save with actions stamps a new one, so a worker still
  // holding the older record is turned away here.
  return open && locked.ScanID == given.ScanID && locked.UpdatedAt.Equal(given.UpdatedAt);
}

// "pending" while a member above 0 was not selected, else "confirmed".
std::string evaluatedRiskCaseStatus(const UserRiskCasePO& locked,
                                    const UserRiskAutoEvaluationPO& evaluation) {
  std::set<int64_t> selected;
  // An unset list counts as nobody selected, so one member above 0 is then enough for "pending".
  if (evaluation.UserIDs.items)
    selected.insert(evaluation.UserIDs.items->begin(), evaluation.UserIDs.items->end());
  if (locked.UserIDs.items) {
    // Members {5, 6} with {5} selected leave 6 uncovered and give "pending"; {0, -3, 25} with {25}
    // gives "confirmed".
    for (int64_t member : *locked.UserIDs.items) {
      if (member > 0 && !selected.contains(member)) return std::string(kUserRiskCasePending);
    }
  }
  return std::string(kUserRiskCaseConfirmed);
}

// Whether every action is one the evaluation asks for: an automatic, queued action on a member of
// the locked case that the evaluation selected, naming that case, its scan and the locked policy
// revision. Anything else would sanction someone the evaluation never judged.
bool riskActionsOfTheEvaluation(const std::vector<UserRiskAccountActionPO>& actions,
                                const UserRiskCasePO& locked,
                                const UserRiskAutoEvaluationPO& evaluation,
                                const UserRiskAutomationPolicyPO& policy) {
  std::set<int64_t> members;
  if (locked.UserIDs.items) {
    for (int64_t member : *locked.UserIDs.items) {
      if (member > 0) members.insert(member);
    }
  }
  // The case's own UserID counts as a member even when the list is unset or leaves it out.
  if (locked.UserID > 0) members.insert(locked.UserID);
  std::set<int64_t> selected;
  if (evaluation.UserIDs.items) {
    selected.insert(evaluation.UserIDs.items->begin(), evaluation.UserIDs.items->end());
  }
  // One mismatch rejects the whole batch, so the transaction rolls back instead of queueing a part
  // of it. The comparison is with the locked rows, not with the caller's copies.
  return std::all_of(actions.begin(), actions.end(), [&](const UserRiskAccountActionPO& a) {
    return members.contains(a.UserID) && selected.contains(a.UserID) && a.CaseID == locked.CaseID &&
           a.ScanID == locked.ScanID && a.Revision == policy.Revision &&
           a.Source == kRiskSourceAutomatic && a.Status == kRiskActionQueued;
  });
}

}  // namespace

// Also the seed row of UpdateRiskAutomationPolicy, so revision 0 here must stay equal to the
// expected value passed for the first change. The seed does not go through
// validRiskAutomationPolicy, which would refuse UpdatedBy 0.
UserRiskAutomationPolicyPO DefaultRiskAutomationPolicy() {
  UserRiskAutomationPolicyPO p;
  p.ID = std::string(kRiskPolicyID);
  p.Revision = 0;
  p.Mode = std::string(kRiskPolicyOff);
  p.MinimumScore = 100;
  p.ScanEnabled = false;
  p.ScanIntervalHours = 1;
  p.PolicyVersion = std::string(kRiskPolicyVersion);
  p.UpdatedBy = 0;
  return p;
}

// The text says: automatic policy with this version; only members who meet the bar are acted on,
// one by one, and the action records decide whether a block took effect. The tests compare it word
// for word.
std::string riskAutomationReviewNote(std::string_view policyVersion) {
  return "自动策略 " + std::string(policyVersion) + "；仅逐人处置达标成员，封禁结果以处置记录为准";
}

// There is no fallback to the default here: without a row there is nothing to lock, so a save on a
// fresh database fails. The lock lasts until the transaction ends, so the policy cannot change
// between the checks and the writes.
Result<UserRiskAutomationPolicyPO> lockRiskAutomationPolicy(const orm::Session& tx,
                                                            const Context& ctx) {
  UserRiskAutomationPolicyPO policy;
  Status st = tx.Model<UserRiskAutomationPolicyPO>()
                  .Where("id = ?", std::string(kRiskPolicyID))
                  .ForUpdate()
                  .First(ctx, &policy);
  if (!st) return Fail(st.error());
  return policy;
}

Result<UserRiskAutomationPolicyPO> GetRiskAutomationPolicy(const Database& db, const Context& ctx) {
  // Read without a lock, so the policy may change right afterwards; SaveRiskAutoEvaluation
  // therefore compares the revision again under the lock.
  ZELNOR_ASSIGN_OR_RETURN(std::optional<UserRiskAutomationPolicyPO> policy,
                          db.DB.Model<UserRiskAutomationPolicyPO>()
                              .Where("id = ?", std::string(kRiskPolicyID))
                              .FirstOrNone(ctx));
  if (!policy) return DefaultRiskAutomationPolicy();
  return std::move(*policy);
}

Result<UserRiskAutomationPolicyPO> UpdateRiskAutomationPolicy(const Database& db,
                                                              const Context& ctx,
                                                              UserRiskAutomationPolicyPO next,
                                                              int64_t expected) {
  if (!validRiskAutomationPolicy(next, expected)) return Fail(Errorf("invalid automation policy"));
  ZELNOR_RETURN_IF_ERROR(checkUserRiskTexts({next.Reason}));
  // Overwrites whatever the caller put in these fields, so the row, the audit and the returned
  // record agree. With expected 1, a next with id "other" and revision 42 is stored as "internal"
  // at revision 2.
  next.ID = std::string(kRiskPolicyID);
  next.Revision = expected + 1;
  next.PolicyVersion = std::string(kRiskPolicyVersion);
  next.UpdatedAt = userRiskNow(db.DB);
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Seeding lets one UPDATE serve a fresh database too: expected 0 finds the seeded revision 0.
    // It is in the same transaction, so a first change with a wrong expected value leaves no row
    // behind.
    UserRiskAutomationPolicyPO first = DefaultRiskAutomationPolicy();
    Result<int64_t> seeded = tx.Model<UserRiskAutomationPolicyPO>()
                                 .OnConflict(orm::OnConflict::DoNothing({"id"}))
                                 .Create(ctx, &first);
    if (!seeded) return Fail(seeded.error());
    // The revision in the condition is the compare step. Of several callers with the same expected
    // value one moves the revision, and the others then match no row.
    Result<int64_t> n = tx.Model<UserRiskAutomationPolicyPO>()
                            .Where("id = ? AND revision = ?", next.ID, expected)
                            .Updates(ctx, orm::ColumnMap{
                                              {"revision", next.Revision},
                                              {"mode", next.Mode},
                                              {"minimum_score", next.MinimumScore},
                                              {"scan_enabled", next.ScanEnabled},
                                              {"scan_interval_hours", next.ScanIntervalHours},
                                              {"policy_version", next.PolicyVersion},
                                              {"updated_by", next.UpdatedBy},
                                              {"reason", next.Reason},
                                              {"updated_at", next.UpdatedAt},
                                          });
    if (!n) return Fail(n.error());
    if (*n != 1) return ErrRiskPolicyConflict;
    // The audit holds the full accepted policy, not a difference, and shares the transaction, so
    // no change is kept without its audit row.
    UserRiskAutomationPolicyAuditPO audit;
    audit.ID = NewUUIDv4();
    audit.Policy = next;
    return tx.Create(ctx, &audit);
  });
  if (!st) return Fail(st.error());
  return next;
}

Result<std::vector<UserRiskCasePO>> ListRiskAutomationCandidates(const Database& db,
                                                                 const Context& ctx,
                                                                 int64_t revision, int limit) {
  // A higher revision or a new scan makes an evaluated case a candidate again. Retired cases are
  // listed as well; a new evaluation of one is accepted only without actions. case_id settles
  // equal creation times, so the limit cuts at a fixed place.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<UserRiskCasePO> out,
      db.DB.Model<UserRiskCasePO>()
          .Where("status = ? OR (status = ? AND review_source = ?)", kUserRiskCasePending,
                 kUserRiskCaseConfirmed, kUserRiskReviewAutomatic)
          .Where("EXISTS (SELECT 1 FROM user_risk_scans s WHERE s.scan_id = "
                 "user_risk_cases.scan_id AND s.status = ?)",
                 kUserRiskScanSucceeded)
          .Where("NOT EXISTS (SELECT 1 FROM user_risk_auto_evaluations e WHERE e.case_id = "
                 "user_risk_cases.case_id AND e.scan_id = user_risk_cases.scan_id AND e.revision "
                 "= ?)",
                 revision)
          .Order("created_at DESC, case_id")
          .Limit(limit)
          .All(ctx));
  return out;
}

Status SaveRiskAutoEvaluation(const Database& db, const Context& ctx,
                              const UserRiskCasePO& riskCase,
                              const UserRiskAutoEvaluationPO& evaluation,
                              std::vector<UserRiskAccountActionPO> actions) {
  if (Status id = CheckCallerID("user risk case id", riskCase.CaseID); !id) return Fail(id.error());
  if (Status id = CheckCallerID("user risk evaluation id", evaluation.ID); !id) {
    return Fail(id.error());
  }
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The authorisation of an automatic action locks the same two rows; taking the case first here
    // could deadlock with it.
    Result<UserRiskAutomationPolicyPO> policy = lockRiskAutomationPolicy(tx, ctx);
    if (!policy) return Fail(policy.error());
    if (policy->Mode == kRiskPolicyOff) return ErrRiskPolicyConflict;
    // A row with another version refuses saves until the next policy change, which writes
    // kRiskPolicyVersion again.
    if (policy->Revision != evaluation.Revision || policy->PolicyVersion != kRiskPolicyVersion) {
      return ErrRiskPolicyConflict;
    }
    UserRiskCasePO locked;
    Status st = tx.Model<UserRiskCasePO>()
                    .Where("case_id = ?", riskCase.CaseID)
                    .ForUpdate()
                    .First(ctx, &locked);
    if (!st) return Fail(st.error());
    if (!sameEvaluatedRiskCase(locked, riskCase)) return ErrUserRiskCaseConflict;

    UserRiskAutoEvaluationPO row = evaluation;
    // The insert decides who acts. No conflict columns are named, so a clash on any unique key
    // gives a count of 0 instead of an error.
    Result<int64_t> inserted = tx.Model<UserRiskAutoEvaluationPO>()
                                   .OnConflict(orm::OnConflict::DoNothing())
                                   .Create(ctx, &row);
    if (!inserted) return Fail(inserted.error());
    // Must stay ahead of the mode check, so that a repeat with actions succeeds without queueing
    // them again. A new evaluation without actions also ends here and leaves the case's status and
    // updated_at alone.
    if (*inserted == 0 || actions.empty()) return Ok();
    // A refusal from here on also undoes the evaluation inserted above, so the case remains a
    // candidate under this revision.
    if (policy->Mode != kRiskPolicyEnforce || !locked.IsCurrent) return ErrRiskActionStopped;
    if (!riskActionsOfTheEvaluation(actions, locked, evaluation, *policy)) {
      return ErrRiskActionStopped;
    }

    // Each pass covers from up to but not including to: 250 actions go as 0 to 100, 100 to 200 and
    // 200 to 250.
    for (size_t from = 0; from < actions.size(); from += kRiskActionsPerInsert) {
      const size_t to = std::min(actions.size(), from + kRiskActionsPerInsert);
      // The elements are moved out, so actions must not be read after its pass; its size, which
      // bounds the loop, does not change.
      std::vector<UserRiskAccountActionPO> slice(std::make_move_iterator(actions.begin() + from),
                                                 std::make_move_iterator(actions.begin() + to));
      for (UserRiskAccountActionPO& a : slice) {
        a.Scope = std::string(kRiskScopeZelnor);
        a.ActiveKey = riskActiveKey(kRiskScopeZelnor, a.UserID);
      }
      // The count is not compared with the slice: a user whose active key is already taken is
      // skipped while the other rows go in.
      Result<int64_t> n = tx.Model<UserRiskAccountActionPO>()
                              .OnConflict(orm::OnConflict::DoNothing())
                              .CreateInBatches(ctx, &slice, kRiskActionsPerInsert);
      if (!n) return Fail(n.error());
    }
    const Time now = userRiskNow(tx);
    // The status needs no condition, since the row has been locked since it was checked. The
    // reviewer is cleared because no person took this decision.
    Result<int64_t> marked =
        tx.Model<UserRiskCasePO>()
            .Where("case_id = ?", locked.CaseID)
            .Updates(ctx, orm::ColumnMap{
                              {"reviewer_user_id", nullptr},
                              {"status", evaluatedRiskCaseStatus(locked, evaluation)},
                              {"review_source", kUserRiskReviewAutomatic},
                              {"review_note", riskAutomationReviewNote(policy->PolicyVersion)},
                              {"reviewed_at", now},
                              {"updated_at", now},
                          });
    if (!marked) return Fail(marked.error());
    return Ok();
  });
}

Result<UserRiskPage<UserRiskAutoEvaluationPO>> ListRiskAutoEvaluations(const Database& db,
                                                                       const Context& ctx,
                                                                       int offset, int limit) {
  UserRiskPage<UserRiskAutoEvaluationPO> page;
  Result<int64_t> total = db.DB.Model<UserRiskAutoEvaluationPO>().Count(ctx);
  if (!total) return Fail(total.error());
  page.Total = *total;
  // id settles equal creation times; without it a row could appear on two pages or on none.
  ZELNOR_ASSIGN_OR_RETURN(page.Items, db.DB.Model<UserRiskAutoEvaluationPO>()
                                          .Order("created_at DESC, id DESC")
                                          .Offset(std::max(offset, 0))
                                          .Limit(riskClampedLimit(limit, 100))
                                          .All(ctx));
  return page;
}

}  // namespace zelnor::database
