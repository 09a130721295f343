#include "zelnor/database/publishing/storyboards/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& StoryboardPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<StoryboardPO>(std::string(TableName()))
          .Field("ID", &StoryboardPO::ID, orm::PrimaryKey)
          .Field("ProjectID", &StoryboardPO::ProjectID, orm::Index())
          .Field("WorkflowNodeID", &StoryboardPO::WorkflowNodeID,
                 orm::Index())
          .Field("ThreadID", &StoryboardPO::ThreadID, orm::NotNull)
          .Field("UserID", &StoryboardPO::UserID, orm::NotNull)
          .Field("Title", &StoryboardPO::Title, orm::Default("'Untitled'"))
          .Field("FPS", &StoryboardPO::FPS, orm::NotNull, orm::Default("30"))
          .Field("AspectRatio", &StoryboardPO::AspectRatio, orm::NotNull,
                 orm::Default("'16:9'"))
          .Field("Duration", &StoryboardPO::Duration, orm::Default("0"))
          .Field("DocumentRevision", &StoryboardPO::DocumentRevision, orm::NotNull,
                 orm::Default("0"))
          .Field("CreationSource", &StoryboardPO::CreationSource,
                 orm::Default("'runtime'"))
          .Field("ResourceIDList", &StoryboardPO::ResourceIDList)
          .Field("StoryboardChatThreadID", &StoryboardPO::StoryboardChatThreadID)
          .Field("CreatedAt", &StoryboardPO::CreatedAt)
          .Field("UpdatedAt", &StoryboardPO::UpdatedAt)
          .AddIndex(orm::IndexDef{.name = "idx_storyboards_chat_thread",
                                  .columns = {"storyboard_chat_thread_id"},
                                  .where = "storyboard_chat_thread_id IS NOT NULL"})
          .Build();
  return schema;
}

const orm::Schema& StoryboardTrackPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<StoryboardTrackPO>(std::string(TableName()))
          .Field("ID", &StoryboardTrackPO::ID, orm::PrimaryKey)
          .Field("StoryboardID", &StoryboardTrackPO::StoryboardID,
                 orm::NotNull, orm::Index("idx_storyboard_tracks_storyboard_id"))
          .Field("Type", &StoryboardTrackPO::Type, orm::NotNull)
          .Field("TrackOrder", &StoryboardTrackPO::TrackOrder, orm::NotNull)
          .Field("Volume", &StoryboardTrackPO::Volume, orm::Default("30"))
          .Field("Hidden", &StoryboardTrackPO::Hidden, orm::NotNull, orm::Default("false"))
          .Field("ClipInfo", &StoryboardTrackPO::ClipInfo)
          .Field("ClipRevision", &StoryboardTrackPO::ClipRevision, orm::NotNull, orm::Default("0"))
          .Field("CreatedAt", &StoryboardTrackPO::CreatedAt)
          .Field("UpdatedAt", &StoryboardTrackPO::UpdatedAt)
          .Build();
  return schema;
}

const json::Record<StoryboardClip>& StoryboardClip::JsonRecord() {
  static const auto record = json::Record<StoryboardClip>("StoryboardClip")
                                 .Field("id", &StoryboardClip::ID)
                                 .Field("resource_id", &StoryboardClip::ResourceID)
                                 .Field("shot_name", &StoryboardClip::ShotName, json::kOmitEmpty)
                                 .Field("start_time", &StoryboardClip::StartTime)
                                 .Field("end_time", &StoryboardClip::EndTime)
                                 .Field("source_start", &StoryboardClip::SourceStart)
                                 .Field("source_end", &StoryboardClip::SourceEnd)
                                 .Field("clip_order", &StoryboardClip::ClipOrder)
                                 .Field("volume", &StoryboardClip::Volume, json::kOmitEmpty)
                                 .Field("is_user_modified", &StoryboardClip::IsUserModified)
                                 .Field("status", &StoryboardClip::Status)
                                 .Field("clip_type", &StoryboardClip::ClipType, json::kOmitEmpty)
                                 .Field("text", &StoryboardClip::Text, json::kOmitEmpty)
                                 .Field("props", &StoryboardClip::Props, json::kOmitEmpty)
                                 .Field("created_at", &StoryboardClip::CreatedAt)
                                 .Field("updated_at", &StoryboardClip::UpdatedAt);
  return record;
}

const orm::Schema& StoryboardExportPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<StoryboardExportPO>(std::string(TableName()))
                                        .Field("ExportParams", &StoryboardExportPO::ExportParams,
                                               orm::NotNull, orm::Default("'{}'"))
                                        .Build();
  return schema;
}

const orm::Schema& EditHistoryPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<EditHistoryPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& ResourceVersionPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<ResourceVersionPO>(std::string(TableName()))
          .Field("ID", &ResourceVersionPO::ID, orm::PrimaryKey)
          .Field("StoryboardID", &ResourceVersionPO::StoryboardID,
                 orm::Index("idx_resource_versions_storyboard_clip", 1))
          .Field("ClipID", &ResourceVersionPO::ClipID, orm::NotNull,
                 orm::Index("idx_resource_versions_clip_id"),
                 orm::Index("idx_resource_versions_storyboard_clip", 2))
          .Field("ResourceID", &ResourceVersionPO::ResourceID, orm::NotNull)
          .Field("ResourceType", &ResourceVersionPO::ResourceType,
                 orm::NotNull)
          .Field("VersionNumber", &ResourceVersionPO::VersionNumber, orm::NotNull)
          .Field("IsDefault", &ResourceVersionPO::IsDefault, orm::Default("false"))
          .Field("IsActive", &ResourceVersionPO::IsActive, orm::Default("true"))
          .Field("GenerationParams", &ResourceVersionPO::GenerationParams)
          .Field("GeneratedByUserID", &ResourceVersionPO::GeneratedByUserID)
          .Field("GenerationSource", &ResourceVersionPO::GenerationSource)
          .Field("CreatedAt", &ResourceVersionPO::CreatedAt)
          .Build();
  return schema;
}

const orm::Schema& ShotResourceVersionPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<ShotResourceVersionPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& VideoEditorUnderstandingArtifactPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<VideoEditorUnderstandingArtifactPO>(std::string(TableName())).Build();
  return schema;
}

}  // namespace zelnor::database
