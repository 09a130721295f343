#include "zelnor/database/timeline/taskstate/prepare_fallback.h"

#include <map>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/agent/platform_runs.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/records.h"

namespace zelnor::database {
namespace {

using fallbackContext = std::map<std::string, json::RawJSON>;
using fallbackReceipts = std::map<std::string, AgentPlatformPrepareFallback>;

// The context as an object whose members keep their stored bytes; empty or "null" is empty.
Result<fallbackContext> fallbackDecodeContext(std::string_view text) {
  fallbackContext out;
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty() || trimmed == "null") return out;
  if (Status st = json::Unmarshal(trimmed, &out); !st) return Fail(st.error());
  return out;
}

Result<fallbackReceipts> fallbackDecodeReceipts(const fallbackContext& context) {
  fallbackReceipts out;
  auto it = context.find(std::string(kAgentPlatformPrepareFallbackKey));
  if (it == context.end()) return out;
  if (Status st = json::Unmarshal(it->second.bytes, &out); !st) return Fail(st.error());
  return out;
}

Error fallbackConflict() { return ErrAgentPlatformNativeGenerationConflict; }

}  // namespace

const json::Record<AgentPlatformPrepareFallback>& AgentPlatformPrepareFallback::JsonRecord() {
  using R = AgentPlatformPrepareFallback;
  static const auto r = json::Record<R>("AgentPlatformPrepareFallback")
                            .Field("node_id", &R::NodeID)
                            .Field("canvas_id", &R::CanvasID)
                            .Field("tool_call_id", &R::ToolCallID)
                            .Field("expires_at", &R::ExpiresAt)
                            .Field("workflow_run_id", &R::WorkflowRunID, json::kOmitEmpty)
                            .Field("client_run_id", &R::ClientRunID, json::kOmitEmpty);
  return r;
}

std::pair<AgentPlatformPrepareFallback, bool> ReadAgentPlatformPrepareFallback(
    const AgentPlatformRunPO* run, std::string_view nodeID) {
  if (run == nullptr) return {{}, false};
  Result<fallbackContext> context = fallbackDecodeContext(run->ContinuationContextJSON.text);
  if (!context) return {{}, false};
  Result<fallbackReceipts> receipts = fallbackDecodeReceipts(*context);
  if (!receipts) return {{}, false};
  auto it = receipts->find(std::string(nodeID));
  if (it == receipts->end()) return {{}, false};
  return {it->second, true};
}

Status writeAgentPlatformPrepareFallback(const Database& tx, const Context& ctx,
                                         AgentPlatformRunPO& run,
                                         const AgentPlatformPrepareFallback& receipt) {
  Result<fallbackContext> context = fallbackDecodeContext(run.ContinuationContextJSON.text);
  if (!context) return Fail(context.error());
  Result<fallbackReceipts> receipts = fallbackDecodeReceipts(*context);
  if (!receipts) return Fail(receipts.error());
  if (receipts->size() >= kAgentPlatformPrepareFallbackMaxNodes &&
      !receipts->contains(receipt.NodeID)) {
    return fallbackConflict();
  }
  (*receipts)[receipt.NodeID] = receipt;
  Result<std::string> receiptsText = json::Marshal(*receipts);
  if (!receiptsText) return Fail(receiptsText.error());
  (*context)[std::string(kAgentPlatformPrepareFallbackKey)] =
      json::RawJSON{std::move(*receiptsText)};
  Result<std::string> contextText = json::Marshal(*context);
  if (!contextText) return Fail(contextText.error());
  Result<int64_t> n =
      tx.DB.Model<AgentPlatformRunPO>()
          .Where("run_id = ?", run.RunID)
          .Updates(ctx, orm::ColumnMap{{"continuation_context_json", orm::Json(*contextText)}});
  if (!n) return Fail(n.error());
  run.ContinuationContextJSON = orm::Json(std::move(*contextText));
  return Ok();
}

