// The table registry: the row records that several stores share, each naming its table.
//
// Every record carries its table name as a constant (TableName()) and declares its columns for the
// session (OrmSchema()). Records whose columns belong to a particular store declare here only what
// that store's neighbours rely on (the primary key and the shared JSON columns); the store adds the
// rest of its columns to the declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/time.h"
#include "zelnor/database/column_types.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A row of messages; its columns are declared by the store of subsystem 19.
struct MessagePO {
  static std::string_view TableName() { return "messages"; }
  static const orm::Schema& OrmSchema();
};

// A row of message_feedbacks; the store of subsystem 19 declares the rest of its columns.
struct MessageFeedbackPO {
  StringSlice Reasons;

  static std::string_view TableName() { return "message_feedbacks"; }
  static const orm::Schema& OrmSchema();
};

// A chat thread.
struct ThreadPO {
  std::string ThreadID;
  int64_t UserID = 0;  // the owner
  std::string ProjectID;
  std::string Type;  // "workflow_agent_node" for the thread of a workflow agent node

  static std::string_view TableName() { return "threads"; }
  static const orm::Schema& OrmSchema();
};

// A row of shares; its columns are declared by the store of subsystem 19.
struct SharePO {
  static std::string_view TableName() { return "shares"; }
  static const orm::Schema& OrmSchema();
};

// The conversation of a chat thread with the external agent runtime (one per thread).
struct AgentPlatformConversationPO {
  std::string ID;
  std::string ProjectID;
  std::string ThreadID;
  int64_t UserID = 0;
  std::string PlatformConversationID;  // empty (or NULL) until the conversation is prepared
  std::string Title;
  std::string Status;
  std::string LastRunID;
  std::string LastPlatformSessionID;
  std::string LastPlatformSSEID;
  orm::Json MetadataJSON;  // a JSON object; "platform_preset_id" names the runtime preset
  Time CreatedAt;
  Time UpdatedAt;

