// Clip resource versions: the numbered history of the resources generated for a storyboard clip,
// the default version a clip shows, and withdrawn versions.
//
// Every operation is scoped by a storyboard id and a clip id, both trimmed: it sees the rows of
// that clip in that storyboard and the legacy rows of the clip without storyboard (NULL or ''),
// which every storyboard holding a clip of that id sees and changes until the scope backfill
// (EnsureResourceVersionStoryboardScope) narrows them. Either id blank fails with "resource
// version access requires both storyboard_id and clip_id" before any statement. All operations
// run with the caller's context and return the store's errors unchanged.
//
// Nothing serialises two creators of one clip: callers that both read the maximum and add one
// store the same number. Callers that number versions serialise among themselves.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/storyboards/records.h"

namespace zelnor::database {

// Inserts the version with its ids as given (a new UUID when the id is empty); every inserted
// version is active. "resource version is required" for a null record.
Status CreateResourceVersion(const Database& db, const Context& ctx, ResourceVersionPO* version);

// Gives every record without id a new UUID (before any check, so the records carry ids even when
// the call fails), requires each record's scope in list order (the first failure ends the call,
// nothing inserted), then inserts at most 100 rows per statement; more than 100 rows are inserted
// in one transaction, whole or not at all. An empty list sends nothing.
Status BatchCreateResourceVersions(const Database& db, const Context& ctx,
                                   std::vector<ResourceVersionPO>* versions);

// Clears is_default on every row of the scope, withdrawn ones included; with a resource type that
// is not blank, only on rows of that (trimmed) type.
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

// In one transaction: clears is_default on every row of the scope, then sets it on every row of
// the scope with that number (any type, active or withdrawn). A number no row has leaves the
// scope without a default.
Status SetDefaultVersion(const Database& db, const Context& ctx, std::string_view storyboardID,
                         std::string_view clipID, int32_t versionNumber);
// The same, both steps restricted to rows of the type (as given): other types keep theirs.
Status SetDefaultVersionByType(const Database& db, const Context& ctx,
                               std::string_view storyboardID, std::string_view clipID,
                               std::string_view resourceType, int32_t versionNumber);

// Withdraws every row of the scope with that number, of any type (is_active false; is_default
// stays).
Status SoftDeleteResourceVersion(const Database& db, const Context& ctx,
                                 std::string_view storyboardID, std::string_view clipID,
                                 int32_t versionNumber);

}  // namespace zelnor::database
