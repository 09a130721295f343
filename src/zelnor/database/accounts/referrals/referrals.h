// The store of referrals, reward limits and invite-code use, on the operations database.
//
// No operation trims its arguments or validates them beyond their text; updates that match no row
// are no error; lookups that find nothing answer nullopt. Lists apply a limit of 0 or more and an
// offset above 0.
//
// GetOrCreateRewardLimit is safe under concurrency: the window row is created with an insert that
// does nothing on a conflict of user_id and then read back, and an expired window is restarted by
// an update conditioned on the period_start that was read, so of two restarts one wins and the
// other reads the restarted row instead of writing its reset over increments made in between.
// IncrementRewardLimit is one atomic update. Checking the counters against a cap, granting and
// incrementing remain the caller's steps: concurrent grants may pass a cap between them.
//
// A referral is rewarded once: UpdateReferralInviterRewarded is a claim that only one call wins
// (the update is conditioned on inviter_rewarded being false), and a reward handler grants the
// credits and increments the window only when its mark won.
//
// EnsureReferralTables is one transaction, and MarkRewardsAsNotified one statement (the ids as one
// parameter, IDIn): atomicity_sweep_test.cpp faults every statement of the window's get-or-create
// and of the set-up.
//
// sweeps_test.cpp replays CreateReferralIfAbsent by its invitee and pages ListReferralsByInviter
// through ties. Caller text (invite codes, invitee names, the logged address) with a NUL byte or
// invalid UTF-8 is refused before any statement ("<field> holds a NUL byte or is not valid
// UTF-8"): the TextSweep.
// sweep replay: exempt EnsureReferralTables, a schema set-up (its rerun is the atomicity sweep's retry)
// sweep plan: exempt ListReferralsByInviter, the page carries the count of every referral of the inviter by contract (its total)
//
// Lock order: none across rows: every write is one statement on one row (the mark: on the rows of
// its ids, in one statement), the window's get-or-create sends one write after its unlocked read;
// no account-deletion fence key is taken.
// sweep lockorder: none, every write is one statement, none holds a lock while it takes another
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/referrals/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Creates each of user_referrals, referral_reward_limits and invite_code_usage_logs that is
// missing, in that order; an existing table is left unchanged. Background context.
Status EnsureReferralTables(const OperationsDatabase* db);

// Inserts the referral (created_at and updated_at now; the record receives its id). A second
// referral of the invitee fails with the unique violation.
Status CreateReferral(const OperationsDatabase& db, const Context& ctx, UserReferralPO* referral);
// Like CreateReferral, doing nothing when the invitee has a referral already: true when inserted.
Result<bool> CreateReferralIfAbsent(const OperationsDatabase& db, const Context& ctx,
                                    UserReferralPO* referral);
Result<std::optional<UserReferralPO>> GetReferralByInvitee(const OperationsDatabase& db,
                                                           const Context& ctx,
                                                           int64_t inviteeUserID);

struct ListReferralsByInviterResult {
  std::vector<UserReferralPO> Rows;  // newest first, ties by the larger id
  int64_t Total = 0;                 // every referral of the inviter
};
Result<ListReferralsByInviterResult> ListReferralsByInviter(const OperationsDatabase& db,
                                                            const Context& ctx,
                                                            int64_t inviterUserID, int offset,
                                                            int limit);
Status UpdateReferralInviteePublished(const OperationsDatabase& db, const Context& ctx,
                                      int64_t inviteeUserID);
// Claims the reward of the invitee's referral: on a referral not yet rewarded, sets
// inviter_rewarded := true, inviter_notified := false, invitee_name and reward_credits, and
// answers true. A referral already rewarded, or none, answers false with no error and is left as
// it is (name, credits and notified flag), so of concurrent calls exactly one gets true. A caller
// grants the reward and calls IncrementRewardLimit only after a true.
Result<bool> UpdateReferralInviterRewarded(const OperationsDatabase& db, const Context& ctx,
                                           int64_t inviteeUserID, std::string_view inviteeName,
                                           int64_t rewardCredits);
// The inviter's rewarded, not yet notified referrals, most recently updated first.
Result<std::vector<UserReferralPO>> GetPendingRewardsForInviter(const OperationsDatabase& db,
                                                                const Context& ctx,
                                                                int64_t inviterUserID);
// inviter_notified := true on the referrals of the ids; no ids, no statement.
Status MarkRewardsAsNotified(const OperationsDatabase& db, const Context& ctx,
                             std::span<const int64_t> referralIDs);

struct InviterStats {
  int64_t Total = 0;
  int64_t Published = 0;
  int64_t Rewarded = 0;
};
// Three counts in turn; on a failure the counts read so far come with the error.
struct CountInviterStatsResult {
  InviterStats Stats;
  Error Err;  // nil on success
};
CountInviterStatsResult CountInviterStats(const OperationsDatabase& db, const Context& ctx,
                                          int64_t inviterUserID);

// The user's current window: created at the first call, restarted (counters zeroed) at the first
// call at least periodDays x 24 h after its start.
Result<ReferralRewardLimitPO> GetOrCreateRewardLimit(const OperationsDatabase& db,
                                                     const Context& ctx, int64_t userID,
                                                     int periodDays);
// reward_count + 1, total_credits + credits, whatever the window.
Status IncrementRewardLimit(const OperationsDatabase& db, const Context& ctx, int64_t userID,
                            int64_t credits);
// Appends one use of the code (used_at now).
Status LogInviteCodeUsage(const OperationsDatabase& db, const Context& ctx,
                          std::string_view inviteCode, std::string_view ipAddress);

}  // namespace zelnor::database
