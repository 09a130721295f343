// The row records of the template store that the gallery records (publishing/gallery/records.h)
// do not hold: the audit log of review and moderation changes, and its migration text.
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

// The migration that creates template_audit_logs with its five indexes and comments (PostgreSQL,
// idempotent, runnable inside a transaction). The TV channel's schema release runs it on the main
// database when the table is missing there.
extern const std::string_view kTemplateAuditLogMigrationSQL;

}  // namespace zelnor::database
