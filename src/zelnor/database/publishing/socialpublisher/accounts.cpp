/*
 * Stores and looks up the social publisher's profiles and the social accounts connected through
 * them. Lookups return one row or a not-found error, and a blank id is refused before any
 * statement runs. Poll listings pick active profiles, the longest unsynced first. A sync of
 * accounts has two halves: the upsert inserts or revives each reported account, and the disconnect
 * step then soft-deletes the accounts absent from the set of provider ids to keep. Both can return
 * the affected rows, so a caller can see what changed.
 */
#include "zelnor/database/publishing/socialpublisher/accounts.h"

#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/publishing/socialpublisher/records_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// The CASE puts profiles that were never synced first on any database, since databases disagree on
// where NULL sorts. Example: never synced, then 09:00, then 10:00; ties go to the older
// updated_at, then created_at.
constexpr std::string_view kSocialProfilePollOrder =
    "CASE WHEN last_synced_at IS NULL THEN 0 ELSE 1 END ASC, last_synced_at ASC, "
    "updated_at ASC, created_at ASC";

// A profile of the same user with exactly the environment: it hides the user's profile with the
// empty environment from that environment's listings.
constexpr std::string_view kSocialProfileServesEnvironment =
    "(environment = ? OR (environment = '' AND NOT EXISTS (SELECT 1 FROM "
    "social_publisher_zernio_profiles own WHERE own.user_id = "
    "social_publisher_zernio_profiles.user_id "
    "AND own.environment = ? AND own.deleted_at IS NULL)))";

// 0 and -3 both give the default, while 20 stays 20; no upper bound is applied here.
int socialPollLimit(int limit) { return limit <= 0 ? kSocialPublisherDefaultPollLimit : limit; }

// Not-found without a statement for an id that names no row.
Error socialBlankID(std::string_view what, std::string_view id) {
  // An error from the id check takes precedence; not-found is the answer only when that check
  // accepts the id.
  Status st = CheckCallerID(what, id);
  return st.ok() ? Error(orm::ErrRecordNotFound) : st.error();
}

// Gathers the profile's text members for the shared text check, which both the insert and the
// update run before writing. A new text column has to be added here to be covered.
Status checkSocialProfileTexts(const SocialPublisherZernioProfilePO& p) {
  return checkSocialPublisherTexts({p.ProfileID, p.Provider, p.Environment, p.ProfileName,
                                    p.ProfileDescription, p.Status, p.OverLimitReason,
                                    p.LastErrorCode, p.LastErrorMessage});
}

// Passes the query's error through unchanged, because the environment fallback has to tell
// not-found from other failures.
Result<SocialPublisherZernioProfilePO> firstSocialProfile(
    const orm::Query<SocialPublisherZernioProfilePO>& q, const Context& ctx) {
  SocialPublisherZernioProfilePO row;
  if (Status st = q.First(ctx, &row); !st) return Fail(st.error());
  return row;
}

// The error is kept as it is here too: the upsert inserts only when it sees not-found.
Result<SocialPublisherSocialAccountPO> firstSocialAccount(
    const orm::Query<SocialPublisherSocialAccountPO>& q, const Context& ctx) {
  SocialPublisherSocialAccountPO row;
  if (Status st = q.First(ctx, &row); !st) return Fail(st.error());
  return row;
}

}  // namespace

// "Active" means only that deleted_at is null; the status column is not tested. With several such
// profiles the newest by created_at wins, whatever its environment.
Result<SocialPublisherZernioProfilePO> GetActiveSocialPublisherProfileByUserID(const Database& db,
                                                                               const Context& ctx,
                                                                               int64_t userID) {
  return firstSocialProfile(db.DB.Model<SocialPublisherZernioProfilePO>()
                                .Where("user_id = ? AND deleted_at IS NULL", userID)
                                .Order("created_at DESC"),
                            ctx);
}

