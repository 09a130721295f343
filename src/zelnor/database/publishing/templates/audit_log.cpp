/*
 * Creates, fills and reads the audit log table through a plain session, so the same code serves
 * both kinds of handle. The table has to be ensured before the other calls can work. The paged
 * lists differ only in their filter: each hands its query to one helper that adds order, limit and
 * offset, and then runs it. The list of recent rows builds its own query, because it treats a
 * limit of 0 differently. No state is kept between calls.
 */
#include "zelnor/database/publishing/templates/audit_log.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/database/publishing/templates/templates.h"
#include "zelnor/database/publishing/templates/templates_internal.h"

namespace zelnor::database::auditlog_internal {

namespace {

// Newest first; among rows of one instant the later id first, so that pages neither repeat nor
// skip rows written together.
constexpr std::string_view kAuditLogNewestFirst = "created_at DESC, id DESC";

// Takes the filtered query by value and returns it with the paging added. A limit of 0 or less
// means no limit here: 20 with offset 40 gives the third page of twenty, while 0 with 0 gives all
// matching rows.
orm::Query<TemplateAuditLogPO> auditLogPage(orm::Query<TemplateAuditLogPO> q, int limit,
                                            int offset) {
  q.Order(std::string(kAuditLogNewestFirst));
  if (limit > 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
  return q;
}

Result<std::vector<TemplateAuditLogPO>> findAuditLogs(const Context& ctx,
                                                      const orm::Query<TemplateAuditLogPO>& q) {
  return q.All(ctx);
}

}  // namespace

Status EnsureTemplateAuditLogTable(const orm::Session& db) {
  const Context ctx = Context::Background();
  Result<bool> present = db.HasTable(ctx, TemplateAuditLogPO::TableName());
  if (!present) return Fail(present.error());
  if (*present) return Ok();
  // The statements are built before the transaction opens, so a failure here has nothing to undo.
  Result<std::vector<std::string>> stmts =
      db.CreateTableStatements(TemplateAuditLogPO::OrmSchema());
  if (!stmts) return Fail(stmts.error());
  // The table and its indexes in one transaction (which asks again, under it): a set-up cut short
  // leaves no table without its indexes, which the check above would then keep for good.
  return db.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Catches a table that appeared after the first check; running the create statements against
    // it would fail.
    Result<bool> exists = tx.HasTable(ctx, TemplateAuditLogPO::TableName());
    if (!exists) return Fail(exists.error());
    if (*exists) return Ok();
    for (const std::string& sql : *stmts) {
      if (Result<int64_t> r = tx.Exec(ctx, sql); !r) return Fail(r.error());
    }
    return Ok();
  });
}

Status CreateTemplateAuditLog(const orm::Session& db, const Context& ctx, TemplateAuditLogPO* log) {
  // Checks the texts before anything is written. The first one refused ends the call with its
  // field name, leaving CreatedAt untouched and no row inserted. The list holds pointers so that
  // the strings are not copied.
  for (const auto& [field, text] :
       {std::pair<std::string_view, const std::string*>{"audit action", &log->Action},
        {"audit old status", &log->OldStatus},
        {"audit new status", &log->NewStatus},
        {"audit operator name", &log->OperatorName},
        {"audit remark", &log->Remark},
        {"audit extra data", &log->ExtraData}}) {
    ZELNOR_RETURN_IF_ERROR(checkTemplateText(field, *text));
  }
  log->CreatedAt = db.Now();
  return db.Create(ctx, log);
}

Result<std::vector<TemplateAuditLogPO>> ListTemplateAuditLogs(const orm::Session& db,
                                                              const Context& ctx,
                                                              int64_t templateID, int limit,
                                                              int offset) {
  return findAuditLogs(
      ctx, auditLogPage(db.Model<TemplateAuditLogPO>().Where("template_id = ?", templateID), limit,
                        offset));
}

Result<int64_t> CountTemplateAuditLogs(const orm::Session& db, const Context& ctx,
                                       int64_t templateID) {
  // Uses the same filter as ListTemplateAuditLogs without paging, so it gives the total over all
  // pages.
  return db.Model<TemplateAuditLogPO>().Where("template_id = ?", templateID).Count(ctx);
}

Result<std::vector<TemplateAuditLogPO>> ListAuditLogsByOperator(const orm::Session& db,
                                                                const Context& ctx,
                                                                int64_t operatorID, int limit,
                                                                int offset) {
  return findAuditLogs(
      ctx, auditLogPage(db.Model<TemplateAuditLogPO>().Where("operator_id = ?", operatorID), limit,
                        offset));
}

Result<std::vector<TemplateAuditLogPO>> ListAuditLogsByAction(const orm::Session& db,
                                                              const Context& ctx,
                                                              const std::string& action, int limit,
                                                              int offset) {
  return findAuditLogs(
      ctx, auditLogPage(db.Model<TemplateAuditLogPO>().Where("action = ?", action), limit, offset));
}

Result<std::vector<TemplateAuditLogPO>> ListAuditLogsInTimeRange(const orm::Session& db,
                                                                 const Context& ctx, Time startTime,
                                                                 Time endTime, int limit,
                                                                 int offset) {
  // Both ends are included, so a row at exactly 11:00 is in the range 10:00 to 11:00 and again in
  // 11:00 to 12:00. A start later than the end matches nothing.
  return findAuditLogs(
      ctx, auditLogPage(db.Model<TemplateAuditLogPO>().Where("created_at >= ? AND created_at <= ?",
                                                             startTime, endTime),
                        limit, offset));
}

Result<std::vector<TemplateAuditLogPO>> ListRecentAuditLogs(const orm::Session& db,
                                                            const Context& ctx, int limit) {
  orm::Query<TemplateAuditLogPO> q =
      db.Model<TemplateAuditLogPO>().Order(std::string(kAuditLogNewestFirst));
  // Set directly and not through auditLogPage, which would read 0 as no limit. Here 20 stays 20, 0
  // stays 0 and returns no rows, and any negative value such as -5 becomes -1, meaning no limit.
  q.Limit(limit < 0 ? -1 : limit);
  return findAuditLogs(ctx, q);
}

}  // namespace zelnor::database::auditlog_internal
