/*
 * Implements the referral store as free functions that build queries on the operations database's
 * session. Inserts and updates take their times from that session's clock, and caller text is
 * checked before a statement is built. Where calls may race, the decision is left to the database:
 * a unique column or the condition of an update picks the winner, and the number of changed rows
 * tells the caller which side it was on. A reward passes through several calls: read the window,
 * claim the referral, count the reward after a won claim, and later mark it as notified.
 */
#include "zelnor/database/accounts/referrals/referrals.h"

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// Creates the table of T when no table of its name exists. Only the name is looked up, so a field
// added to a record later does not reach a table that is already there. The wrap text is a format
// with one %w for the cause, which gives "auto migrate user_referrals: injected" for a cause
// "injected".
template <class T>
Status ensureReferralTable(const orm::Session& s, const Context& ctx, std::string_view wrap) {
  Result<bool> has = s.HasTable(ctx, T::TableName());
  if (!has) return Fail(Errorf(wrap, has.error()));
  if (*has) return Ok();
  Status st = s.AutoMigrate<T>(ctx);
  if (!st) return Fail(Errorf(wrap, st.error()));
  return Ok();
}

// Ok when every text is valid UTF-8 without a NUL byte (what a text column can hold), before any
// statement; otherwise "<name> holds a NUL byte or is not valid UTF-8".
Status checkReferralTexts(
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  // Stops at the first text that fails, so the order of the list decides which name the error
  // carries.
  for (const auto& [name, text] : texts) {
    if (!StorableText(text)) {
      return Errorf("%s holds a NUL byte or is not valid UTF-8", name);
    }
  }
  return Ok();
}

// Checks the texts first and sets the times after, so a refused record is left untouched. An
// absent invitee name is checked as an empty text.
Status stampReferral(const OperationsDatabase& db, UserReferralPO* referral) {
  if (Status st = checkReferralTexts({{"invite code", referral->InviteCode},
                                      {"invitee name", referral->InviteeName.value_or("")}});
      !st) {
    return Fail(st.error());
  }
  // Times the caller has put in the record are overwritten.
  referral->CreatedAt = db.DB.Now();
  referral->UpdatedAt = db.DB.Now();
  return Ok();
}

// Counts the rows that match a condition. The condition needs one placeholder for the inviter, and
// a second one exactly when a flag is given, since the values are bound in that order.
Result<int64_t> countReferrals(const OperationsDatabase& db, const Context& ctx,
                               std::string condition, int64_t inviter, std::optional<bool> flag) {
  orm::Query<UserReferralPO> q = db.DB.Model<UserReferralPO>();
  if (flag) {
    q.Where(std::move(condition), inviter, *flag);
  } else {
    q.Where(std::move(condition), inviter);
  }
  return q.Count(ctx);
}

}  // namespace

// A null or closed database is answered with ErrNotOpen before a transaction begins. Each table is
// handled only when the one before it succeeded, and an error returned from the lambda ends the
// transaction without keeping tables created earlier in it.
Status EnsureReferralTables(const OperationsDatabase* db) {
  if (db == nullptr || !db->DB.IsOpen()) return Fail(orm::ErrNotOpen);
  const Context ctx = Context::Background();
  // One transaction: a table created without its indexes would keep lacking them, since a later
  // run sees the table and leaves it.
  return db->DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Status st = ensureReferralTable<UserReferralPO>(tx, ctx, "auto migrate user_referrals: %w");
    if (!st) return Fail(st.error());
    st = ensureReferralTable<ReferralRewardLimitPO>(tx, ctx,
                                                    "auto migrate referral_reward_limits: %w");
    if (!st) return Fail(st.error());
    return ensureReferralTable<InviteCodeUsageLogPO>(tx, ctx,
                                                     "auto migrate invite_code_usage_logs: %w");
  });
}

Status CreateReferral(const OperationsDatabase& db, const Context& ctx, UserReferralPO* referral) {
  Status stamped = stampReferral(db, referral);
  if (!stamped) return Fail(stamped.error());
  return db.DB.Create(ctx, referral);
}

// Only a conflict on the invitee is passed over; other failures still come back as errors. With a
// referral of invitee 10 by inviter 1 stored, a call for inviter 2 and invitee 10 inserts 0 rows,
// answers false and leaves inviter 1 in place. The caller's record has had its times set by then
// all the same.
Result<bool> CreateReferralIfAbsent(const OperationsDatabase& db, const Context& ctx,
                                    UserReferralPO* referral) {
  Status stamped = stampReferral(db, referral);
  if (!stamped) return Fail(stamped.error());
  Result<int64_t> n = db.DB.Model<UserReferralPO>()
                          .OnConflict(orm::OnConflict::DoNothing({"invitee_user_id"}))
                          .Create(ctx, referral);
  if (!n) return Fail(n.error());
  return *n == 1;
}

Result<std::optional<UserReferralPO>> GetReferralByInvitee(const OperationsDatabase& db,
                                                           const Context& ctx,
                                                           int64_t inviteeUserID) {
  return db.DB.Model<UserReferralPO>().Where("invitee_user_id = ?", inviteeUserID).FirstOrNone(ctx);
}

