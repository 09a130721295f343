// The helpers that the files of freequeue and its tests share, kept out of its public header
// daily.h.
#pragma once

#include "zelnor/workflow/freequeue/daily.h"

namespace zelnor::workflow {

// 00:00:00 UTC of the UTC calendar day of t.
Time canvasFreeUTCDay(const Time& t);

// The day as YYYY-MM-DD.
std::string canvasFreeDayText(const Time& day);

Result<int64_t> currentCanvasFreeDailySequenceTx(const orm::Session& tx, const Context& ctx,
                                                 const std::string& scope,
                                                 const std::string& campaign, int64_t actor,
                                                 const Time& day);

// The advisory key of (scope, campaign, actor, day): the first 8 bytes, big-endian, of SHA-256
// over ["canvas_free_daily_v1",scope,campaign,actor,"YYYY-MM-DD"] in compact JSON (HTML escapes).
int64_t canvasFreeDailyLockKey(const std::string& scope, const std::string& campaign, int64_t actor,
                               const Time& day);

// pg_advisory_xact_lock on that key (nothing on other dialects); held until the transaction ends.
Status lockCanvasFreeDailyUsage(const orm::Session& tx, const Context& ctx,
                                const std::string& scope, const std::string& campaign,
                                int64_t actor, const Time& day);

// The next sequence; the caller holds the daily usage lock. Overflow is ErrIdentityConflict.
Result<int64_t> allocateCanvasFreeDailySequence(const orm::Session& tx, const Context& ctx,
                                                const std::string& scope,
                                                const std::string& campaign, int64_t actor,
                                                const Time& day);

// The rule snapshot (a JSON object, else ErrIdentityConflict) with "min_wait_seconds",
// "utc_usage_day", "daily_usage_sequence" and, when not empty, "source_resolution" and
// "upscale_resolution" set, written compact with sorted keys and HTML escapes. Numbers already in
// the snapshot keep their literal text, so 64-bit ids and exact prices survive the rewrite.
Result<std::string> freezeCanvasFreeWaitSnapshot(std::string_view snapshot, int64_t wait_seconds,
                                                 const Time& day, int64_t sequence,
                                                 const std::string& source_resolution,
                                                 const std::string& upscale_resolution);

// Creates the run's budget when missing, locks it, lowers its limit to `limit` when lower, and
// reserves `events`; ErrHistoryBudget (nothing written) when they do not fit.
Result<CanvasFreeRunBudgetPO> reserveCanvasFreeBudget(const orm::Session& tx, const Context& ctx,
                                                      const std::string& workflow_run_id,
                                                      int64_t events, int64_t limit);

// The run's budget, locked FOR UPDATE; orm::ErrRecordNotFound when missing.
Result<CanvasFreeRunBudgetPO> lockCanvasFreeBudget(const orm::Session& tx, const Context& ctx,
                                                   const std::string& workflow_run_id);

// Gives the ticket's remaining reservation back to the locked budget and zeroes it on the row
// (the caller writes the row); "free history accounting conflict" when it does not add up.
Status releaseCanvasFreeBudget(const orm::Session& tx, const Context& ctx,
                               CanvasFreeRunBudgetPO* budget, CanvasFreeAdmissionPO* row);

}  // namespace zelnor::workflow
