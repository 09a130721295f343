// The watermark task queue: one row of watermark_results per output to be watermarked. A worker
// claims an output with one conditional statement and gets a fresh claim token; only the holder of
// the current token can mark the task failed. Failed tasks and stale claims become claimable again
// after retry times the caller chooses, up to a number of attempts; a completed task stays done
// unless it lacks its watermark URL. Rows reach "completed" through a write outside this store.
//
//   Result<WatermarkClaim> c = ClaimWatermarkTask(db, ctx, path, url, now - 10min, now - 1min, 5);
//   if (c && c->Claimed) {
//     ... watermark; on failure:
//     MarkWatermarkTaskFailed(db, ctx, path, c->ClaimToken, cause.Text());
//   }
//
// Lock order: the family takes no account-deletion fence key and no advisory lock. Every write
// locks one watermark_results row by its output path (the claim's update, then its insert when
// there was no row, each a statement of its own), except the clean-up, one DELETE of old rows.
//
// sweep lockorder: none, every write is one statement and none holds a lock while it takes another
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/watermarks/records.h"

namespace zelnor::database {

// Creates watermark_results from WatermarkResultPO when it is missing and adds missing columns and
// its indexes (the unique one on output_path, the pending poll's), in one transaction (all of it or
// nothing). Runs without a context, whatever the handle's autoMigrate flag says.
Status AutoMigrateWatermarkResult(const Database& db);

// The outcome of a claim: the new claim token when the output was claimed, else empty.
struct WatermarkClaim {
  std::string ClaimToken;
  bool Claimed = false;
};

// Claims the output for the caller with a new random claim token (UUID version 4) at the session's
// current time T. An existing row is taken over by one conditional update when it has attempts
// left (attempt_count below the larger of max_attempts and initial_max_attempts) and is failed
// with updated_at before failed_retry_before, pending with updated_at before pending_retry_before,
// or completed without a watermark URL; the take-over sets the URL, "pending", an empty error
// message, attempt_count + 1, max_attempts raised to initial_max_attempts, the token and
// updated_at = T. Without such a row, a new pending row is inserted (attempt 1), unless the output
// already has one. Not claimed is no error: the output is held by a fresh claim, done, out of
// attempts or failed too recently (GetWatermarkResultByPath tells which).
// Errors: "watermark database is not configured" without a session; "watermark max attempts must
// be positive: %d" for initial_max_attempts <= 0 (nothing written); a blank or padded output path
// is refused before any statement (CheckCallerID), and so is a path or URL with a NUL byte or
// invalid UTF-8 ("watermark <what> holds a NUL byte or is not valid UTF-8"); database errors
// unchanged.
Result<WatermarkClaim> ClaimWatermarkTask(const Database& db, const Context& ctx,
                                          std::string_view output_path,
                                          std::string_view watermark_url, Time pending_retry_before,
                                          Time failed_retry_before, int64_t initial_max_attempts);

// Marks the pending task failed with the message (stored as given) when claim_token is the row's
// current token; true when a row changed. A holder whose claim was taken over, or a task no longer
// pending, gets false. Errors: "watermark database is not configured", "watermark claim token is
// required" for an empty token, "watermark error message holds a NUL byte or is not valid UTF-8"
// before any statement, database errors unchanged. A blank path, or a path or token no claim could
// store, is false, unsent.
Result<bool> MarkWatermarkTaskFailed(const Database& db, const Context& ctx,
                                     std::string_view output_path, std::string_view claim_token,
                                     std::string_view error_message);

// The task of the output; orm::ErrRecordNotFound when there is none (a blank path sends nothing).
Result<WatermarkResultPO> GetWatermarkResultByPath(const Database& db, const Context& ctx,
                                                   std::string_view output_path);

// Deletes the task of the output (none is no error; a blank path sends nothing); a later claim
// starts over.
Status DeleteWatermarkResult(const Database& db, const Context& ctx, std::string_view output_path);

// The pending tasks, fresh and stale claims alike, oldest created first (ties by id), through the
// partial index idx_watermark_results_pending that the set-up builds; at most limit rows (a
// negative limit: all; 0: none).
Result<std::vector<WatermarkResultPO>> GetPendingWatermarkResults(const Database& db,
                                                                  const Context& ctx,
                                                                  int64_t limit);

// Deletes the completed tasks last updated before the same wall-clock time age_days calendar days
// ago in the process's local time zone (so a day across a daylight-saving change is 23 or 25
// hours); returns the number deleted. A negative age fails with "watermark cleanup age must not be
// negative: %d" and deletes nothing.
Result<int64_t> CleanupOldWatermarkResults(const Database& db, const Context& ctx, int age_days);

}  // namespace zelnor::database
