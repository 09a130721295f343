/*
 * Moves account actions through a leased state machine in which a random execution token stands
 * for the current holder. An automatic action is claimed from the queue and a manual one is
 * reserved directly; both are then in "checking", go to "running" through authorisation and end in
 * a finish. Each transition is an update filtered on the expected state whose row count tells
 * whether the caller still held the action, so a lost race changes nothing. Recovery gives up
 * leases that ran out, and two paged reads list the actions and the dismissed cases.
 */
#include "zelnor/database/operations/userrisk/actions.h"

#include <algorithm>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/operations/userrisk/actions_internal.h"
#include "zelnor/database/operations/userrisk/automation.h"
#include "zelnor/database/operations/userrisk/automation_internal.h"
#include "zelnor/database/operations/userrisk/owner.h"
#include "zelnor/database/operations/userrisk/owner_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// The columns that give up a lapsed manual preflight.
orm::ColumnMap riskPreflightInterrupted() {
  // Shared by the recovery and the reservation, so both give up a preflight in the same way. A
  // null active_key lets the user be reserved again in that scope, and the emptied token stops the
  // old holder's later authorise or finish from matching the row. target_key is left alone, since
  // it is written only with the move to "running".
  return orm::ColumnMap{
      {"lease_until", nullptr},       {"active_key", nullptr},
      {"status", kRiskActionSkipped}, {"result_code", "preflight_interrupted"},
      {"execution_token", ""},
  };
}

// The automatic action's policy and case are still those it was queued under.
Status recheckAutomaticRiskAction(const orm::Session& tx, const Context& ctx,
                                  const UserRiskAccountActionPO& action,
                                  const std::optional<Time>& version) {
  // The policy row is locked before the case row. Reversing the two could deadlock with other code
  // that takes them in this order.
  Result<UserRiskAutomationPolicyPO> policy = lockRiskAutomationPolicy(tx, ctx);
  if (!policy) return Fail(policy.error());
  // The revision must match exactly: an action queued under revision 4 is stopped once the policy
  // stands at 5, even if the mode is still enforce.
  if (policy->Mode != kRiskPolicyEnforce || policy->Revision != action.Revision ||
      policy->PolicyVersion != kRiskPolicyVersion) {
    return ErrRiskActionStopped;
  }
  UserRiskCasePO c;
  // The row lock keeps the case from changing between this check and the commit that sets the
  // action running. A failed read goes back as its own error, not as ErrRiskActionStopped.
  Status st = tx.Model<UserRiskCasePO>()
                  .Select("case_id, scan_id, is_current, status, review_source, updated_at")
                  .Where("case_id = ?", action.CaseID)
                  .ForUpdate()
                  .First(ctx, &c);
  if (!st) return Fail(st.error());
  const bool open = c.Status == kUserRiskCasePending || c.Status == kUserRiskCaseConfirmed;
  // The version counts only when the caller gave one, and then updated_at must equal it exactly,
  // so any later write that moves updated_at stops the action.
  if (c.ScanID != action.ScanID || !c.IsCurrent || c.ReviewSource != kUserRiskReviewAutomatic ||
      !open || (version.has_value() && !c.UpdatedAt.Equal(*version))) {
    return ErrRiskActionStopped;
  }
  return Ok();
}

