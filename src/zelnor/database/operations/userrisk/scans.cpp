/*
 * Stores risk scans and the cases they find, and moves each scan between running, succeeded and
 * failed. A worker claims a scan, evaluates it elsewhere, and then completes or fails it, handing
 * back the start time of its claim. That start time serves as the claim's token: a takeover writes
 * a new one, so the former holder's update no longer matches the row. Each of these steps runs in
 * one transaction, so that a scan's status and its cases are stored together or not at all.
 */
#include "zelnor/database/operations/userrisk/scans.h"

#include <algorithm>
#include <string>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/userrisk/owner.h"
#include "zelnor/database/operations/userrisk/owner_internal.h"
#include "zelnor/database/operations/userrisk/scans_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// The id finds the row; status and start time prove the claim. If one worker claimed at 10:00 and
// another took over at 11:00, the first one's update still asks for 10:00 and changes 0 rows.
// Users of this condition must treat a count other than 1 as a lost claim.
constexpr const char* kUserRiskScanClaimCondition = "scan_id = ? AND status = ? AND started_at = ?";

// The null test comes first because the others read through p. The window needs a positive length:
// an end equal to its start is refused.
bool validUserRiskScanProposal(const UserRiskScanPO* p) {
  return p != nullptr && !BlankID(p->ScanID) && p->WindowEnd.After(p->WindowStart) &&
         !p->RuleVersion.empty();
}

// Takes over a failed or stale scan: compare-and-set on its claim, then its cases go.
Status takeOverUserRiskScan(const Database& db, const Context& ctx,
                            const UserRiskScanPO& existing) {
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    const Time now = userRiskNow(tx);
    // Two callers may have read the same old row. The first update changes the start time, so the
    // second finds no match and is told that the scan is running. Results of the earlier attempt
    // are reset in the same statement.
    Result<int64_t> n = tx.Model<UserRiskScanPO>()
                            .Where(kUserRiskScanClaimCondition, existing.ScanID, existing.Status,
                                   existing.StartedAt)
                            .Updates(ctx, orm::ColumnMap{
                                              {"finished_at", nullptr},
                                              {"status", kUserRiskScanRunning},
                                              {"candidate_count", int64_t{0}},
                                              {"high_confidence_count", int64_t{0}},
                                              {"publication", ""},
                                              {"error_message", ""},
                                              {"started_at", now},
                                              {"updated_at", now},
                                          });
    if (!n) return Fail(n.error());
    if (*n != 1) return ErrUserRiskScanRunning;
    // Deleted only after the update above has won, so a caller that lost the race removes nothing.
    // If the delete fails, the takeover is rolled back with it.
    Result<int64_t> gone =
        tx.Model<UserRiskCasePO>().Where("scan_id = ?", existing.ScanID).Delete(ctx);
    if (!gone) return Fail(gone.error());
    return Ok();
  });
}

// The row read back after a claim, which must exist.
Status readClaimedUserRiskScan(const Database& db, const Context& ctx, const std::string& scanID,
                               ClaimUserRiskScanResult* out) {
  Result<std::optional<UserRiskScanPO>> got = GetUserRiskScan(db, ctx, scanID);
  if (!got) return Fail(got.error());
  out->Scan = std::move(*got);
  out->Claimed = true;
  return Ok();
}

}  // namespace

// Success alone does not mean that the caller owns the scan: for one that has already succeeded,
// the result is Ok with Claimed false, and no evaluation should follow. Where an existing scan is
// found, out->Scan is filled even if the claim is then refused as running.
Status ClaimUserRiskScan(const Database& db, const Context& ctx, const UserRiskScanPO* proposed,
                         ClaimUserRiskScanResult* out) {
  *out = ClaimUserRiskScanResult{};
  if (!validUserRiskScanProposal(proposed)) return Errorf("valid user risk scan is required");
  if (!proposed->TaskID.empty()) return Errorf("task scans must use ClaimUserRiskTaskScan");

  const Time now = userRiskNow(db.DB);
  // Works on a copy whose status and result fields are reset, so nothing the caller left in them
  // is stored. A start time given by the caller is kept, as it becomes the claim's token.
  UserRiskScanPO scan = *proposed;
  scan.Status = std::string(kUserRiskScanRunning);
  scan.Publication.clear();
  scan.CandidateCount = 0;
  scan.HighConfidenceCount = 0;
  scan.ErrorMessage.clear();
  scan.FinishedAt.reset();
  if (scan.StartedAt.IsZero()) scan.StartedAt = now;

  // The insert or the takeover commits with the read-back of the claimed row: a claim whose
  // answer was lost is not kept, so its retry is not refused as a running scan.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Binds the read-back to this transaction. The claimed row is not committed yet, and a read on
    // another connection would not see it.
    const Database txdb = db.WithTx(tx);
    // A scan with the same window, rule version and task gives a count of 0 instead of an error.
    // That keeps the transaction usable for the queries below, whereas a unique violation would
    // abort it in PostgreSQL.
    Result<int64_t> inserted = tx.Model<UserRiskScanPO>()
                                   .OnConflict(orm::OnConflict::DoNothing(
                                       {"window_start", "window_end", "rule_version", "task_id"}))
                                   .Create(ctx, &scan);
    if (!inserted) return Fail(Errorf("claim user risk scan: %w", inserted.error()));
    if (*inserted == 1) return readClaimedUserRiskScan(txdb, ctx, scan.ScanID, out);

    UserRiskScanPO existing;
    Status st =
        tx.Model<UserRiskScanPO>()
            .Where("window_start = ? AND window_end = ? AND rule_version = ? AND task_id = ?",
                   scan.WindowStart, scan.WindowEnd, scan.RuleVersion, scan.TaskID)
            .Order("scan_id")
            .First(ctx, &existing);
    if (!st) return Fail(Errorf("load existing user risk scan: %w", st.error()));
    out->Scan = existing;
    if (existing.Status == kUserRiskScanSucceeded) return Ok();
    // Only a recent running scan is refused. After is strict, so with a limit of 30 minutes a scan
    // started exactly 30 minutes ago can be taken over, and one started 29 minutes ago cannot. A
    // failed scan goes on to the takeover whatever its age.
    if (existing.Status == kUserRiskScanRunning &&
        existing.StartedAt.After(now.Add(-kUserRiskScanTakeoverAfter))) {
      return ErrUserRiskScanRunning;
    }
    if (Status taken = takeOverUserRiskScan(txdb, ctx, existing); !taken) {
      return Fail(taken.error());
    }
    return readClaimedUserRiskScan(txdb, ctx, existing.ScanID, out);
  });
}

