/*
 * Supplies the shared steps of generation approvals: normalising times, comparing specs, locking a
 * batch's rows, rendering the batch for display and finding an approval by node and spec. The
 * functions keep no state of their own; the two that read rows go through the Database they are
 * given, so a caller's transaction decides how long locks last. The display builder works only on
 * rows already loaded and sends no statement. Spec comparison and display share one lenient JSON
 * parse, so both treat repeated keys alike.
 */
#include "zelnor/database/native/generation/approvals.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "zelnor/base/json/canonical.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/strings.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using ApprovalPO = AgentPlatformGenerationApprovalPO;

constexpr std::string_view kDisplayInvalidBatch =
    "build generation approval batch display: invalid batch";
constexpr std::string_view kDisplayInvalidMember =
    "build generation approval batch display: invalid member";

// A spec decoded as generic JSON: repeated keys keep the last value, numbers keep their literal
// text.
Result<json::Value> approvalParseSpec(std::string_view text) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  return json::Parse(text, options);
}

json::Value approvalTimeValue(const Time& t) { return json::Value::String(t.FormatRFC3339Nano()); }

}  // namespace

Time NormalizeAgentPlatformGenerationApprovalTime(Time t) {
  // The zero test comes first so that the current time passes through the same conversion and
  // truncation as a given one. PostgreSQL timestamps hold microseconds, so a truncated value reads
  // back unchanged.
  if (t.IsZero()) t = Time::Now();
  return t.UTC().Truncate(std::chrono::microseconds(1));
}

bool EqualAgentPlatformGenerationApprovalSpecJSON(std::string_view left, std::string_view right) {
  // Identical text needs no parsing, and this is the only way two texts that are not JSON can be
  // equal.
  if (left == right) return true;
  Result<json::Value> a = approvalParseSpec(left);
  if (!a) return false;
  Result<json::Value> b = approvalParseSpec(right);
  if (!b) return false;
  return json::JsonEqual(*a, *b);
}

// FOR UPDATE locks last until the transaction ends, so the caller passes a Database bound to its
// transaction. The fixed order makes two callers locking the same batch take its rows in the same
// sequence instead of deadlocking on them.
Result<std::vector<ApprovalPO>> LockGenerationApprovalBatchMembers(const Database& db,
                                                                   const Context& ctx,
                                                                   std::string_view batchID) {
  return db.DB.Model<ApprovalPO>()
      .Where("batch_id = ?", std::string(batchID))
      .Order("batch_order_index ASC, approval_id ASC")
      .ForUpdate()
      .All(ctx);
}

Result<std::string> BuildGenerationApprovalBatchDisplayJSON(
    AgentPlatformGenerationApprovalBatchPO batch, const std::vector<ApprovalPO>& members) {
  // Sorting pointers leaves the caller's vector as it was and avoids copying whole rows.
  std::vector<const ApprovalPO*> sorted;
  sorted.reserve(members.size());
  for (const ApprovalPO& m : members) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(), [](const ApprovalPO* a, const ApprovalPO* b) {
    return a->BatchOrderIndex < b->BatchOrderIndex;
  });
  // The count is compared with the stored one, so a partly loaded batch is refused rather than
  // shown incomplete.
  if (batch.BatchID.empty() || batch.ActivityID.empty() ||
      static_cast<int64_t>(sorted.size()) != batch.MemberCount || sorted.empty() ||
      sorted.size() > 32) {
    return Fail(Error::New(std::string(kDisplayInvalidBatch)));
  }
  json::Value memberViews = json::Value::Array();
  for (size_t i = 0; i < sorted.size(); ++i) {
    const ApprovalPO& m = *sorted[i];
    // After the sort, each position must equal its index, which catches gaps, repeats and a wrong
    // start together: positions 0, 2 fail at index 1 because 2 is not 1, and 0, 0 fail there
    // because 0 is not 1.
    if (m.BatchID != batch.BatchID || m.BatchOrderIndex != static_cast<int64_t>(i) ||
        !m.ActivityID.empty()) {
      return Fail(Error::New(std::string(kDisplayInvalidMember)));
    }
    // Parsing lets the spec be embedded as a JSON value instead of a quoted string.
    Result<json::Value> spec = approvalParseSpec(m.SpecJSON.text);
    if (!spec) return Fail(Error::New(std::string(kDisplayInvalidMember)));
    json::Value view = json::Value::Object();
    view.Set("approval_id", json::Value::String(m.ApprovalID));
    view.Set("workflow_run_id", json::Value::String(m.WorkflowRunID));
    view.Set("node_run_id", json::Value::String(m.NodeRunID));
    view.Set("node_id", json::Value::String(m.NodeID));
    view.Set("node_interface", json::Value::String(m.NodeInterface));
    view.Set("position", json::Value::Int(static_cast<int64_t>(i)));
    view.Set("status", json::Value::String(m.Status));
    view.Set("revision", json::Value::Int(m.Revision));
    view.Set("spec", std::move(*spec));
    // Optional keys are left out when unset, so a reader tests for the key and not for an empty
    // string.
    if (!m.NodeLabel.empty()) view.Set("node_label", json::Value::String(m.NodeLabel));
    if (m.DecidedAt.has_value()) view.Set("decided_at", approvalTimeValue(*m.DecidedAt));
    memberViews.Push(std::move(view));
  }
  json::Value view = json::Value::Object();
  view.Set("schema_version", json::Value::Int(2));
  view.Set("batch_id", json::Value::String(batch.BatchID));
  view.Set("task_id", json::Value::String(batch.TaskID));
  view.Set("activity_id", json::Value::String(batch.ActivityID));
  view.Set("agent_run_id", json::Value::String(batch.AgentRunID));
  view.Set("workflow_run_id", json::Value::String(batch.WorkflowRunID));
  view.Set("batch_kind", json::Value::String(batch.Kind));
  view.Set("status", json::Value::String(batch.Status));
  view.Set("revision", json::Value::Int(batch.Revision));
  view.Set("members", std::move(memberViews));
  view.Set("asked_at", approvalTimeValue(batch.CreatedAt));
  if (!batch.CanvasID.empty()) view.Set("canvas_id", json::Value::String(batch.CanvasID));
  if (!batch.GroupID.empty()) view.Set("group_id", json::Value::String(batch.GroupID));
  if (!batch.GroupLabel.empty()) view.Set("group_label", json::Value::String(batch.GroupLabel));
  if (batch.DecidedAt.has_value()) view.Set("decided_at", approvalTimeValue(*batch.DecidedAt));
  json::Value payload = json::Value::Object();
  payload.Set("approval", std::move(view));
  // The canonical writer sorts keys, so the order of the Set calls above does not affect the text.
  return json::CanonicalWrite(payload);
}

Result<std::optional<ApprovalPO>> GetAgentPlatformGenerationApprovalByNodeSpec(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view nodeID,
    std::string_view specHash) {
  // Trimming precedes the blank test, so an id of spaces alone returns none without a query.
  taskID = TrimSpace(taskID);
  nodeID = TrimSpace(nodeID);
  specHash = TrimSpace(specHash);
  if (taskID.empty() || nodeID.empty() || specHash.empty()) return std::optional<ApprovalPO>();
  return db.DB.Model<ApprovalPO>()
      .Where("task_id = ? AND node_id = ? AND spec_hash = ? AND status = ?", std::string(taskID),
             std::string(nodeID), std::string(specHash), std::string("approved"))
      .Order("created_at ASC, approval_id ASC")
      .FirstOrNone(ctx);
}

}  // namespace zelnor::database
