// The row records of referrals and reward limits, on the operations database. User ids are plain
// numbers (the users table lives in the main database). As JSON each field is named by its field
// name.
//
// The reward window of referrals is created with ON CONFLICT (user_id) DO NOTHING and read back,
// and restarted by an UPDATE conditioned on the period_start it read (reading again when that
// changed nothing), so racing first reads or restarts neither fail nor erase an increment; checking
// a cap, granting and incrementing stay the caller's three steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::json {
template <class R>
class Record;
}  // namespace zelnor::json

namespace zelnor::database {

// A row of user_referrals: one per invited user.
struct UserReferralPO {
  int64_t ID = 0;
  int64_t InviterUserID = 0;
  int64_t InviteeUserID = 0;  // unique
  std::string InviteCode;
  bool InviteePublished = false;
  bool InviterRewarded = false;
  bool InviterNotified = false;
  std::optional<std::string> InviteeName;
  int64_t RewardCredits = 0;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  static constexpr std::string_view TableName() { return "user_referrals"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<UserReferralPO>& JsonRecord();
  friend bool operator==(const UserReferralPO&, const UserReferralPO&) = default;
};

// A row of referral_reward_limits: the rewards of one user in the current window.
struct ReferralRewardLimitPO {
  int64_t ID = 0;
  int64_t UserID = 0;  // unique
  Time PeriodStart;
  int64_t RewardCount = 0;
  int64_t TotalCredits = 0;
  std::optional<Time> UpdatedAt;

  static constexpr std::string_view TableName() { return "referral_reward_limits"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<ReferralRewardLimitPO>& JsonRecord();
  friend bool operator==(const ReferralRewardLimitPO&, const ReferralRewardLimitPO&) = default;
};

// A row of invite_code_usage_logs: one presentation of an invite code (append-only).
struct InviteCodeUsageLogPO {
  int64_t ID = 0;
  std::string InviteCode;
  Time UsedAt;
  std::optional<std::string> IPAddress;

  static constexpr std::string_view TableName() { return "invite_code_usage_logs"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<InviteCodeUsageLogPO>& JsonRecord();
  friend bool operator==(const InviteCodeUsageLogPO&, const InviteCodeUsageLogPO&) = default;
};

}  // namespace zelnor::database
