// Profiles at the outside posting service and the social accounts linked under them. No operation
// takes a lock or opens a transaction; reads of one row return orm::ErrRecordNotFound unchanged.
// An id that is blank names no row: reads answer not-found (or an empty list) and writes refuse it
// (CheckCallerID), without a statement.
//
// sweep paging: exempt ListActiveSocialPublisherProfilesForPollByEnvironment, a poll of the first
// limit profiles each round (no cursor or offset: no page follows it)
// sweep paging: exempt ListActiveSocialPublisherProfilesForPoll, the same poll
// sweep paging: exempt ListActiveSocialPublisherProfilesForAccountPoll, the same poll
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/socialpublisher/records.h"

namespace zelnor::database {

// A poll listing with a limit of 0 or less returns at most this many rows.
inline constexpr int kSocialPublisherDefaultPollLimit = 100;

// ---- profiles

// The user's live profile with the latest created_at (ties: the lowest profile_id).
Result<SocialPublisherZernioProfilePO> GetActiveSocialPublisherProfileByUserID(const Database& db,
                                                                               const Context& ctx,
                                                                               int64_t userID);
// The user's live profile for the environment (trimmed): its own, or else the live profile with an
// empty environment (newest first); a blank environment gives
// GetActiveSocialPublisherProfileByUserID.
Result<SocialPublisherZernioProfilePO> GetActiveSocialPublisherProfileByUserIDAndEnvironment(
    const Database& db, const Context& ctx, int64_t userID, std::string_view environment);
// The next live active "zernio" profiles to poll: never synchronised first, then the longest
// unsynchronised, the least recently updated, the oldest. For a non-blank environment only the
// profiles of that environment and the empty-environment profiles of users without one. A limit of
// 0 or less means 100. Nothing is marked.
Result<std::vector<SocialPublisherZernioProfilePO>>
ListActiveSocialPublisherProfilesForPollByEnvironment(const Database& db, const Context& ctx,
                                                      std::string_view environment, int limit);
Result<std::vector<SocialPublisherZernioProfilePO>> ListActiveSocialPublisherProfilesForPoll(
    const Database& db, const Context& ctx, int limit);
Result<std::vector<SocialPublisherZernioProfilePO>> ListActiveSocialPublisherProfilesForAccountPoll(
    const Database& db, const Context& ctx, int limit);
// The live profile with that id (trimmed).
Result<SocialPublisherZernioProfilePO> GetSocialPublisherProfileByID(const Database& db,
                                                                     const Context& ctx,
                                                                     std::string_view profileID);
// Inserts the profile; the stored defaults and times are written back into it.
Status CreateSocialPublisherProfile(const Database& db, const Context& ctx,
                                    SocialPublisherZernioProfilePO* profile);
// Writes every column of the profile to its row (created_at included, updated_at now), or inserts
// it when no row has its id.
Status UpdateSocialPublisherProfile(const Database& db, const Context& ctx,
                                    SocialPublisherZernioProfilePO* profile);

// ---- accounts

// The user's accounts, created_at then social_account_id ascending; no paging.
Result<std::vector<SocialPublisherSocialAccountPO>> ListSocialPublisherAccounts(
    const Database& db, const Context& ctx, int64_t userID,
    const SocialPublisherAccountListFilter& filter);
// The number of distinct provider account ids among live active "zernio" accounts (the empty id
// counts as one).
Result<int64_t> CountActiveZernioSocialAccounts(const Database& db, const Context& ctx);
// The user's live account with that id.
Result<SocialPublisherSocialAccountPO> GetSocialPublisherAccountByID(const Database& db,
                                                                     const Context& ctx,
                                                                     int64_t userID,
                                                                     std::string_view accountID);
// The user's account with that id, live or soft-deleted.
Result<SocialPublisherSocialAccountPO> GetAnySocialPublisherAccountByID(const Database& db,
                                                                        const Context& ctx,
                                                                        int64_t userID,
                                                                        std::string_view accountID);
// The account with that profile and provider account id (both trimmed), live or soft-deleted;
// several: the lowest social_account_id.
Result<SocialPublisherSocialAccountPO> GetSocialPublisherAccountByProfileAndProviderID(
    const Database& db, const Context& ctx, std::string_view profileID,
    std::string_view providerAccountID);

// The rows before and after a reported account was written; Previous is empty for an insert.
struct SocialPublisherAccountWrite {
  std::optional<SocialPublisherSocialAccountPO> Previous;
  std::optional<SocialPublisherSocialAccountPO> Current;
};

// Writes an account the posting service reported: inserted when the user has no row with its
// provider account id, otherwise that row (live or soft-deleted) takes the reported values and
// comes back to life, keeping its id, created_at and (when the record has none) connected_at.
// "account is nil" for a null record. When the update or the read-back fails, Previous is set and
// the error returned with it. Two writers of one new account: the second insert meets the unique
// index of provider account ids, reads the row the first inserted and updates it (a live row of
// the provider id under another user is that insert's error, unchanged).
//
// sweep replay: exempt UpsertSocialPublisherAccountReturning, an upsert that takes the reported
// values (the latest report wins), not a replay; its writers of one new account at once are tested
// sweep replay: exempt UpsertSocialPublisherAccount, the same upsert
Status UpsertSocialPublisherAccountReturning(const Database& db, const Context& ctx,
                                             SocialPublisherSocialAccountPO* account,
                                             SocialPublisherAccountWrite* result);
Status UpsertSocialPublisherAccount(const Database& db, const Context& ctx,
                                    SocialPublisherSocialAccountPO* account);

// Disconnects the user's live accounts of the profile (and of the platform, when not blank) whose
// provider account id is not kept (all of them for an empty kept set): status and health
// "disconnected", not publishable, soft-deleted, errors cleared, in one update. Returns them as
// changed; nothing selected writes nothing.
Result<std::vector<SocialPublisherSocialAccountPO>>
DisconnectMissingSocialPublisherAccountsReturning(
    const Database& db, const Context& ctx, int64_t userID, std::string_view profileID,
    std::string_view platform, const std::set<std::string>& keptProviderAccountIDs);
Result<int64_t> SoftDeleteMissingSocialPublisherAccounts(
    const Database& db, const Context& ctx, int64_t userID, std::string_view profileID,
    std::string_view platform, const std::set<std::string>& keptProviderAccountIDs);

}  // namespace zelnor::database
