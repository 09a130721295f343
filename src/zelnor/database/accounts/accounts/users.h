// The store of user accounts (users).
//
// Writes that change who a user is (CreateUser, UpdateUser, UpdateUserAccountCenterIdentity,
// UpdateUserGlobalUID) run inside the account-deletion write guard with the scope named at each;
// the other setters go straight to the table. Every update stamps updated_at; an update that
// matches no row is no error. Single-row lookups refuse a blank argument before any statement,
// answer the lowest id among matching rows (accounts with delete_at set included) and report a
// missing row as nullopt, never as orm::ErrRecordNotFound.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// ---- writes

// Guarded by the external id alone. Inserts the four values as given (not trimmed); every other
// column takes its default (invite_code NULL), created_at and updated_at now. The new row.
Result<UserPO> CreateUser(const Database& db, const Context& ctx, std::string_view externalID,
                          std::string_view email, std::string_view name, std::string_view phone);
// Guarded by the record's id, global uid and external id. Writes every field holding a non-zero
// value except delete_at and the two risk columns, and updated_at (also into the record): a field
// can be set, never cleared. A record with ID 0 is refused (orm::ErrMissingWhereClause) before any
// statement.
Status UpdateUser(const Database& db, const Context& ctx, UserPO* user);
// Guarded by the user id and the global uid. global_uid := the trimmed uid, email_verified := the
// flag (email_verified_at untouched).
Status UpdateUserAccountCenterIdentity(const Database& db, const Context& ctx, int64_t userID,
                                       std::string_view globalUID, bool emailVerified);
// Guarded like UpdateUserAccountCenterIdentity. global_uid := the trimmed uid.
Status UpdateUserGlobalUID(const Database& db, const Context& ctx, int64_t userID,
                           std::string_view globalUID);
// email_verified := true, email_verified_at := verifiedAt, or the session clock's now (UTC) for the
// zero time.
Status UpdateUserEmailVerified(const Database& db, const Context& ctx, int64_t userID,
                               Time verifiedAt);
// Like UpdateUserEmailVerified, and email := the trimmed e-mail ("new email cannot be empty").
Status UpdateUserEmailAfterChange(const Database& db, const Context& ctx, int64_t userID,
                                  std::string_view newEmail, Time verifiedAt);
// One conditional update: only when the current workspace is '' or NULL.
Status SetUserCurrentWorkspaceIfEmpty(const Database& db, const Context& ctx, int64_t userID,
                                      std::string_view workspaceID);
Status SetUserCurrentWorkspaceID(const Database& db, const Context& ctx, int64_t userID,
                                 std::string_view workspaceID);
// current_workspace_id := '' (not NULL).
Status ClearUserCurrentWorkspaceID(const Database& db, const Context& ctx, int64_t userID);
// A code another row holds fails on the unique index (the database's error, unchanged).
Status UpdateUserInviteCode(const Database& db, const Context& ctx, int64_t userID,
                            std::string_view inviteCode);
Status UpdateUserFirstPublishRewarded(const Database& db, const Context& ctx, int64_t userID);
// Hard delete; no row is no error.
Status DeleteUser(const Database& db, const Context& ctx, int64_t userID);

// The outcome of ClaimUserInvitedBy.
enum InviteAttributionState : int {
  InviteAttributionClaimed = 1,           // this call recorded the inviter
  InviteAttributionAlreadySame = 2,       // the same inviter was recorded earlier
  InviteAttributionAlreadyDifferent = 3,  // another inviter, or none, is recorded
};
struct ClaimUserInvitedByResult {
  InviteAttributionState State = InviteAttributionClaimed;
  std::optional<int64_t> InviterID;  // the inviter recorded on the row
};
// Records the inviter once: a conditional update, then (when it changed nothing) a read of the row;
// orm::ErrRecordNotFound for a missing user. Neither the inviter's existence nor inviter != user is
// checked.
Result<ClaimUserInvitedByResult> ClaimUserInvitedBy(const Database& db, const Context& ctx,
                                                    int64_t userID, int64_t inviterUserID);

// ---- single-row lookups

// "user id must be positive" for id <= 0.
Result<std::optional<UserPO>> GetUserByID(const Database& db, const Context& ctx, int64_t id);
// Not trimmed; "external_id cannot be empty".
Result<std::optional<UserPO>> GetUserByExternalID(const Database& db, const Context& ctx,
                                                  std::string_view externalID);
