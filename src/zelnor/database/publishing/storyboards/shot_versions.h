// Shot resource versions: the numbered versions of the resources of a project's shots. A scope is
// (project id, shot name, resource type); versions are numbered 1, 2, 3... within it and one of
// them is the active one.
//
// Numbering and activation (CreateNextShotResourceVersion, SetActiveShotResourceVersion,
// CompleteShotResourceVersionGenerateAndActivate) run in one transaction each that first takes the
// scope lock: on PostgreSQL a transaction advisory lock on hashtextextended of
// "shot_resource_version" 0x1F project 0x1F shot 0x1F type, on SQLite the database's write lock
// (a no-op UPDATE). Only after it do they take row locks, in ascending version order (completion),
// on the one active row (set active) or on the active rows it deactivates (create next), so two of
// them never wait on each other's rows: a second writer of the scope waits on the scope lock alone
// (shot_versions_interleaving_test.cpp pauses each writer before its scope lock, its first row
// lock and its commit while another runs). Other dialects fail with "unsupported shot version
// database dialect: <name>" before any statement. These three run with the caller's context; every
// other operation runs without it (Context::Background()). The plain creations, the status updates
// and DeactivateAllVersionsByType take no scope lock: callers that number versions use create-next.
//
// Ids from callers: a blank project id (empty or white space only) would reach the rows stored
// without a project, so reads by it answer none (not found, no rows, 0) without a statement and the
// writes that name a scope or a version by id refuse a blank or padded one with CheckCallerID
// before any statement (the error wraps orm::ErrRecordNotFound). The plain creations store what
// they are given.
//
// Generation jobs (generation_jobs.h, storyboard_edit_history) are claimed with an INSERT doing
// nothing on conflict and a FOR UPDATE read that compares the request identity; observations run
// their callback under that row lock and write seven columns in one UPDATE guarded by the status
// read (revision + 1 in the metadata). Shot versions (shot_versions.h) take one lock order: the
// scope lock first (pg_advisory_xact_lock(hashtextextended(key, 0)), key "shot_resource_version"
// 0x1F project 0x1F shot 0x1F type; SQLite a no-op UPDATE), then row locks (completion: the scope's
// rows in ascending version order; set active: the one active row; create next: the active rows it
// deactivates); shot_versions_interleaving_test.cpp forces every pair of them, the first paused
// before its scope lock, its first row lock or its commit, and sees the second wait on the scope
// lock alone. Blank project or version ids send nothing (reads answer none, writes CheckCallerID).
// bench/shot_versions_bench runs create next (16 writers, one scope and 1,000 scopes) and job
// mutations (1,000 jobs) against the same statements over raw libpq. The dialect is checked before
// any statement. Plain creations, status updates and DeactivateAllVersionsByType take no scope
// lock.
//
// sweep replay: exempt EnsureShotResourceVersionsTable, a schema set-up (no key, no stored row)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/storyboards/records.h"

