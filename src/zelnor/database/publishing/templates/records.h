// The row records of the template store that the template records
// (publishing/templaterecords/records.h) do not hold: the audit log of review and moderation
// changes, and its migration text; the likes and the copies of templates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// One review or moderation action on a template, with the state before and after. The table lives
// in the operations database and, with the same definition, in the main database; it has no
// foreign key, since the template may live in the other database.
struct TemplateAuditLogPO {
  int64_t ID = 0;
  int64_t TemplateID = 0;
  std::string Action;  // submit, approve, reject, remove, restore, update, sort
  std::string OldStatus;
  std::string NewStatus;
  std::optional<bool> OldPublished;  // none when not recorded
  std::optional<bool> NewPublished;
  int64_t OperatorID = 0;
  std::string OperatorName;
  std::string Remark;
  std::string ExtraData;  // JSON text; empty takes the column default {}
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "template_audit_logs"; }
  static const orm::Schema& OrmSchema();
};

// One like of a template by a user (table template_likes). No primary key: the unique index
// idx_template_likes_user on (user_id, template_id) keeps one like per user and template.
struct TemplateLikePO {
  int64_t UserID = 0;
  int64_t TemplateID = 0;
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "template_likes"; }
  static const orm::Schema& OrmSchema();
};

// One copy of a template into a project thread (table template_remixes), keyed by
// (project_id, thread_id); ThreadID "" for a copy recorded without a thread.
struct TemplateRemixPO {
  std::string ProjectID;
  std::string ThreadID;
  int64_t TemplateID = 0;
  std::optional<int64_t> UserID;  // the copying user; none when the caller gives none
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "template_remixes"; }
  static const orm::Schema& OrmSchema();
};

// The migration that creates template_audit_logs with its five indexes and comments (PostgreSQL,
// idempotent, runnable inside a transaction). The TV channel's schema release runs it on the main
// database when the table is missing there.
extern const std::string_view kTemplateAuditLogMigrationSQL;

// The indexes the audit log's pages read their order from (newest first, the later id first among
// rows of one instant): one per list's filter, and the whole log's. The host's migration builds
// them beside kTemplateAuditLogMigrationSQL (the tests do too); idempotent.
inline constexpr std::string_view kTemplateAuditLogPageIndexesSQL =
    "CREATE INDEX IF NOT EXISTS idx_template_audit_logs_template_page ON template_audit_logs "
    "(template_id, created_at DESC, id DESC);"
    "CREATE INDEX IF NOT EXISTS idx_template_audit_logs_operator_page ON template_audit_logs "
    "(operator_id, created_at DESC, id DESC);"
    "CREATE INDEX IF NOT EXISTS idx_template_audit_logs_action_page ON template_audit_logs "
    "(action, created_at DESC, id DESC);"
    "CREATE INDEX IF NOT EXISTS idx_template_audit_logs_page ON template_audit_logs "
    "(created_at DESC, id DESC)";

}  // namespace zelnor::database
