/*
 * Claims, finishes and reconciles the risk scan that belongs to a scan task. A claim checks task
 * ownership, inserts or reuses the task's scan row and links it to the task; its started_at then
 * identifies that claim. Completion must present the same start time: it turns the findings into
 * new case rows, publishes them as the current set or stores them as a snapshot, and closes scan
 * and task in one transaction. Reconciliation ends a task that is still queued or running,
 * together with its running scans. Helpers that take a database handle work on the caller's
 * transaction.
 */
#include "zelnor/database/operations/userrisk/task_scans.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/operations/userrisk/owner.h"
#include "zelnor/database/operations/userrisk/owner_internal.h"
#include "zelnor/database/operations/userrisk/scans.h"
#include "zelnor/database/operations/userrisk/task_scans_internal.h"
#include "zelnor/database/operations/userrisk/tasks.h"
#include "zelnor/database/operations/userrisk/tasks_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// The scan of the task as read on the transaction; the not-found error when there is none.
Result<UserRiskScanPO> requireUserRiskTaskScan(const Database& tx, const Context& ctx,
                                               std::string_view scanID) {
  // Two layers of absence: a failed Result is a query error, while a successful Result holding an
  // empty optional means no such scan and becomes ErrRecordNotFound. Callers can therefore use the
  // returned value without another check.
  Result<std::optional<UserRiskScanPO>> scan = GetUserRiskScan(tx, ctx, scanID);
  if (!scan) return Fail(scan.error());
  if (!*scan) return Fail(orm::ErrRecordNotFound);
  return std::move(**scan);
}

// The new rows of the findings in input order, and their ticket keys (sorted, unique).
Status prepareUserRiskTaskCases(const UserRiskScanPO& scan,
                                const std::vector<UserRiskCasePO*>& cases, bool replaceCurrent,
                                Time now, std::vector<UserRiskCasePO>* rows,
                                std::vector<std::string>* keys) {
  // Holds the non-blank ticket keys met so far. It both rejects duplicates and yields the sorted
  // list: findings keyed "b", "a" give keys "a", "b", while the rows stay in the order "b", "a".
  std::set<std::string> seen;
  for (const UserRiskCasePO* in : cases) {
    // Null entries produce no row, so a row's index can be lower than its finding's index. Code
    // that pairs the two again must skip nulls in the same way.
    if (in == nullptr) continue;
    if (in->ScanID != scan.ScanID) return Errorf("risk case belongs to a different scan");
    // Works on a copy, so the caller's findings stay as they were if a later step fails. The
    // identity and timestamps that came in are overwritten below.
    UserRiskCasePO row = *in;
    row.CaseID = NewUUIDv4();
    row.IsCurrent = replaceCurrent;
    // Provisional value: carryOverUserRiskReviews replaces it when an earlier row with the same
    // ticket key has a first sighting.
    row.FirstSeenAt = now;
    row.LastSeenAt = now;
    row.CreatedAt = now;
    row.UpdatedAt = now;
    if (row.Status.empty()) row.Status = std::string(kUserRiskCasePending);
    // A snapshot row gives up its ticket key. The key list then stays empty, so the review
    // carry-over finds nothing to do and the rows holding those keys now are left alone.
    if (!replaceCurrent) {
      row.TicketKey.reset();
    } else if (row.TicketKey.has_value() && !IsBlank(*row.TicketKey)) {
      if (!seen.insert(*row.TicketKey).second) {
        return Errorf("duplicate risk ticket key in task result");
      }
    }
    rows->push_back(std::move(row));
  }
  keys->assign(seen.begin(), seen.end());  // std::set: ascending byte order
  return Ok();
}