// Tries the user's profile for the environment, then the newest one with an empty environment. For
// a user with profiles "prod" and "", " prod " is trimmed and finds the first, and "test" falls
// back to the second.
Result<SocialPublisherZernioProfilePO> GetActiveSocialPublisherProfileByUserIDAndEnvironment(
    const Database& db, const Context& ctx, int64_t userID, std::string_view environment) {
  const std::string env(TrimSpace(environment));
  if (env.empty()) return GetActiveSocialPublisherProfileByUserID(db, ctx, userID);
  Result<SocialPublisherZernioProfilePO> own =
      firstSocialProfile(db.DB.Model<SocialPublisherZernioProfilePO>().Where(
                             "user_id = ? AND environment = ? AND deleted_at IS NULL", userID, env),
                         ctx);
  if (own) return own;
  // Only not-found leads to the fallback. Any other failure is returned, or a database error could
  // pass off the shared profile as the right one.
  if (!own.error().Is(orm::ErrRecordNotFound)) return Fail(own.error());
  return firstSocialProfile(
      db.DB.Model<SocialPublisherZernioProfilePO>()
          .Where("user_id = ? AND environment = '' AND deleted_at IS NULL", userID)
          .Order("created_at DESC"),
      ctx);
}

// Unlike the single-profile getters, this also requires the provider and the active status.
Result<std::vector<SocialPublisherZernioProfilePO>>
ListActiveSocialPublisherProfilesForPollByEnvironment(const Database& db, const Context& ctx,
                                                      std::string_view environment, int limit) {
  orm::Query<SocialPublisherZernioProfilePO> q =
      db.DB.Model<SocialPublisherZernioProfilePO>().Where(
          "deleted_at IS NULL AND provider = ? AND status = ?", kSocialPublisherProviderZernio,
          kSocialPublisherStatusActive);
  const std::string env(TrimSpace(environment));
  // The environment is bound twice because the condition has two placeholders. For a user with
  // profiles "staging" and "", a poll of "staging" lists only the first and a poll of "prod" only
  // the second. A blank environment adds no condition, so both are listed.
  if (!env.empty()) q.Where(std::string(kSocialProfileServesEnvironment), env, env);
  q.Order(std::string(kSocialProfilePollOrder)).Limit(socialPollLimit(limit));
  return q.All(ctx);
}

// The empty environment turns the environment condition off, so profiles of all environments share
// one limit.
Result<std::vector<SocialPublisherZernioProfilePO>> ListActiveSocialPublisherProfilesForPoll(
    const Database& db, const Context& ctx, int limit) {
  return ListActiveSocialPublisherProfilesForPollByEnvironment(db, ctx, "", limit);
}

// Runs the same query as the plain profile poll, so a change to the shared listing affects both.
Result<std::vector<SocialPublisherZernioProfilePO>> ListActiveSocialPublisherProfilesForAccountPoll(
    const Database& db, const Context& ctx, int limit) {
  return ListActiveSocialPublisherProfilesForPollByEnvironment(db, ctx, "", limit);
}

// The trimmed id is what the query compares, so " p1 " finds "p1". There is no user condition.
Result<SocialPublisherZernioProfilePO> GetSocialPublisherProfileByID(const Database& db,
                                                                     const Context& ctx,
                                                                     std::string_view profileID) {
  const std::string id(TrimSpace(profileID));
  if (id.empty()) return Fail(socialBlankID("profile id", profileID));
  return firstSocialProfile(db.DB.Model<SocialPublisherZernioProfilePO>().Where(
                                "profile_id = ? AND deleted_at IS NULL", id),
                            ctx);
}

// The pointer, the id and the texts are checked in that order, and nothing is sent to the database
// until all pass.
Status CreateSocialPublisherProfile(const Database& db, const Context& ctx,
                                    SocialPublisherZernioProfilePO* profile) {
  if (profile == nullptr) return Errorf("profile is nil");
  if (Status st = CheckCallerID("profile id", profile->ProfileID); !st) return Fail(st.error());
  ZELNOR_RETURN_IF_ERROR(checkSocialProfileTexts(*profile));
  return db.DB.Create(ctx, profile);
}

// Repeats the checks of the insert, as an update can carry the same bad values.
Status UpdateSocialPublisherProfile(const Database& db, const Context& ctx,
                                    SocialPublisherZernioProfilePO* profile) {
  if (profile == nullptr) return Errorf("profile is nil");
  if (Status st = CheckCallerID("profile id", profile->ProfileID); !st) return Fail(st.error());
  ZELNOR_RETURN_IF_ERROR(checkSocialProfileTexts(*profile));
  return db.DB.Save(ctx, profile);
}

