#include "zelnor/database/tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/database.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {
namespace {

TEST(TableRegistryTest, RecordsNameTheirTables) {
  struct Case {
    std::string_view got;
    const char* want;
  };
  const Case cases[] = {
      {MessagePO::TableName(), "messages"},
      {MessageFeedbackPO::TableName(), "message_feedbacks"},
      {ThreadPO::TableName(), "threads"},
      {SharePO::TableName(), "shares"},
      {AgentPlatformConversationPO::TableName(), "agent_platform_conversations"},
      {AgentPlatformRunPO::TableName(), "agent_platform_runs"},
      {AgentPlatformMessagePO::TableName(), "agent_platform_messages"},
      {WorkflowAgentNodeOutputVersionPO::TableName(), "workflow_agent_node_output_versions"},
      {WorkflowAgentNodeFollowupRequestPO::TableName(), "workflow_agent_node_followup_requests"},
      {AgentPlatformQueuedRunPO::TableName(), "agent_platform_queued_runs"},
      {AgentPlatformMessageFeedbackPO::TableName(), "agent_platform_message_feedbacks"},
      {AgentRunPO::TableName(), "agent_runs"},
      {AgentPlatformTaskPO::TableName(), "agent_platform_tasks"},
      {AgentPlatformActivityPO::TableName(), "agent_platform_activities"},
      {AgentPlatformActivityEventPO::TableName(), "agent_platform_activity_events"},
      {AgentPlatformTaskCommandPO::TableName(), "agent_platform_task_commands"},
      {AgentPlatformQuestionPO::TableName(), "agent_platform_questions"},
      {AgentPlatformToolCallStatePO::TableName(), "agent_platform_tool_call_states"},
      {AgentPlatformToolCallFramePO::TableName(), "agent_platform_tool_call_frames"},
      {AgentPlatformGenerationApprovalPO::TableName(), "agent_platform_generation_approvals"},
      {AgentPlatformGenerationApprovalBatchPO::TableName(),
       "agent_platform_generation_approval_batches"},
      {AgentPlatformGenerationApprovalBatchDecisionPO::TableName(),
       "agent_platform_generation_approval_batch_decisions"},
      {AgentPlatformGenerationApprovalSessionModePO::TableName(),
       "agent_platform_generation_approval_session_modes"},
      {AgentPlatformGenerationApprovalSessionModeCommandPO::TableName(),
       "agent_platform_generation_approval_session_mode_commands"},
      {AgentPlatformNativeGenerationBatchPO::TableName(),
       "agent_platform_native_generation_batches"},
      {AgentPlatformNativeGenerationMemberPO::TableName(),
       "agent_platform_native_generation_members"},
      {ProjectPO::TableName(), "projects"},
      {ResourcePO::TableName(), "resources"},
      {WatermarkResultPO::TableName(), "watermark_results"},
      {CanvasStoragePO::TableName(), "canvas_storage"},
      {UserPO::TableName(), "users"},
      {UserSurveyResponsePO::TableName(), "user_survey_responses"},
      {UserUTMPO::TableName(), "user_utms"},
      {UserVoicePO::TableName(), "user_voices"},
      {UserEditVideoCreatedPO::TableName(), "user_edit_video_created"},
      {CreditExperimentPO::TableName(), "credit_experiments"},
      {CreditExperimentAssignmentPO::TableName(), "credit_experiment_assignments"},
      {WorkspacePO::TableName(), "workspaces"},
      {WorkspaceMemberPO::TableName(), "workspace_members"},
      {AvatarPO::TableName(), "avatars"},
      {GarmentAssetPO::TableName(), "garment_assets"},
      {StoryboardPO::TableName(), "storyboards"},
      {StoryboardTrackPO::TableName(), "storyboard_tracks"},
      {StoryboardExportPO::TableName(), "storyboard_exports"},
      {EditHistoryPO::TableName(), "storyboard_edit_history"},
      {ResourceVersionPO::TableName(), "resource_versions"},
      {ShotResourceVersionPO::TableName(), "shot_resource_versions"},
      {VideoEditorUnderstandingArtifactPO::TableName(), "video_editor_understanding_artifacts"},
  };
  EXPECT_EQ(std::size(cases), 48u);
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TableRegistryTest, RegistryIsConsistent) {
  const auto& registry = TableRegistry();
  ASSERT_EQ(registry.size(), 48u);
  std::set<std::string_view> tables;
  for (const RegisteredTable& t : registry) {
    ASSERT_NE(t.schema, nullptr) << t.record;
    EXPECT_TRUE(t.schema->error().IsNil()) << t.record << ": " << t.schema->error().Text();
    EXPECT_EQ(t.schema->table(), t.table) << t.record;
    EXPECT_TRUE(tables.insert(t.table).second) << "table named twice: " << t.table;
  }
  // The irregular names stand as they are.
  EXPECT_TRUE(tables.count("user_edit_video_created"));
  EXPECT_TRUE(tables.count("storyboard_edit_history"));
  EXPECT_TRUE(tables.count("canvas_storage"));
}

TEST(TableRegistryTest, SharedJsonColumns) {
  struct Case {
    const orm::Schema& schema;
    const char* column;
  };
  const Case cases[] = {
      {StoryboardExportPO::OrmSchema(), "export_params"},
      {StoryboardPO::OrmSchema(), "resource_id_list"},
      {MessageFeedbackPO::OrmSchema(), "reasons"},
      {AgentPlatformMessageFeedbackPO::OrmSchema(), "reasons"},
  };
  for (const Case& c : cases) {
    const orm::FieldDef* f = c.schema.FindColumn(c.column);
    ASSERT_NE(f, nullptr) << c.schema.table() << "." << c.column;
    EXPECT_EQ(f->kind, orm::SqlKind::kJson);
  }
  const orm::FieldDef* params = StoryboardExportPO::OrmSchema().FindColumn("export_params");
  EXPECT_TRUE(params->not_null);
  EXPECT_EQ(params->default_sql, "'{}'");
}

TEST(WatermarkResultPOTest, StatusTests) {
  struct Case {
    const char* status;
    bool completed, pending, failed;
  };
  const Case cases[] = {
      {"completed", true, false, false}, {"pending", false, true, false},
      {"failed", false, false, true},    {"Pending", false, false, false},
      {"", false, false, false},         {"COMPLETED", false, false, false},
      {"failed ", false, false, false},
  };
  for (const Case& c : cases) {
    WatermarkResultPO r;
    r.Status = c.status;
    EXPECT_EQ(r.IsCompleted(), c.completed) << c.status;
    EXPECT_EQ(r.IsPending(), c.pending) << c.status;
    EXPECT_EQ(r.IsFailed(), c.failed) << c.status;
  }
}

class FullRecordsTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, FullRecordsTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(FullRecordsTest, MigrateAndRoundTrip) {
  Status st = db_.AutoMigrate<ThreadPO, ResourcePO, WatermarkResultPO, CanvasStoragePO>(ctx_);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  for (const char* index : {"idx_canvas_storage_canvas_id", "idx_canvas_storage_timestamp",
                            "idx_canvas_storage_current", "idx_canvas_storage_project_id"}) {
    Result<bool> has = db_.HasIndex(ctx_, "canvas_storage", index);
    ASSERT_TRUE(has.has_value());
    EXPECT_TRUE(*has) << index;
  }
  Result<bool> path_index = db_.HasIndex(ctx_, "resources", "idx_resources_path");
  ASSERT_TRUE(path_index.has_value());
  EXPECT_TRUE(*path_index);
  for (const char* absent : {"legacy", "version_id", "object_hash", "oss_key"}) {
    Result<bool> has = db_.HasColumn(ctx_, "resources", absent);
    ASSERT_TRUE(has.has_value());
    EXPECT_FALSE(*has) << absent;
  }

