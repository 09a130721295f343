// Creator profiles: one public profile per user (table creator_profiles).
//
// No operation takes a lock or opens a transaction: each is one statement or a short sequence of
// them. The unique index on user_id keeps one profile per user; the bare-row inserts (the avatar
// operation here, a certification grant elsewhere) do nothing on a conflict on user_id, so they
// never fail on it, while a plain create or an upsert that loses a race returns the unique
// violation. The unpin edits the stored pinned list in its UPDATE rather than writing back the
// list it read. Times are the session clock's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/creators/records.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// Creates the table from its record when it does not exist (no automatic-migration test; the
// certification set-up migrates it too, under the flag).
Status EnsureCreatorProfileTable(const Database& db, const Context& ctx);

// Inserts the profile: an empty ID gets a random UUID, CreatedAt and UpdatedAt the current time. A
// second profile of one user fails on the unique index with the database's error.
Status CreateCreatorProfile(const Database& db, const Context& ctx, CreatorProfilePO* profile);

// The user's profile; none is no error.
Result<std::optional<CreatorProfilePO>> GetCreatorProfileByUserID(const Database& db,
                                                                  const Context& ctx,
                                                                  int64_t userID);
// The profile with that id; none (also for a blank id, without a statement) is no error.
Result<std::optional<CreatorProfilePO>> GetCreatorProfileByID(const Database& db,
                                                              const Context& ctx,
                                                              std::string_view id);

// Sets updated_at = now in the caller's map, then writes the map's columns (checked against the
// record before any statement) on the user's profile. No profile is a success.
Status UpdateCreatorProfile(const Database& db, const Context& ctx, int64_t userID,
                            orm::ColumnMap& updates);

// Saves the record as the user's whole profile: an existing one keeps its ID and CreatedAt and has
// every column overwritten from the record (a full save, outside a transaction: a concurrent
// partial change between the read and the save is lost); otherwise the record is inserted as
// CreateCreatorProfile does.
Status UpsertCreatorProfile(const Database& db, const Context& ctx, CreatorProfilePO* profile);

// Sets the avatar of the user's profile only when it has none, creating a bare profile first when
// the user has none. "user_id and avatar_path are required" for userID <= 0 or a blank path (the
// path is trimmed). True when this call set the avatar; an existing avatar is never replaced.
Result<bool> SetCreatorProfileAvatarIfEmpty(const Database& db, const Context& ctx, int64_t userID,
                                            std::string_view avatarPath);

// Deletes the user's profile for good; none is a success.
Status DeleteCreatorProfile(const Database& db, const Context& ctx, int64_t userID);

Result<bool> HasCreatorProfile(const Database& db, const Context& ctx, int64_t userID);
// Whether the user's profile allows contact (the flag only, not the contact e-mail).
Result<bool> HasContactInfo(const Database& db, const Context& ctx, int64_t userID);

// Every profile, newest first (ties by the larger id, so pages neither repeat nor skip a
// profile); limit and offset apply only when above zero.
Result<std::vector<CreatorProfilePO>> ListCreatorProfiles(const Database& db, const Context& ctx,
                                                          int limit, int offset);
Result<int64_t> CountCreatorProfiles(const Database& db, const Context& ctx);

// Removes every occurrence of the template from the user's pinned list, keeping the order of the
// rest ("[]" when none is left). No profile, an empty list and a template not pinned are successes
// without a write; a failed read and an undecodable stored list are returned as errors. The write
// is one conditional UPDATE that takes the template out of the stored list as it is then (only
// while it holds the template), so concurrent unpins of one user each keep their removal.
Status RemoveTemplateFromPinned(const Database& db, const Context& ctx, int64_t userID,
                                int64_t templateID);

// The profiles of the users (repeats read once), keyed by user id; users without one are absent.
// One statement with the ids as one parameter (IDIn). An empty list answers an empty map without
// a statement.
Result<std::map<int64_t, CreatorProfilePO>> GetCreatorProfilesByUserIDs(
    const Database& db, const Context& ctx, std::span<const int64_t> userIDs);

}  // namespace zelnor::database
