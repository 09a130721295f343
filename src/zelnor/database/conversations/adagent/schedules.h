// Ad agent schedules, the owner's side: the presence probe, creation under a quota of 50 schedules
// per (user, project), the owner's list, read, edit, enable or disable and delete, and the
// ownership test of a scheduled run. Also what the runner's leases (runner.h) and the workspace
// views (workspace_views.h) share: validation, the owner condition and the error mapping.
//
// Every refusal is one of the three sentinels: invalid identities and ids on reads and owner
// changes are ErrAdAgentScheduleNotFound; invalid content, stale revisions, the quota and replay
// mismatches ErrAdAgentScheduleConflict; a missing table, a failed statement or an ended context
// ErrAdAgentScheduleUnavailable. Only the workspace resolution's own errors pass through unchanged
// (UpdateAdAgentSchedule, ResolveAdAgentScheduleWorkspaceID).
//
// Lock order of a creation: the quota lock of (user, project) alone, then nothing else (the
// count, the replay read and the insert take no row lock). Enabling and disabling lock the one
// schedule row FOR UPDATE and nothing else.
//
// The table is the host's (AdAgentSchedulePO declares the schema it expects); every operation but
// the ownership test and the workspace resolution starts with AdAgentSchedulesEnabled and is
// unavailable without the table. adAgentScheduleError maps the other errors to unavailable; blank
// ids, NUL bytes, invalid UTF-8 and over-long values are refused before any statement on the
// table; a writer of caller text (creation, edit, the runner's dispatch and finish) refuses NUL
// bytes and invalid UTF-8 before its table probe too (adAgentScheduleTextsStorable), so without
// the table such text is a conflict, not unavailable. The quota lock (adAgentScheduleCreateTx): on
// PostgreSQL the transaction's first statement is pg_advisory_xact_lock of the first eight bytes
// of SHA-256("ad_agent_schedule_quota" 0x1F user 0x1F project), its own key form, not
// AdvisoryLockKey's; on SQLite one of the 64 slots of adAgentScheduleCreateLocks, waited for with
// the context and held until the transaction ended.
// Then the creation reads the request row, counts and inserts ON CONFLICT DO NOTHING. Enabling and
// disabling write under a compare-and-set on revision, lease token and pending run id; edits are a
// compare-and-set on revision with no pending firing. The runner's lease (runner.h) is
// (lease_token, lease_until) on the caller's now: the claim is one conditional UPDATE (then a read
// back by token), every later step an UPDATE conditional on the token and an unexpired lease. The
// history reads agent_platform_runs through a projection (AdAgentScheduleHistoryRun), so the agent
// store may link this family without a circle; its run ids, however many, go as one bound list
// (IDIn: an array on PostgreSQL, a JSON array on SQLite), so the server's 65,535 parameters do not
// bound it. The due listing (runner.h) is two limited branches under UNION ALL, merged in due
// order: the pending firings on the partial index idx_ad_agent_schedule_pending (runtime_scope,
// pending_at, id) WHERE pending_at IS NOT NULL, which the record declares for the host's
// migration, and the schedules without one on the due index (runtime_scope, enabled, next_run_at,
// id) (one condition with the OR on pending_at kept the planner on a sequential scan with a top-N
// sort). Both indexes end with the id, so schedules due at the same instant come in the listing's
// order without a sort of all of them (kAdAgentScheduleDueIndexesSQL rebuilds an existing table's
// two); the plan sweep (sweeps_test.cpp) holds each branch to O(limit) rows at 10^5 schedules.
//
// sweep paging: exempt ListDueAdAgentScheduleIDs, the runner's first due ids, each claimed before
// the next listing: no cursor, no page
//
// Benchmark: bench/ad_schedule_bench (what it measures and its figures: bench/README.md).
//
// Lock order: a schedule creation takes the (user, project) quota lock alone; enabling or disabling
// locks the one schedule row; the runner's lease steps are one conditional UPDATE each, on one row.
// The shortcut run completion locks the task, then its run (FOR UPDATE), then shares the result's
// resource version and message (FOR SHARE), and the shortcut message insert locks the task alone:
// the task before the run, as the task-run finalisation does (timeline). A retry head is locked
// alone (FOR UPDATE) inside the caller's transaction, after what that transaction locked before;
// the generation revisions run inside the routing transaction's task-then-run locks and read
// without locks. No writer here takes an account-deletion fence key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/adagent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The most schedules a user keeps in one project (all runtime scopes and threads), and the most
// the owner's list returns.
inline constexpr int64_t kAdAgentScheduleQuota = 50;

