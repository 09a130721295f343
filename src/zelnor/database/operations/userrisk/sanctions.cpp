/*
 * Moves a product-scope risk action through its life after execution: block committed, notice
 * delivered, appeal filed, block released. The state sits in two places that change together
 * inside one transaction: the action's row holds the status, token and unblock fields, and the
 * user's row names the action whose block is in force. Commit and release both start by locking
 * the user's row, so for one user they run one after the other. Release also leaves a time on the
 * user's row, which a later automatic commit compares with its scan's window. The list reads the
 * same rows without locks and joins appeals and active actions in memory.
 */
#include "zelnor/database/operations/userrisk/sanctions.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/operations/userrisk/actions.h"
#include "zelnor/database/operations/userrisk/automation.h"
#include "zelnor/database/operations/userrisk/automation_internal.h"
#include "zelnor/database/operations/userrisk/owner.h"
#include "zelnor/database/operations/userrisk/owner_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {
namespace {

// The block columns of a users row: all that the sanctions read or write of it.
struct userRiskBlockUserPO {
  // An empty ZelnorRiskActionID means no block is in force. ZelnorRiskReleasedAt is unset until
  // the first release, and a new block leaves it in place.
  int64_t ID = 0;
  std::string ZelnorRiskActionID;
  std::optional<Time> ZelnorRiskReleasedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "users"; }
  static const orm::Schema& OrmSchema() {
    using R = userRiskBlockUserPO;
    // Built on the first call and deliberately never freed, so the reference stays valid even
    // while other static objects are being destroyed at exit.
    static const orm::Schema& schema =
        *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                             .Field("ID", &R::ID, orm::PrimaryKey)
                             .Field("ZelnorRiskActionID", &R::ZelnorRiskActionID)
                             .Field("ZelnorRiskReleasedAt", &R::ZelnorRiskReleasedAt)
                             .Field("UpdatedAt", &R::UpdatedAt)
                             .Build());
    return schema;
  }
};

// Must name the column of each field in userRiskBlockUserPO; a field left out here would keep its
// default value after the read.
constexpr const char* kRiskBlockUserColumns =
    "id, zelnor_risk_action_id, zelnor_risk_released_at, updated_at";

// Needs an open transaction, because the row lock lasts only until that transaction ends. A
// missing user comes back as the query's error, not as an empty row.
Result<userRiskBlockUserPO> lockRiskBlockUser(const orm::Session& tx, const Context& ctx,
                                              int64_t userID) {
  userRiskBlockUserPO user;
  Status st = tx.Model<userRiskBlockUserPO>()
                  .Select(kRiskBlockUserColumns)
                  .Where("id = ?", userID)
                  .ForUpdate()
                  .First(ctx, &user);
  if (!st) return Fail(st.error());
  return user;
}

// The window end of the scan, which must exist.
Result<Time> riskScanWindowEnd(const orm::Session& tx, const Context& ctx,
                               const std::string& scanID) {
  // Only the two selected columns are filled; the other fields keep their defaults and must not be
  // relied on.
  UserRiskScanPO scan;
  Status st = tx.Model<UserRiskScanPO>()
                  .Select("scan_id, window_end")
                  .Where("scan_id = ?", scanID)
                  .First(ctx, &scan);
  if (!st) return Fail(st.error());
  return scan.WindowEnd;
}

}  // namespace

// The action is embedded, so its keys sit at the top level beside "appeal" and "active_actions"
// instead of under a key of their own.
const json::Record<RiskSanctionView>& RiskSanctionView::JsonRecord() {
  using R = RiskSanctionView;
  static const auto& r = *new auto(json::Record<R>("RiskSanctionView")
                                       .Embed(&R::Action)
                                       .Field("appeal", &R::Appeal, json::kOmitEmpty)
                                       .Field("active_actions", &R::ActiveActions));
  return r;
}

