/*
 * Lists risk cases in ranked pages, reads one case by its ID and records a manual verdict on a
 * pending case. A listing builds one query from the filters, counts its matches, then fetches a
 * single page without the evidence column. Which cases it shows by default depends on whether any
 * scan counts as published. Where JSON columns are read, the SQL splits by dialect, with Postgres
 * operators on one side and json_extract or json_each on the other. A review reuses the
 * single-case read inside its own transaction, so both hand back a case with its subject
 * normalised.
 */
#include "zelnor/database/operations/userrisk/cases.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/userrisk/cases_internal.h"
#include "zelnor/database/operations/userrisk/owner.h"
#include "zelnor/database/operations/userrisk/owner_internal.h"
#include "zelnor/database/operations/userrisk/records_internal.h"
#include "zelnor/database/operations/userrisk/scans_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Every column of a case but its evidence, which lists never read.
const std::string& userRiskCaseListColumns() {
  // Built once, on first use, and deliberately never freed, so the returned reference stays valid
  // even while other statics are being destroyed.
  static const std::string& columns = *new std::string([] {
    std::string out;
    for (const orm::FieldDef& f : UserRiskCasePO::OrmSchema().fields()) {
      // Taking the names from the schema means a new stored column joins the lists by itself;
      // fields that are not stored have no column to select.
      if (!f.stored || f.column == "evidence") continue;
      if (!out.empty()) out += ", ";
      out += f.column;
    }
    return out;
  }());
  return columns;
}

}  // namespace

orm::Query<void> publishedUserRiskScans(const Database& db, const Context& ctx) {
  (void)ctx;
  const bool postgres = db.DB.Dialect() == orm::kPostgres;
  // Both forms pull the same member out of the task's progress JSON, so the comparison below is
  // shared by the two dialects.
  const std::string progress =
      postgres ? "task.progress ->> 'publication'" : "json_extract(task.progress, '$.publication')";
  // The values bind by position, so their order must follow the question marks, including the one
  // that comes after the spliced-in progress expression. The task must match on both task_id and
  // scan_id, so a task's success cannot vouch for a different scan.
  return db.DB.Table("user_risk_scans AS published")
      .Select("1")
      .Where("published.rule_version = ? AND published.status = ?", kUserRiskPublishedRuleVersion,
             kUserRiskScanSucceeded)
      .Where(
          "published.publication = ? OR (published.publication = ? AND (EXISTS (SELECT 1 FROM "
          "user_risk_scan_tasks task WHERE task.task_id = published.task_id AND task.scan_id = "
          "published.scan_id AND task.status = ? AND " +
              progress +
              " = ?) OR (published.task_id = ? AND EXISTS (SELECT 1 FROM user_risk_cases seen "
              "WHERE seen.scan_id = published.scan_id AND (seen.is_current = ? OR "
              "(seen.ticket_key IS NOT NULL AND seen.ticket_key <> ?))))))",
          kUserRiskPublicationCurrent, "", kUserRiskScanTaskSucceeded, kUserRiskPublicationCurrent,
          "", true, "");
}

Result<UserRiskPage<UserRiskCasePO>> ListUserRiskCases(const Database& db, const Context& ctx,
                                                       const ListUserRiskCasesOption& opt) {
  orm::Query<UserRiskCasePO> q = db.DB.Model<UserRiskCasePO>();
  if (!opt.IncludeHistorical) {
    // The second branch opens only while no scan at all is published. It then drops cases whose
    // own scan carries a publication or a task; a case whose scan row does not exist still passes,
    // because NOT EXISTS holds for it.
    q.Where(
        "is_current = ? OR (NOT EXISTS (?) AND NOT EXISTS (SELECT 1 FROM user_risk_scans own "
        "WHERE own.scan_id = user_risk_cases.scan_id AND (own.publication <> ? OR "
        "own.task_id <> ?)))",
        true, publishedUserRiskScans(db, ctx).AsExpr(), "", "");
  }
  if (!opt.ScanID.empty()) q.Where("scan_id = ?", opt.ScanID);
  const bool postgres = db.DB.Dialect() == orm::kPostgres;
  if (opt.UserID > 0) {
    if (postgres) {
      // For user 42 the bound text is "[42]", and containment then matches a member list such as
      // [7, 42].
      q.Where("user_id = ? OR user_ids @> CAST(? AS JSONB)", opt.UserID,
              "[" + std::to_string(opt.UserID) + "]");
    } else {
      // json_each yields one row per array element, so 42 is found anywhere in [7, 42].
      q.Where(
          "user_id = ? OR EXISTS (SELECT 1 FROM json_each(user_ids) WHERE CAST(value AS "
          "INTEGER) = ?)",
          opt.UserID, opt.UserID);
    }
  }
  if (!opt.Status.empty()) q.Where("status = ?", opt.Status);
  if (!opt.Severity.empty()) q.Where("severity = ?", opt.Severity);

  UserRiskPage<UserRiskCasePO> page;
  // Counted before the offset and limit are added, so Total covers every match and not just this
  // page.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(Errorf("count user risk cases: %w", total.error()));
  page.Total = *total;
  // The cast makes the metric compare as a number, since ->> returns text and "9" would sort above
  // "10". A case with score 40 and action_score 90 ranks ahead of one with score 70 and no
  // action_score. Ending on case_id settles ties, so that pages do not shuffle equal rows. A
  // negative offset is read as 0.
  Result<std::vector<UserRiskCasePO>> rows =
      q.Select(userRiskCaseListColumns())
          .Order(postgres
                     ? "COALESCE(CAST(metrics ->> 'action_score' AS DOUBLE PRECISION), score) "
                       "DESC"
                     : "COALESCE(CAST(json_extract(metrics, '$.action_score') AS REAL), score) "
                       "DESC")
          .Order("score DESC, created_at DESC, case_id DESC")
          .Offset(std::max(opt.Offset, 0))
          .Limit(userRiskPageLimit(opt.Limit, 20))
          .All(ctx);
  if (!rows) return Fail(Errorf("list user risk cases: %w", rows.error()));
  page.Items = std::move(*rows);
  // Runs on the rows already fetched, so the filters and the ranking above saw the stored values.
  for (UserRiskCasePO& c : page.Items) c.NormalizeSubject();
  return page;
}

