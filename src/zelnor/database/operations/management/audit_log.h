// The management audit log on the operations database: one row per action of a back-office
// operator, grouped under batch ids, and for an import the artefact URLs attached to it later.
//
// Every operation is one statement except the deletion (a selection, then a DELETE) and the URL
// merge (one transaction that reads the import row FOR UPDATE, so two merges into one row
// serialise and neither loses the other's URLs). Database errors come back unchanged. An operator
// may delete their own rows: the table is the tools' working history, not an audit of record.
//
//   ManagementAuditLogPO row{.BatchID = "b-1", .Action = "import", .ThreadID = thread, ...};
//   Status st = CreateManagementAuditLog(ops, ctx, &row);
//   st = MergeManagementImportArtifactURLs(ops, ctx, operator_id, thread, {url});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/management/records.h"

namespace zelnor::database {

// Creates or amends the table from its record (adds only), in one transaction: a failed set-up
// leaves nothing of its own. No context: it runs on a background one.
Status EnsureManagementAuditLogTable(const OperationsDatabase& db);

// Inserts the row with created_at = now, whatever the record held; its id is written back.
Status CreateManagementAuditLog(const OperationsDatabase& db, const Context& ctx,
                                ManagementAuditLogPO* log);

// The rows of the batch, newest created_at first, then id descending (so that pages of rows of one
// time neither repeat nor skip a row); LIMIT only when limit > 0, OFFSET only when offset > 0. A
// blank batch id answers none without a statement.
Result<std::vector<ManagementAuditLogPO>> ListManagementAuditLogsByBatchID(
    const OperationsDatabase& db, const Context& ctx, std::string_view batch_id, int limit,
    int offset);

// The operator's rows, restricted to the action and the batch when they are not empty; newest
// created_at first, then id descending; LIMIT and OFFSET as above. A batch id of white space only
// answers none without a statement.
Result<std::vector<ManagementAuditLogPO>> ListManagementAuditLogsForOperator(
    const OperationsDatabase& db, const Context& ctx, int64_t operator_id, std::string_view action,
    std::string_view batch_id, int limit, int offset);

// The number of rows of the batch; 0 for a blank batch id, without a statement.
Result<int64_t> CountManagementAuditLogsByBatchID(const OperationsDatabase& db, const Context& ctx,
                                                  std::string_view batch_id);

struct DeleteManagementAuditLogsForOperatorResult {
  int64_t Deleted = 0;
  // Every given id that was not the operator's, in the given order (repeats kept).
  std::vector<int64_t> NotFound;
};

// Deletes those of the ids that belong to the operator: a selection of the operator's ids, then a
// DELETE of the selected ones only (two statements, no transaction; no DELETE when none was
// selected). No ids: nothing and no statement.
Result<DeleteManagementAuditLogsForOperatorResult> DeleteManagementAuditLogsForOperator(
    const OperationsDatabase& db, const Context& ctx, int64_t operator_id,
    const std::vector<int64_t>& ids);

// Adds the URLs (trimmed, non-empty, first occurrence kept) to the artefact list of the operator's
// newest "import" row of the thread (highest id), read FOR UPDATE in one transaction; writes
// artifact_urls and artifact_updated_at = now only when the list changes. Operator 0, a blank
// thread, no usable URL or no import row: success, nothing written. A URL that is not valid UTF-8
// or holds a NUL byte: ErrManagementInvalidText(), nothing sent.
Status MergeManagementImportArtifactURLs(const OperationsDatabase& db, const Context& ctx,
                                         int64_t operator_id, std::string_view thread_id,
                                         const std::vector<std::string>& urls);

}  // namespace zelnor::database
