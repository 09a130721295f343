// The store of sign-up credit experiments (credit_experiments, credit_experiment_assignments).
// Assignments are written by the host; this store creates and reads experiments and reads
// assignments. No operation opens a transaction or takes a lock: the unique indexes carry the
// invariants (one assignment per experiment and user, per experiment and sequence, per non-empty
// grant source; one experiment per non-null running slot). Single-row reads answer nullopt for a
// missing row.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Creates or completes both tables from their records, then runs the fixed index statements and
// rewrites a product scope of "all" (any case, blanks around) to 'ZELNOR'. Safe to repeat.
// Background context.
Status EnsureCreditExperimentTables(const Database* db);

// Inserts the experiment and fills in its id (and the column defaults it left at zero).
Status CreateCreditExperiment(const Database& db, const Context& ctx,
                              CreditExperimentPO* experiment);
Result<std::optional<CreditExperimentPO>> GetCreditExperiment(const Database& db,
                                                              const Context& ctx, int64_t id);
// Every experiment, newest id first.
Result<std::vector<CreditExperimentPO>> ListCreditExperiments(const Database& db,
                                                              const Context& ctx);
// The user's assignment of the lowest id over all experiments.
Result<std::optional<CreditExperimentAssignmentPO>> GetCreditExperimentAssignmentByUser(
    const Database& db, const Context& ctx, int64_t userID);

struct ListCreditExperimentAssignmentDetailsResult {
  std::vector<CreditExperimentAssignmentDetailRow> Rows;  // by ascending assignment sequence
  int64_t Total = 0;                                      // the variant's assignments
};
// One page of a variant's assignments with the users' e-mails. Validated before any statement:
// "experiment id must be positive", "variant is required", "invalid assignment detail pagination"
// (a negative offset or a limit of 0 or less).
Result<ListCreditExperimentAssignmentDetailsResult> ListCreditExperimentAssignmentDetails(
    const Database& db, const Context& ctx, int64_t experimentID, std::string_view variant,
    int offset, int limit);

}  // namespace zelnor::database
