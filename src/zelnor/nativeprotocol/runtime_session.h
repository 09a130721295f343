// The identity a runtime session must have, and the session statuses the external agent runtime
// reports. Shared by the pause snapshot reader, the resume builder and the child lineage checks.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/runtime_json.h"

namespace zelnor::nativeprotocol {

// Who a runtime snapshot must belong to. In memory only.
struct APIdentity {
  nativeprotocol::Session Session;  // the bound conversation and the paused session
  std::string TenantID;
  std::string UserID;  // the service user id in decimal
  std::string PresetID;
  // Question metadata is read without the restricted form's limits.
  bool UnrestrictedQuestions = false;

  // Both session ids, tenant, user and preset clean and at most 512 bytes.
  bool complete() const {
    return ValidWireIDs(
        {Session.ConversationID, Session.ParentSessionID, TenantID, UserID, PresetID});
  }
};

// Tool name to call kind ("call" or "approval"): the allowed tools of the task's binding.
using AllowedTools = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kAPStatusAwaitingToolResults = "awaiting_tool_results";
inline constexpr std::string_view kPrepareGenerationTool = "workflow_prepare_generation_batch";
inline constexpr std::string_view kExecuteGenerationTool = "workflow_execute_generation_batch";
inline constexpr std::string_view kAskUserQuestionTool = "ask_user_question";

}  // namespace zelnor::nativeprotocol