Status ValidateAgentPlatformPrepareFallbackScope(const Database& tx, const Context& ctx,
                                                 const AgentPlatformTaskPO* task,
                                                 const AgentPlatformRunPO* run) {
  if (task == nullptr || run == nullptr || task->ExperienceVersion != 2 ||
      task->CurrentRunID != run->RunID || task->Status != "running" ||
      task->CancelRequestedAt.has_value() || run->TaskID != task->TaskID ||
      run->ProjectID != task->ProjectID || run->ThreadID != task->ThreadID ||
      !task->ActiveQuestionID.empty() || !task->ActiveApprovalID.empty() ||
      !task->ActiveApprovalBatchID.empty() || !task->ActiveNativeHITLBatchID.empty()) {
    return fallbackConflict();
  }
  static const auto* barrierStatuses = new std::vector<std::string>{
      "prepared", "pending", "submitting", "approved", "executing", "rejected"};
  Result<int64_t> batches =
      tx.DB.Model<AgentPlatformNativeGenerationBatchPO>()
          .Where("task_id = ? AND status IN ?", task->TaskID, *barrierStatuses)
          .Count(ctx);
  if (!batches) return Fail(batches.error());
  if (*batches > 0) {
    return Errorf("%w: native batch barrier", ErrAgentPlatformNativeGenerationConflict);
  }
  Result<int64_t> rejected =
      tx.DB.Table("agent_platform_native_generation_members AS member")
          .Joins(
              "JOIN agent_platform_native_generation_batches AS batch ON batch.batch_id = "
              "member.batch_id")
          .Where("batch.task_id = ? AND member.status = ?", task->TaskID, "rejected")
          .Count(ctx);
  if (!rejected) return Fail(rejected.error());
  if (*rejected > 0) {
    return Errorf("%w: rejected member barrier", ErrAgentPlatformNativeGenerationConflict);
  }
  return Ok();
}

Status RegisterAgentPlatformPrepareFallback(const Database& db, const Context& ctx,
                                            std::string_view runID, std::string_view projectID,
                                            std::string_view threadID,
                                            std::string_view platformConversationID, int64_t userID,
                                            AgentPlatformPrepareFallback receipt) {
  if (Status st = CheckCallerID("run id", runID); !st) return st;
  Result<std::optional<AgentPlatformRunPO>> found = GetAgentPlatformRunByID(db, ctx, runID);
  if (!found) return Fail(found.error());
  if (!found->has_value() || TrimSpace((*found)->TaskID).empty()) {
    return ErrAgentPlatformNativeGenerationNotFound;
  }
  const std::string taskID = (*found)->TaskID;
  return db.DB.Transaction(ctx, [&](orm::Session& session) -> Status {
    Database tx = db.WithTx(session);
    AgentPlatformTaskPO task;
    if (Status st = session.Model<AgentPlatformTaskPO>()
                        .Where("task_id = ?", taskID)
                        .ForUpdate()
                        .First(ctx, &task);
        !st) {
      return st;
    }
    AgentPlatformRunPO run;
    if (Status st = session.Model<AgentPlatformRunPO>()
                        .Where("run_id = ?", runID)
                        .ForUpdate()
                        .First(ctx, &run);
        !st) {
      return st;
    }
    if (run.ProjectID != projectID || run.ThreadID != threadID ||
        run.PlatformConversationID != platformConversationID || task.UserID != userID) {
      return fallbackConflict();
    }
    if (Status st = ValidateAgentPlatformPrepareFallbackScope(tx, ctx, &task, &run); !st) return st;
    auto [stored, held] = ReadAgentPlatformPrepareFallback(&run, receipt.NodeID);
    if (held) {
      if (stored.CanvasID == receipt.CanvasID && stored.ToolCallID == receipt.ToolCallID) {
        return Ok();
      }
      return fallbackConflict();
    }
    AgentPlatformPrepareFallback fresh{
        .NodeID = receipt.NodeID,
        .CanvasID = receipt.CanvasID,
        .ToolCallID = receipt.ToolCallID,
        .ExpiresAt = session.Now().UTC().Add(kAgentPlatformPrepareFallbackHold)};
    return writeAgentPlatformPrepareFallback(tx, ctx, run, fresh);
  });
}

}  // namespace zelnor::database
