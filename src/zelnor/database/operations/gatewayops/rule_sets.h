// Published rule sets of the model gateway and the runs of its backfill jobs, on the operations
// database.
//
// Rule sets: each publication takes the next revision (the highest stored, archived ones included,
// plus one), turns the active rule set archived and inserts itself as the only active one, in one
// transaction. Lock order of a publication: on PostgreSQL first the transaction advisory lock
// kGatewayRuleSetPublicationLockKey (every writer of rule sets takes it, so publications run one
// after another), then the row locks of the active rows its archiving UPDATE takes, then the
// insert. Readers take no lock: until the commit they see the old active rule set, after it the new
// one, never none. Other dialects take no lock; two publications at once then meet on the unique
// revision, and the second fails and rolls back.
//
// Backfill runs: a job key is claimed by inserting its run (ON CONFLICT DO NOTHING) or by taking
// over a "failed" run with a conditional update. A run has no lease: one whose worker stopped stays
// "running" until an operator finishes it as "failed", which a later claim then takes over.
//
//   GatewayRuleSetPO next{.RulesJSON = rules, .Checksum = sum, .OperatorID = 7};
//   Status st = PublishGatewayRuleSetIfActiveRevision(ops, ctx, &next, seen.Revision);
//   if (st.error().Is(ErrGatewayRuleSetRevisionConflict)) ... re-read and decide again
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/gatewayops/records.h"

namespace zelnor::database {

// The key of the rule-set publication lock: the number whose big-endian bytes are the seven ASCII
// letters GWRULES.
inline constexpr int64_t kGatewayRuleSetPublicationLockKey = 20080734476453203;

// The active rule set of the highest revision; orm::ErrRecordNotFound when none is active.
Result<GatewayRuleSetPO> ActiveGatewayRuleSet(const OperationsDatabase& db, const Context& ctx);

// The rule set of the revision; orm::ErrRecordNotFound when none.
Result<GatewayRuleSetPO> GatewayRuleSetByRevision(const OperationsDatabase& db, const Context& ctx,
                                                  int64_t revision);

// Every rule set without its rules (RulesJSON stays empty), highest revision first; at most limit
// when limit is above 0.
Result<std::vector<GatewayRuleSetPO>> ListGatewayRuleSets(const OperationsDatabase& db,
                                                          const Context& ctx, int limit);

// Publishes the caller's rules, checksum and operator as the next revision (see above). The record
// is given its revision, status "active" and the session's current time as created_at before
// anything is written, and keeps them even when the publication fails; its id is written back on
// insert. A text of the record that is not storable: ErrGatewayOpsInvalidText(), nothing sent and
// the record left as given.
Status PublishGatewayRuleSet(const OperationsDatabase& db, const Context& ctx,
                             GatewayRuleSetPO* rule_set);

// PublishGatewayRuleSet, when the revision of the active rule set (0 when none is active) is
// expected_active_revision at the time of publication; otherwise ErrGatewayRuleSetRevisionConflict
// and nothing written.
Status PublishGatewayRuleSetIfActiveRevision(const OperationsDatabase& db, const Context& ctx,
                                             GatewayRuleSetPO* rule_set,
                                             int64_t expected_active_revision);

// Claims the backfill job for a new run started now with the given cutoff: inserts a "running"
// run with zero counts, or, when the job has a "failed" run, takes it over (status "running", the
// new cutoff and start, counts 0, message and completion cleared). True when this call claimed it;
// a job that runs or ended otherwise gives false. A blank or padded job key is refused
// (CheckCallerID), nothing sent.
Result<bool> ClaimGatewayBackfillRun(const OperationsDatabase& db, const Context& ctx,
                                     std::string_view job_key, Time cutoff);

// Ends the job's run: the status, the three counts, the message and completed_at now. An unknown
// job key (a blank one without a statement) changes nothing and is no error.
Status FinishGatewayBackfillRun(const OperationsDatabase& db, const Context& ctx,
                                std::string_view job_key, std::string_view status, int64_t scanned,
                                int64_t inserted, int64_t existing, std::string_view message);

}  // namespace zelnor::database