Status CommitZelnorRiskBlock(const Database& db, const Context& ctx,
                             const UserRiskAccountActionPO* action) {
  // The null test must come first, since the other tests read through the pointer.
  if (action == nullptr || action->Scope != kRiskScopeZelnor || BlankID(action->ActionID) ||
      BlankID(action->ExecutionToken)) {
    return ErrRiskActionStopped;
  }
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<userRiskBlockUserPO> user = lockRiskBlockUser(tx, ctx, action->UserID);
    if (!user) return Fail(user.error());
    // The same action's id passes here; if that action was already committed, the update on status
    // "running" below matches no row and stops it.
    if (!user->ZelnorRiskActionID.empty() && user->ZelnorRiskActionID != action->ActionID) {
      return ErrRiskActionRunning;
    }
    // An automatic action rests on data up to its scan's window end, so data from before a release
    // must not block the user again. With a release at 12:00, a window ending at 11:30 or exactly
    // 12:00 is stopped and one ending at 12:01 goes on. Actions from other sources skip this test.
    if (action->Source == kRiskSourceAutomatic && user->ZelnorRiskReleasedAt.has_value()) {
      Result<Time> windowEnd = riskScanWindowEnd(tx, ctx, action->ScanID);
      if (!windowEnd) return Fail(windowEnd.error());
      if (!windowEnd->After(*user->ZelnorRiskReleasedAt)) return ErrRiskActionStopped;
    }
    // The conditions are checked by the update itself, so a worker whose token was replaced, or
    // whose action left "running", changes nothing. Success also clears the lease.
    Result<int64_t> n =
        tx.Model<UserRiskAccountActionPO>()
            .Where("action_id = ? AND execution_token = ? AND status = ? AND unblocked_at IS NULL",
                   action->ActionID, action->ExecutionToken, kRiskActionRunning)
            .Updates(ctx, orm::ColumnMap{
                              {"lease_until", nullptr},
                              {"status", kRiskActionSucceeded},
                              {"result_code", "blocked"},
                          });
    if (!n) return Fail(n.error());
    // Returning an error rolls the transaction back, so the user's row is never marked for an
    // action that did not reach "succeeded".
    if (*n != 1) return ErrRiskActionStopped;
    Result<int64_t> blocked = tx.Model<userRiskBlockUserPO>()
                                  .Where("id = ?", user->ID)
                                  .Updates(ctx, orm::ColumnMap{
                                                    {"zelnor_risk_action_id", action->ActionID},
                                                });
    if (!blocked) return Fail(blocked.error());
    return Ok();
  });
}

Status UnblockZelnorRiskUser(const Database& db, const Context& ctx, int64_t userID,
                             int64_t operatorID, std::string_view actionID,
                             std::string_view reason) {
  // The reason is trimmed only for the blank test; its length is counted, and its text stored,
  // with the surrounding spaces.
  if (userID <= 0 || operatorID <= 0 || BlankID(actionID) || TrimSpace(reason).empty() ||
      !StorableText(reason) || CountRunes(reason) > kRiskUnblockReasonMax) {
    return ErrRiskActionStopped;
  }
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<userRiskBlockUserPO> user = lockRiskBlockUser(tx, ctx, userID);
    if (!user) return Fail(user.error());
    UserRiskAccountActionPO action;
    // Matching on user and scope as well as id means that another user's action, or one of another
    // scope, is reported as not found.
    Status st = tx.Model<UserRiskAccountActionPO>()
                    .Where("action_id = ? AND user_id = ? AND scope = ?", std::string(actionID),
                           userID, kRiskScopeZelnor)
                    .ForUpdate()
                    .First(ctx, &action);
    if (!st) return Fail(st.error());
    // Must precede the next test: after a release the user's row no longer names this action, so a
    // repeated call would otherwise fail instead of succeeding.
    if (action.UnblockedAt.has_value()) return Ok();
    if (user->ZelnorRiskActionID != actionID || action.Status != kRiskActionSucceeded) {
      return ErrRiskActionStopped;
    }
    // One time for both rows, so the user's release time and the action's unblock time agree.
    const Time now = userRiskNow(tx);
    Result<int64_t> released = tx.Model<userRiskBlockUserPO>()
                                   .Where("id = ?", userID)
                                   .Updates(ctx, orm::ColumnMap{
                                                     {"zelnor_risk_action_id", ""},
                                                     {"zelnor_risk_released_at", now},
                                                 });
    if (!released) return Fail(released.error());
    // Clearing active_key takes the action out of the active actions that ListRiskSanctions
    // returns.
    Result<int64_t> unblocked = tx.Model<UserRiskAccountActionPO>()
                                    .Where("action_id = ?", action.ActionID)
                                    .Updates(ctx, orm::ColumnMap{
                                                      {"active_key", nullptr},
                                                      {"target_key", nullptr},
                                                      {"unblocked_at", now},
                                                      {"unblocked_by", operatorID},
                                                      {"unblock_reason", std::string(reason)},
                                                  });
    if (!unblocked) return Fail(unblocked.error());
    // Matching no row is fine: a block without an open appeal is released just the same.
    Result<int64_t> approved = tx.Model<UserRiskAppealPO>()
                                   .Where("action_id = ? AND status = ?", action.ActionID, "open")
                                   .Updates(ctx, orm::ColumnMap{{"status", "approved"}});
    if (!approved) return Fail(approved.error());
    return Ok();
  });
}