Result<std::vector<SocialPublisherSocialAccountPO>> ListSocialPublisherAccounts(
    const Database& db, const Context& ctx, int64_t userID,
    const SocialPublisherAccountListFilter& filter) {
  orm::Query<SocialPublisherSocialAccountPO> q =
      db.DB.Model<SocialPublisherSocialAccountPO>().Where("user_id = ?", userID);
  if (!filter.IncludeDeleted) q.Where("deleted_at IS NULL");
  // Pairs each fixed condition with a pointer into the filter, which must outlive the loop. A
  // value that is blank after trimming adds no condition: platform " x " with an empty status
  // gives only platform = "x".
  const std::pair<const char*, const std::string*> equalities[] = {
      {"profile_id = ?", &filter.ProfileID},
      {"platform = ?", &filter.Platform},
      {"status = ?", &filter.Status},
      {"health_status = ?", &filter.HealthStatus},
  };
  for (const auto& [condition, value] : equalities) {
    const std::string v(TrimSpace(std::string_view(*value)));
    if (!v.empty()) q.Where(condition, v);
  }
  // False means no restriction; it does not select the accounts that cannot publish.
  if (filter.PublishableOnly) q.Where("is_publishable = ?", true);
  // The id breaks ties between equal creation times, which keeps the order stable across calls.
  q.Order("created_at ASC").Order("social_account_id ASC");
  return q.All(ctx);
}

// Counts provider accounts, not rows: if two users hold account A and one of them also holds B,
// the result is 2, not 3.
Result<int64_t> CountActiveZernioSocialAccounts(const Database& db, const Context& ctx) {
  std::vector<int64_t> n;
  Status st = db.DB.Scan(ctx, &n,
                         "SELECT COUNT(DISTINCT provider_account_id) FROM "
                         "social_publisher_social_accounts WHERE deleted_at IS NULL AND "
                         "provider = ? AND status = ?",
                         kSocialPublisherProviderZernio, kSocialPublisherStatusActive);
  if (!st) return Fail(st.error());
  // COUNT yields one row even over no matches; the test keeps n[0] from being read on an empty
  // vector.
  return n.empty() ? 0 : n[0];
}

// The user is part of the condition, so an id that belongs to another user gives the same
// not-found as an unknown one.
Result<SocialPublisherSocialAccountPO> GetSocialPublisherAccountByID(const Database& db,
                                                                     const Context& ctx,
                                                                     int64_t userID,
                                                                     std::string_view accountID) {
  if (BlankID(accountID)) return Fail(socialBlankID("social account id", accountID));
  return firstSocialAccount(
      db.DB.Model<SocialPublisherSocialAccountPO>().Where(
          "user_id = ? AND social_account_id = ? AND deleted_at IS NULL", userID, accountID),
      ctx);
}

// Leaves out the deleted_at condition that GetSocialPublisherAccountByID adds.
Result<SocialPublisherSocialAccountPO> GetAnySocialPublisherAccountByID(
    const Database& db, const Context& ctx, int64_t userID, std::string_view accountID) {
  if (BlankID(accountID)) return Fail(socialBlankID("social account id", accountID));
  return firstSocialAccount(db.DB.Model<SocialPublisherSocialAccountPO>().Where(
                                "user_id = ? AND social_account_id = ?", userID, accountID),
                            ctx);
}

// Both ids must be non-blank after trimming, and the profile id is reported first. Neither the
// user nor deleted_at is part of the condition.
Result<SocialPublisherSocialAccountPO> GetSocialPublisherAccountByProfileAndProviderID(
    const Database& db, const Context& ctx, std::string_view profileID,
    std::string_view providerAccountID) {
  const std::string profile(TrimSpace(profileID));
  const std::string provider(TrimSpace(providerAccountID));
  if (profile.empty()) return Fail(socialBlankID("profile id", profileID));
  if (provider.empty()) return Fail(socialBlankID("provider account id", providerAccountID));
  return firstSocialAccount(db.DB.Model<SocialPublisherSocialAccountPO>().Where(
                                "profile_id = ? AND provider_account_id = ?", profile, provider),
                            ctx);
}

