/*
 * Runs a work queue over rows of resource_versions_v2, from claim to outcome, and finds a finished
 * version by its canonical key. A claim moves due times forward in one transaction and resolves
 * owners only after the commit, so a failed resolution does not undo it. Finish, retry and fail
 * each build a set of column changes and pass it to one shared single-version update. Calls share
 * state through the table alone: the claim selects on state and due time, and the outcome calls
 * change one or both to end the wait or renew it.
 */
#include "zelnor/database/workspace/assetlibrary/ingest.h"

#include <string_view>
#include <utility>

#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/workspace/assetlibrary/versions.h"
#include "zelnor/database/workspace/assetlibrary/versions_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kIngestPending = "pending";
constexpr std::string_view kIngestDone = "done";
constexpr std::string_view kIngestLinked = "linked";
constexpr std::string_view kIngestFailed = "failed";

orm::Query<AssetLibraryIngestPO> ingestVersion(const Database& db, const std::string& resource_id,
                                               const std::string& version_id) {
  return db.DB.Model<AssetLibraryIngestPO>().Where("resource_id = ? AND version_id = ?",
                                                   resource_id, version_id);
}

// Zero updated rows counts as success, so callers cannot learn from the result that the version is
// gone.
Status writeIngest(const Database& db, const Context& ctx, const std::string& resource_id,
                   const std::string& version_id, const orm::ColumnMap& changes) {
  Result<int64_t> n = ingestVersion(db, resource_id, version_id).UpdateColumns(ctx, changes);
  if (!n) return Fail(n.error());
  return Ok();
}