Result<UserRiskAppealPO> CreateRiskAppeal(const Database& db, const Context& ctx, int64_t userID,
                                          std::string_view actionID, std::string_view message) {
  // A view into the caller's message; limits apply to the trimmed text, which is copied only when
  // the appeal is filled in.
  const std::string_view text = TrimSpace(message);
  if (userID <= 0 || BlankID(actionID) || text.empty() || !StorableText(text) ||
      CountRunes(text) > kRiskAppealMessageMax) {
    return Fail(ErrRiskActionStopped);
  }
  return db.DB.Transaction<UserRiskAppealPO>(
      ctx, [&](orm::Session& tx) -> Result<UserRiskAppealPO> {
        UserRiskAppealPO appeal;
        UserRiskAccountActionPO action;
        // Locking the action makes two appeals for it run in turn: the second waits, then finds
        // the first one's row below and returns it instead of creating another. The lock also
        // holds off an unblock of the same action.
        Status locked = tx.Model<UserRiskAccountActionPO>()
                            .Where("action_id = ? AND user_id = ?", std::string(actionID), userID)
                            .ForUpdate()
                            .First(ctx, &action);
        if (!locked) return Fail(locked.error());
        Status earlier = tx.Model<UserRiskAppealPO>()
                             .Where("action_id = ?", std::string(actionID))
                             .First(ctx, &appeal);
        // Comes before the state test, so an earlier appeal is still returned once its action is
        // unblocked. The new message is then dropped.
        if (earlier) return appeal;
        // Only "not found" leads on to a new appeal; another error must not be taken for the
        // absence of one.
        if (!earlier.error().Is(orm::ErrRecordNotFound)) return Fail(earlier.error());
        if (action.Scope != kRiskScopeZelnor || action.Status != kRiskActionSucceeded ||
            action.UnblockedAt.has_value()) {
          return Fail(ErrRiskActionStopped);
        }
        // Starts again from defaults, whatever the failed lookup left in the object.
        appeal = UserRiskAppealPO{};
        appeal.ID = NewUUIDv4();
        appeal.ActionID = std::string(actionID);
        appeal.UserID = userID;
        appeal.Message = std::string(text);
        appeal.Status = "open";
        ZELNOR_RETURN_IF_ERROR(tx.Create(ctx, &appeal));
        return appeal;
      });
}

