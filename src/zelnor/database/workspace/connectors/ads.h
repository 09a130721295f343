// The advertising view of workspace connections: advertising connections and their authorisation
// attempts are workspace-scope rows of the unified connector tables (attempts in namespace "ads"),
// served in records of their own (records.h: WorkspaceAdsConnectionPO, WorkspaceAdsAttemptPO,
// AdsActor, AdsAccess) and refused with the advertising sentinels ("ads: ..."). This header holds
// the conversions between the two kinds of record, the error mapping and the advertising actor
// check; the facade's operations are in ads_facade.h.
//
// Advertising connections (ads.h, ads_facade.h) are workspace rows of the same tables (attempts in
// namespace "ads") served in records of their own (WorkspaceAdsConnectionPO, WorkspaceAdsAttemptPO,
// which also declare the legacy tables workspace_ads_connections and
// workspace_ads_authorization_attempts); every connector refusal leaves the facade through
// adsConnectorError as the "ads: ..." sentinel of the same meaning. adsActor, like connectorActor,
// refuses a request scope whose user is not the actor. The member clean-up
// (member_cleanup.h) captures a JSON snapshot of revisions (ids, versions, update times) in one
// transaction and applies it in another: the member's users row FOR SHARE, then each captured
// attempt, then each captured connection FOR UPDATE in snapshot order, each compared with its
// revision (member_cleanup_test.cpp forces both orders against a display-name change); it runs on
// the unified tables when HasUnifiedConnectorSchema says so, else on the legacy ones, and reads a
// NULL result_id as the empty text. The unified capture reads only the columns its tests need and
// maps its rows one at a time into one value as they stay in libpq's result (orm::ScanRowAt), with
// no vector of 4,096 tuples. The benchmark keeps freed memory with the allocator (mallopt): with
// glibc's defaults a side's time swung by half with whether the heap had been handed back to the
// kernel after the other side's last call, and the pages faulted in again were most of the
// capture's client time.
//
// Benchmark: bench/member_cleanup_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/records.h"

namespace zelnor::database {

// The conversions; each is total and an absent record converts to an absent record.
//
// To the unified record: user and owner are OwnerUserID, or AuthorizedByUserID when it is 0; scope
// "workspace"; a deleted row is disabled and removed (at UpdatedAt when it has no RemovedAt); an
// empty status is "active" and then the row is enabled whatever Enabled says.
std::optional<TobConnectorConnectionPO> ConnectorConnectionFromAds(
    const WorkspaceAdsConnectionPO* connection);

// From the unified record: the effective authorising user and owner, Deleted when removed; scope
// and user are not carried.
std::optional<WorkspaceAdsConnectionPO> AdsConnectionFromConnector(
    const TobConnectorConnectionPO* connection);

// To the unified record: scope "workspace", namespace "ads", no metadata intent.
std::optional<TobConnectorAttemptPO> ConnectorAttemptFromAds(const WorkspaceAdsAttemptPO* attempt);

// From the unified record: scope, namespace and intent are not carried.
std::optional<WorkspaceAdsAttemptPO> AdsAttemptFromConnector(const TobConnectorAttemptPO* attempt);

// adsActor on the main database without row locks.
Result<AdsActor> AdsRequireActor(const Database& db, const Context& ctx,
                                 std::string_view workspaceID, int64_t actorID, bool manage);

}  // namespace zelnor::database