// The ticket key links findings of successive scans to one case. A finding whose key is already
// stored refreshes that row instead of adding another, and c then carries the stored case's id.
Status upsertCurrentUserRiskCase(const orm::Session& tx, const Context& ctx, UserRiskCasePO* c,
                                 bool replaceCurrent) {
  if (replaceCurrent && c->TicketKey.has_value() && !TrimSpace(*c->TicketKey).empty()) {
    ZELNOR_ASSIGN_OR_RETURN(std::optional<UserRiskCasePO> existing,
                            tx.Model<UserRiskCasePO>()
                                .Where("ticket_key = ?", *c->TicketKey)
                                .Order("case_id")
                                .FirstOrNone(ctx));
    if (existing) {
      // The review belongs to the stored case: it is copied into c and left out of the columns
      // written below. A reviewed case with score 40 that is found again with 70 gets the new
      // score and evidence but keeps its status, reviewer and note.
      c->CaseID = existing->CaseID;
      c->Status = existing->Status;
      c->ReviewerUserID = existing->ReviewerUserID;
      c->ReviewNote = existing->ReviewNote;
      c->ReviewSource = existing->ReviewSource;
      c->ReviewedAt = existing->ReviewedAt;
      // The caller has set this to the current time, which is right only for a new case. The
      // stored time wins, and first_seen_at is not among the updated columns.
      if (existing->FirstSeenAt.has_value()) c->FirstSeenAt = existing->FirstSeenAt;
      c->UpdatedAt = userRiskNow(tx);
      Result<int64_t> n = tx.Model<UserRiskCasePO>()
                              .Where("case_id = ?", existing->CaseID)
                              .UpdateColumns(ctx, orm::ColumnMap{
                                                      {"scan_id", c->ScanID},
                                                      {"user_id", c->UserID},
                                                      {"subject_type", c->SubjectType},
                                                      {"subject_id", c->SubjectID},
                                                      {"user_ids", c->UserIDs},
                                                      {"rule_id", c->RuleID},
                                                      {"rule_version", c->RuleVersion},
                                                      {"severity", c->Severity},
                                                      {"score", c->Score},
                                                      {"reason_codes", c->ReasonCodes},
                                                      {"metrics", c->Metrics},
                                                      {"evidence", c->Evidence},
                                                      {"is_current", c->IsCurrent},
                                                      {"last_seen_at", c->LastSeenAt},
                                                      {"updated_at", c->UpdatedAt},
                                                  });
      if (!n) return Fail(n.error());
      return Ok();
    }
  }
  // Reached for snapshots, for cases without a usable ticket key, and for a key that no row has
  // yet.
  return tx.Create(ctx, c);
}