Status authorizeRiskAccountAction(const Database& db, const Context& ctx,
                                  const UserRiskAccountActionPO* action, std::string_view globalUID,
                                  const std::optional<Time>& version) {
  // The null test comes first because the later terms dereference action. The scope read here is
  // the caller's copy and serves only as an early refusal; the stored scope is tested again inside
  // the transaction. The length limit counts bytes before trimming: 128 pass, 129 do not.
  if (action == nullptr || BlankID(action->ActionID) || BlankID(action->ExecutionToken) ||
      (action->Scope != kRiskScopeZelnor && TrimSpace(globalUID).empty()) ||
      globalUID.size() > kRiskGlobalUIDMax) {
    return ErrRiskActionStopped;
  }
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The source, scope, user, case, scan and revision are the stored action's, read under the
    // holder's token; the caller's copy names only the action and the token. The read takes no
    // lock (the policy and the case are locked first); the compare-and-set below repeats the
    // source, scope and user it read (an action's case, scan and revision never change).
    UserRiskAccountActionPO stored;
    Status held = tx.Model<UserRiskAccountActionPO>()
                      .Select("action_id, scope, user_id, case_id, scan_id, revision, source")
                      .Where("action_id = ? AND status = ? AND execution_token = ?",
                             action->ActionID, kRiskActionChecking, action->ExecutionToken)
                      .Take(ctx, &stored);
    // No row means that the action is unknown, has left "checking" or is now held under another
    // token. These all count as a lost hold, while other read errors pass through.
    if (!held) {
      if (held.error().Is(orm::ErrRecordNotFound)) return ErrRiskActionStopped;
      return Fail(held.error());
    }
    // A caller's copy may say "zelnor" where the stored row says "global". Without this second
    // test a blank uid would give the bare target "internal:", shared by every such action.
    if (stored.Scope != kRiskScopeZelnor && TrimSpace(globalUID).empty()) {
      return ErrRiskActionStopped;
    }
    // Manual actions skip the policy and case checks, so a case version passed for one has no
    // effect.
    if (stored.Source == kRiskSourceAutomatic) {
      if (Status st = recheckAutomaticRiskAction(tx, ctx, stored, version); !st) {
        return Fail(st.error());
      }
    }
    // User 42 in the product scope gives "zelnor:user:42"; another scope with global uid "abc"
    // gives "internal:abc". The uid goes in untrimmed, so surrounding spaces would make a
    // different target.
    const std::string target = stored.Scope == kRiskScopeZelnor
                                   ? "zelnor:user:" + std::to_string(stored.UserID)
                                   : "internal:" + std::string(globalUID);
    // One reading serves both the test of the old lease and the start of the new one. A lease that
    // ends exactly at now is refused, because the filter asks for lease_until > now.
    const Time now = userRiskNow(tx);
    Result<int64_t> n =
        tx.Model<UserRiskAccountActionPO>()
            .Where(
                "action_id = ? AND status = ? AND execution_token = ? AND lease_until > ? AND "
                "source = ? AND scope = ? AND user_id = ?",
                action->ActionID, kRiskActionChecking, action->ExecutionToken, now, stored.Source,
                stored.Scope, stored.UserID)
            .Updates(ctx, orm::ColumnMap{
                              {"status", kRiskActionRunning},
                              {"global_uid", std::string(globalUID)},
                              {"target_key", target},
                              {"lease_until", now.Add(kRiskActionLease)},
                          });
    // A target already held by another action surfaces here as a database error. A row count of
    // zero below means instead that the lease, token or status no longer fits.
    if (!n) return Fail(n.error());
    if (*n != 1) return ErrRiskActionStopped;
    return Ok();
  });
}

}  // namespace

// User 42 gives "zelnor:user:42" or "internal:user:42". Outside the product scope this differs
// from the target key, which carries the global uid, since the active key must be known before any
// uid is. Every scope but "zelnor" falls into the internal form, so callers check the scope first.
std::string riskActiveKey(std::string_view scope, int64_t userID) {
  return (scope == kRiskScopeZelnor ? "zelnor:user:" : "internal:user:") + std::to_string(userID);
}

Status RecoverRiskAccountActions(const Database& db, const Context& ctx, Time now) {
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The source filter matters: a lapsed automatic preflight must stay in "checking", where the
    // claim can pick it up again under a new token.
    Result<int64_t> manual = tx.Model<UserRiskAccountActionPO>()
                                 .Where("source = ? AND status = ? AND lease_until < ?",
                                        kRiskSourceManual, kRiskActionChecking, now)
                                 .Updates(ctx, riskPreflightInterrupted());
    if (!manual) return Fail(manual.error());
    // An interrupted execution may or may not have taken effect, so the row becomes "unknown" and
    // keeps active_key and target_key. A new reservation for the same user and scope then still
    // meets this row instead of starting a second action.
    Result<int64_t> running = tx.Model<UserRiskAccountActionPO>()
                                  .Where("status = ? AND lease_until < ?", kRiskActionRunning, now)
                                  .Updates(ctx, orm::ColumnMap{
                                                    {"lease_until", nullptr},
                                                    {"status", kRiskActionUnknown},
                                                    {"result_code", "execution_interrupted"},
                                                    {"execution_token", ""},
                                                });
    if (!running) return Fail(running.error());
    return Ok();
  });
}

