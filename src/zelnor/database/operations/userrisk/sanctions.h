// Sanctions of the product scope ("zelnor"): the block that a worker's succeeded action leaves on
// the user's row (zelnor_risk_action_id), its release by an operator, one appeal per block, the
// back office's sanction list, and the hand-over of each new block, once, to the host's notifier.
//
// Lock order: the block commit and the unblock take the user's users row (FOR UPDATE) first, then
// the action (the unblock locks it FOR UPDATE); the appeal locks the action row; the notice reader
// skips rows that another notifier holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/scans.h"

namespace zelnor::database {

// The longest unblock reason and appeal message, in code points.
inline constexpr size_t kRiskUnblockReasonMax = 1000;
inline constexpr size_t kRiskAppealMessageMax = 2000;
// A failed notice is offered again this long after the failure.
inline constexpr Duration kRiskNoticeRetryAfter = std::chrono::seconds(60);

// One entry of the sanction list: the action with all its JSON keys, its appeal ("appeal", left out
// when none) and the user's actions that still hold an active key and are not unblocked
// ("active_actions", null when none).
struct RiskSanctionView {
  UserRiskAccountActionPO Action;
  std::optional<UserRiskAppealPO> Appeal;
  std::optional<std::vector<UserRiskAccountActionPO>> ActiveActions;

  static constexpr std::string_view TableName() { return "user_risk_account_actions"; }
  static const json::Record<RiskSanctionView>& JsonRecord();
};

// Records the block of the action's user once the worker holding the action's token executed it:
// the user row locked, another block in force ErrRiskActionRunning, an automatic action whose
// scan window ended at or before the user's last release ErrRiskActionStopped, then the action's
// compare-and-set (token, "running", not unblocked) to "succeeded"/"blocked" and the user's block.
// A missing action, another scope, a blank id or token, or a lost compare-and-set:
// ErrRiskActionStopped. Database errors (a missing user or scan included) come back as they are.
Status CommitZelnorRiskBlock(const Database& db, const Context& ctx,
                             const UserRiskAccountActionPO* action);

// Lifts the user's block by the action and approves its open appeal. ErrRiskActionStopped before
// any statement for ids of 0 or less, a blank action id, a blank reason, one above 1000 code
// points or one that is not valid UTF-8 or holds a NUL byte, and afterwards when the action is not
// the user's block in force. An action already unblocked succeeds without change.
Status UnblockZelnorRiskUser(const Database& db, const Context& ctx, int64_t userID,
                             int64_t operatorID, std::string_view actionID,
                             std::string_view reason);

// Files the user's appeal against the user's succeeded product-scope action that is not unblocked
// (message trimmed, 1 to 2000 code points of valid UTF-8 without a NUL byte), or returns the appeal
// filed before for that action. ErrRiskActionStopped for bad input (no statement) or an action that
// cannot be appealed.
Result<UserRiskAppealPO> CreateRiskAppeal(const Database& db, const Context& ctx, int64_t userID,
                                          std::string_view actionID, std::string_view message);

// The sanction list: actions "succeeded", "unknown" or "running", of the user (above 0) and scope
// (non-empty) given, by state ("blocked", "unblocked", "appealed"; anything else: all), with the
// count of every match; "created_at DESC, action_id DESC", offset below 0 as 0, limit 0 or less as
// 1 and above 100 as 100.
Result<UserRiskPage<RiskSanctionView>> ListRiskSanctions(const Database& db, const Context& ctx,
                                                         int64_t userID, std::string_view scope,
                                                         std::string_view state, int offset,
                                                         int limit);

// The host's notifier of a block.
using RiskBlockNotifier =
    std::function<Status(const Context& ctx, const UserRiskAccountActionPO& action)>;

// Hands the oldest block awaiting its notice (product scope, succeeded, not notified, not
// unblocked, retry time reached) to deliver while its row stays locked (FOR UPDATE SKIP LOCKED):
// true when delivered and recorded; false without error when none waits. A failed delivery sets
// the retry time to now + 60 s, commits it and returns the delivery's error; a failed record of
// either outcome rolls back and returns that error.
Result<bool> DeliverRiskBlockNotification(const Database& db, const Context& ctx,
                                          const RiskBlockNotifier& deliver);

}  // namespace zelnor::database
