// Admissions of operations billed through Plom, recorded once per (kind, operation id). Recording
// is idempotent: the same snapshot and payload again is a replay and succeeds; anything else under
// the same key is refused. The host owns the kinds and the table.
//
//   PlomBillingAdmissionPO row{"generation", op_id, snapshot, payload, {}};
//   Status st = SavePlomBillingAdmission(db, ctx, &row);   // row.CreatedAt filled when zero
//   Result<std::optional<PlomBillingAdmissionPO>> got =
//       GetPlomBillingAdmission(db, ctx, "generation", op_id);
//
// Lock order: none: the one write is an INSERT ... ON CONFLICT DO NOTHING of one row (the replay
// check after it only reads); no account-deletion fence key, no advisory lock.
//
// sweep lockorder: none, the one write is one statement on one row
#pragma once

#include <optional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/billing/records.h"

namespace zelnor::database {

// Records the admission. A missing row, a Kind or OperationID that is blank, padded with white
// space, longer than 64 / 128 bytes or holding a NUL byte or invalid UTF-8, or a Snapshot or
// Payload outside 1 to 4,096 / 1,048,576 bytes fails with "invalid plom billing admission" and
// writes nothing. A zero CreatedAt is set to the session's current time (UTC) in the caller's
// row. Under an existing key, equal snapshot and
// payload bytes succeed without writing (the stored row keeps its created_at); anything else fails
// with "plom billing admission conflict". Both texts are new plain errors on each call. Database
// errors are returned as they came.
Status SavePlomBillingAdmission(const Database& db, const Context& ctx,
                                PlomBillingAdmissionPO* row);

// The admission under (kind, operation_id), or nullopt without error when there is none; a blank
// kind or operation id is none without a statement.
Result<std::optional<PlomBillingAdmissionPO>> GetPlomBillingAdmission(
    const Database& db, const Context& ctx, std::string_view kind, std::string_view operation_id);

}  // namespace zelnor::database