// Byte limits: schedule ids and lease tokens; scopes, project, thread and workspace ids, names and
// text models; request ids and hashes, run, task ids and error codes; statuses; the prompt and each
// JSON configuration.
inline constexpr size_t kAdAgentScheduleIDMax = 36;
inline constexpr size_t kAdAgentScheduleTextMax = 255;
inline constexpr size_t kAdAgentScheduleKeyMax = 128;
inline constexpr size_t kAdAgentScheduleStatusMax = 64;
inline constexpr size_t kAdAgentScheduleContentMax = 65536;

// ---- shared by the schedule operations

// False without a session or once ctx has ended; otherwise whether the schedule table exists.
bool AdAgentSchedulesEnabled(const Database& db, const Context& ctx);

// ---- the owner's operations

struct CreateAdAgentScheduleResult {
  AdAgentSchedulePO Schedule;
  bool Created = false;  // false: a replay of the same request, the stored schedule returned
};

// Creates the proposal (a null proposal is a conflict) under the quota, or returns the stored
// schedule of the same request (scope, user, project, thread, request id) when its hash and public
// workspace match and it is not deleted. An empty id becomes a random UUID.
Result<CreateAdAgentScheduleResult> CreateAdAgentSchedule(const Database& db, const Context& ctx,
                                                          const AdAgentSchedulePO* proposal);

// The owner's live schedules, oldest first, at most 50.
Result<std::vector<AdAgentSchedulePO>> ListAdAgentSchedules(const Database& db, const Context& ctx,
                                                            std::string_view scope, int64_t userID,
                                                            std::string_view projectID,
                                                            std::string_view threadID);

Result<AdAgentSchedulePO> GetAdAgentSchedule(const Database& db, const Context& ctx,
                                             std::string_view id, std::string_view scope,
                                             int64_t userID, std::string_view projectID,
                                             std::string_view threadID);

// Writes the proposal's name, prompt, configurations, text model and next due time when the
// stored revision is expectedRevision, no firing is pending, the workspace ids are unchanged and
// the next due time is after the last firing (without one, the schedule must be disabled). On
// success the proposal's Revision and UpdatedAt take the stored values.
Status UpdateAdAgentSchedule(const Database& db, const Context& ctx, AdAgentSchedulePO* proposal,
                             int64_t expectedRevision);

// Enabling a disabled schedule without a pending firing needs a next due time after its last
// firing; disabling one whose firing has no run yet frees the runner's lease.
Status SetAdAgentScheduleEnabled(const Database& db, const Context& ctx, std::string_view id,
                                 std::string_view scope, int64_t userID, std::string_view projectID,
                                 std::string_view threadID, bool enabled,
                                 std::optional<Time> nextRunAt, Time now);

// Soft-deletes the schedule (disabled, deleted_at set); a second deletion is not found.
Status DeleteAdAgentSchedule(const Database& db, const Context& ctx, std::string_view id,
                             std::string_view scope, int64_t userID, std::string_view projectID,
                             std::string_view threadID, Time now);

// The schedule's public workspace from its two stored ids (workspaceownership::Resolve).
Result<std::string> ResolveAdAgentScheduleWorkspaceID(const Database& db, const Context& ctx,
                                                      const AdAgentSchedulePO& schedule);

// Whether the schedule (deleted or not) of this owner belongs to the public workspace; every
// failure is false. Needs no schedule table probe.
bool OwnsAdAgentScheduledRun(const Database& db, const Context& ctx, std::string_view id,
                             std::string_view scope, int64_t userID, std::string_view workspaceID,
                             std::string_view projectID, std::string_view threadID);

}  // namespace zelnor::database