// Looks the account up by user and provider account id, inserts it if absent and otherwise
// overwrites the stored row. Previous is filled only on the update path, which tells the two
// outcomes apart. These are separate statements; this function opens no transaction around them.
Status UpsertSocialPublisherAccountReturning(const Database& db, const Context& ctx,
                                             SocialPublisherSocialAccountPO* account,
                                             SocialPublisherAccountWrite* result) {
  SocialPublisherAccountWrite local;
  // A null result is replaced by a local one, so the code below can write to out without testing.
  // The reset that follows keeps an early failure from leaving values of an earlier call.
  SocialPublisherAccountWrite& out = result != nullptr ? *result : local;
  out = SocialPublisherAccountWrite();
  if (account == nullptr) return Errorf("account is nil");
  // An empty provider account id would fold every such account of the user onto one row.
  if (Status st = CheckCallerID("provider account id", account->ProviderAccountID); !st) {
    return Fail(st.error());
  }
  ZELNOR_RETURN_IF_ERROR(checkSocialPublisherTexts(
      {account->SocialAccountID, account->ProfileID, account->Provider, account->ProviderAccountID,
       account->Platform, account->PlatformAccountID, account->Username, account->DisplayName,
       account->AvatarURL, account->ProfileURL, account->Status, account->HealthStatus,
       account->LastErrorCode, account->LastErrorMessage}));
  // Shared by the first lookup and the one after a lost insert. It has no deleted_at condition, so
  // an account that was disconnected can be found and revived instead of inserted again.
  auto lookup = [&] {
    return firstSocialAccount(
        db.DB.Model<SocialPublisherSocialAccountPO>().Where(
            "user_id = ? AND provider_account_id = ?", account->UserID, account->ProviderAccountID),
        ctx);
  };
  Result<SocialPublisherSocialAccountPO> found = lookup();
  if (!found) {
    if (!found.error().Is(orm::ErrRecordNotFound)) return Fail(found.error());
    // The social account id is checked only before an insert, because an update takes the id of
    // the stored row.
    if (Status st = CheckCallerID("social account id", account->SocialAccountID); !st) {
      return Fail(st.error());
    }
    Status created = db.DB.Create(ctx, account);
    if (created) {
      out.Current = *account;
      return Ok();
    }
    // A report of the same account that inserted it meanwhile: this one updates that row. Any
    // other failure, or a live row of the provider id under another user, is returned.
    if (!orm::IsUniqueViolation(created.error())) return Fail(created.error());
    found = lookup();
    // If the second lookup finds nothing, the conflict was with some other row, and the insert's
    // own error says more than a not-found would.
    if (!found) return Fail(created.error());
  }
  // The stored identity wins over the caller's: with "n2" passed in and "n1" stored, account
  // leaves with "n1" and the original creation time. This happens before the update, so it holds
  // even if the update fails.
  account->SocialAccountID = found->SocialAccountID;
  account->CreatedAt = found->CreatedAt;
  out.Previous = *found;
  // The null deleted_at brings a disconnected account back. The user, the social account id and
  // created_at are not in the map, so it does not overwrite them.
  orm::ColumnMap columns{
      {"deleted_at", std::optional<Time>()},
      {"profile_id", account->ProfileID},
      {"provider", account->Provider},
      {"provider_account_id", account->ProviderAccountID},
      {"platform", account->Platform},
      {"platform_account_id", account->PlatformAccountID},
      {"username", account->Username},
      {"display_name", account->DisplayName},
      {"avatar_url", account->AvatarURL},
      {"profile_url", account->ProfileURL},
      {"status", account->Status},
      {"health_status", account->HealthStatus},
      {"is_publishable", account->IsPublishable},
      {"token_expires_at", account->TokenExpiresAt},
      {"permissions", account->Permissions},
      {"account_snapshot", account->AccountSnapshot},
      {"last_synced_at", account->LastSyncedAt},
      {"last_error_code", account->LastErrorCode},
      {"last_error_message", account->LastErrorMessage},
  };
  // A report without a connection time leaves the stored one in place rather than clearing it.
  if (account->ConnectedAt.has_value()) columns.Set("connected_at", account->ConnectedAt);
  Result<int64_t> updated = db.DB.Model<SocialPublisherSocialAccountPO>()
                                .Where("social_account_id = ?", found->SocialAccountID)
                                .Updates(ctx, columns);
  if (!updated) return Fail(updated.error());
  // Reads the row back because account may differ from it, for instance in a connected_at that was
  // not written.
  Result<SocialPublisherSocialAccountPO> current =
      firstSocialAccount(db.DB.Model<SocialPublisherSocialAccountPO>().Where(
                             "social_account_id = ?", found->SocialAccountID),
                         ctx);
  if (!current) return Fail(current.error());
  out.Current = *current;
  return Ok();
}

