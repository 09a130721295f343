// Request records of the model gateway on the operations database: the schema set-up of the four
// gateway tables, the merging upsert of one request's stages, the read by request id, the bulk
// insert of historical records, the environment repair of those, and the unmatched error samples
// from which rule candidates grow.
//
// Every operation is one statement (the historical insert above 200 records one transaction) and
// returns database errors unchanged; nothing here takes an explicit lock: two upserts of one
// request id serialise on its unique index.
//
//   GatewayRequestRecordPO r;
//   r.RequestID = "req-1"; r.Phase = "submit"; r.Status = "submitted"; r.Environment = "prod";
//   Status st = UpsertGatewayRequestRecord(ops, ctx, &r);   // later stages merge into the row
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

// Creates or amends, in this order, gateway_request_records, gateway_rule_sets,
// gateway_backfill_runs and gateway_rule_candidates from their records: missing tables, columns and
// indexes are added, nothing is dropped, all in one transaction (a failed set-up leaves nothing of
// its own). Every dialect; no lock, no script; runs without a context.
Status EnsureGatewayOperationsTables(const OperationsDatabase& db);

// Inserts the record, or merges it into the stored row of its request id in one statement
// (INSERT ... ON CONFLICT (request_id) DO UPDATE). The stored id, request id and created_at stay;
// of the other columns:
//   - project_id, thread_id, user_id, surface, mode, phase, capability, model, ability_key,
//     provider, status, provider_task_id, poll_count, total_duration_ms, completed_at, updated_at:
//     always the new value (empty overwrites; a NULL completed_at clears);
//   - environment, matched_rule_id, message_source, message_rule_id: new unless empty;
//   - error_code: new when not 0 or the new status is "failed";
//   - error_class, error_message, error_fingerprint: new when not empty or the new status is
//     "failed";
//   - options_json: new unless empty or "null";
//   - retry_count, matched_rule_revision, message_rule_revision, submit_duration_ms: new when above
//     0.
// created_at and updated_at are filled with the session's time when zero; the row's id is written
// back into the record. A blank or padded request id is refused (CheckCallerID), nothing sent.
Status UpsertGatewayRequestRecord(const OperationsDatabase& db, const Context& ctx,
                                  GatewayRequestRecordPO* record);

// The record of the request id; orm::ErrRecordNotFound when none (a blank id, without a statement).
Result<GatewayRequestRecordPO> GatewayRequestRecordByRequestID(const OperationsDatabase& db,
                                                               const Context& ctx,
                                                               std::string_view request_id);

// Inserts the records in the order given, at most 200 rows a statement, each statement with ON
// CONFLICT (request_id) DO NOTHING; answers the rows actually inserted (records whose request id is
// stored already are skipped and not counted). More than 200 records run in one transaction, so a
// failure stores none of them; the first failing statement's error is returned. An empty list
// answers 0 without a statement.
Result<int64_t> InsertGatewayRequestRecordsIfMissing(const OperationsDatabase& db,
                                                     const Context& ctx,
                                                     std::vector<GatewayRequestRecordPO> records);

// Sets environment "prod" (and updated_at) on every "historical_backfill" record whose environment
// is another; answers the rows changed.
Result<int64_t> NormalizeHistoricalGatewayRecordEnvironment(const OperationsDatabase& db,
                                                            const Context& ctx);

// The failures no published rule matched, grouped by error fingerprint: rows of surface
// "workflow_canvas", status "failed", one of the nine sampled phases, no matched rule, a
// fingerprint, ability key, error code and error message, created at or after since. Each group
// gives the greatest of each attribute (taken separately), the row count, the least created_at and
// the greatest updated_at. Fingerprints without a rule candidate come first, then those with one;
// within each the latest last seen first (then the fingerprint). At most limit groups when limit
// lies in 1..500, else 100.
Result<std::vector<UnmatchedGatewayErrorSample>> ListUnmatchedGatewayErrorSamples(
    const OperationsDatabase& db, const Context& ctx, Time since, int limit);

}  // namespace zelnor::database