Result<std::optional<UserRiskAccountActionPO>> ClaimRiskAccountAction(const Database& db,
                                                                      const Context& ctx,
                                                                      Time now) {
  return db.DB.Transaction<std::optional<UserRiskAccountActionPO>>(
      ctx, [&](orm::Session& tx) -> Result<std::optional<UserRiskAccountActionPO>> {
        std::optional<UserRiskAccountActionPO> claimed;
        UserRiskAccountActionPO row;
        // Queued rows qualify whatever their lease, "checking" rows only once it has lapsed: with
        // a lease until 10:01:00, a claim at 10:00:30 passes the row by and one at 10:01:01 takes
        // it. Skipping locked rows lets parallel workers take different actions instead of waiting
        // for each other.
        Status found = tx.Model<UserRiskAccountActionPO>()
                           .Where("source = ? AND (status = ? OR (status = ? AND lease_until < ?))",
                                  kRiskSourceAutomatic, kRiskActionQueued, kRiskActionChecking, now)
                           .Order("created_at, action_id")
                           .ForUpdate()
                           .SkipLocked()
                           .Take(ctx, &row);
        if (!found) {
          if (found.error().Is(orm::ErrRecordNotFound)) return claimed;
          return Fail(found.error());
        }
        const std::string token = NewUUIDv4();
        const Time leaseUntil = now.Add(kRiskActionLease);
        // The filter repeats the status and token just read, so a takeover replaces exactly the
        // holder that was seen. The new token shuts out the worker whose preflight lapsed.
        Result<int64_t> n = tx.Model<UserRiskAccountActionPO>()
                                .Where("action_id = ? AND status = ? AND execution_token = ?",
                                       row.ActionID, row.Status, row.ExecutionToken)
                                .Updates(ctx, orm::ColumnMap{
                                                  {"status", kRiskActionChecking},
                                                  {"execution_token", token},
                                                  {"lease_until", leaseUntil},
                                              });
        if (!n) return Fail(n.error());
        // The empty optional is a success, so the transaction commits without a change and the
        // caller may simply try again.
        if (*n != 1) return claimed;
        // The returned copy is brought in line with the update, because the caller needs the new
        // token to authorise and finish.
        row.Status = std::string(kRiskActionChecking);
        row.ExecutionToken = token;
        row.LeaseUntil = leaseUntil;
        claimed = std::move(row);
        return claimed;
      });
}

Status AuthorizeRiskAccountAction(const Database& db, const Context& ctx,
                                  const UserRiskAccountActionPO* action,
                                  std::string_view globalUID) {
  // Without a version the case's updated_at is not compared; the other re-checks of an automatic
  // action still apply.
  return authorizeRiskAccountAction(db, ctx, action, globalUID, std::nullopt);
}

Status AuthorizeRiskAccountActionForCaseVersion(const Database& db, const Context& ctx,
                                                const UserRiskAccountActionPO* action,
                                                std::string_view globalUID, Time version) {
  return authorizeRiskAccountAction(db, ctx, action, globalUID, version);
}

Status FinishRiskAccountAction(const Database& db, const Context& ctx,
                               const UserRiskAccountActionPO& action, std::string_view status,
                               std::string_view code) {
  // Released rows store an empty token, so a blank one can never prove a hold.
  if (BlankID(action.ActionID) || BlankID(action.ExecutionToken)) return ErrRiskActionStopped;
  // Clearing the token makes the finish final: a second call with the same token matches no row
  // and gets ErrRiskActionStopped.
  orm::ColumnMap set{
      {"lease_until", nullptr},
      {"status", std::string(status)},
      {"result_code", std::string(code)},
      {"execution_token", ""},
  };
  // A skipped action was not carried out, so the user and the target become free for another. Any
  // other final status leaves both keys in place, and a later reservation of the same key returns
  // this action.
  if (status == kRiskActionSkipped) {
    set.Set("active_key", nullptr);
    set.Set("target_key", nullptr);
  }
  // The lease time is not part of the filter. A holder that runs past its 60 seconds can still
  // record its result, until a recovery or takeover changes the token.
  Result<int64_t> n =
      db.DB.Model<UserRiskAccountActionPO>()
          .Where(
              "action_id = ? AND execution_token = ? AND (? OR (status = 'succeeded' "
              "AND ? = 'succeeded'))",
              action.ActionID, action.ExecutionToken,
              IDIn(db.DB, "status",
                   std::vector<std::string>{std::string(kRiskActionChecking),
                                            std::string(kRiskActionRunning)}),
              std::string(status))
          .Updates(ctx, set);
  if (!n) return Fail(n.error());
  if (*n != 1) return ErrRiskActionStopped;
  return Ok();
}