  // Watermark defaults come from the database.
  WatermarkResultPO w;
  w.OutputPath = "/out/a.mp4";
  ASSERT_TRUE(db_.Create(ctx_, &w).ok());
  EXPECT_GT(w.ID, 0);
  WatermarkResultPO read;
  ASSERT_TRUE(db_.Model<WatermarkResultPO>().Where("id = ?", w.ID).First(ctx_, &read).ok());
  EXPECT_EQ(read.Status, "pending");
  EXPECT_TRUE(read.IsPending());
  EXPECT_EQ(read.AttemptCount, 0);
  EXPECT_EQ(read.MaxAttempts, 5);
  EXPECT_EQ(read.ClaimToken, "");
  WatermarkResultPO dup;
  dup.OutputPath = "/out/a.mp4";
  EXPECT_FALSE(db_.Create(ctx_, &dup).ok());  // output_path is unique

  ResourcePO r;
  r.ResourceID = "r1";
  r.Path = "placeholder_1";
  r.ResourceType = "image";
  r.UserID = 7;
  r.VersionID = "not stored";
  ASSERT_TRUE(db_.Create(ctx_, &r).ok());
  ResourcePO got;
  ASSERT_TRUE(db_.Model<ResourcePO>().Where("path = ?", "placeholder_1").First(ctx_, &got).ok());
  EXPECT_EQ(got.ResourceID, "r1");
  EXPECT_EQ(got.ResourceType, "image");
  EXPECT_EQ(got.UserID, 7);
  EXPECT_EQ(got.VersionID, "");