// With replaceCurrent the cases become the current set; without it they are stored as a snapshot
// beside that set, which stays untouched.
Status CompleteUserRiskScan(const Database& db, const Context& ctx, std::string_view scanID,
                            Time claimStartedAt, std::vector<UserRiskCasePO> cases,
                            int64_t candidateCount, int64_t highCount, bool replaceCurrent) {
  const std::string id(TrimSpace(scanID));
  if (id.empty() || claimStartedAt.IsZero()) {
    return Errorf("scan id and claim time are required");
  }
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Comes before any case is changed, so a caller that is refused here leaves the current set as
    // it was.
    if (Status st = lockUserRiskScanEvaluationOwner(tx, ctx, id, claimStartedAt, false); !st) {
      return Fail(st.error());
    }
    const Time now = userRiskNow(tx);
    if (replaceCurrent) {
      if (Status st = lockUserRiskCurrentCases(tx, ctx); !st) return Fail(st.error());
      // Must run before the upserts, which mark the cases found again as current. If tickets A and
      // B are current and the scan finds B and C, all are retired first, then B and C become
      // current and A stays retired. The other way round, the new set would be retired too.
      Result<int64_t> retired =
          tx.Model<UserRiskCasePO>()
              .Where("is_current = ?", true)
              .Updates(ctx, orm::ColumnMap{{"is_current", false}, {"updated_at", now}});
      if (!retired) return Fail(Errorf("retire previous user risk tickets: %w", retired.error()));
    }
    for (UserRiskCasePO& c : cases) {
      c.IsCurrent = replaceCurrent;
      c.FirstSeenAt = now;
      c.LastSeenAt = now;
      // A snapshot case gives up its ticket key, so a later scan looking up that key cannot pick
      // it as the case to refresh.
      if (!replaceCurrent) c.TicketKey.reset();
      if (Status st = upsertCurrentUserRiskCase(tx, ctx, &c, replaceCurrent); !st) {
        return Fail(Errorf("upsert user risk tickets: %w", st.error()));
      }
    }
    Result<int64_t> n =
        tx.Model<UserRiskScanPO>()
            .Where(kUserRiskScanClaimCondition, id, kUserRiskScanRunning, claimStartedAt)
            .Updates(ctx, orm::ColumnMap{
                              {"status", kUserRiskScanSucceeded},
                              {"candidate_count", candidateCount},
                              {"high_confidence_count", highCount},
                              {"publication", replaceCurrent ? kUserRiskPublicationCurrent
                                                             : kUserRiskPublicationSnapshot},
                              {"finished_at", now},
                              {"updated_at", now},
                          });
    if (!n) return Fail(Errorf("complete user risk scan: %w", n.error()));
    // Returning an error here also rolls back the retired and the newly written cases, so a lost
    // claim publishes nothing.
    if (*n != 1) return ErrUserRiskScanRunning;
    return Ok();
  });
}

// Marks the scan as failed, which lets the next claim take it over at once instead of waiting
// until a running scan counts as stale. Cases are not touched here; the takeover deletes those of
// the scan.
Status FailUserRiskScan(const Database& db, const Context& ctx, std::string_view scanID,
                        Time claimStartedAt, std::string_view message) {
  const std::string id(TrimSpace(scanID));
  if (id.empty() || claimStartedAt.IsZero()) {
    return Errorf("scan id and claim time are required");
  }
  // A cut inside a character would make the text invalid UTF-8, which PostgreSQL refuses: the
  // failure would then fail and the scan stay running until it is taken over.
  const std::string cut(CutUTF8(TrimSpace(message), kUserRiskScanErrorMessageMax));
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status st = lockUserRiskScanEvaluationOwner(tx, ctx, id, claimStartedAt, true); !st) {
      return Fail(st.error());
    }
    const Time now = userRiskNow(tx);
    Result<int64_t> n =
        tx.Model<UserRiskScanPO>()
            .Where(kUserRiskScanClaimCondition, id, kUserRiskScanRunning, claimStartedAt)
            .Updates(ctx, orm::ColumnMap{
                              {"status", kUserRiskScanFailed},
                              {"error_message", cut},
                              {"finished_at", now},
                              {"updated_at", now},
                          });
    if (!n) return Fail(n.error());
    if (*n != 1) return ErrUserRiskScanRunning;
    return Ok();
  });
}

// A blank id, for which no query is sent, and an unknown id both give success with an empty
// optional. An error means that the query itself failed, so callers have to check the result and
// then the optional.
Result<std::optional<UserRiskScanPO>> GetUserRiskScan(const Database& db, const Context& ctx,
                                                      std::string_view scanID) {
  if (BlankID(scanID)) return std::optional<UserRiskScanPO>();
  Result<std::optional<UserRiskScanPO>> scan = db.DB.Model<UserRiskScanPO>()
                                                   .Where("scan_id = ?", std::string(scanID))
                                                   .Order("scan_id")
                                                   .FirstOrNone(ctx);
  if (!scan) return Fail(Errorf("get user risk scan: %w", scan.error()));
  return scan;
}

Result<UserRiskPage<UserRiskScanPO>> ListUserRiskScans(const Database& db, const Context& ctx,
                                                       int offset, int limit) {
  UserRiskPage<UserRiskScanPO> page;
  Result<int64_t> total = db.DB.Model<UserRiskScanPO>().Count(ctx);
  if (!total) return Fail(Errorf("count user risk scans: %w", total.error()));
  page.Total = *total;
  // The scan id breaks ties between equal creation times; without it, rows could change places
  // between two pages. A negative offset starts at the first row, and page.Total counts the whole
  // table, not just this page.
  Result<std::vector<UserRiskScanPO>> rows = db.DB.Model<UserRiskScanPO>()
                                                 .Order("created_at DESC, scan_id DESC")
                                                 .Offset(std::max(offset, 0))
                                                 .Limit(userRiskPageLimit(limit, 20))
                                                 .All(ctx);
  if (!rows) return Fail(Errorf("list user risk scans: %w", rows.error()));
  page.Items = std::move(*rows);
  return page;
}

}  // namespace zelnor::database
