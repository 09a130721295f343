// Clip resource versions: the numbered history of the resources generated for a storyboard clip,
// the default version a clip shows, and withdrawn versions.
//
// Every operation is scoped by a storyboard id and a clip id, both trimmed: it sees the rows of
// that clip in that storyboard and the legacy rows of the clip without storyboard (NULL or '') when
// a track of that storyboard holds the clip (an element of its clip_info whose "id", trimmed, is
// the clip id; on PostgreSQL an EXISTS over jsonb_array_elements, on SQLite over json_each), until
// the scope backfill (EnsureResourceVersionStoryboardScope) narrows them. A storyboard whose tracks
// do not hold the clip neither reads nor changes them. Either id blank fails with "resource version
// access requires both storyboard_id and clip_id" before any statement. All operations run with
// the caller's context and return the store's errors unchanged.
//
// Creation is serialised per scope: CreateResourceVersion, BatchCreateResourceVersions and the
// create-next pair run in one transaction that first takes the scope lock (on PostgreSQL
// pg_advisory_xact_lock(hashtextextended(key, 0)), key "resource_version" 0x1F storyboard 0x1F
// clip, trimmed; a batch takes one per scope in ascending key order; on SQLite the database's write
// lock, a no-op UPDATE), then reads the numbers in use. A number that a row of the same scope and
// resource type already carries (withdrawn rows included), or that an earlier record of the same
// batch carries, is refused with ErrResourceVersionNumberInUse and nothing is inserted. Other
// dialects fail with "unsupported resource version database dialect: <name>" before any
// statement. Callers that want the next number use CreateNextResourceVersion(ByType), which numbers
// under the same lock; the defaults, listings and withdrawals take no lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/storyboards/records.h"

namespace zelnor::database {

// Inserts the version with its ids as given (a new UUID when the id is empty) under the scope
// lock; every inserted version is active. "resource version is required" for a null record;
// ErrResourceVersionNumberInUse (wrapped with the number, clip and type) when a row of the scope
// and type carries its number.
Status CreateResourceVersion(const Database& db, const Context& ctx, ResourceVersionPO* version);
// Under the scope lock, numbers the version one above the highest number of its scope (all types,
// withdrawn rows included; 1 when none) and inserts it; VersionNumber shows the number stored.
Status CreateNextResourceVersion(const Database& db, const Context& ctx,
                                 ResourceVersionPO* version);
// The same, numbered one above the highest of the scope's rows of the version's resource type.
Status CreateNextResourceVersionByType(const Database& db, const Context& ctx,
                                       ResourceVersionPO* version);

// Gives every record without id a new UUID (before any check, so the records carry ids even when
// the call fails), requires each record's scope in list order (the first failure ends the call,
// nothing inserted), then in one transaction takes the scopes' locks, refuses a number in use as
// CreateResourceVersion does (nothing inserted), and inserts at most 100 rows per statement, whole
// or not at all. An empty list sends nothing.
Status BatchCreateResourceVersions(const Database& db, const Context& ctx,
                                   std::vector<ResourceVersionPO>* versions);

// Clears is_default on every row of the scope, withdrawn ones included; with a resource type that
// is not blank, only on rows of that (trimmed) type. On PostgreSQL one transaction under the scope
// lock, as every write of the scope's rows.
Status ClearDefaultResourceVersions(const Database& db, const Context& ctx,
                                    std::string_view storyboardID, std::string_view clipID,
                                    std::string_view resourceType);

// The active rows of the scope by resource_type, then version_number descending.
Result<std::vector<ResourceVersionPO>> GetResourceVersions(const Database& db, const Context& ctx,
                                                           std::string_view storyboardID,
                                                           std::string_view clipID);
// The active rows of the scope of the type (as given), version_number descending.
Result<std::vector<ResourceVersionPO>> GetResourceVersionsByType(const Database& db,
                                                                 const Context& ctx,
                                                                 std::string_view storyboardID,
                                                                 std::string_view clipID,
                                                                 std::string_view resourceType);

// The active default row of the scope with the smallest id; orm::ErrRecordNotFound when none.
Result<ResourceVersionPO> GetDefaultResourceVersion(const Database& db, const Context& ctx,
                                                    std::string_view storyboardID,
                                                    std::string_view clipID);
// The same among the rows of the type (as given).
Result<ResourceVersionPO> GetDefaultResourceVersionByType(const Database& db, const Context& ctx,
                                                          std::string_view storyboardID,
                                                          std::string_view clipID,
                                                          std::string_view resourceType);

// The highest version number of the scope, withdrawn rows included, 0 when none, into *max. On
// failure *max is 0 as well and the error is returned.
Status GetMaxVersionNumber(const Database& db, const Context& ctx, std::string_view storyboardID,
                           std::string_view clipID, int32_t* max);
// The same among the rows of the type (as given).
Status GetMaxVersionNumberByType(const Database& db, const Context& ctx,
                                 std::string_view storyboardID, std::string_view clipID,
                                 std::string_view resourceType, int32_t* max);

// In one transaction, under the scope lock on PostgreSQL: clears is_default on every row of the
// scope, then sets it on every row of the scope with that number (any type, active or withdrawn).
// A number no row has leaves the scope without a default.
Status SetDefaultVersion(const Database& db, const Context& ctx, std::string_view storyboardID,
                         std::string_view clipID, int32_t versionNumber);
// The same, both steps restricted to rows of the type (as given): other types keep theirs.
Status SetDefaultVersionByType(const Database& db, const Context& ctx,
                               std::string_view storyboardID, std::string_view clipID,
                               std::string_view resourceType, int32_t versionNumber);

// Withdraws every row of the scope with that number, of any type (is_active false; is_default
// stays); on PostgreSQL in one transaction under the scope lock.
Status SoftDeleteResourceVersion(const Database& db, const Context& ctx,
                                 std::string_view storyboardID, std::string_view clipID,
                                 int32_t versionNumber);

}  // namespace zelnor::database
