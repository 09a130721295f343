/*
 * Numbers gateway rule sets into revisions and hands backfill jobs to one claimer at a time,
 * leaving the outcome of a race to the database and not to state in memory. Both publishing calls
 * end in one transaction that checks, numbers, archives and inserts, in that order; the reading
 * calls are single queries beside it. A backfill run goes from claim to finish through one row per
 * job key, and a finish as failed opens that row to the next claim.
 */
#include "zelnor/database/operations/gatewayops/rule_sets.h"

#include <optional>
#include <string>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/gatewayops/records_internal.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// Reads the letters as digits of a base 256 number, the first one highest: G (71) and W (87) give
// 71 * 256 + 87 = 18263. Seven letters fill 56 bits, so the sign bit of the result stays clear.
constexpr int64_t ruleSetLockKeyOf(std::string_view letters) {
  int64_t key = 0;
  // Without the cast, a char above 127 would count as negative where char is signed.
  for (char c : letters) key = key * 256 + static_cast<unsigned char>(c);
  return key;
}
// Ties the number in the header to its letters: changing one without the other stops the build.
static_assert(ruleSetLockKeyOf("GWRULES") == kGatewayRuleSetPublicationLockKey);

// The one body of both publications; expected_active_revision absent: no check.
Status publishGatewayRuleSet(const OperationsDatabase& db, const Context& ctx,
                             GatewayRuleSetPO* rule_set,
                             std::optional<int64_t> expected_active_revision) {
  // Stands ahead of the transaction and of the stamping in it, so a refused record costs no BEGIN
  // and keeps its fields.
  ZELNOR_RETURN_IF_ERROR(checkGatewayOpsRecordTexts(*rule_set));
  // An error returned from the lambda rolls the transaction back. The rollback reaches the
  // database only; fields already set on the caller's record stay set.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (tx.Dialect() == orm::kPostgres) {
      // Has to come before both reads below. Without it two publishers could each read a highest
      // revision of 4 and both try to insert 5. The lock belongs to the transaction, so commit or
      // rollback releases it and no unlock is needed.
      if (Status st = tx.AdvisoryXactLock(ctx, kGatewayRuleSetPublicationLockKey); !st) {
        return Fail(st.error());
      }
    }
    // An absent value skips the check, while 0 is a real expectation: that no rule set is active.
    if (expected_active_revision) {
      ZELNOR_ASSIGN_OR_RETURN(std::optional<GatewayRuleSetPO> active,
                              tx.Model<GatewayRuleSetPO>()
                                  .Where("status = ?", kGatewayRuleSetActive)
                                  .Order("revision DESC")
                                  .FirstOrNone(ctx));
      // Numbering starts at 1, so 0 can stand for no active row without meeting a stored revision.
      const int64_t active_revision = active ? active->Revision : 0;
      if (active_revision != *expected_active_revision) return ErrGatewayRuleSetRevisionConflict;
    }
    // Looks at archived rows too: with revisions 1 to 3 all archived the next is 4, where counting
    // from the active row would start again at 1.
    std::vector<int64_t> highest;
    if (Status st =
            tx.Scan(ctx, &highest, "SELECT COALESCE(MAX(revision), 0) FROM gateway_rule_sets");
        !st) {
      return Fail(st.error());
    }
    rule_set->Revision = (highest.empty() ? 0 : highest[0]) + 1;
    rule_set->Status = std::string(kGatewayRuleSetActive);
    rule_set->CreatedAt = tx.Now();
    // Must run before the insert, since the filter is the status alone and would archive the new
    // row as well. Matching no row is fine, as on the first publication.
    Result<int64_t> archived =
        tx.Model<GatewayRuleSetPO>()
            .Where("status = ?", kGatewayRuleSetActive)
            .UpdateColumns(ctx, orm::ColumnMap{{"status", kGatewayRuleSetArchived}});
    if (!archived) return Fail(archived.error());
    // A failed insert also undoes the archiving above, so the former rule set stays active.
    return tx.Create(ctx, rule_set);
  });
}

}  // namespace

