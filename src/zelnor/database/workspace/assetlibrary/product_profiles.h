// Product profiles of asset library directories and their extraction tasks.
//
// A profile is created by an insert, changed only through the locked read-modify-write and removed
// by the clear, which keeps the row with an empty document. None of the reads or locked writes
// filters removed profiles, except the extraction reads and list, which see only profiles that
// are not removed. Absent results carry no error. A blank id names no profile: reads by it answer
// none and writes refuse it (CheckCallerID), before any statement.
//
// An extraction task is a profile with an extraction_id; it runs inside the process that accepted
// it and proves that it is alive by heartbeats under its run token. A task whose heartbeats stopped
// is failed by whoever finds it stale; a task with no heartbeat yet is judged by its last change
// (updated_at, the session clock's), so a check that runs before its first heartbeat was due
// keeps it.
//
// Product profiles (product_profiles.h, asset_library_product_profiles): on PostgreSQL the table
// comes from one idempotent set-up script (the two CHECKs and the partial picker index live only
// there; elsewhere from the record). Every change passes the one locked read-modify-write
// (withLockedProductProfile, keyed by a column list: FOR UPDATE, the callback, no write on no
// change, then exactly the nineteen writable columns plus updated_at by the primary key as read);
// the store never raises revision itself. Extraction tasks are profiles with an extraction_id:
// heartbeat and stale failure are single conditional UPDATEs, and a task with no heartbeat yet
// is stale once its updated_at lies before the cut-off.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/assetlibrary/records.h"

namespace zelnor::database {

// The callback of a locked write: the locked profile, or null when none matched (its flag is
// ignored then). It answers whether it changed the profile; an error rolls back and is returned.
// It runs with the row lock held: it must not wait on another connection that needs the row.
using ProductProfileApply = std::function<Result<bool>(AssetLibraryProductProfilePO*)>;

// Creates or completes the table: on PostgreSQL the idempotent set-up script in one batch (the
// checks, the unique indexes, the extraction columns, the drop of the claim-lease columns of an
// earlier queue and the partial picker index), elsewhere the record's declaration.
Status EnsureAssetLibraryProductProfileTable(const Database& db, const Context& ctx);

// Inserts the record with all its columns (empty times take the session clock's). False, without
// an error and without a write, when any key (primary, creation, extraction id) is taken.
Result<bool> InsertAssetLibraryProductProfile(const Database& db, const Context& ctx,
                                              const AssetLibraryProductProfilePO& row);
// The profile with that primary key, removed or not. The key is the workspace and the directory
// alone: whoever created the profile, any caller naming them reads it. That the caller may see the
// workspace's directory is the host's check, made before it calls.
Result<std::optional<AssetLibraryProductProfilePO>> GetAssetLibraryProductProfile(
    const Database& db, const Context& ctx, const std::string& workspace,
    const std::string& directory);
// The profile that the user created in the workspace with that creating request id, removed or not.
Result<std::optional<AssetLibraryProductProfilePO>> GetAssetLibraryProductProfileCreation(
    const Database& db, const Context& ctx, const std::string& workspace, int64_t owner,
    const std::string& request_id);
// Marks the profile removed and drops its content (document, document pointers, extraction URL and
// workspace label); deleted_at and updated_at take the session clock's time. No row: no error.
Status ClearRemovedAssetLibraryProductProfile(const Database& db, const Context& ctx,
                                              const std::string& workspace,
                                              const std::string& directory);
// Locked read-modify-write of the profile with that primary key.
Status WithAssetLibraryProductProfile(const Database& db, const Context& ctx,
                                      const std::string& workspace, const std::string& directory,
                                      const ProductProfileApply& apply);
// Locked read-modify-write of the profile with that creation key.
Status WithAssetLibraryProductProfileCreation(const Database& db, const Context& ctx,
                                              const std::string& workspace, int64_t owner,
                                              const std::string& request_id,
                                              const ProductProfileApply& apply);

// The user's task in the workspace, not removed.
Result<std::optional<AssetLibraryProductProfilePO>> GetProductExtraction(
    const Database& db, const Context& ctx, const std::string& workspace, int64_t user,
    const std::string& task);
// The task with that id, not removed.
Result<std::optional<AssetLibraryProductProfilePO>> GetProductExtractionTask(
    const Database& db, const Context& ctx, const std::string& task);
// The user's tasks in the workspace that are not removed and are "extracting" or "failed", by
// extraction id descending, below cursor when it is not empty; limit 0 answers none without a
// statement, a negative limit all. A profile in those statuses without an extraction id (NULL or
// empty) is not a task and is not listed.
Result<std::vector<AssetLibraryProductProfilePO>> ListProductExtractions(
    const Database& db, const Context& ctx, const std::string& workspace, int64_t user,
    const std::string& cursor, int limit);
// Locked read-modify-write of the user's task in the workspace; removed profiles are handed over
// too.
Status WithProductExtraction(const Database& db, const Context& ctx, const std::string& workspace,
                             int64_t user, const std::string& task,
                             const ProductProfileApply& apply);
// Moves the heartbeat of an "extracting" task that is not removed and runs under token to now;
// true when exactly one row changed.
Result<bool> TouchProductExtractionHeartbeat(const Database& db, const Context& ctx,
                                             const std::string& task, const std::string& token,
                                             Time now);
// Fails an "extracting" task that is not removed and whose last heartbeat (its updated_at when it
// has none yet) is earlier than stale_before: status "failed" with the reason, run token and
// heartbeat cleared; true when exactly one row changed.
Result<bool> FailStaleProductExtraction(const Database& db, const Context& ctx,
                                        const std::string& workspace, int64_t user,
                                        const std::string& task, const std::string& reason,
                                        Time stale_before);

}  // namespace zelnor::database
