// The recovery scan: the active runs ("created", "running", "canceling") page by page in
// (updated_at, run_id) order, optionally narrowed to the runs of one owner, that is one external
// agent runtime (base URL and tenant) on one lane, matched against the markers of the run's
// continuation context. Read only: a run updated between two pages may be seen twice or not at all
// in one scan, and the caller's compare-and-set claim decides who takes it.
//
//   std::vector<AgentPlatformRunRecoveryOwner> owner = {{.APBaseURL = "https://ap", .APTenantID =
//       "t", .RuntimeScope = "lane-a", .IncludeAd = true}};
//   Result<std::vector<AgentPlatformRunPO>> page = ListActiveAgentPlatformRunsPage(
//       db, ctx, lastUpdatedAt, lastRunID, startedAt, 500, owner);
//
// The recovery scan is one keyset read on (updated_at, run_id) with the owner as one parenthesised
// group of jsonb conditions (the schema set-up of the agent tables is conversations/agentschema);
// the ad agent branch names ad_agent_schedules only while AdAgentSchedulesEnabled says it exists
// (asked per page), and withoutConfirmedNativeUserWaits adds a correlated NOT EXISTS (PostgreSQL
// containment and jsonb_path_exists, SQLite json_extract and json_type; other dialects and missing
// tables leave the query alone).
//
// Benchmark: bench/reads_bench (what it measures and its figures: bench/README.md).
//
// Lock order: none: the scan and its schema probes are plain reads; the caller's claim of a run
// found is the agent store's compare-and-set on that one row.
// sweep atomicity: none, the recovery scan only reads
// sweep text: none, the scan stores no text; its cursor id is trimmed and its owner only narrows it
// sweep lockorder: none, nothing here locks
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Whose runs a recovery takes over.
struct AgentPlatformRunRecoveryOwner {
  std::string APBaseURL;       // the runtime's base URL
  std::string APTenantID;      // the tenant on that runtime
  std::string RuntimeScope;    // the caller's runtime lane or scope
  bool IncludeAd = false;      // also the ad agent runs of this runtime
  bool IncludeLegacy = false;  // also every run without a native start marker
  // Leave out the runs waiting for the user's decisions in a native pause.
  bool SkipConfirmedUserWait = false;
};

// The active runs after the cursor (afterUpdatedAt, afterRunID trimmed; a zero time: from the
// start), up to throughUpdatedAt unless it is zero, at most limit (limit <= 0: all). Only the first
// owner counts. The owner's ad agent branch asks whether ad_agent_schedules exists on every call.
Result<std::vector<AgentPlatformRunPO>> ListActiveAgentPlatformRunsPage(
    const Database& db, const Context& ctx, Time afterUpdatedAt, std::string_view afterRunID,
    Time throughUpdatedAt, int limit, std::span<const AgentPlatformRunRecoveryOwner> owners = {});

// The first page with no cursor, bound or owner.
Result<std::vector<AgentPlatformRunPO>> ListActiveAgentPlatformRuns(const Database& db,
                                                                    const Context& ctx, int limit);

}  // namespace zelnor::database
