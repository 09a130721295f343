#include "zelnor/database/workspace/watermarks/tasks.h"

#include "zelnor/base/ids.h"
#include "zelnor/base/strconv.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

constexpr std::string_view kPending = "pending";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kCompleted = "completed";

Error notConfigured() { return Error::New("watermark database is not configured"); }

// Text a column can store: no NUL byte, valid UTF-8. Anything else is refused before a statement.
Status checkWatermarkText(std::string_view what, std::string_view text) {
  if (StorableText(text)) return Ok();
  return Fail(Errorf("watermark %s holds a NUL byte or is not valid UTF-8", what));
}

// The instant of the wall-clock time of t (at t's offset) in the process's local time zone,
// resolving the offset for that wall time as a zone-aware calendar does: the offset in force at
// the wall time read as UTC, corrected once by the offset in force at the instant that gives.
Time atLocalWallTime(const Time& t) {
  const int64_t wall = t.Unix() + t.Offset();
  int offset = Time::FromUnix(wall, 0).Local().Offset();
  offset = Time::FromUnix(wall - offset, 0).Local().Offset();
  return Time::FromUnix(wall - offset, t.Nanosecond()).Local();
}

// The same local wall-clock time `days` calendar days before now.
Time localDaysBefore(const Time& now, int days) {
  return atLocalWallTime(now.Local().AddDate(0, 0, -days));
}

}  // namespace

Status AutoMigrateWatermarkResult(const Database& db) {
  const Context ctx = Context::Background();
  // One transaction: a set-up cut short leaves the table as it was, and the next one starts over.
  return db.DB.Transaction(
      ctx, [&](orm::Session& tx) -> Status { return tx.AutoMigrate<WatermarkResultPO>(ctx); });
}

Result<WatermarkClaim> ClaimWatermarkTask(const Database& db, const Context& ctx,
                                          std::string_view output_path,
                                          std::string_view watermark_url, Time pending_retry_before,
                                          Time failed_retry_before, int64_t initial_max_attempts) {
  if (!db.DB.IsOpen()) return Fail(notConfigured());
  if (initial_max_attempts <= 0) {
    return Fail(Errorf("watermark max attempts must be positive: %d", initial_max_attempts));
  }
  // The output path is the task's key: a blank or padded one would be stored as a task of its own.
  if (Status st = CheckCallerID("watermark output path", output_path); !st) {
    return Fail(st.error());
  }
  if (Status st = checkWatermarkText("output path", output_path); !st) return Fail(st.error());
  if (Status st = checkWatermarkText("url", watermark_url); !st) return Fail(st.error());
  const Time now = db.DB.Now();
  std::string token = NewUUIDv4();

  Result<int64_t> taken =
      db.DB.Model<WatermarkResultPO>()
          .Where("output_path = ?", output_path)
          .Where("attempt_count < CASE WHEN max_attempts < ? THEN ? ELSE max_attempts END",
                 initial_max_attempts, initial_max_attempts)
          .Where(
              "(status = ? AND updated_at < ?) OR (status = ? AND updated_at < ?) OR (status = ? "
              "AND (watermark_url IS NULL OR watermark_url = ''))",
              kFailed, failed_retry_before, kPending, pending_retry_before, kCompleted)
          .UpdateColumns(ctx,
                         orm::ColumnMap{
                             {"watermark_url", watermark_url},
                             {"status", kPending},
                             {"error_message", ""},
                             {"attempt_count", orm::Expr("attempt_count + 1")},
                             {"max_attempts",
                              orm::Expr("CASE WHEN max_attempts < ? THEN ? ELSE max_attempts END",
                                        initial_max_attempts, initial_max_attempts)},
                             {"claim_token", token},
                             {"updated_at", now},
                         });
  if (!taken) return Fail(taken.error());
  if (*taken > 0) return WatermarkClaim{std::move(token), true};

  WatermarkResultPO row;
  row.OutputPath = std::string(output_path);
  row.WatermarkURL = std::string(watermark_url);
  row.Status = std::string(kPending);
  row.AttemptCount = 1;
  row.MaxAttempts = initial_max_attempts;
  row.ClaimToken = token;
  row.CreatedAt = now;
  row.UpdatedAt = now;
  Result<int64_t> inserted = db.DB.Model<WatermarkResultPO>()
                                 .OnConflict(orm::OnConflict::DoNothing({"output_path"}))
                                 .Create(ctx, &row);
  if (!inserted) return Fail(inserted.error());
  if (*inserted == 0) return WatermarkClaim{};
  return WatermarkClaim{std::move(token), true};
}

Result<bool> MarkWatermarkTaskFailed(const Database& db, const Context& ctx,
                                     std::string_view output_path, std::string_view claim_token,
                                     std::string_view error_message) {
  if (!db.DB.IsOpen()) return Fail(notConfigured());
  if (claim_token.empty()) return Fail(Error::New("watermark claim token is required"));
  if (BlankID(output_path)) return false;  // no task has a blank path
  if (Status st = checkWatermarkText("error message", error_message); !st) return Fail(st.error());
  // No task is stored under a path or token no claim could store.
  if (!checkWatermarkText("output path", output_path) ||
      !checkWatermarkText("claim token", claim_token)) {
    return false;
  }
  Result<int64_t> changed = db.DB.Model<WatermarkResultPO>()
                                .Where("output_path = ? AND claim_token = ? AND status = ?",
                                       output_path, claim_token, kPending)
                                .UpdateColumns(ctx, orm::ColumnMap{
                                                        {"status", kFailed},
                                                        {"error_message", error_message},
                                                        {"updated_at", db.DB.Now()},
                                                    });
  if (!changed) return Fail(changed.error());
  return *changed > 0;
}

Result<WatermarkResultPO> GetWatermarkResultByPath(const Database& db, const Context& ctx,
                                                   std::string_view output_path) {
  if (BlankID(output_path)) return Fail(orm::ErrRecordNotFound);
  WatermarkResultPO row;
  Status st =
      db.DB.Model<WatermarkResultPO>().Where("output_path = ?", output_path).First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

Status DeleteWatermarkResult(const Database& db, const Context& ctx, std::string_view output_path) {
  if (BlankID(output_path)) return Ok();  // names no task
  Result<int64_t> n =
      db.DB.Model<WatermarkResultPO>().Where("output_path = ?", output_path).Delete(ctx);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::vector<WatermarkResultPO>> GetPendingWatermarkResults(const Database& db,
                                                                  const Context& ctx,
                                                                  int64_t limit) {
  std::vector<WatermarkResultPO> rows;
  // The predicate of idx_watermark_results_pending, written out so the planner can match it.
  ZELNOR_ASSIGN_OR_RETURN(rows, db.DB.Model<WatermarkResultPO>()
                                    .Where("status = 'pending'")
                                    .Order("created_at ASC, id ASC")
                                    .Limit(limit)
                                    .All(ctx));
  return rows;
}

Result<int64_t> CleanupOldWatermarkResults(const Database& db, const Context& ctx, int age_days) {
  // A negative age would put the cut-off in the future and remove every completed task at once.
  if (age_days < 0) {
    return Fail(Errorf("watermark cleanup age must not be negative: %d", age_days));
  }
  const Time cutoff = localDaysBefore(db.DB.Now(), age_days);
  return db.DB.Model<WatermarkResultPO>()
      .Where("status = ? AND updated_at < ?", kCompleted, cutoff)
      .Delete(ctx);
}

}  // namespace zelnor::database
