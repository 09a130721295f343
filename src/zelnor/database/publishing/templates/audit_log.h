// The template audit log (template_audit_logs): one row per review or moderation action. Every
// operation serves a handle on either database, the main one (Database) or the operations one
// (OperationsDatabase), and acts on the database its handle is bound to.
//
//   TemplateAuditLogPO log{.TemplateID = 7, .Action = "approve", .OperatorID = 3};
//   Status st = CreateTemplateAuditLog(ops, ctx, &log);  // log.ID and log.CreatedAt filled
//   Result<std::vector<TemplateAuditLogPO>> page = ListTemplateAuditLogs(ops, ctx, 7, 20, 0);
//
// Lists are newest first ("created_at DESC, id DESC": rows of one instant, written together, come
// in one order, so pages neither repeat nor skip them); a limit or offset applies only when above
// 0. A page reads its rows through the page indexes (kTemplateAuditLogPageIndexesSQL, records.h),
// which the host's migration builds beside the table's own. Nothing is validated; database errors
// are returned unchanged.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templates/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// A handle on the main or on the operations database.
template <class H>
concept TemplateAuditLogHandle = std::same_as<H, Database> || std::same_as<H, OperationsDatabase>;

namespace auditlog_internal {
Status EnsureTemplateAuditLogTable(const orm::Session& db);
Status CreateTemplateAuditLog(const orm::Session& db, const Context& ctx, TemplateAuditLogPO* log);
Result<std::vector<TemplateAuditLogPO>> ListTemplateAuditLogs(const orm::Session& db,
                                                              const Context& ctx,
                                                              int64_t templateID, int limit,
                                                              int offset);
Result<int64_t> CountTemplateAuditLogs(const orm::Session& db, const Context& ctx,
                                       int64_t templateID);
Result<std::vector<TemplateAuditLogPO>> ListAuditLogsByOperator(const orm::Session& db,
                                                                const Context& ctx,
                                                                int64_t operatorID, int limit,
                                                                int offset);
Result<std::vector<TemplateAuditLogPO>> ListAuditLogsByAction(const orm::Session& db,
                                                              const Context& ctx,
                                                              const std::string& action, int limit,
                                                              int offset);
Result<std::vector<TemplateAuditLogPO>> ListAuditLogsInTimeRange(const orm::Session& db,
                                                                 const Context& ctx, Time startTime,
                                                                 Time endTime, int limit,
                                                                 int offset);
Result<std::vector<TemplateAuditLogPO>> ListRecentAuditLogs(const orm::Session& db,
                                                            const Context& ctx, int limit);
}  // namespace auditlog_internal

// Creates the table from the record when it is missing (no NOT NULL, extra_data defaulting to {},
// no default on created_at, ascending indexes on template_id, operator_id and created_at), the
// table and its indexes in one transaction; nothing when it exists. Runs without a context.
template <TemplateAuditLogHandle H>
Status EnsureTemplateAuditLogTable(const H& db) {
  return auditlog_internal::EnsureTemplateAuditLogTable(db.DB);
}

// Inserts the row at the session's current time (replacing any CreatedAt given); an empty
// ExtraData takes the column default {}. The record receives its ID and CreatedAt.
template <TemplateAuditLogHandle H>
Status CreateTemplateAuditLog(const H& db, const Context& ctx, TemplateAuditLogPO* log) {
  return auditlog_internal::CreateTemplateAuditLog(db.DB, ctx, log);
}

// The rows of one template.
template <TemplateAuditLogHandle H>
Result<std::vector<TemplateAuditLogPO>> ListTemplateAuditLogs(const H& db, const Context& ctx,
                                                              int64_t templateID, int limit,
                                                              int offset) {
  return auditlog_internal::ListTemplateAuditLogs(db.DB, ctx, templateID, limit, offset);
}

template <TemplateAuditLogHandle H>
Result<int64_t> CountTemplateAuditLogs(const H& db, const Context& ctx, int64_t templateID) {
  return auditlog_internal::CountTemplateAuditLogs(db.DB, ctx, templateID);
}

// The rows of one operator.
template <TemplateAuditLogHandle H>
Result<std::vector<TemplateAuditLogPO>> ListAuditLogsByOperator(const H& db, const Context& ctx,
                                                                int64_t operatorID, int limit,
                                                                int offset) {
  return auditlog_internal::ListAuditLogsByOperator(db.DB, ctx, operatorID, limit, offset);
}

// The rows with one action.
template <TemplateAuditLogHandle H>
Result<std::vector<TemplateAuditLogPO>> ListAuditLogsByAction(const H& db, const Context& ctx,
                                                              const std::string& action, int limit,
                                                              int offset) {
  return auditlog_internal::ListAuditLogsByAction(db.DB, ctx, action, limit, offset);
}

// The rows with startTime <= created_at <= endTime.
template <TemplateAuditLogHandle H>
Result<std::vector<TemplateAuditLogPO>> ListAuditLogsInTimeRange(const H& db, const Context& ctx,
                                                                 Time startTime, Time endTime,
                                                                 int limit, int offset) {
  return auditlog_internal::ListAuditLogsInTimeRange(db.DB, ctx, startTime, endTime, limit, offset);
}

// The newest rows; the limit always applies: 0 gives none, a negative limit every row.
template <TemplateAuditLogHandle H>
Result<std::vector<TemplateAuditLogPO>> ListRecentAuditLogs(const H& db, const Context& ctx,
                                                            int limit) {
  return auditlog_internal::ListRecentAuditLogs(db.DB, ctx, limit);
}

}  // namespace zelnor::database
