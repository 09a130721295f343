/*
 * Sets up the two credit experiment tables and runs the inserts and reads over them through the
 * ORM. Set-up migrates the records first and then runs the fixed index and backfill statements,
 * and the reads lean on the unique indexes this leaves behind. Bad arguments and database failures
 * come back as errors, while a missing single row is a success without a value.
 */
#include "zelnor/database/accounts/accounts/credit_experiments.h"

#include <string>
#include <utility>

#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// Run in this order after the migration; each is idempotent.
constexpr std::string_view kCreditExperimentIndexStatements[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_credit_experiments_running_slot ON "
    "credit_experiments(running_slot)",
    // An index of an earlier schema.
    "DROP INDEX IF EXISTS idx_credit_exp_assignments_user",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_credit_exp_assignment_user ON "
    "credit_experiment_assignments(experiment_id, user_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_credit_exp_assignments_experiment_sequence ON "
    "credit_experiment_assignments(experiment_id, assignment_sequence)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_credit_exp_assignments_grant_source ON "
    "credit_experiment_assignments(grant_source_id) WHERE grant_source_id <> ''",
    "CREATE INDEX IF NOT EXISTS idx_credit_exp_assignments_grant_claim ON "
    "credit_experiment_assignments(grant_status, next_retry_at, lease_expires_at, id)",
    "UPDATE credit_experiments SET grant_product_scope = 'ZELNOR' WHERE "
    "UPPER(TRIM(grant_product_scope)) = 'ALL'",
    "UPDATE credit_experiment_assignments SET grant_product_scope = 'ZELNOR' WHERE "
    "UPPER(TRIM(grant_product_scope)) = 'ALL'",
};

// Shared by the count and the page query of the detail listing, so that Total and Rows cover the
// same assignments. The alias must match the "assignments." prefix used in the filter, the join
// and the order.
constexpr std::string_view kAssignmentDetailFrom = "credit_experiment_assignments AS assignments";
// Binds the experiment id first and the variant second.
constexpr std::string_view kAssignmentDetailWhere =
    "assignments.experiment_id = ? AND assignments.variant = ?";

}  // namespace

// Takes a pointer so that a missing database can be answered with an error; a Database whose
// handle is not open gets the same one.
Status EnsureCreditExperimentTables(const Database* db) {
  if (db == nullptr || !db->DB.IsOpen()) return Errorf("credit experiment database is nil");
  const Context ctx = Context::Background();
  // The tables, their indexes and the scope backfill are one transaction: a set-up cut short
  // leaves the schema as it was.
  return db->DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Must come first: the statements below index and update the tables and columns this creates.
    Status migrated = tx.AutoMigrate<CreditExperimentPO, CreditExperimentAssignmentPO>(ctx);
    if (!migrated) return Fail(Errorf("auto migrate credit experiments: %w", migrated.error()));
    for (std::string_view statement : kCreditExperimentIndexStatements) {
      // A failure returns an error from the callback, which also undoes the migration above.
      Result<int64_t> done = tx.Exec(ctx, statement);
      if (!done) return Fail(Errorf("ensure credit experiment index: %w", done.error()));
    }
    return Ok();
  });
}

Status CreateCreditExperiment(const Database& db, const Context& ctx,
                              CreditExperimentPO* experiment) {
  // Checked before the ORM is reached, because Create writes the new id back through this pointer.
  if (experiment == nullptr) return Errorf("credit experiment is nil");
  return db.DB.Create(ctx, experiment);
}

Result<std::optional<CreditExperimentPO>> GetCreditExperiment(const Database& db,
                                                              const Context& ctx, int64_t id) {
  // No row is a success holding nullopt, so a caller has to test the Result and then the optional
  // inside it.
  return db.DB.Model<CreditExperimentPO>().Where("id = ?", id).FirstOrNone(ctx);
}

Result<std::vector<CreditExperimentPO>> ListCreditExperiments(const Database& db,
                                                              const Context& ctx) {
  ZELNOR_ASSIGN_OR_RETURN(std::vector<CreditExperimentPO> rows,
                          db.DB.Model<CreditExperimentPO>().Order("id DESC").All(ctx));
  return rows;
}

Result<std::optional<CreditExperimentAssignmentPO>> GetCreditExperimentAssignmentByUser(
    const Database& db, const Context& ctx, int64_t userID) {
  // A user can have one row per experiment. The query names no order itself, so the lowest-id rule
  // rests on FirstOrNone.
  return db.DB.Model<CreditExperimentAssignmentPO>().Where("user_id = ?", userID).FirstOrNone(ctx);
}

Result<ListCreditExperimentAssignmentDetailsResult> ListCreditExperimentAssignmentDetails(
    const Database& db, const Context& ctx, int64_t experimentID, std::string_view variant,
    int offset, int limit) {
  // The first failing check wins: id 0 with an empty variant and offset -1 reports the id.
  if (experimentID <= 0) return Fail(Errorf("experiment id must be positive"));
  if (variant.empty()) return Fail(Errorf("variant is required"));
  if (offset < 0 || limit <= 0) return Fail(Errorf("invalid assignment detail pagination"));
  ListCreditExperimentAssignmentDetailsResult out;
  // Counted without offset or limit: with two matching assignments and a limit of 1, Total is 2
  // while Rows holds one.
  Result<int64_t> total = db.DB.Table(std::string(kAssignmentDetailFrom))
                              .Where(std::string(kAssignmentDetailWhere), experimentID, variant)
                              .Count(ctx);
  if (!total) return Fail(total.error());
  // The left join keeps assignments whose user has no users row; their email is null. The sequence
  // is unique within an experiment, so it gives each row a fixed place, and the pages of an
  // unchanged table neither overlap nor leave gaps.
  Status st = db.DB.Table(std::string(kAssignmentDetailFrom))
                  .Select("assignments.user_id, users.email, assignments.grant_status")
                  .Joins("LEFT JOIN users ON users.id = assignments.user_id")
                  .Where(std::string(kAssignmentDetailWhere), experimentID, variant)
                  .Order("assignments.assignment_sequence ASC")
                  .Offset(offset)
                  .Limit(limit)
                  .Scan(ctx, &out.Rows);
  if (!st) return Fail(st.error());
  out.Total = *total;
  return out;
}

}  // namespace zelnor::database