// Locks the previous rows of the findings, in ascending key order, and carries their reviews and
// first sightings over to the new rows.
Status carryOverUserRiskReviews(const Database& tx, const Context& ctx,
                                const std::vector<std::string>& keys,
                                std::vector<UserRiskCasePO>* rows) {
  // Keyed by ticket key to join old rows to new ones. The query does not filter on is_current, so
  // a finding that dropped out of the current set but kept its key gets its review back when it
  // reappears.
  std::map<std::string, UserRiskCasePO> previous;
  if (!keys.empty()) {
    // Only the columns copied below are loaded; any further field to carry over must also be added
    // to this select list, or it would arrive as a default value.
    ZELNOR_ASSIGN_OR_RETURN(
        std::vector<UserRiskCasePO> found,
        tx.DB.Model<UserRiskCasePO>()
            .Select("ticket_key, status, reviewer_user_id, review_note, review_source, "
                    "reviewed_at, first_seen_at")
            .Where("?", IDIn(tx.DB, "ticket_key", keys))
            .Order("ticket_key ASC")
            .ForUpdate()
            .All(ctx));
    for (UserRiskCasePO& p : found) {
      if (p.TicketKey.has_value()) previous.emplace(*p.TicketKey, std::move(p));
    }
  }
  for (UserRiskCasePO& row : *rows) {
    if (!row.TicketKey.has_value()) continue;
    auto it = previous.find(*row.TicketKey);
    if (it == previous.end()) continue;
    const UserRiskCasePO& p = it->second;
    // The earlier review wins over whatever status the finding came with, including the pending
    // default. A case already reviewed under this key is thus not reopened by a new scan.
    row.Status = p.Status;
    row.ReviewerUserID = p.ReviewerUserID;
    row.ReviewNote = p.ReviewNote;
    row.ReviewSource = p.ReviewSource;
    row.ReviewedAt = p.ReviewedAt;
    if (p.FirstSeenAt.has_value()) row.FirstSeenAt = p.FirstSeenAt;
  }
  return Ok();
}

// Retires the current set and frees the ticket keys that the new rows take.
Status retireCurrentUserRiskCases(const Database& tx, const Context& ctx,
                                  const std::vector<std::string>& keys, Time now) {
  // Every current row is retired, whether or not its finding came back. With current keys A and B
  // and new keys B and C, A leaves the current set here but keeps its key; the second update then
  // clears the key on the old B so that the new B can take it.
  Result<int64_t> retired =
      tx.DB.Model<UserRiskCasePO>()
          .Where("is_current = ?", true)
          .Updates(ctx, orm::ColumnMap{{"is_current", false}, {"updated_at", now}});
  if (!retired) return Fail(retired.error());
  if (!keys.empty()) {
    // Matches by key alone, so rows retired by earlier scans lose the key as well. This must run
    // after the carry-over, which looks up the old rows by these same keys.
    Result<int64_t> freed = tx.DB.Model<UserRiskCasePO>()
                                .Where("?", IDIn(tx.DB, "ticket_key", keys))
                                .Updates(ctx, orm::ColumnMap{
                                                  {"ticket_key", nullptr},
                                                  {"is_current", false},
                                                  {"updated_at", now},
                                              });
    if (!freed) return Fail(freed.error());
  }
  return Ok();
}

