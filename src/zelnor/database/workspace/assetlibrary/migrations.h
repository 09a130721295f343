// The asset library's migration queue: jobs that move a scope of a user's existing media (a
// project, for kind "project") into the library, claimed under leases by the host's workers.
//
// No operation opens a transaction. The claim is two statements: an exhaust sweep, then one
// UPDATE that takes the first claimable job in id order read FOR UPDATE SKIP LOCKED, so concurrent
// claims each take another job and a claim answers none only when every claimable job is held by
// another claim in flight (PostgreSQL only: another dialect fails with "unsupported asset library
// migration database dialect: <name>" before any statement). The read goes through the partial
// index idx_asset_library_migrations_claimable (id where status is pending, failed or running),
// declared on the record, so the finished history is never read; failed jobs at the attempt limit
// stay in that index until a reset, and a claim passes over them. Every later write of a worker is
// fenced by the lease guard:
// the id, lease_owner equal to the owner as passed (the claim trims the owner, the guard does not),
// status "running" and lease_expires_at after the session clock's now; anything but exactly one
// changed row is ErrAssetLibraryMigrationLeaseLost and nothing is written.
//
// Two clocks: ClaimAssetLibraryMigration uses the caller's now for everything it compares and
// writes; every other operation uses the session clock. A worker whose clock runs fast can thus
// take a lease that the session clock still sees as live; the old owner's guarded writes then fail
// with the sentinel.
//
// Absent results carry no error; database failures are returned unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/assetlibrary/records.h"
#include "zelnor/database/workspace/projects/records.h"

namespace zelnor::database {

// Inserts a "pending" job (attempts 0, next_retry_at, created_at and updated_at now) unless one
// with the same key exists (left unchanged), then returns the job with that key as stored.
Result<std::optional<AssetLibraryMigrationPO>> EnqueueAssetLibraryMigration(
    const Database& db, const Context& ctx, const std::string& kind,
    const std::string& local_workspace_id, int64_t user_id, const std::string& project_id);
Result<std::optional<AssetLibraryMigrationPO>> GetAssetLibraryMigration(
    const Database& db, const Context& ctx, const std::string& kind,
    const std::string& local_workspace_id, int64_t user_id, const std::string& project_id);
Result<std::optional<AssetLibraryMigrationPO>> GetAssetLibraryMigrationByID(const Database& db,
                                                                            const Context& ctx,
                                                                            int64_t id);
// Every job of the workspace and user, any kind and status, in id order.
Result<std::vector<AssetLibraryMigrationPO>> ListAssetLibraryMigrations(
    const Database& db, const Context& ctx, const std::string& local_workspace_id, int64_t user_id);

// Claims the first claimable job in id order with the caller's now: "pending" and due, "failed"
// below max_attempts and due, or "running" below max_attempts with a lapsed lease. Before that,
// "running" jobs with a lapsed lease at max_attempts or above become "exhausted". Returns the job
// as read with Status, LeaseOwner (trimmed), LeaseExpiresAt, Attempts and UpdatedAt as written
// (LastError still shows the previous attempt's), or none. A blank owner or max_attempts below 1
// fails with "owner and max attempts are required" before any statement.
Result<std::optional<AssetLibraryMigrationPO>> ClaimAssetLibraryMigration(const Database& db,
                                                                          const Context& ctx,
                                                                          const std::string& owner,
                                                                          Time now, Duration lease,
                                                                          int max_attempts);

// Guarded writes (see above); lease ends are session-clock now + lease.
Status UpdateAssetLibraryMigrationProgress(const Database& db, const Context& ctx, int64_t id,
                                           const std::string& owner, int64_t done, int64_t total,
                                           Duration lease);
Status HeartbeatAssetLibraryMigration(const Database& db, const Context& ctx, int64_t id,
                                      const std::string& owner, Duration lease);
// Sets the given status (any text) and counts, clears the lease; next_retry_at NULL when absent.
Status FinishAssetLibraryMigration(const Database& db, const Context& ctx, int64_t id,
                                   const std::string& owner, const std::string& status,
                                   const std::string& last_error, std::optional<Time> next_retry_at,
                                   int64_t done, int64_t total);
// Back to "pending" until until, the attempt given back.
Status DeferAssetLibraryMigration(const Database& db, const Context& ctx, int64_t id,
                                  const std::string& owner, Time until);

// A "failed" or "exhausted" job back to "pending" with attempts 0 and no error; else nothing.
Status ResetAssetLibraryMigration(const Database& db, const Context& ctx, int64_t id);
// A "done" job back to "pending" with attempts 0 (last_error kept); else nothing.
Status RequeueAssetLibraryMigration(const Database& db, const Context& ctx, int64_t id);

// ---- per project: kind "project", workspace_id stored in local_workspace_id

// The user's live projects in the public workspace (by public id, or for rows without one by the
// legacy id recorded for it), project_id after after_project_id ascending, at most limit rows when
// limit is 1..500, else 200; WorkspaceID set to workspace_id. A malformed workspace id fails with
// the workspace package's "invalid workspace selection".
Result<std::vector<ProjectPO>> ListProjectsOwnedByUserInWorkspace(
    const Database& db, const Context& ctx, int64_t user_id, const std::string& workspace_id,
    const std::string& after_project_id, int limit);
// One "pending" job per project with one common now, 200 rows a statement, existing keys skipped.
Status EnqueueAssetLibraryProjectMigrations(const Database& db, const Context& ctx,
                                            const std::string& workspace_id, int64_t user_id,
                                            const std::vector<std::string>& project_ids);
// The ids among project_ids whose job is "done", in no fixed order.
Result<std::vector<std::string>> ListCompletedAssetLibraryProjectIDs(
    const Database& db, const Context& ctx, const std::string& workspace_id, int64_t user_id,
    const std::vector<std::string>& project_ids);
// Each listed project's "done" job back to "pending" with attempts 0.
Status RequeueAssetLibraryProjectMigrations(const Database& db, const Context& ctx,
                                            const std::string& workspace_id, int64_t user_id,
                                            const std::vector<std::string>& project_ids);
// The "pending" and "running" project jobs of the workspace and user.
Result<int64_t> CountUnfinishedAssetLibraryProjectMigrations(const Database& db, const Context& ctx,
                                                             const std::string& local_workspace_id,
                                                             int64_t user_id);

}  // namespace zelnor::database
