// The storyboards family's internal helpers.
#pragma once

#include "zelnor/database/publishing/storyboards/exports.h"

namespace zelnor::database {

// "worker_lease_until > CURRENT_TIMESTAMP".
std::string storyboardExportLeaseIsLiveSQL(const Database& db);

// The claimable predicate, in parentheses.
std::string storyboardExportLeaseIsClaimableSQL(const Database& db);

// The lease in whole seconds: the ceiling of the duration, at least 1.
int64_t storyboardExportLeaseSeconds(Duration lease);

// The new expiry: CURRENT_TIMESTAMP + (? * INTERVAL '1 second') with the seconds as a 64-bit
// parameter; datetime(CURRENT_TIMESTAMP, ?) with "+N seconds" on SQLite.
orm::Expr storyboardExportLeaseDeadlineValue(const Database& db, Duration lease);

// Leased creation: "export is required" for a null record, "export worker owner id is required" for
// a blank owner (the owner is stored untrimmed); an empty export id gets a new UUID. One
// transaction inserts the record as it is, then sets worker_lease_until to the deadline on the
// transaction's clock with a guard on the export id, the record's owner and a supported version;
// when that changes no row (a version-0 record, say) it fails with "initialize export worker lease:
// ownership was lost". The extra step runs last; its error rolls the creation back and is returned.
// After a step that succeeded the lease is set again, to the deadline from the end of the step on
// the statement's clock (statement_timestamp() on PostgreSQL), so a step that outlasts the lease
// still commits a live one; the same guard on export id and owner, "ownership was lost" otherwise.
Status createStoryboardExportWithLease(const Database& db, const Context& ctx,
                                       StoryboardExportPO* record, Duration lease,
                                       const StoryboardExportCreationStep& extra);

}  // namespace zelnor::database