  static std::string_view TableName() { return "agent_platform_conversations"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_runs; the store of agent runs declares the rest of its columns.
struct AgentPlatformRunPO {
  std::string RunID;

  static std::string_view TableName() { return "agent_platform_runs"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_messages; the store of agent messages declares the rest of its columns.
struct AgentPlatformMessagePO {
  std::string MessageID;
  std::string ThreadID;

  static std::string_view TableName() { return "agent_platform_messages"; }
  static const orm::Schema& OrmSchema();
};

// A row of workflow_agent_node_output_versions; the store of workflow agent node outputs declares
// the rest of its columns.
struct WorkflowAgentNodeOutputVersionPO {
  std::string ID;

  static std::string_view TableName() { return "workflow_agent_node_output_versions"; }
  static const orm::Schema& OrmSchema();
};

// A row of workflow_agent_node_followup_requests; the store of workflow agent follow-up requests
// declares the rest of its columns.
struct WorkflowAgentNodeFollowupRequestPO {
  std::string ID;

  static std::string_view TableName() { return "workflow_agent_node_followup_requests"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_queued_runs; the store of the per-thread run queue declares the rest of
// its columns.
struct AgentPlatformQueuedRunPO {
  std::string QueueID;

  static std::string_view TableName() { return "agent_platform_queued_runs"; }
  static const orm::Schema& OrmSchema();
};

using MessageFeedbackRating = std::string;

// A user's rating of an agent message (one per thread, message and user).
struct AgentPlatformMessageFeedbackPO {
  std::string FeedbackID;
  std::string MessageID;
  int64_t UserID = 0;
  std::string ThreadID;
  std::string ProjectID;
  std::string ConversationID;
  std::optional<std::string> RunID;
  std::optional<int32_t> Turn;
  MessageFeedbackRating Rating;
  StringSlice Reasons;
  std::string Advice;
  Time CreatedAt;
  Time UpdatedAt;

  static std::string_view TableName() { return "agent_platform_message_feedbacks"; }
  static const orm::Schema& OrmSchema();
};

// A run of the legacy agent (one turn of a thread).
struct AgentRunPO {
  std::string AgentRunID;
  std::string ThreadID;
  int32_t Turn = 0;
  std::string EventStreamID;
  Time CreatedAt;
  Time UpdatedAt;

  static std::string_view TableName() { return "agent_runs"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_tasks; the store of the task timeline declares the rest of its columns.
struct AgentPlatformTaskPO {
  std::string TaskID;

  static std::string_view TableName() { return "agent_platform_tasks"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_activities; the store of the task timeline declares the rest of its
// columns.
struct AgentPlatformActivityPO {
  std::string ActivityID;

  static std::string_view TableName() { return "agent_platform_activities"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_activity_events; the store of the task timeline declares the rest of its
// columns.
struct AgentPlatformActivityEventPO {
  std::string EventID;

  static std::string_view TableName() { return "agent_platform_activity_events"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_task_commands; the store of the task timeline declares the rest of its
// columns.
struct AgentPlatformTaskCommandPO {
  std::string CommandID;

  static std::string_view TableName() { return "agent_platform_task_commands"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_questions; the store of agent questions declares the rest of its columns.
struct AgentPlatformQuestionPO {
  std::string QuestionID;

  static std::string_view TableName() { return "agent_platform_questions"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_tool_call_states; its columns are declared by the store of tool-call
// state.
struct AgentPlatformToolCallStatePO {
  static std::string_view TableName() { return "agent_platform_tool_call_states"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_tool_call_frames; its columns are declared by the store of tool-call
// state.
struct AgentPlatformToolCallFramePO {
  static std::string_view TableName() { return "agent_platform_tool_call_frames"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_generation_approvals; its columns are declared by the store of generation
// approvals.
struct AgentPlatformGenerationApprovalPO {
  static std::string_view TableName() { return "agent_platform_generation_approvals"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_generation_approval_batches; its columns are declared by the store of
// generation approvals.
struct AgentPlatformGenerationApprovalBatchPO {
  static std::string_view TableName() { return "agent_platform_generation_approval_batches"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_generation_approval_batch_decisions; its columns are declared by the
// store of generation approvals.
struct AgentPlatformGenerationApprovalBatchDecisionPO {
  static std::string_view TableName() {
    return "agent_platform_generation_approval_batch_decisions";
  }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_generation_approval_session_modes; its columns are declared by the store
// of generation approvals.
struct AgentPlatformGenerationApprovalSessionModePO {
  static std::string_view TableName() { return "agent_platform_generation_approval_session_modes"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_generation_approval_session_mode_commands; its columns are declared by
// the store of generation approvals.
struct AgentPlatformGenerationApprovalSessionModeCommandPO {
  static std::string_view TableName() {
    return "agent_platform_generation_approval_session_mode_commands";
  }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_native_generation_batches; its columns are declared by the store of
// native generation.
struct AgentPlatformNativeGenerationBatchPO {
  static std::string_view TableName() { return "agent_platform_native_generation_batches"; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_native_generation_members; its columns are declared by the store of
// native generation.
struct AgentPlatformNativeGenerationMemberPO {
  static std::string_view TableName() { return "agent_platform_native_generation_members"; }
  static const orm::Schema& OrmSchema();
};

// A row of projects; the store of projects declares the rest of its columns.
struct ProjectPO {
  std::string ProjectID;

  static std::string_view TableName() { return "projects"; }
  static const orm::Schema& OrmSchema();
};

using ResourceFrom = std::string;  // "user_upload", "artifact", ...
using ResourceType = std::string;  // "image", "audio", "video", "file", ...

// One resource: a row of the legacy table, or one version handed out by the version-2 store. The
// record has no primary key; the legacy table is read in resource_id order.
struct ResourcePO {
  bool Legacy = false;  // read from the legacy table: may never be written back (not stored)
  std::string ResourceID;
  std::string VersionID;   // set by the version-2 store (not stored)
  std::string ObjectHash;  // set by the version-2 store (not stored)
  std::string Name;
  std::string Path;  // NAS path; "placeholder_%" marks a placeholder
  std::string ThreadID;
  int64_t UserID = 0;
  std::string Info;  // metadata as JSON text (an object)
  database::ResourceFrom ResourceFrom;
  database::ResourceType ResourceType;
  Time CreatedAt;
  Time UpdatedAt;
  std::string ProjectID;
  std::string OSSKey;  // object storage key, set by the version-2 store (not stored)

  static std::string_view TableName() { return "resources"; }
  static const orm::Schema& OrmSchema();
};

// One watermark task, identified by its output path.
struct WatermarkResultPO {
  int64_t ID = 0;
  std::string OutputPath;
  std::string WatermarkURL;
  std::string Status;  // "pending", "failed" or "completed"
  std::string ErrorMessage;
  int64_t AttemptCount = 0;
  int64_t MaxAttempts = 0;
  std::string ClaimToken;
  Time CreatedAt;
  Time UpdatedAt;

  // Exact, case-sensitive tests of Status.
  bool IsCompleted() const { return Status == "completed"; }
  bool IsPending() const { return Status == "pending"; }
  bool IsFailed() const { return Status == "failed"; }

  static std::string_view TableName() { return "watermark_results"; }
  static const orm::Schema& OrmSchema();
};

// One saved version of a canvas.
struct CanvasStoragePO {
  std::string ID;
  std::string CanvasID;
  std::string VersionID;  // at most 64 bytes once normalised
  std::string Content;    // the snapshot as given, never parsed
  int64_t Timestamp = 0;  // Unix milliseconds; versions sort by it
  Time CreatedAt;
  bool IsCurrent = false;
  int64_t UserID = 0;
  std::string ProjectID;

  static std::string_view TableName() { return "canvas_storage"; }
  static const orm::Schema& OrmSchema();
};

// A row of users; its columns are declared by the store of accounts.
struct UserPO {
  static std::string_view TableName() { return "users"; }
  static const orm::Schema& OrmSchema();
};

// A row of user_survey_responses; its columns are declared by the store of accounts.
struct UserSurveyResponsePO {
  static std::string_view TableName() { return "user_survey_responses"; }
  static const orm::Schema& OrmSchema();
};

// A row of user_utms; its columns are declared by the store of accounts.
struct UserUTMPO {
  static std::string_view TableName() { return "user_utms"; }
  static const orm::Schema& OrmSchema();
};

// A row of user_voices; its columns are declared by the store of accounts.
struct UserVoicePO {
  static std::string_view TableName() { return "user_voices"; }
  static const orm::Schema& OrmSchema();
};

// A row of user_edit_video_created; its columns are declared by the store of accounts.
struct UserEditVideoCreatedPO {
  static std::string_view TableName() { return "user_edit_video_created"; }
  static const orm::Schema& OrmSchema();
};

// A row of credit_experiments; its columns are declared by the store of accounts.
struct CreditExperimentPO {
  static std::string_view TableName() { return "credit_experiments"; }
  static const orm::Schema& OrmSchema();
};

// A row of credit_experiment_assignments; its columns are declared by the store of accounts.
struct CreditExperimentAssignmentPO {
  static std::string_view TableName() { return "credit_experiment_assignments"; }
  static const orm::Schema& OrmSchema();
};

// A row of workspaces; its columns are declared by the store of workspaces.
struct WorkspacePO {
  static std::string_view TableName() { return "workspaces"; }
  static const orm::Schema& OrmSchema();
};

// A row of workspace_members; its columns are declared by the store of workspaces.
struct WorkspaceMemberPO {
  static std::string_view TableName() { return "workspace_members"; }
  static const orm::Schema& OrmSchema();
};

// A row of avatars; its columns are declared by the store of assets.
struct AvatarPO {
  static std::string_view TableName() { return "avatars"; }
  static const orm::Schema& OrmSchema();
};

// A row of garment_assets; its columns are declared by the store of assets.
struct GarmentAssetPO {
  static std::string_view TableName() { return "garment_assets"; }
  static const orm::Schema& OrmSchema();
};

// A row of storyboards; the store of storyboards declares the rest of its columns.
struct StoryboardPO {
  StringSlice ResourceIDList;

  static std::string_view TableName() { return "storyboards"; }
  static const orm::Schema& OrmSchema();
};

// A row of storyboard_tracks; its columns are declared by the store of storyboards.
struct StoryboardTrackPO {
  static std::string_view TableName() { return "storyboard_tracks"; }
  static const orm::Schema& OrmSchema();
};

// A row of storyboard_exports; the store of storyboards declares the rest of its columns.
struct StoryboardExportPO {
  JSONObject ExportParams;

  static std::string_view TableName() { return "storyboard_exports"; }
  static const orm::Schema& OrmSchema();
};

// A row of storyboard_edit_history; its columns are declared by the store of storyboards.
struct EditHistoryPO {
  static std::string_view TableName() { return "storyboard_edit_history"; }
  static const orm::Schema& OrmSchema();
};

// A row of resource_versions; its columns are declared by the store of resource versions.
struct ResourceVersionPO {
  static std::string_view TableName() { return "resource_versions"; }
  static const orm::Schema& OrmSchema();
};

// A row of shot_resource_versions; its columns are declared by the store of resource versions.
struct ShotResourceVersionPO {
  static std::string_view TableName() { return "shot_resource_versions"; }
  static const orm::Schema& OrmSchema();
};

// A row of video_editor_understanding_artifacts; its columns are declared by the store of video
// editor artefacts.
struct VideoEditorUnderstandingArtifactPO {
  static std::string_view TableName() { return "video_editor_understanding_artifacts"; }
  static const orm::Schema& OrmSchema();
};

// One entry of the registry, for code that walks every shared table.
struct RegisteredTable {
  std::string_view record;  // the record's type name
  std::string_view table;
  const orm::Schema* schema;
};

// The 48 records of the registry in a fixed order.
const std::vector<RegisteredTable>& TableRegistry();

}  // namespace zelnor::database