  ThreadPO t{"th1", 7, "p1", "workflow_agent_node"};
  ASSERT_TRUE(db_.Create(ctx_, &t).ok());
  ThreadPO t2;
  ASSERT_TRUE(db_.Model<ThreadPO>().Where("thread_id = ?", "th1").First(ctx_, &t2).ok());
  EXPECT_EQ(t2.Type, "workflow_agent_node");
}

TEST_P(FullRecordsTest, AgentRecordsMigrateAndRoundTrip) {
  Status st =
      db_.AutoMigrate<AgentPlatformConversationPO, AgentPlatformMessageFeedbackPO, AgentRunPO>(
          ctx_);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  for (const char* index : {"idx_agent_platform_message_feedback_user",
                            "idx_agent_platform_message_feedbacks_thread_id",
                            "idx_agent_platform_message_feedbacks_run_id"}) {
    Result<bool> has = db_.HasIndex(ctx_, "agent_platform_message_feedbacks", index);
    ASSERT_TRUE(has.has_value());
    EXPECT_TRUE(*has) << index;
  }
  Result<bool> thread_unique = db_.HasIndex(ctx_, "agent_platform_conversations",
                                            "idx_agent_platform_conversations_thread_id");
  ASSERT_TRUE(thread_unique.has_value());
  EXPECT_TRUE(*thread_unique);

  AgentPlatformMessageFeedbackPO f;
  f.FeedbackID = "f1";
  f.MessageID = "m1";
  f.UserID = 3;
  f.ThreadID = "t1";
  f.Rating = "down";
  f.Reasons = StringSlice(std::vector<std::string>{"slow", "wrong"});
  ASSERT_TRUE(db_.Create(ctx_, &f).ok());
  AgentPlatformMessageFeedbackPO again = f;
  again.FeedbackID = "f2";
  Status dup = db_.Create(ctx_, &again);  // one row per (thread, message, user)
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsUniqueConstraintViolation(dup.error())) << dup.error().Text();

  AgentPlatformMessageFeedbackPO got;
  ASSERT_TRUE(db_.Model<AgentPlatformMessageFeedbackPO>()
                  .Where("feedback_id = ?", "f1")
                  .First(ctx_, &got)
                  .ok());
  EXPECT_EQ(got.Reasons, f.Reasons);
  EXPECT_FALSE(got.RunID.has_value());
  EXPECT_FALSE(got.Turn.has_value());

  AgentPlatformConversationPO c;
  c.ID = "c1";
  c.ThreadID = "t1";
  c.MetadataJSON = orm::Json(R"({"platform_preset_id":"p"})");
  ASSERT_TRUE(db_.Create(ctx_, &c).ok());
  AgentPlatformConversationPO c2;
  ASSERT_TRUE(db_.Model<AgentPlatformConversationPO>().Where("id = ?", "c1").First(ctx_, &c2).ok());
  EXPECT_NE(c2.MetadataJSON.text.find("platform_preset_id"), std::string::npos);
  EXPECT_EQ(c2.PlatformConversationID, "");
}

}  // namespace
}  // namespace zelnor::database
