/*
 * Stores, lists, counts and deletes the rows of operators' actions, and folds new artefact URLs
 * into a stored import row. Texts are checked before a write sends anything, and blank ids or
 * empty lists return early with an empty or successful result. The URL merge reads and writes
 * under one row lock, and relies on the two string helpers at the end: one turns the stored column
 * into a list, the other both cleans the incoming URLs and joins them to that list.
 */
#include "zelnor/database/operations/management/audit_log.h"

#include <optional>
#include <set>
#include <unordered_set>

#include "zelnor/base/json/record.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/operations/management/audit_log_internal.h"
#include "zelnor/database/operations/management/records_internal.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

Status EnsureManagementAuditLogTable(const OperationsDatabase& db) {
  return db.DB.Transaction(Context::Background(), [](orm::Session& tx) -> Status {
    return tx.AutoMigrate<ManagementAuditLogPO>(Context::Background());
  });
}

Status CreateManagementAuditLog(const OperationsDatabase& db, const Context& ctx,
                                ManagementAuditLogPO* log) {
  // A null record counts as success with nothing stored, so Ok alone does not prove that a row
  // exists.
  if (log == nullptr) return Ok();
  ZELNOR_RETURN_IF_ERROR(checkManagementRecordTexts(*log));
  // The time is set in the caller's record after the text check: a refused record keeps its old
  // value, while one whose insert fails has already been changed.
  log->CreatedAt = db.DB.Now();
  Result<int64_t> n = db.DB.Model<ManagementAuditLogPO>().Create(ctx, log);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::vector<ManagementAuditLogPO>> ListManagementAuditLogsByBatchID(
    const OperationsDatabase& db, const Context& ctx, std::string_view batch_id, int limit,
    int offset) {
  std::vector<ManagementAuditLogPO> rows;
  if (BlankID(batch_id)) return rows;
  orm::Query<ManagementAuditLogPO> q = db.DB.Model<ManagementAuditLogPO>()
                                           .Where("batch_id = ?", batch_id)
                                           .Order("created_at DESC, id DESC");
  // Limit and Offset change q in place, which is why their results are not used. With neither
  // positive, the whole batch is read.
  if (limit > 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
  ZELNOR_ASSIGN_OR_RETURN(rows, q.All(ctx));
  return rows;
}

Result<std::vector<ManagementAuditLogPO>> ListManagementAuditLogsForOperator(
    const OperationsDatabase& db, const Context& ctx, int64_t operator_id, std::string_view action,
    std::string_view batch_id, int limit, int offset) {
  std::vector<ManagementAuditLogPO> rows;
  // An empty batch id means no filter, but one of white space only matches nothing. Treating "  "
  // like "" would list all the operator's rows.
  if (!batch_id.empty() && BlankID(batch_id)) return rows;
  orm::Query<ManagementAuditLogPO> q =
      db.DB.Model<ManagementAuditLogPO>().Where("operator_id = ?", operator_id);
  if (!action.empty()) q.Where("action = ?", action);
  if (!batch_id.empty()) q.Where("batch_id = ?", batch_id);
  q.Order("created_at DESC").Order("id DESC");
  if (limit > 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
  ZELNOR_ASSIGN_OR_RETURN(rows, q.All(ctx));
  return rows;
}

Result<int64_t> CountManagementAuditLogsByBatchID(const OperationsDatabase& db, const Context& ctx,
                                                  std::string_view batch_id) {
  if (BlankID(batch_id)) return int64_t{0};
  return db.DB.Model<ManagementAuditLogPO>().Where("batch_id = ?", batch_id).Count(ctx);
}

Result<DeleteManagementAuditLogsForOperatorResult> DeleteManagementAuditLogsForOperator(
    const OperationsDatabase& db, const Context& ctx, int64_t operator_id,
    const std::vector<int64_t>& ids) {
  DeleteManagementAuditLogsForOperatorResult result;
  if (ids.empty()) return result;
  // The caller's list is one array parameter, however long.
  Result<std::vector<int64_t>> selected =
      db.DB.Model<ManagementAuditLogPO>()
          .Where("operator_id = ? AND id = ANY(?)", operator_id, orm::Array(ids))
          .Pluck<int64_t>(ctx, "id");
  if (!selected) return Fail(selected.error());
  const std::set<int64_t> mine(selected->begin(), selected->end());
  // The walk goes over the given ids and not the set, which keeps order and repeats: with 5 as the
  // operator's only row, {999, 5, 999} gives NotFound {999, 999}.
  for (int64_t id : ids) {
    if (!mine.contains(id)) result.NotFound.push_back(id);
  }
  if (mine.empty()) return result;
  // The operator condition is repeated so that the DELETE itself stays within the operator's rows.
  // Its own count is reported, which can be lower than the number selected if another session
  // removed a row in between.
  Result<int64_t> deleted =
      db.DB.Model<ManagementAuditLogPO>()
          .Where("operator_id = ? AND id = ANY(?)", operator_id, orm::Array(*selected))
          .Delete(ctx);
  if (!deleted) return Fail(deleted.error());
  result.Deleted = *deleted;
  return result;
}

Status MergeManagementImportArtifactURLs(const OperationsDatabase& db, const Context& ctx,
                                         int64_t operator_id, std::string_view thread_id,
                                         const std::vector<std::string>& urls) {
  if (operator_id == 0 || BlankID(thread_id)) return Ok();
  // Merging into an empty list serves as the clean-up: {" u ", "u", ""} becomes {"u"}. It runs
  // before the transaction, so a list of blanks costs no statement.
  const std::vector<std::string> add = mergeUniqueStringsPreserveOrder({}, urls);
  if (add.empty()) return Ok();
  for (const std::string& url : add) ZELNOR_RETURN_IF_ERROR(checkManagementTexts({url}));
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The row lock serialises two merges into one import row: the second reads the first's list.
    ZELNOR_ASSIGN_OR_RETURN(std::optional<ManagementAuditLogPO> row,
                            tx.Model<ManagementAuditLogPO>()
                                .Where("operator_id = ? AND thread_id = ? AND action = ?",
                                       operator_id, thread_id, kManagementAuditActionImport)
                                .Order("id DESC")
                                .ForUpdate()
                                .FirstOrNone(ctx));
    if (!row) return Ok();
    const std::vector<std::string> current = parseArtifactURLsJSON(row->ArtifactURLs);
    const std::vector<std::string> merged = mergeUniqueStringsPreserveOrder(current, add);
    // The comparison is with the parsed list, so a stored ["a"," a"] is rewritten as ["a"] even
    // when no URL is new, while a difference in JSON spacing alone writes nothing.
    if (merged == current) return Ok();
    Result<std::string> text = json::Marshal(merged);
    if (!text) return Fail(text.error());
    Result<int64_t> n = tx.Model<ManagementAuditLogPO>()
                            .Where("id = ?", row->ID)
                            .UpdateColumns(ctx, orm::ColumnMap{{"artifact_urls", *text},
                                                               {"artifact_updated_at", tx.Now()}});
    if (!n) return Fail(n.error());
    return Ok();
  });
}

std::vector<std::string> parseArtifactURLsJSON(std::string_view s) {
  const std::string_view trimmed = TrimSpace(s);
  std::vector<std::string> urls;
  if (trimmed.empty()) return urls;
  // A fresh list is returned because urls may already hold elements read before the failure:
  // ["a",1] has to give an empty list and not {"a"}.
  if (!json::Unmarshal(trimmed, &urls)) return {};
  return urls;
}

std::vector<std::string> mergeUniqueStringsPreserveOrder(const std::vector<std::string>& existing,
                                                         const std::vector<std::string>& add) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::vector<std::string>* list : {&existing, &add}) {
    for (const std::string& item : *list) {
      std::string value(TrimSpace(item));
      if (value.empty() || seen.contains(value)) continue;
      // The set takes its copy before the move on the next line; after the move, value would no
      // longer hold the text.
      seen.insert(value);
      out.push_back(std::move(value));
    }
  }
  return out;
}

}  // namespace zelnor::database
