/*
 * Encodes, stores and reads back the audit trail of workflow apps. A writer first turns an app
 * into snapshot text, optionally with the ownership around a takeover, and then hands finished
 * rows to the batched insert. The two readers query the store directly: one pages through an app's
 * history, the other picks the latest unpublish reason for many apps at once. Row ids stand for
 * age in both, so a higher id counts as newer.
 */
#include "zelnor/workflow/catalog/audit.h"

#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/workflow/catalog/audit_internal.h"
#include "zelnor/workflow/catalog/listing.h"
#include "zelnor/workflow/catalog/listing_internal.h"

namespace zelnor::workflow {

using database::WorkflowAppAuditPO;
using database::WorkflowAppPO;

namespace {

constexpr size_t kAuditInsertBatch = 100;

}  // namespace

Result<std::string> workflowAppAuditSnapshot(const WorkflowAppPO& app,
                                             const workflowAppTakeoverOwnership* ownership) {
  // Starts from the record's own encoding; with a null ownership, tags is the one key added to it.
  Result<std::string> out = json::Marshal(app);
  if (!out) return Fail(out.error());
  // The record always writes an object with members ("{...}"): the extra keys go before its end.
  out->pop_back();
  out->append(",\"tags\":");
  // The tags are already JSON text, so they go in raw; quoting them would store a string instead.
  // Empty text becomes null, because a bare colon would break the object.
  if (app.TagsJSON.empty()) {
    out->append("null");
  } else if (Status st = json::AppendCompactRaw(*out, app.TagsJSON.text); !st) {
    return Fail(st.error());
  }
  if (ownership != nullptr) {
    out->append(",\"source_project_id\":").append(json::Quote(ownership->SourceProjectID));
    out->append(",\"source_canvas_id\":").append(json::Quote(ownership->SourceCanvasID));
    out->append(",\"source_project_owner_user_id\":")
        .append(std::to_string(ownership->SourceProjectOwnerUserID));
    out->append(",\"source_canvas_owner_user_id\":")
        .append(std::to_string(ownership->SourceCanvasOwnerUserID));
  }
  out->push_back('}');
  return out;
}

// Writes through the caller's session, so the rows share its transaction if one is open.
Status insertWorkflowAppAuditRows(const orm::Session& tx, const Context& ctx,
                                  std::vector<WorkflowAppAuditPO>* rows) {
  if (rows->empty()) return Ok();
  Result<int64_t> n = tx.Model<WorkflowAppAuditPO>().CreateInBatches(ctx, rows, kAuditInsertBatch);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<WorkflowAppAuditLogList> ListWorkflowAppAuditLogs(const Store& store, const Context& ctx,
                                                         int64_t app_id, int64_t offset,
                                                         int64_t limit) {
  WorkflowAppAuditLogList out;
  if (app_id < 1) return out;  // no app has such an id
  orm::Query<WorkflowAppAuditPO> q =
      store.db().Model<WorkflowAppAuditPO>().Where("app_id = ?", app_id);
  // Counting comes before offset and limit are set, so with 25 rows, offset 20 and limit 10, Total
  // is 25 while Logs holds 5.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(total.error());
  out.Total = *total;
  q.Order("id DESC");
  if (offset > 0) q.Offset(offset);
  if (limit > 0) q.Limit(limit);
  if (Status st = q.Find(ctx, &out.Logs); !st) return Fail(st.error());
  return out;
}

Result<std::map<int64_t, std::string>> GetWorkflowAppUnpublishReasons(
    const Store& store, const Context& ctx, std::span<const int64_t> app_ids) {
  std::map<int64_t, std::string> out;
  std::vector<int64_t> ids;
  for (int64_t id : app_ids) {
    if (id > 0) ids.push_back(id);  // no app has another id
  }
  if (ids.empty()) return out;
  std::vector<std::tuple<int64_t, std::string>> rows;
  // DISTINCT ON keeps the first row per app in sort order, so id DESC selects the newest:
  // unpublish rows 3 and 9 of one app yield the reason of 9.
  Status st = store.db().Scan(
      ctx, &rows,
      "SELECT DISTINCT ON (app_id) app_id, reason FROM workflow_app_audit_logs WHERE ? AND "
      "action = ? ORDER BY app_id, id DESC",
      workflowAppIDIn(store.db(), "app_id", ids), "unpublish");
  if (!st) return Fail(st.error());
  for (auto& [app_id, reason] : rows) out.emplace(app_id, std::move(reason));
  return out;
}

}  // namespace zelnor::workflow
