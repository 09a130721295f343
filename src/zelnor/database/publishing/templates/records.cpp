/*
 * Ties the audit log, like and remix records to their tables and holds the PostgreSQL text that
 * creates the audit table. Each OrmSchema() builds its description on the first call and returns
 * the same object from then on. The audit table is described twice, by its field list and by the
 * migration SQL, so a column added, renamed or resized in one needs the same change in the other.
 */
#include "zelnor/database/publishing/templates/records.h"

#include <string>

namespace zelnor::database {

// The inner quotes of the ExtraData default belong to the SQL literal. The default matters because
// an empty string is not valid JSON and a jsonb column would refuse it.
const orm::Schema& TemplateAuditLogPO::OrmSchema() {
  using R = TemplateAuditLogPO;
  // A local static is initialised once even when threads race to the first call. The object is
  // never freed, so the reference stays valid during program exit.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("TemplateID", &R::TemplateID, orm::Index())
          .Field("Action", &R::Action, orm::Size(50))
          .Field("OldStatus", &R::OldStatus, orm::Size(20))
          .Field("NewStatus", &R::NewStatus, orm::Size(20))
          .Field("OldPublished", &R::OldPublished)
          .Field("NewPublished", &R::NewPublished)
          .Field("OperatorID", &R::OperatorID, orm::Index())
          .Field("OperatorName", &R::OperatorName, orm::Size(100))
          .Field("Remark", &R::Remark)
          .Field("ExtraData", &R::ExtraData, orm::SqlType("jsonb"), orm::Default("'{}'"))
          .Field("CreatedAt", &R::CreatedAt, orm::Index())
          .Build());
  return schema;
}

// Both fields name the same index, which makes it one index over the pair: (7, 1) and (7, 2) may
// both exist, but a second (7, 1) is refused. With two names, each column would be unique by
// itself.
const orm::Schema& TemplateLikePO::OrmSchema() {
  using R = TemplateLikePO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("UserID", &R::UserID, orm::UniqueIndex("idx_template_likes_user", 1))
          .Field("TemplateID", &R::TemplateID, orm::UniqueIndex("idx_template_likes_user", 2))
          .Field("CreatedAt", &R::CreatedAt)
          .Build());
  return schema;
}

// The two PrimaryKey marks form one key, in the order that the checks in schema.cpp expect.
// Project p1 can hold one row for thread '' and one for thread 'a', but not two for ''.
const orm::Schema& TemplateRemixPO::OrmSchema() {
  using R = TemplateRemixPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ProjectID", &R::ProjectID, orm::PrimaryKey)
          .Field("ThreadID", &R::ThreadID, orm::PrimaryKey, orm::NotNull, orm::Default("''"))
          .Field("TemplateID", &R::TemplateID)
          .Field("UserID", &R::UserID)
          .Field("CreatedAt", &R::CreatedAt)
          .Build());
  return schema;
}

// The CREATE DATABASE and \c lines are SQL comments and do not run. IF NOT EXISTS passes over a
// table that is already there, so a column changed here does not reach such a database without an
// ALTER TABLE.
const std::string_view kTemplateAuditLogMigrationSQL =
    R"sql(-- Template audit log: the history of review and moderation changes of gallery templates.
--
-- The table lives in the operations database, and with the same definition in the main database.
-- Creating the operations database is a manual step that must run outside a transaction:
--
--   CREATE DATABASE zelnor_operations
--     WITH OWNER = postgres
--          ENCODING = 'UTF8'
--          LC_COLLATE = 'en_US.UTF-8'
--          LC_CTYPE = 'en_US.UTF-8'
--          TEMPLATE = template0;
--
--   \c zelnor_operations

CREATE TABLE IF NOT EXISTS template_audit_logs (
    id BIGSERIAL PRIMARY KEY,
    template_id BIGINT NOT NULL,
    action VARCHAR(50) NOT NULL,
    old_status VARCHAR(20),
    new_status VARCHAR(20),
    old_published BOOLEAN,
    new_published BOOLEAN,
    operator_id BIGINT NOT NULL,
    operator_name VARCHAR(100),
    remark TEXT,
    extra_data JSONB DEFAULT '{}',
    created_at TIMESTAMP WITH TIME ZONE DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_template_audit_logs_template_id ON template_audit_logs(template_id);
CREATE INDEX IF NOT EXISTS idx_template_audit_logs_operator_id ON template_audit_logs(operator_id);
CREATE INDEX IF NOT EXISTS idx_template_audit_logs_created_at ON template_audit_logs(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_template_audit_logs_action ON template_audit_logs(action);
CREATE INDEX IF NOT EXISTS idx_template_audit_logs_template_time ON template_audit_logs(template_id, created_at DESC);

COMMENT ON TABLE template_audit_logs IS 'Review and moderation history of gallery templates';
COMMENT ON COLUMN template_audit_logs.id IS 'Row id';
COMMENT ON COLUMN template_audit_logs.template_id IS 'Template id (templates.id of the main database; no foreign key)';
COMMENT ON COLUMN template_audit_logs.action IS 'Action: submit (sent to review), approve, reject, remove (taken off the gallery), restore (put back), update (information changed), sort (order changed)';
COMMENT ON COLUMN template_audit_logs.old_status IS 'Status before: pending, approved or rejected';
COMMENT ON COLUMN template_audit_logs.new_status IS 'Status after';
COMMENT ON COLUMN template_audit_logs.old_published IS 'Published flag before; null when not recorded';
COMMENT ON COLUMN template_audit_logs.new_published IS 'Published flag after';
COMMENT ON COLUMN template_audit_logs.operator_id IS 'User id of the operator';
COMMENT ON COLUMN template_audit_logs.operator_name IS 'Operator name, copied for display';
COMMENT ON COLUMN template_audit_logs.remark IS 'Note or reason';
COMMENT ON COLUMN template_audit_logs.extra_data IS 'Further details as JSON, such as the change of a sort order';
COMMENT ON COLUMN template_audit_logs.created_at IS 'Time of the action';
)sql";

}  // namespace zelnor::database