// Whether a resolution failure says the version's ownership does not resolve (rather than that
// the lookup could not be made).
bool unresolvableOwnership(const Error& err) {
  // A failure outside this list, such as a cancelled context or a lost connection, gives false,
  // and the claim then returns it instead of leaving the version out.
  for (const Error& sentinel :
       {workspaceownership::ErrProjectMissing, workspaceownership::ErrConflict,
        workspaceownership::ErrMappingNotFound, workspaceownership::ErrMappingConflict,
        workspaceownership::ErrWorkspaceSelectionInvalid,
        workspaceownership::ErrWorkspaceSelectionConflict}) {
    if (err.Is(sentinel)) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<AssetLibraryIngestPO>> ClaimAssetLibraryIngest(const Database& db,
                                                                  const Context& ctx, Time now,
                                                                  Duration lease, int limit) {
  if (limit == 0) return std::vector<AssetLibraryIngestPO>();
  // Cut to whole microseconds, the resolution of timestamptz, so NextAt in the returned records
  // equals the stored value.
  const Time due_again = Time::FromUnixMicro(now.Add(lease).UnixMicro());
  Result<std::vector<AssetLibraryIngestPO>> claim =
      db.DB.Transaction<std::vector<AssetLibraryIngestPO>>(
          ctx, [&](orm::Session& tx) -> Result<std::vector<AssetLibraryIngestPO>> {
            // The row locks last until the transaction ends, by which time the due times have
            // moved: with a positive lease, a rival claim skips these rows while they are locked
            // and no longer finds them due afterwards.
            orm::Query<AssetLibraryIngestPO> q =
                tx.Model<AssetLibraryIngestPO>()
                    .Where("asset_library_state = ? AND asset_library_next_at <= ?",
                           std::string(kIngestPending), now)
                    .Order("asset_library_next_at ASC")
                    .ForUpdate()
                    .SkipLocked();
            if (limit > 0) q.Limit(limit);
            ZELNOR_ASSIGN_OR_RETURN(std::vector<AssetLibraryIngestPO> claimed, q.All(ctx));
            for (AssetLibraryIngestPO& v : claimed) {
              Result<int64_t> n = tx.Model<AssetLibraryIngestPO>()
                                      .Where("resource_id = ? AND version_id = ?",
                                             v.Version.ResourceID, v.Version.VersionID)
                                      .UpdateColumns(ctx, {{"asset_library_next_at", due_again}});
              // Returning the error rolls the transaction back, so due times already moved for
              // earlier versions of the batch return to their old values.
              if (!n) return Fail(n.error());
              // The record was read before the update and still holds the old due time.
              v.NextAt = due_again;
            }
            return claimed;
          });
  if (!claim) return Fail(claim.error());
  std::vector<AssetLibraryIngestPO>& claimed = *claim;
  // A version whose owner does not resolve is left out: it stays pending, due again after the
  // lease, and is retried apart from the versions it was claimed with. Any other failure ends the
  // call; so does a batch of which no version resolves.
  std::vector<AssetLibraryIngestPO> resolved;
  resolved.reserve(claimed.size());
  Error first_unresolved;
  for (AssetLibraryIngestPO& v : claimed) {
    // One version per call, so that a failure can be pinned on the version that caused it.
    Status r = resolveLibraryWorkspaces(db, ctx, {&v.Version});
    if (r) {
      resolved.push_back(std::move(v));
      continue;
    }
    // Versions already in resolved are dropped with this return, yet their claims are committed;
    // they come up again once the lease has passed.
    if (!unresolvableOwnership(r.error())) return Fail(r.error());
    if (!first_unresolved) first_unresolved = r.error();
  }
  // Three claimed with one unresolved gives two versions and no error; one claimed and unresolved
  // gives its error; nothing claimed gives an empty list, as first_unresolved is still nil.
  if (resolved.empty() && first_unresolved) return Fail(first_unresolved);
  return resolved;
}

Status FinishAssetLibraryIngest(const Database& db, const Context& ctx,
                                const std::string& resource_id, const std::string& version_id,
                                const std::string& state, const std::string& canonical) {
  if (Status st = CheckAssetLibraryText("ingest state", state); !st) return st;
  if (Status st = CheckAssetLibraryText("canonical key", canonical); !st) return st;
  // A null due time fails the claim's <= comparison, so the version is out of the queue whatever
  // state was given.
  orm::ColumnMap changes{{"asset_library_state", state},
                         {"asset_library_next_at", nullptr},
                         {"asset_library_attempts", 0}};
  if (!canonical.empty()) changes.Set("asset_library_canonical", canonical);
  if (state == kIngestDone || state == kIngestLinked) {
    changes.Set("asset_library_synced_at", db.DB.Now());
  }
  return writeIngest(db, ctx, resource_id, version_id, changes);
}

Status RetryAssetLibraryIngest(const Database& db, const Context& ctx,
                               const std::string& resource_id, const std::string& version_id,
                               Time at) {
  return writeIngest(db, ctx, resource_id, version_id, {{"asset_library_next_at", at}});
}

Status FailAssetLibraryIngest(const Database& db, const Context& ctx,
                              const std::string& resource_id, const std::string& version_id,
                              int attempts, Time next, bool give_up) {
  // The count is stored as given, not incremented here, so the caller supplies the new total: 3
  // for a failure that follows 2.
  orm::ColumnMap changes{{"asset_library_attempts", attempts}};
  if (give_up) {
    changes.Set("asset_library_state", std::string(kIngestFailed));
    changes.Set("asset_library_next_at", nullptr);
  } else {
    changes.Set("asset_library_next_at", next);
  }
  return writeIngest(db, ctx, resource_id, version_id, changes);
}

Result<std::optional<AssetLibraryIngestPO>> FindAssetLibraryBody(const Database& db,
                                                                 const Context& ctx,
                                                                 const std::string& canonical) {
  using OptionalBody = std::optional<AssetLibraryIngestPO>;
  // A blank key would name every "done" version stored without one.
  if (BlankID(canonical)) return OptionalBody{};
  ZELNOR_ASSIGN_OR_RETURN(OptionalBody body,
                          db.DB.Model<AssetLibraryIngestPO>()
                              .Where("asset_library_canonical = ? AND asset_library_state = ?",
                                     canonical, std::string(kIngestDone))
                              .Order("created_at ASC")
                              .FirstOrNone(ctx));
  if (!body) return body;
  // Unlike in the claim, an owner that does not resolve is an error here, since there is only the
  // one version to return.
  if (Status r = resolveLibraryWorkspaces(db, ctx, {&body->Version}); !r) return Fail(r.error());
  return body;
}

}  // namespace zelnor::database