// The total and the page are two statements, so a referral inserted between them can show in one
// and not in the other.
Result<ListReferralsByInviterResult> ListReferralsByInviter(const OperationsDatabase& db,
                                                            const Context& ctx,
                                                            int64_t inviterUserID, int offset,
                                                            int limit) {
  ListReferralsByInviterResult out;
  Result<int64_t> total = countReferrals(db, ctx, "inviter_user_id = ?", inviterUserID, {});
  if (!total) return Fail(total.error());
  out.Total = *total;
  orm::Query<UserReferralPO> q = db.DB.Model<UserReferralPO>()
                                     .Where("inviter_user_id = ?", inviterUserID)
                                     .Order("created_at DESC, id DESC");
  // A negative limit means no limit, while 0 is sent as it is and gives an empty page beside the
  // full total. With invitees 10 to 13 created in turn, offset 1 and limit 2 give 12 and 11.
  if (limit >= 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
  ZELNOR_ASSIGN_OR_RETURN(out.Rows, q.All(ctx));
  return out;
}

// Repeating the call writes the row again with a new updated_at, which also moves a pending reward
// forward in the order of GetPendingRewardsForInviter.
Status UpdateReferralInviteePublished(const OperationsDatabase& db, const Context& ctx,
                                      int64_t inviteeUserID) {
  Result<int64_t> n =
      db.DB.Model<UserReferralPO>()
          .Where("invitee_user_id = ?", inviteeUserID)
          .UpdateColumns(ctx, {{"invitee_published", true}, {"updated_at", db.DB.Now()}});
  if (!n) return Fail(n.error());
  return Ok();
}

// The condition and the change are one statement, so no gap lies between testing the flag and
// setting it. Of two calls at once, the second waits for the row, finds inviter_rewarded already
// true and matches nothing. Clearing inviter_notified in the same statement is what makes the
// reward show as pending.
Result<bool> UpdateReferralInviterRewarded(const OperationsDatabase& db, const Context& ctx,
                                           int64_t inviteeUserID, std::string_view inviteeName,
                                           int64_t rewardCredits) {
  if (Status st = checkReferralTexts({{"invitee name", inviteeName}}); !st) return Fail(st.error());
  // The mark is the claim: only the call that turns the flag on changes the row.
  Result<int64_t> n =
      db.DB.Model<UserReferralPO>()
          .Where("invitee_user_id = ? AND inviter_rewarded = ?", inviteeUserID, false)
          .UpdateColumns(ctx, {{"inviter_rewarded", true},
                               {"inviter_notified", false},
                               {"invitee_name", inviteeName},
                               {"reward_credits", rewardCredits},
                               {"updated_at", db.DB.Now()}});
  if (!n) return Fail(n.error());
  // The invitee is unique, so the count is 0 or 1.
  return *n > 0;
}

// Referrals with the same updated_at come in no fixed order, since the time is the only sort key.
Result<std::vector<UserReferralPO>> GetPendingRewardsForInviter(const OperationsDatabase& db,
                                                                const Context& ctx,
                                                                int64_t inviterUserID) {
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<UserReferralPO> rows,
      db.DB.Model<UserReferralPO>()
          .Where("inviter_user_id = ? AND inviter_rewarded = ? AND inviter_notified = ?",
                 inviterUserID, true, false)
          .Order("updated_at DESC")
          .All(ctx));
  return rows;
}

// The condition is on the id alone: the rows marked are those the caller names, such as the ids
// from GetPendingRewardsForInviter. Repeated ids and ids without a row do no harm.
Status MarkRewardsAsNotified(const OperationsDatabase& db, const Context& ctx,
                             std::span<const int64_t> referralIDs) {
  if (referralIDs.empty()) return Ok();
  const Time now = db.DB.Now();
  // One statement, the ids as one parameter: any number of ids, all marked or none.
  Result<int64_t> n = db.DB.Model<UserReferralPO>()
                          .Where("?", IDIn(db.DB, "id", referralIDs))
                          .UpdateColumns(ctx, {{"inviter_notified", true}, {"updated_at", now}});
  if (!n) return Fail(n.error());
  return Ok();
}

// Answers a struct rather than a Result because a Result would drop the counts already read when a
// later one fails. The three counts are separate statements and may see different states of the
// table.
CountInviterStatsResult CountInviterStats(const OperationsDatabase& db, const Context& ctx,
                                          int64_t inviterUserID) {
  CountInviterStatsResult out;
  Result<int64_t> total = countReferrals(db, ctx, "inviter_user_id = ?", inviterUserID, {});
  if (!total) {
    out.Err = total.error();
    return out;
  }
  out.Stats.Total = *total;
  Result<int64_t> published =
      countReferrals(db, ctx, "inviter_user_id = ? AND invitee_published = ?", inviterUserID, true);
  if (!published) {
    out.Err = published.error();
    return out;
  }
  out.Stats.Published = *published;
  Result<int64_t> rewarded =
      countReferrals(db, ctx, "inviter_user_id = ? AND inviter_rewarded = ?", inviterUserID, true);
  if (!rewarded) {
    out.Err = rewarded.error();
    return out;
  }
  out.Stats.Rewarded = *rewarded;
  return out;
}