Result<GatewayRuleSetPO> ActiveGatewayRuleSet(const OperationsDatabase& db, const Context& ctx) {
  GatewayRuleSetPO row;
  Status st = db.DB.Model<GatewayRuleSetPO>()
                  .Where("status = ?", kGatewayRuleSetActive)
                  .Order("revision DESC")
                  .First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

Result<GatewayRuleSetPO> GatewayRuleSetByRevision(const OperationsDatabase& db, const Context& ctx,
                                                  int64_t revision) {
  GatewayRuleSetPO row;
  Status st = db.DB.Model<GatewayRuleSetPO>().Where("revision = ?", revision).First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

Result<std::vector<GatewayRuleSetPO>> ListGatewayRuleSets(const OperationsDatabase& db,
                                                          const Context& ctx, int limit) {
  // The columns are named one by one, so a field added to the record stays unloaded here until its
  // column joins the list.
  orm::Query<GatewayRuleSetPO> q =
      db.DB.Model<GatewayRuleSetPO>()
          .Select("id, revision, status, checksum, operator_id, operator_name, created_at")
          .Order("revision DESC");
  if (limit > 0) q.Limit(limit);
  ZELNOR_ASSIGN_OR_RETURN(std::vector<GatewayRuleSetPO> rows, q.All(ctx));
  return rows;
}

Status PublishGatewayRuleSet(const OperationsDatabase& db, const Context& ctx,
                             GatewayRuleSetPO* rule_set) {
  return publishGatewayRuleSet(db, ctx, rule_set, std::nullopt);
}

Status PublishGatewayRuleSetIfActiveRevision(const OperationsDatabase& db, const Context& ctx,
                                             GatewayRuleSetPO* rule_set,
                                             int64_t expected_active_revision) {
  return publishGatewayRuleSet(db, ctx, rule_set, expected_active_revision);
}

Result<bool> ClaimGatewayBackfillRun(const OperationsDatabase& db, const Context& ctx,
                                     std::string_view job_key, Time cutoff) {
  if (Status id = CheckCallerID("gateway backfill job key", job_key); !id) return Fail(id.error());
  // One reading of the clock serves both the insert and the takeover.
  const Time now = db.DB.Now();
  GatewayBackfillRunPO run;
  run.JobKey = std::string(job_key);
  run.Status = std::string(kGatewayBackfillRunning);
  run.Cutoff = cutoff;
  run.StartedAt = now;
  Result<int64_t> inserted = db.DB.Model<GatewayBackfillRunPO>()
                                 .OnConflict(orm::OnConflict::DoNothing({"job_key"}))
                                 .Create(ctx, &run);
  if (!inserted) return Fail(inserted.error());
  // A count of 0 means the job key already has a row, which only the update below may still win.
  if (*inserted == 1) return true;
  // Test and change are one statement, so when several callers want the same failed run, one
  // matches it and the others find it running and get a count of 0. Every result field is reset,
  // or the new run would show the counts and message of the failed one.
  Result<int64_t> taken = db.DB.Model<GatewayBackfillRunPO>()
                              .Where("job_key = ? AND status = ?", job_key, kGatewayBackfillFailed)
                              .UpdateColumns(ctx, orm::ColumnMap{
                                                      {"status", kGatewayBackfillRunning},
                                                      {"cutoff", cutoff},
                                                      {"started_at", now},
                                                      {"scanned", int64_t{0}},
                                                      {"inserted", int64_t{0}},
                                                      {"existing", int64_t{0}},
                                                      {"error_message", ""},
                                                      {"completed_at", nullptr},
                                                  });
  if (!taken) return Fail(taken.error());
  return *taken == 1;
}

Status FinishGatewayBackfillRun(const OperationsDatabase& db, const Context& ctx,
                                std::string_view job_key, std::string_view status, int64_t scanned,
                                int64_t inserted, int64_t existing, std::string_view message) {
  if (BlankID(job_key)) return Ok();  // names no job: like an unknown one, nothing changes
  ZELNOR_RETURN_IF_ERROR(checkGatewayOpsTexts({status, message}));
  // Filters on the job key alone, whatever the status, which is what lets an operator end a run
  // that still says running.
  Result<int64_t> n = db.DB.Model<GatewayBackfillRunPO>()
                          .Where("job_key = ?", job_key)
                          .UpdateColumns(ctx, orm::ColumnMap{
                                                  {"status", status},
                                                  {"scanned", scanned},
                                                  {"inserted", inserted},
                                                  {"existing", existing},
                                                  {"error_message", message},
                                                  {"completed_at", db.DB.Now()},
                                              });
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database