namespace zelnor::database {

// Creates shot_resource_versions from its record with idx_srv_unique_version (unique on project,
// shot, type, number) and idx_srv_project_shot_type, or on an existing table only adds the
// missing status (default 'generated_seen' for the rows already there) and associated_frame_info
// columns. A new table is created with its indexes in one transaction, so a set-up cut short
// leaves it whole or not at all. Runs without a context. "database is nil" without a handle or
// session.
Status EnsureShotResourceVersionsTable(const Database* db);

// Inserts the version as given (a new UUID when the id is empty; an empty status is stored as
// "generating" by every creation, whatever the column default of an upgraded table).
Status CreateShotResourceVersion(const Database& db, const Context& ctx,
                                 ShotResourceVersionPO* version);
// Gives ids where empty and inserts every version, at most 100 rows per statement, in one
// transaction. An empty list sends nothing.
Status BatchCreateShotResourceVersions(const Database& db, const Context& ctx,
                                       std::vector<ShotResourceVersionPO>* versions);

// Every version of the shot by resource_type, then version_number descending.
Result<std::vector<ShotResourceVersionPO>> GetShotResourceVersions(const Database& db,
                                                                   const Context& ctx,
                                                                   std::string_view projectID,
                                                                   std::string_view shotName);
// The scope's versions, version_number descending.
Result<std::vector<ShotResourceVersionPO>> GetShotResourceVersionsByType(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view shotName,
    std::string_view resourceType);
// The scope's active version with the smallest id; orm::ErrRecordNotFound when none.
Result<ShotResourceVersionPO> GetActiveShotResourceVersion(const Database& db, const Context& ctx,
                                                           std::string_view projectID,
                                                           std::string_view shotName,
                                                           std::string_view resourceType);
// The active versions of the shot over all types, in no fixed order.
Result<std::vector<ShotResourceVersionPO>> GetActiveShotResourceVersions(const Database& db,
                                                                         const Context& ctx,
                                                                         std::string_view projectID,
                                                                         std::string_view shotName);
// The highest number of the scope, 0 when it is empty.
Result<int64_t> GetShotMaxVersionNumber(const Database& db, const Context& ctx,
                                        std::string_view projectID, std::string_view shotName,
                                        std::string_view resourceType);

// Under the scope lock: deactivates the scope's active version with the smallest id (read FOR
// UPDATE; none found skips this, any other failure of the read is returned), then activates every
// row of the scope with that number. A number no row has leaves the scope without an active
// version, and still succeeds.
Status SetActiveShotResourceVersion(const Database& db, const Context& ctx,
                                    std::string_view projectID, std::string_view shotName,
                                    std::string_view resourceType, int64_t versionNumber);
// Gives the version an id when empty; under the scope lock numbers it one above the scope's
// highest (overwriting VersionNumber), deactivates the scope's active rows when the version is
// marked active, and inserts it.
Status CreateNextShotResourceVersion(const Database& db, const Context& ctx,
                                     ShotResourceVersionPO* version);

// Sets the status of the row with that id; a missing row is no error.
Status UpdateShotResourceVersionStatus(const Database& db, const Context& ctx, std::string_view id,
                                       std::string_view status);
// Sets the status of every row whose id is listed; an empty list sends nothing.
Status BatchUpdateShotResourceVersionStatus(const Database& db, const Context& ctx,
                                            const std::vector<std::string>& ids,
                                            std::string_view status);
// Clears is_active on every active row of the scope, without the scope lock.
Status DeactivateAllVersionsByType(const Database& db, const Context& ctx,
                                   std::string_view projectID, std::string_view shotName,
                                   std::string_view resourceType);

// In one transaction: reads the target's scope ("get target shot resource version: %w"), takes
// the scope lock, locks the scope's rows in ascending version order ("lock shot resource
// versions: %w"; "target shot resource version <id> not found after lock" when the target left
// the scope meanwhile), deactivates the other active rows ("deactivate previous shot resource
// version: %w") and stores resource, status and frame information on the target, active
// ("complete shot resource version generate: %w").
Status CompleteShotResourceVersionGenerateAndActivate(const Database& db, const Context& ctx,
                                                      std::string_view id,
                                                      std::string_view resourceID,
                                                      std::string_view status,
                                                      std::string_view associatedFrameInfo);

// The scope's version with that resource (the smallest id of several); orm::ErrRecordNotFound
// when none.
Result<ShotResourceVersionPO> GetShotResourceVersionByResourceID(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view shotName,
    std::string_view resourceType, std::string_view resourceID);
// The scope's version with that number (the smallest id of several); orm::ErrRecordNotFound when
// none.
Result<ShotResourceVersionPO> GetShotResourceVersionByNumber(const Database& db, const Context& ctx,
                                                             std::string_view projectID,
                                                             std::string_view shotName,
                                                             std::string_view resourceType,
                                                             int64_t versionNumber);

}  // namespace zelnor::database