// Reads the window and then takes one of three ways: insert it when missing, return it while it
// runs, or restart it once expired. Both writes report how many rows they changed; 1 means this
// call won and its local record matches what it wrote, 0 means another call was first and the row
// is read again.
Result<ReferralRewardLimitPO> GetOrCreateRewardLimit(const OperationsDatabase& db,
                                                     const Context& ctx, int64_t userID,
                                                     int periodDays) {
  auto read = [&]() {
    return db.DB.Model<ReferralRewardLimitPO>().Where("user_id = ?", userID).FirstOrNone(ctx);
  };
  Result<std::optional<ReferralRewardLimitPO>> row = read();
  if (!row) return Fail(row.error());
  // One reading of the clock serves the expiry test and the times written, so the start and
  // updated_at of a new or restarted window agree.
  const Time now = db.DB.Now();
  if (!row->has_value()) {
    // Two first reads may race: the insert does nothing on the loser's side, and both read the
    // one row back.
    ReferralRewardLimitPO fresh;
    fresh.UserID = userID;
    fresh.PeriodStart = now;
    fresh.UpdatedAt = now;
    Result<int64_t> n = db.DB.Model<ReferralRewardLimitPO>()
                            .OnConflict(orm::OnConflict::DoNothing({"user_id"}))
                            .Create(ctx, &fresh);
    if (!n) return Fail(n.error());
    if (*n == 1) return fresh;
    // Reached when another call inserted the row first. Its window has only just begun, so it is
    // returned without an expiry test. A row missing at this point was removed after the conflict.
    row = read();
    if (!row) return Fail(row.error());
    if (!row->has_value()) return Fail(orm::ErrRecordNotFound);
    return std::move(**row);
  }
  ReferralRewardLimitPO limit = std::move(**row);
  // A day is a fixed 24 hours, not a calendar day, so 7 days are 168 hours.
  const Duration window = std::chrono::hours(24) * static_cast<int64_t>(periodDays);
  // The end belongs to the next window: at 168 hours less 1 ns a 7-day window still runs, at
  // exactly 168 hours it restarts. A start that lies ahead gives a negative difference, so with 0
  // days or more such a window is returned as it is.
  if (now.Sub(limit.PeriodStart) < window) return limit;
  // Restart only the window that was read: when another request restarted it first (and may have
  // counted a reward since), this changes nothing and the restarted row is read instead.
  Result<int64_t> n = db.DB.Model<ReferralRewardLimitPO>()
                          .Where("id = ? AND period_start = ?", limit.ID, limit.PeriodStart)
                          .UpdateColumns(ctx, {{"period_start", now},
                                               {"reward_count", int64_t{0}},
                                               {"total_credits", int64_t{0}},
                                               {"updated_at", now}});
  if (!n) return Fail(n.error());
  // The new start is the current time, not the old start plus the length: a 1-day window first
  // read after 25 hours starts again at hour 25.
  if (*n == 1) {
    limit.PeriodStart = now;
    limit.RewardCount = 0;
    limit.TotalCredits = 0;
    limit.UpdatedAt = now;
    return limit;
  }
  row = read();
  if (!row) return Fail(row.error());
  if (!row->has_value()) return Fail(orm::ErrRecordNotFound);
  return std::move(**row);
}

// The server adds to the values it finds in the row, so increments that overlap all count;
// reading, adding and writing back here could lose one. A user without a window row gets no row
// from this call, so GetOrCreateRewardLimit has to come first.
Status IncrementRewardLimit(const OperationsDatabase& db, const Context& ctx, int64_t userID,
                            int64_t credits) {
  Result<int64_t> n =
      db.DB.Model<ReferralRewardLimitPO>()
          .Where("user_id = ?", userID)
          .UpdateColumns(ctx, {{"reward_count", orm::Expr("reward_count + 1")},
                               {"total_credits", orm::Expr("total_credits + ?", credits)},
                               {"updated_at", db.DB.Now()}});
  if (!n) return Fail(n.error());
  return Ok();
}

// The code is not looked up, so codes that belong to no referral are logged as well. An empty
// address is stored as an empty text, not as an absent one.
Status LogInviteCodeUsage(const OperationsDatabase& db, const Context& ctx,
                          std::string_view inviteCode, std::string_view ipAddress) {
  if (Status st = checkReferralTexts({{"invite code", inviteCode}, {"ip address", ipAddress}});
      !st) {
    return Fail(st.error());
  }
  InviteCodeUsageLogPO row;
  row.InviteCode = std::string(inviteCode);
  row.UsedAt = db.DB.Now();
  row.IPAddress = std::string(ipAddress);
  return db.DB.Create(ctx, &row);
}

}  // namespace zelnor::database