Status UpsertSocialPublisherAccount(const Database& db, const Context& ctx,
                                    SocialPublisherSocialAccountPO* account) {
  return UpsertSocialPublisherAccountReturning(db, ctx, account, nullptr);
}

// Disconnects the live accounts of a profile that are not in the kept set. With a, b and c stored
// and {a, c} kept, only b is changed and returned.
Result<std::vector<SocialPublisherSocialAccountPO>>
DisconnectMissingSocialPublisherAccountsReturning(
    const Database& db, const Context& ctx, int64_t userID, std::string_view profileID,
    std::string_view platform, const std::set<std::string>& keptProviderAccountIDs) {
  // A blank profile changes nothing and is not an error; as a condition it could match accounts
  // stored with that blank value.
  if (BlankID(profileID)) return std::vector<SocialPublisherSocialAccountPO>();
  orm::Query<SocialPublisherSocialAccountPO> q =
      db.DB.Model<SocialPublisherSocialAccountPO>().Where(
          "user_id = ? AND profile_id = ? AND deleted_at IS NULL", userID, std::string(profileID));
  const std::string plat(TrimSpace(platform));
  if (!plat.empty()) q.Where("platform = ?", plat);
  // An empty set adds no exclusion, so every live account of the profile, or of the given platform
  // within it, is disconnected. Callers must not pass an empty set for a report that failed.
  if (!keptProviderAccountIDs.empty()) {
    const std::vector<std::string> kept(keptProviderAccountIDs.begin(),
                                        keptProviderAccountIDs.end());
    q.Where("NOT (?)", IDIn(db.DB, "provider_account_id", kept));
  }
  q.Order("social_account_id ASC");
  ZELNOR_ASSIGN_OR_RETURN(std::vector<SocialPublisherSocialAccountPO> rows, q.All(ctx));
  if (rows.empty()) return rows;
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const SocialPublisherSocialAccountPO& r : rows) ids.push_back(r.SocialAccountID);
  // One clock reading serves all three timestamps and the returned rows, so they agree with each
  // other.
  const Time now = db.DB.Now();
  orm::ColumnMap columns{
      {"status", kSocialPublisherStatusDisconnected},
      {"health_status", kSocialPublisherStatusDisconnected},
      {"is_publishable", false},
      {"last_synced_at", now},
      {"deleted_at", now},
      {"updated_at", now},
      {"last_error_code", ""},
      {"last_error_message", ""},
  };
  // Updates by the ids just read rather than by the filter again, so an account connected in
  // between is not disconnected without being returned.
  Result<int64_t> updated = db.DB.Model<SocialPublisherSocialAccountPO>()
                                .Where("?", IDIn(db.DB, "social_account_id", ids))
                                .UpdateColumns(ctx, columns);
  if (!updated) return Fail(updated.error());
  // Applies the same values to the rows in memory, which saves a second read; a column added to
  // the map above needs its line here.
  for (SocialPublisherSocialAccountPO& r : rows) {
    r.Status = kSocialPublisherStatusDisconnected;
    r.HealthStatus = kSocialPublisherStatusDisconnected;
    r.IsPublishable = false;
    r.LastSyncedAt = now;
    r.DeletedAt = now;
    r.UpdatedAt = now;
    r.LastErrorCode.clear();
    r.LastErrorMessage.clear();
  }
  return rows;
}

// Does the same work as the returning form and reports only how many rows it listed; 0 covers both
// a blank profile and nothing missing.
Result<int64_t> SoftDeleteMissingSocialPublisherAccounts(
    const Database& db, const Context& ctx, int64_t userID, std::string_view profileID,
    std::string_view platform, const std::set<std::string>& keptProviderAccountIDs) {
  Result<std::vector<SocialPublisherSocialAccountPO>> rows =
      DisconnectMissingSocialPublisherAccountsReturning(db, ctx, userID, profileID, platform,
                                                        keptProviderAccountIDs);
  if (!rows) return Fail(rows.error());
  return static_cast<int64_t>(rows->size());
}

}  // namespace zelnor::database