Result<UserRiskPage<RiskSanctionView>> ListRiskSanctions(const Database& db, const Context& ctx,
                                                         int64_t userID, std::string_view scope,
                                                         std::string_view state, int offset,
                                                         int limit) {
  // The filters below are added to this same query, so the count and the page share one set of
  // conditions.
  orm::Query<UserRiskAccountActionPO> q = db.DB.Model<UserRiskAccountActionPO>().Where(
      "?", IDIn(db.DB, "status",
                std::vector<std::string>{std::string(kRiskActionSucceeded),
                                         std::string(kRiskActionUnknown),
                                         std::string(kRiskActionRunning)}));
  if (userID > 0) q.Where("user_id = ?", userID);
  if (!scope.empty()) q.Where("scope = ?", std::string(scope));
  // Tests only the unblock time, so "blocked" also lists "running" and "unknown" actions.
  if (state == "blocked") {
    q.Where("unblocked_at IS NULL");
  } else if (state == "unblocked") {
    q.Where("unblocked_at IS NOT NULL");
  } else if (state == "appealed") {
    // An unblock turns the open appeal into "approved", which takes the action out of this state.
    q.Where(
        "EXISTS (SELECT 1 FROM user_risk_appeals a WHERE a.action_id = "
        "user_risk_account_actions.action_id AND a.status = 'open')");
  }
  UserRiskPage<RiskSanctionView> page;
  // Counted before order, offset and limit are added, so the total covers every match and not just
  // the page.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(total.error());
  page.Total = *total;
  // The action id breaks ties between equal creation times, which keeps rows from shifting between
  // pages.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<UserRiskAccountActionPO> rows,
                          q.Order("created_at DESC, action_id DESC")
                              .Offset(std::max(offset, 0))
                              .Limit(riskClampedLimit(limit, 100))
                              .All(ctx));
  // A page past the end still carries the total, and the lookups below never get an empty id list.
  if (rows.empty()) return page;

  std::vector<std::string> actionIDs;
  std::vector<int64_t> userIDs;
  for (const UserRiskAccountActionPO& a : rows) {
    actionIDs.push_back(a.ActionID);
    // A user with several sanctions on the page appears here several times; the map below still
    // holds one entry per user.
    userIDs.push_back(a.UserID);
  }
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<UserRiskAppealPO> appeals,
      db.DB.Model<UserRiskAppealPO>().Where("?", IDIn(db.DB, "action_id", actionIDs)).All(ctx));
  // Not narrowed by the scope or state asked for: a list of one scope still shows the user's
  // active actions of the others, and a row may appear among its own active actions.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<UserRiskAccountActionPO> active,
                          db.DB.Model<UserRiskAccountActionPO>()
                              .Where("? AND active_key IS NOT NULL AND unblocked_at IS NULL",
                                     IDIn(db.DB, "user_id", userIDs))
                              .All(ctx));

  std::map<std::string, UserRiskAppealPO> appealOf;
  for (UserRiskAppealPO& a : appeals) appealOf.emplace(a.ActionID, std::move(a));
  std::map<int64_t, std::vector<UserRiskAccountActionPO>> activeOf;
  for (UserRiskAccountActionPO& a : active) activeOf[a.UserID].push_back(std::move(a));
  for (UserRiskAccountActionPO& a : rows) {
    RiskSanctionView view;
    if (auto found = appealOf.find(a.ActionID); found != appealOf.end())
      view.Appeal = found->second;
    if (auto found = activeOf.find(a.UserID); found != activeOf.end()) {
      // Copied, not moved, because later rows of the same user need the same list.
      view.ActiveActions = found->second;
    }
    // Moved last, since both lookups above read the action's ids.
    view.Action = std::move(a);
    page.Items.push_back(std::move(view));
  }
  return page;
}

Result<bool> DeliverRiskBlockNotification(const Database& db, const Context& ctx,
                                          const RiskBlockNotifier& deliver) {
  // Both outcomes are kept outside the transaction: a delivery error returned from inside it would
  // roll back the retry time that has to be saved.
  bool delivered = false;
  Error deliveryFailure;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    const Time now = userRiskNow(tx);
    UserRiskAccountActionPO action;
    Status found =
        tx.Model<UserRiskAccountActionPO>()
            .Where(
                "scope = ? AND status = ? AND notified_at IS NULL AND unblocked_at IS NULL AND "
                "(notification_retry_at IS NULL OR notification_retry_at <= ?)",
                kRiskScopeZelnor, kRiskActionSucceeded, now)
            .Order("created_at")
            .ForUpdate()
            .SkipLocked()
            .Take(ctx, &action);
    if (!found) {
      // Nothing is waiting: the transaction succeeds and delivered stays false.
      if (found.error().Is(orm::ErrRecordNotFound)) return Ok();
      return Fail(found.error());
    }
    // Runs with the transaction open and the row locked, so a slow notifier holds both for as long
    // as it takes, while other callers skip to the next row.
    Status sent = deliver(ctx, action);
    const std::string column = sent ? "notified_at" : "notification_retry_at";
    // Taken from the time read before delivery began: an attempt started at 10:00:00 that fails
    // may be repeated from 10:01:00.
    const Time at = sent ? now : now.Add(kRiskNoticeRetryAfter);
    Result<int64_t> n = tx.Model<UserRiskAccountActionPO>()
                            .Where("action_id = ?", action.ActionID)
                            .Update(ctx, column, at);
    // The rollback leaves the action as it was, still waiting for its notice, even if deliver had
    // succeeded.
    if (!n) return Fail(n.error());
    if (sent) {
      delivered = true;
    } else {
      deliveryFailure = sent.error();
    }
    return Ok();
  });
  // A database error takes precedence, because the outcome noted above was then not saved.
  if (!st) return Fail(st.error());
  if (!deliveryFailure.IsNil()) return Fail(deliveryFailure);
  return delivered;
}

}  // namespace zelnor::database
