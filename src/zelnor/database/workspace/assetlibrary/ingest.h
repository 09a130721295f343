// The asset library's ingest queue, kept in the four asset-library columns of
// resource_versions_v2: a version is queued when asset_library_state is "pending" and due when
// asset_library_next_at has passed. The claim moves the due time forward by the lease, a visibility
// timeout: there is no owner token, so a worker whose lease has passed can still finish, retry or
// fail a version another worker has claimed since, and the last write wins.
//
// The claim uses the caller's now; the synced time that a finish writes is the session clock's.
// No ingest write touches updated_at, checks the current state, or fails on a missing version.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/assetlibrary/records.h"

namespace zelnor::database {

// In one transaction, locks the due "pending" versions in asset_library_next_at order, skipping
// those another transaction holds (at most limit; 0: none, without a statement; negative: all),
// and moves each one's next time to now + lease (NextAt of the returned records shows it). After
// the commit each version's workspace is resolved with a resolver of its own. A version whose
// ownership does not resolve (its project missing, its workspaces in conflict, its mapping not
// found) is left out of the result and stays claimed: pending, due again at now + lease, so it is
// retried on its own and never holds back the versions claimed with it. When no claimed version
// resolves, the first such failure is returned with no versions; any other failure of the
// resolution (the database's) is returned at once, the claim staying committed.
Result<std::vector<AssetLibraryIngestPO>> ClaimAssetLibraryIngest(const Database& db,
                                                                  const Context& ctx, Time now,
                                                                  Duration lease, int limit);
// state as given, not due, attempts 0; canonical only when not empty; synced now when state is
// "done" or "linked".
Status FinishAssetLibraryIngest(const Database& db, const Context& ctx,
                                const std::string& resource_id, const std::string& version_id,
                                const std::string& state, const std::string& canonical);
// Due again at at; state and attempts unchanged.
Status RetryAssetLibraryIngest(const Database& db, const Context& ctx,
                               const std::string& resource_id, const std::string& version_id,
                               Time at);
// attempts as given; due at next, or with give_up "failed" and not due.
Status FailAssetLibraryIngest(const Database& db, const Context& ctx,
                              const std::string& resource_id, const std::string& version_id,
                              int attempts, Time next, bool give_up);
// The body of the canonical key: the earliest created "done" version with it, whatever its
// status, workspace resolved; none for a blank key or when there is none.
Result<std::optional<AssetLibraryIngestPO>> FindAssetLibraryBody(const Database& db,
                                                                 const Context& ctx,
                                                                 const std::string& canonical);

}  // namespace zelnor::database