// The task's scan after an owner-locked claim: taken over when it failed or runs under another
// token; left alone when it succeeded or runs under this one.
Status takeOverUserRiskTaskScan(const orm::Session& tx, const Context& ctx,
                                const UserRiskScanPO& scan, const std::string& token, Time now) {
  // Results of a finished scan are kept: resetting the row here would wipe its counts and
  // publication. Completion later skips the evaluation for such a scan and only closes the task.
  if (scan.Status == kUserRiskScanSucceeded) return Ok();
  // A row inserted moments ago by the same claim also ends here, as does a repeated claim with the
  // same token. Its started_at stays unchanged, so a start time handed out earlier remains valid.
  if (scan.Status == kUserRiskScanRunning && scan.ExecutionToken == token) return Ok();
  // Restarts the row in place under the same scan_id and clears what the previous run left behind.
  // The new started_at and token make a completion from the previous holder fail its checks. The
  // scan passed in is not refreshed, so the caller has to read the row again.
  Result<int64_t> n = tx.Model<UserRiskScanPO>()
                          .Where("scan_id = ?", scan.ScanID)
                          .Updates(ctx, orm::ColumnMap{
                                            {"finished_at", nullptr},
                                            {"status", kUserRiskScanRunning},
                                            {"execution_token", token},
                                            {"started_at", now},
                                            {"publication", ""},
                                            {"error_message", ""},
                                            {"candidate_count", int64_t{0}},
                                            {"high_confidence_count", int64_t{0}},
                                            {"updated_at", now},
                                        });
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace

Result<std::optional<UserRiskScanPO>> ClaimUserRiskTaskScan(const Database& db, const Context& ctx,
                                                            std::string_view taskID,
                                                            std::string_view executionToken,
                                                            const UserRiskScanPO* proposed) {
  // The proposal may leave its task id empty, but if it names one it must be this task.
  if (proposed == nullptr || BlankID(taskID) || BlankID(proposed->ScanID) ||
      (!proposed->TaskID.empty() && proposed->TaskID != taskID)) {
    return Fail(Errorf("task and scan identities are required"));
  }
  const std::string id(taskID);
  const std::string token(executionToken);
  return db.DB.Transaction<std::optional<UserRiskScanPO>>(
      ctx, [&](orm::Session& tx) -> Result<std::optional<UserRiskScanPO>> {
        std::optional<UserRiskScanPO> claimed;
        const Database in_tx = db.WithTx(tx);
        std::optional<UserRiskScanTaskPO> task;
        if (Status owner = lockUserRiskScanTaskOwner(tx, ctx, id, token, false, &task); !owner) {
          return Fail(owner.error());
        }
        // The proposal has to agree with the locked task on window and rule version. The row below
        // is then filled from the task; only the scan id comes from the proposal.
        if (!proposed->WindowStart.Equal(task->WindowStart) ||
            !proposed->WindowEnd.Equal(task->WindowEnd) ||
            proposed->RuleVersion != task->RuleVersion) {
          return Fail(Errorf("scan parameters do not match task"));
        }
        const Time now = userRiskNow(tx);
        UserRiskScanPO row;
        row.ScanID = proposed->ScanID;
        row.TaskID = id;
        row.WindowStart = task->WindowStart;
        row.WindowEnd = task->WindowEnd;
        row.RuleVersion = task->RuleVersion;
        row.Status = std::string(kUserRiskScanRunning);
        row.StartedAt = now;
        row.ExecutionToken = token;
        // A conflict on window, rule version and task means this task already has its scan, and
        // the insert does nothing. If the task has scan S1 and the proposal says S2, S1 stays and
        // S2 is dropped.
        Result<int64_t> inserted =
            tx.Model<UserRiskScanPO>()
                .OnConflict(orm::OnConflict::DoNothing(
                    {"window_start", "window_end", "rule_version", "task_id"}))
                .Create(ctx, &row);
        if (!inserted) return Fail(inserted.error());
        UserRiskScanPO scan;
        // Reads back by the conflict columns rather than by the proposed id, since the surviving
        // row may carry a different scan_id. From here on only scan.ScanID is used.
        Status read =
            tx.Model<UserRiskScanPO>()
                .Where("window_start = ? AND window_end = ? AND rule_version = ? AND task_id = ?",
                       task->WindowStart, task->WindowEnd, task->RuleVersion, id)
                .Order("scan_id")
                .First(ctx, &scan);
        if (!read) return Fail(read.error());
        if (Status taken = takeOverUserRiskTaskScan(tx, ctx, scan, token, now); !taken) {
          return Fail(taken.error());
        }
        Result<int64_t> linked =
            tx.Model<UserRiskScanTaskPO>()
                .Where("task_id = ?", id)
                .Updates(ctx, orm::ColumnMap{{"scan_id", scan.ScanID}, {"updated_at", now}});
        if (!linked) return Fail(linked.error());
        // Read again through the same transaction, so the caller receives the status, token and
        // started_at as they stand after a possible takeover. It needs that started_at to complete
        // the scan.
        Result<std::optional<UserRiskScanPO>> stored = GetUserRiskScan(in_tx, ctx, scan.ScanID);
        if (!stored) return Fail(stored.error());
        claimed = std::move(*stored);
        return claimed;
      });
}

// Expects a handle already inside a transaction with the task row locked. The order matters:
// reviews are copied while old rows still hold their keys, the keys are freed next, and only then
// are the new rows inserted.
Result<std::vector<UserRiskCasePO>> completeUserRiskTaskEvaluation(
    const Database& db, const Context& ctx, const UserRiskScanPO& scan,
    const std::vector<UserRiskCasePO*>& cases, int64_t candidateCount, int64_t highCount,
    bool replaceCurrent) {
  // One timestamp serves the new cases, the retired ones and the scan's finish, so they agree
  // exactly.
  const Time now = userRiskNow(db.DB);
  std::vector<UserRiskCasePO> rows;
  std::vector<std::string> keys;
  if (Status st = prepareUserRiskTaskCases(scan, cases, replaceCurrent, now, &rows, &keys); !st) {
    return Fail(st.error());
  }
  // Lock order: task row (the caller's), publication lock, ticket-key slices.
  if (replaceCurrent) {
    if (Status st = lockUserRiskCurrentCases(db.DB, ctx); !st) return Fail(st.error());
  }
  if (Status st = carryOverUserRiskReviews(db, ctx, keys, &rows); !st) return Fail(st.error());
  if (replaceCurrent) {
    if (Status st = retireCurrentUserRiskCases(db, ctx, keys, now); !st) return Fail(st.error());
  }
  if (!rows.empty()) {
    if (Status st = db.DB.CreateInBatches(ctx, &rows, kUserRiskCaseInsertBatch); !st) {
      return Fail(st.error());
    }
  }
  // The filter repeats the state the scan was read in: still running, with the same start time and
  // token. If the row has changed since, no row matches and the count check below turns that into
  // an error instead of reporting success.
  Result<int64_t> n =
      db.DB.Model<UserRiskScanPO>()
          .Where(
              "scan_id = ? AND task_id = ? AND status = ? AND started_at = ? AND "
              "execution_token = ?",
              scan.ScanID, scan.TaskID, kUserRiskScanRunning, scan.StartedAt, scan.ExecutionToken)
          .Updates(ctx, orm::ColumnMap{
                            {"status", kUserRiskScanSucceeded},
                            {"publication", replaceCurrent ? kUserRiskPublicationCurrent
                                                           : kUserRiskPublicationSnapshot},
                            {"candidate_count", candidateCount},
                            {"high_confidence_count", highCount},
                            {"finished_at", now},
                            {"updated_at", now},
                        });
  if (!n) return Fail(n.error());
  if (*n != 1) return Fail(ErrUserRiskScanRunning);
  return rows;
}

Status CompleteUserRiskTaskScan(const Database& db, const Context& ctx, std::string_view taskID,
                                std::string_view ownerToken, std::string_view scanID,
                                Time claimStartedAt, const std::vector<UserRiskCasePO*>& cases,
                                int64_t candidateCount, int64_t highCount, bool replaceCurrent,
                                const UserRiskJSONMap& progress) {
  if (Status id = CheckCallerID("user risk scan task id", taskID); !id) return Fail(id.error());
  if (Status id = CheckCallerID("user risk scan id", scanID); !id) return Fail(id.error());
  const std::string id(taskID);
  const std::string token(ownerToken);
  const std::string scanKey(scanID);
  ZELNOR_ASSIGN_OR_RETURN(
      std::optional<std::vector<UserRiskCasePO>> inserted,
      db.DB.Transaction<std::optional<std::vector<UserRiskCasePO>>>(
          ctx, [&](orm::Session& tx) -> Result<std::optional<std::vector<UserRiskCasePO>>> {
            std::optional<std::vector<UserRiskCasePO>> inserted;
            const Database in_tx = db.WithTx(tx);
            std::optional<UserRiskScanTaskPO> task;
            // The owner check can fail because an earlier call already finished the task. The task
            // row, when it was filled in, tells that case apart: succeeded with this same scan
            // counts as success, and any other failure is passed on.
            if (Status owner = lockUserRiskScanTaskOwner(tx, ctx, id, token, false, &task);
                !owner) {
              if (task && task->Status == kUserRiskScanTaskSucceeded && task->ScanID == scanKey) {
                return inserted;  // made before: nothing to write
              }
              return Fail(owner.error());
            }
            Result<UserRiskScanPO> scan = requireUserRiskTaskScan(in_tx, ctx, scanKey);
            if (!scan) return Fail(scan.error());
            // The link must hold both ways: the scan names this task and the task points to this
            // scan.
            if (scan->TaskID != id || !task->ScanID.has_value() || *task->ScanID != scanKey) {
              return Fail(ErrUserRiskScanTaskStateConflict);
            }
            // Only a full-mode task may replace the current set; other modes can complete with a
            // snapshot only.
            if (replaceCurrent && task->Mode != kUserRiskScanTaskFull) {
              return Fail(Errorf("registration task cannot replace current risk cases"));
            }
            // Checked even for a scan that has already succeeded. A zero time is refused outright,
            // so a caller that never claimed cannot complete.
            if (claimStartedAt.IsZero() || !claimStartedAt.Equal(scan->StartedAt)) {
              return Fail(ErrUserRiskScanRunning);
            }
            // For a scan that already succeeded, the cases are not written again and the token is
            // not compared, as the scan may have been finished under an earlier one. The task is
            // still closed below.
            if (scan->Status != kUserRiskScanSucceeded) {
              if (scan->ExecutionToken != token) return Fail(ErrUserRiskScanTaskOwnershipLost);
              Result<std::vector<UserRiskCasePO>> rows = completeUserRiskTaskEvaluation(
                  in_tx, ctx, *scan, cases, candidateCount, highCount, replaceCurrent);
              if (!rows) return Fail(rows.error());
              inserted = std::move(*rows);
            }
            if (Status p = UpdateUserRiskScanTaskProgress(in_tx, ctx, id, token,
                                                          kUserRiskScanTaskSucceeded, progress);
                !p) {
              return Fail(p.error());
            }
            ZELNOR_RETURN_IF_ERROR(completeUserRiskScanTask(in_tx, ctx, id, token, scanKey));
            return inserted;
          }));
  // Empty when nothing was written, in which case the caller's findings stay untouched. Otherwise
  // each non-null finding receives its stored row with the new id, carried review and timestamps:
  // for findings x, null, y, row 0 goes to x and row 1 to y.
  if (inserted) {
    size_t next = 0;
    for (UserRiskCasePO* c : cases) {
      if (c == nullptr) continue;
      *c = std::move((*inserted)[next++]);
    }
  }
  return Ok();
}

Status ReconcileClosedUserRiskScanTask(const Database& db, const Context& ctx,
                                       std::string_view taskID, std::string_view safeMsg) {
  if (Status id = CheckCallerID("user risk scan task id", taskID); !id) return Fail(id.error());
  const std::string id(taskID);
  // Trimmed before it is cut, so leading spaces do not use up the limit, which counts runes rather
  // than bytes.
  const std::string message(TruncateRunes(TrimSpace(safeMsg), kUserRiskScanTaskMessageMax));
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    UserRiskScanTaskPO task;
    // The row lock keeps the status that is tested below from changing before the update.
    Status st = tx.Model<UserRiskScanTaskPO>()
                    .Where("task_id = ?", id)
                    .Order("task_id")
                    .ForUpdate()
                    .First(ctx, &task);
    if (!st) return Fail(st.error());
    // A task in any other state is left as it is, and so are its scans, which makes repeated calls
    // harmless.
    if (task.Status != kUserRiskScanTaskQueued && task.Status != kUserRiskScanTaskRunning) {
      return Ok();
    }
    const Time now = userRiskNow(tx);
    // A pending cancel request decides the outcome: the task ends as cancelled if one was made,
    // otherwise as failed.
    const std::string_view final =
        task.CancelRequested ? kUserRiskScanTaskCancelled : kUserRiskScanTaskFailed;
    Result<int64_t> n = tx.Model<UserRiskScanTaskPO>()
                            .Where("task_id = ?", id)
                            .Updates(ctx, userRiskScanTaskEndColumns(final, message, now));
    if (!n) return Fail(n.error());
    // Runs in the same transaction with the same message and time, so the task and its running
    // scans end together.
    return failRunningUserRiskTaskScans(tx, ctx, id, message, now);
  });
}

}  // namespace zelnor::database