// LOWER(email) = LOWER(?), not trimmed; "email cannot be empty".
Result<std::optional<UserPO>> GetUserByEmail(const Database& db, const Context& ctx,
                                             std::string_view email);
// Trimmed; "global_uid cannot be empty".
Result<std::optional<UserPO>> GetUserByGlobalUID(const Database& db, const Context& ctx,
                                                 std::string_view globalUID);
// Not trimmed; "invite_code cannot be empty".
Result<std::optional<UserPO>> GetUserByInviteCode(const Database& db, const Context& ctx,
                                                  std::string_view inviteCode);

// ---- multi-row lookups

// Every account of the e-mail (case-insensitive), by id; "email cannot be empty".
Result<std::vector<UserPO>> GetAllUsersByEmail(const Database& db, const Context& ctx,
                                               std::string_view email);
// Every account of the trimmed uid, by id; a blank uid is an empty list without a statement.
Result<std::vector<UserPO>> ListUsersByGlobalUID(const Database& db, const Context& ctx,
                                                 std::string_view globalUID);
// Per trimmed, non-blank uid its live account of the lowest id (delete_at NULL only); nothing left
// to ask is an empty map without a statement. Repeats asked once, in one statement with the uids as
// one parameter (IDIn).
Result<std::map<std::string, UserPO>> ListUsersByGlobalUIDs(
    const Database& db, const Context& ctx, std::span<const std::string> globalUIDs);
// One entry per row found (deleted accounts included), in one statement with the ids as one
// parameter (IDIn), repeats read once; an empty list sends nothing.
Result<std::map<int64_t, UserPO>> GetUsersByIDs(const Database& db, const Context& ctx,
                                                std::span<const int64_t> ids);
// The rows whose e-mail is one of the e-mails as given (case-sensitive), blank ones left out,
// repeats asked once, in one statement with the e-mails as one parameter (IDIn) and no set order;
// keyed by the stored e-mail trimmed and lower-cased, the row read last winning a shared key.
// Nothing left to ask sends nothing.
Result<std::map<std::string, UserPO>> GetUsersByEmails(const Database& db, const Context& ctx,
                                                       std::span<const std::string> emails);
// A page of every account, ordered by id: a negative limit is none, an offset of 0 or less skips
// nothing.
Result<std::vector<UserPO>> ListUsers(const Database& db, const Context& ctx, int64_t offset,
                                      int64_t limit);
// Every row, deleted accounts included.
Result<int64_t> CountUsers(const Database& db, const Context& ctx);
Result<bool> CheckUserExists(const Database& db, const Context& ctx, int64_t id);
// Not every user: only the account with id 1, as a list of at most one record. Kept as callers
// know it; page through ListUsers for all accounts.
Result<std::vector<UserPO>> GetAllUsers(const Database& db, const Context& ctx);
// Whether templates holds a published, not soft-deleted row of the user (a plain read of the
// gallery's table).
Result<bool> HasUserPublishedTemplate(const Database& db, const Context& ctx, int64_t userID);

// ---- moving an account to a new external identity

struct MigrateUserExternalIDByEmailResult {
  std::optional<UserPO> User;      // the account, absent when none matched or the move failed
  std::string PreviousExternalID;  // its external id before the move, trimmed
  Error Err;                       // nil on success
};
// Finds the one open account (no delete_at) of the e-mail, case-insensitive: none is no record
// and no error; several fail with "several accounts share this email", one whose email_verified is
// false with "email is not verified" (both with an empty previous id, nothing written). Then sets
// its external id, e-mail (when it differs byte for byte) and name (when given and different)
// through UpdateUser; nothing changed writes nothing. A failed update is
// forgiven when another account already holds the new external id: that account is the answer.
MigrateUserExternalIDByEmailResult MigrateUserExternalIDByEmail(const Database& db,
                                                                const Context& ctx,
                                                                std::string_view newExternalID,
                                                                std::string_view email,
                                                                std::string_view name);

// ---- set-up (on the handle itself, outside any transaction)

// Adds invite_code (with idx_users_invite_code), invited_by_user_id (with idx_users_invited_by),
// first_publish_rewarded and invitee_bonus_granted, each only when missing.
Status EnsureUserReferralColumns(const Database& db);
// Adds global_uid when missing and always makes sure of idx_users_global_uid, then email_verified
// and email_verified_at when missing; the first failure stops the step.
Status EnsureUserAccountCenterColumns(const Database& db);

}  // namespace zelnor::database
