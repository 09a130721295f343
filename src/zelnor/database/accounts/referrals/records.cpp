/*
 * Describes each of the three row records twice: as an orm::Schema with its table, columns, keys
 * and indexes, and as a json::Record with its JSON fields. Both are lists that bind a name to a
 * member pointer, so a member added to a struct stays out of the table or the JSON until it is
 * added to the matching list here. The store in referrals.cpp relies on two of the constraints
 * declared here, the unique invitee and the unique user of a reward window, to settle races
 * between inserts.
 */
#include "zelnor/database/accounts/referrals/records.h"

#include <string>

#include "zelnor/base/json/record.h"

namespace zelnor::database {

// InviteeUserID must stay unique: CreateReferral fails on it for a second referral, and
// CreateReferralIfAbsent names it as its conflict target, which PostgreSQL accepts only with a
// matching unique index. The two entries of idx_referrals_inviter_created form one index, inviter
// first and then creation time, which suits a list of one inviter ordered by time.
const orm::Schema& UserReferralPO::OrmSchema() {
  using R = UserReferralPO;
  // Built once, even when first calls race, and never deleted, so the reference stays valid while
  // other statics are destroyed.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("InviterUserID", &R::InviterUserID, orm::NotNull,
                 orm::Index("idx_referrals_inviter_created", 1))
          .Field("InviteeUserID", &R::InviteeUserID, orm::NotNull, orm::Unique)
          .Field("InviteCode", &R::InviteCode, orm::Size(8), orm::NotNull)
          .Field("InviteePublished", &R::InviteePublished, orm::Default("false"))
          .Field("InviterRewarded", &R::InviterRewarded, orm::Default("false"))
          .Field("InviterNotified", &R::InviterNotified, orm::Default("false"))
          .Field("InviteeName", &R::InviteeName, orm::Size(255))
          .Field("RewardCredits", &R::RewardCredits, orm::Default("0"))
          .Field("CreatedAt", &R::CreatedAt, orm::Index("idx_referrals_inviter_created", 2))
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// The JSON names are literals of their own: renaming a member leaves the JSON as it was as long as
// its string stays.
const json::Record<UserReferralPO>& UserReferralPO::JsonRecord() {
  using R = UserReferralPO;
  static const auto& record = *new auto(json::Record<R>("UserReferralPO")
                                            .Field("ID", &R::ID)
                                            .Field("InviterUserID", &R::InviterUserID)
                                            .Field("InviteeUserID", &R::InviteeUserID)
                                            .Field("InviteCode", &R::InviteCode)
                                            .Field("InviteePublished", &R::InviteePublished)
                                            .Field("InviterRewarded", &R::InviterRewarded)
                                            .Field("InviterNotified", &R::InviterNotified)
                                            .Field("InviteeName", &R::InviteeName)
                                            .Field("RewardCredits", &R::RewardCredits)
                                            .Field("CreatedAt", &R::CreatedAt)
                                            .Field("UpdatedAt", &R::UpdatedAt));
  return record;
}

// UserID must stay unique: the first-read insert of GetOrCreateRewardLimit uses it as its conflict
// target, which keeps one window per user. PeriodStart has an index of its own, apart from the
// look-up by user.
const orm::Schema& ReferralRewardLimitPO::OrmSchema() {
  using R = ReferralRewardLimitPO;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
                           .Field("UserID", &R::UserID, orm::NotNull, orm::Unique)
                           .Field("PeriodStart", &R::PeriodStart, orm::NotNull,
                                  orm::Index("idx_reward_limits_period"))
                           .Field("RewardCount", &R::RewardCount, orm::Default("0"))
                           .Field("TotalCredits", &R::TotalCredits, orm::Default("0"))
                           .Field("UpdatedAt", &R::UpdatedAt)
                           .Build());
  return schema;
}

const json::Record<ReferralRewardLimitPO>& ReferralRewardLimitPO::JsonRecord() {
  using R = ReferralRewardLimitPO;
  static const auto& record = *new auto(json::Record<R>("ReferralRewardLimitPO")
                                            .Field("ID", &R::ID)
                                            .Field("UserID", &R::UserID)
                                            .Field("PeriodStart", &R::PeriodStart)
                                            .Field("RewardCount", &R::RewardCount)
                                            .Field("TotalCredits", &R::TotalCredits)
                                            .Field("UpdatedAt", &R::UpdatedAt));
  return record;
}

// No column but the key is unique, since one code may be used many times, even at the same
// instant. The code is plain text here, without the size of 8 it has in user_referrals, so a
// presented code of another length can be logged too.
const orm::Schema& InviteCodeUsageLogPO::OrmSchema() {
  using R = InviteCodeUsageLogPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("InviteCode", &R::InviteCode, orm::SqlType("text"), orm::NotNull,
                 orm::Index("idx_invite_usage_code_time", 1))
          .Field("UsedAt", &R::UsedAt, orm::NotNull, orm::Index("idx_invite_usage_code_time", 2))
          .Field("IPAddress", &R::IPAddress, orm::ColumnName("ip_address"), orm::SqlType("text"))
          .Build());
  return schema;
}

const json::Record<InviteCodeUsageLogPO>& InviteCodeUsageLogPO::JsonRecord() {
  using R = InviteCodeUsageLogPO;
  static const auto& record = *new auto(json::Record<R>("InviteCodeUsageLogPO")
                                            .Field("ID", &R::ID)
                                            .Field("InviteCode", &R::InviteCode)
                                            .Field("UsedAt", &R::UsedAt)
                                            .Field("IPAddress", &R::IPAddress));
  return record;
}

}  // namespace zelnor::database