Result<std::optional<UserRiskCasePO>> GetUserRiskCase(const Database& db, const Context& ctx,
                                                      std::string_view caseID) {
  // A blank ID is answered as no case, without a query.
  if (BlankID(caseID)) return std::optional<UserRiskCasePO>();
  Result<std::optional<UserRiskCasePO>> c = db.DB.Model<UserRiskCasePO>()
                                                .Where("case_id = ?", std::string(caseID))
                                                .Order("case_id")
                                                .FirstOrNone(ctx);
  if (!c) return Fail(Errorf("get user risk case: %w", c.error()));
  // Two layers are unwrapped here: the query succeeded, but it may still have found no row.
  if (*c) (*c)->NormalizeSubject();
  return c;
}

Result<std::optional<UserRiskCasePO>> ReviewUserRiskCase(const Database& db, const Context& ctx,
                                                         std::string_view caseID,
                                                         const UserRiskCaseStatus& status,
                                                         int64_t reviewerUserID,
                                                         std::string_view note) {
  // Any other status, pending included, is refused before the database is touched, so a review
  // cannot reopen a case.
  if (status != kUserRiskCaseConfirmed && status != kUserRiskCaseDismissed) {
    return Fail(Errorf("invalid user risk review status"));
  }
  if (Status id = CheckCallerID("user risk case id", caseID); !id) return Fail(id.error());
  ZELNOR_RETURN_IF_ERROR(checkUserRiskTexts({note}));
  // Taken once, so reviewed_at and updated_at are equal.
  const Time now = userRiskNow(db.DB);
  // The compare-and-set and its read-back commit together: a review whose answer was lost is not
  // kept, so its retry finds the case still pending.
  return db.DB.Transaction<std::optional<UserRiskCasePO>>(
      ctx, [&](orm::Session& tx) -> Result<std::optional<UserRiskCasePO>> {
        std::optional<UserRiskCasePO> reviewed;
        // The pending condition sits in the update itself, so of two competing reviews only one
        // can change the row.
        Result<int64_t> n =
            tx.Model<UserRiskCasePO>()
                .Where("case_id = ? AND status = ?", std::string(caseID), kUserRiskCasePending)
                .Updates(ctx, orm::ColumnMap{
                                  {"status", status},
                                  {"reviewer_user_id", reviewerUserID},
                                  {"review_note", TrimSpace(note)},
                                  {"review_source", kUserRiskReviewManual},
                                  {"reviewed_at", now},
                                  {"updated_at", now},
                              });
        if (!n) return Fail(Errorf("review user risk case: %w", n.error()));
        // Reads through the transaction's handle, which lets it see the update that is not yet
        // committed.
        Result<std::optional<UserRiskCasePO>> got = GetUserRiskCase(db.WithTx(tx), ctx, caseID);
        if (!got) return Fail(got.error());
        if (*n == 1) {
          reviewed = std::move(*got);
          return reviewed;
        }
        // No row was updated yet the case exists, so it was no longer pending. Confirming an
        // already confirmed case ends here too, even though the verdict is the same.
        if (got->has_value()) return Fail(ErrUserRiskCaseConflict);
        return Fail(orm::ErrRecordNotFound);
      });
}

}  // namespace zelnor::database
