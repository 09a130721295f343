/*
 * Brings the user risk tables to the shape the records declare, in one transaction. After the
 * tables come the extra columns of users, an index for dismissed cases, the removal of an old
 * index and finally the foreign key from cases to scans. The steps look at what is there first, so
 * the whole can be run again.
 */
#include "zelnor/database/operations/userrisk/schema.h"

#include <string>
#include <string_view>

#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// The two columns of users that belong to the back office, declared as the users record declares
// them; only the migration of missing columns runs on it.
struct userRiskUserColumnsPO {
  std::string ZelnorRiskActionID;
  std::optional<Time> ZelnorRiskReleasedAt;

  // Built once on first use and never freed, so the reference stays valid until the program ends.
  static const orm::Schema& OrmSchema() {
    using R = userRiskUserColumnsPO;
    static const orm::Schema& schema =
        *new orm::Schema(orm::Declare<R>("users")
                             .Field("ZelnorRiskActionID", &R::ZelnorRiskActionID, orm::Size(36),
                                    orm::NotNull, orm::Default("''"))
                             .Field("ZelnorRiskReleasedAt", &R::ZelnorRiskReleasedAt)
                             .Build());
    return schema;
  }
};

// Held until the transaction ends, so processes that start together migrate one after the other.
constexpr std::string_view kUserRiskSchemaLock =
    "SELECT pg_advisory_xact_lock(hashtext('zelnor_user_risk_schema'))";
// A partial index: PostgreSQL uses it only for queries whose conditions imply the dismissed
// status.
constexpr std::string_view kUserRiskDismissedMembersIndex =
    "CREATE INDEX IF NOT EXISTS idx_user_risk_cases_dismissed_members ON user_risk_cases USING GIN "
    "(user_ids) WHERE status = 'dismissed'";
constexpr std::string_view kUserRiskOldWindowIndex = "idx_user_risk_scans_window_rule";

Status ensureUserRiskTablesIn(const Context& ctx, orm::Session& tx) {
  const bool postgres = tx.Dialect() == orm::kPostgres;
  if (postgres) {
    if (Result<int64_t> r = tx.Exec(ctx, kUserRiskSchemaLock); !r) return Fail(r.error());
  }
  if (Status st =
          tx.AutoMigrate<UserRiskScanPO, UserRiskCasePO, UserRiskDecisionPO,
                         UserRiskEntityAllowlistPO, UserRiskScanTaskPO, UserRiskAutomationPolicyPO,
                         UserRiskAutomationPolicyAuditPO, UserRiskAutoEvaluationPO,
                         UserRiskAccountActionPO, UserRiskAppealPO>(ctx);
      !st) {
    return Fail(st.error());
  }
  // Without a users table the columns are skipped, and a later run adds them.
  Result<bool> users = tx.HasTable(ctx, "users");
  if (!users) return Fail(users.error());
  if (*users) {
    if (Status st = tx.MigrateSchema(ctx, orm::SchemaOf<userRiskUserColumnsPO>()); !st) {
      return Fail(st.error());
    }
  }
  if (postgres) {
    if (Result<int64_t> r = tx.Exec(ctx, kUserRiskDismissedMembersIndex); !r) {
      return Fail(r.error());
    }
  }
  Result<bool> old = tx.HasIndex(ctx, UserRiskScanPO::TableName(), kUserRiskOldWindowIndex);
  if (!old) return Fail(old.error());
  if (*old) {
    const std::string drop =
        "DROP INDEX IF EXISTS " + orm::Session::QuoteIdentifier(kUserRiskOldWindowIndex);
    if (Result<int64_t> r = tx.Exec(ctx, drop); !r) return Fail(r.error());
  }
  Result<bool> fk = tx.HasConstraint(ctx, UserRiskCasePO::TableName(), kUserRiskCaseScanForeignKey);
  if (!fk) return Fail(fk.error());
  // Ends the migration early when the key exists, so a new step has to go above this line.
  if (*fk) return Ok();
  return tx.AutoMigrate<userRiskScanConstraintPO, userRiskCaseConstraintPO>(ctx);
}

}  // namespace

// A null or closed database is refused before a transaction starts. The background context sets no
// deadline, so waiting for the lock is not cut short from here.
Status EnsureUserRiskTables(const Database* db) {
  if (db == nullptr || !db->DB.IsOpen()) return Errorf("user risk database is nil");
  const Context ctx = Context::Background();
  return db->DB.Transaction(ctx, [&](orm::Session& tx) { return ensureUserRiskTablesIn(ctx, tx); });
}

}  // namespace zelnor::database