Result<RiskReservation> ReserveScopedRiskAccountAction(const Database& db, const Context& ctx,
                                                       int64_t userID, int64_t operatorID,
                                                       std::string_view reason,
                                                       std::string_view scope) {
  if (scope != kRiskScopeZelnor && scope != kRiskScopeGlobal) return Fail(ErrRiskActionStopped);
  // A sanction names the user it falls on, the operator who asks for it and why.
  if (userID <= 0 || operatorID <= 0 || TrimSpace(reason).empty() || !StorableText(reason)) {
    return Fail(ErrRiskActionStopped);
  }
  // The same instant decides which old reservation has lapsed and starts the new lease.
  const Time now = userRiskNow(db.DB);
  const std::string key = riskActiveKey(scope, userID);
  RiskReservation out;
  // The reference writes straight into the result, so the action prepared here is what the caller
  // receives unless another holder is found.
  UserRiskAccountActionPO& a = out.Action;
  a.Scope = std::string(scope);
  a.ActionID = NewUUIDv4();
  a.UserID = userID;
  a.ActiveKey = key;
  a.Source = std::string(kRiskSourceManual);
  a.OperatorUserID = operatorID;
  a.Status = std::string(kRiskActionChecking);
  a.Reason = std::string(reason);
  a.ExecutionToken = NewUUIDv4();
  a.LeaseUntil = now.Add(kRiskActionLease);
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // This must precede the insert: a lapsed row still holds active_key and would make the insert
    // do nothing. The bound is inclusive, so a lease ending exactly at now is given up.
    Result<int64_t> lapsed =
        tx.Model<UserRiskAccountActionPO>()
            .Where("active_key = ? AND source = ? AND status = ? AND lease_until <= ?", key,
                   kRiskSourceManual, kRiskActionChecking, now)
            .Updates(ctx, riskPreflightInterrupted());
    if (!lapsed) return Fail(lapsed.error());
    // The insert works on a copy, and the result takes it over only when a row was really created.
    UserRiskAccountActionPO row = a;
    Result<int64_t> n = tx.Model<UserRiskAccountActionPO>()
                            .OnConflict(orm::OnConflict::DoNothing())
                            .Create(ctx, &row);
    if (!n) return Fail(n.error());
    if (*n == 1) {
      a = std::move(row);
      out.Created = true;
      return Ok();
    }
    // On a conflict the holder's row replaces the prepared action and Created stays false. The
    // holder may be of either source and in any status that keeps its key, such as "unknown".
    return tx.Model<UserRiskAccountActionPO>().Where("active_key = ?", key).First(ctx, &a);
  });
  if (!st) return Fail(st.error());
  if (!out.Created) {
    // The existing action belongs to its holder: its token and lease are not handed out.
    a.ExecutionToken.clear();
    a.LeaseUntil.reset();
  }
  return out;
}

Result<RiskReservation> ReserveManualRiskAccountAction(const Database& db, const Context& ctx,
                                                       int64_t userID, int64_t operatorID,
                                                       std::string_view reason) {
  return ReserveScopedRiskAccountAction(db, ctx, userID, operatorID, reason, kRiskScopeGlobal);
}

Result<UserRiskPage<UserRiskAccountActionPO>> ListRiskAccountActions(const Database& db,
                                                                     const Context& ctx, int offset,
                                                                     int limit) {
  UserRiskPage<UserRiskAccountActionPO> page;
  // Total counts all actions, not those on the page: with 150 actions, offset 200 gives no items
  // but a total of 150. The count and the page are separate statements, so an action added between
  // them can show in one and not the other.
  Result<int64_t> total = db.DB.Model<UserRiskAccountActionPO>().Count(ctx);
  if (!total) return Fail(total.error());
  page.Total = *total;
  // action_id breaks ties between equal creation times, which keeps the order of rows fixed from
  // page to page.
  ZELNOR_ASSIGN_OR_RETURN(page.Items, db.DB.Model<UserRiskAccountActionPO>()
                                          .Order("created_at DESC, action_id DESC")
                                          .Offset(std::max(offset, 0))
                                          .Limit(riskClampedLimit(limit, 100))
                                          .All(ctx));
  return page;
}

Result<std::vector<UserRiskCasePO>> ListDismissedRiskCasesPage(const Database& db,
                                                               const Context& ctx,
                                                               std::string_view afterCaseID,
                                                               int limit) {
  // The caller passes the last case_id of one page to get the next: with cases c1, c2 and c3 and a
  // limit of 2, the second call passes c2 and gets c3. The strict comparison keeps c2 from coming
  // twice, and cases dismissed meanwhile do not shift the position as an offset would.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<UserRiskCasePO> out,
      db.DB.Model<UserRiskCasePO>()
          .Select("case_id, user_id, user_ids")
          .Where("status = ? AND case_id > ?", kUserRiskCaseDismissed, std::string(afterCaseID))
          .Order("case_id")
          .Limit(riskClampedLimit(limit, 200))
          .All(ctx));
  return out;
}

}  // namespace zelnor::database
