/*
 * Ties the storyboard and video editor records to their stored form: an orm::Schema for table
 * rows, a json::Record for objects kept inside a JSON column. The declarations pair member
 * pointers with field names, SQL defaults and indexes. Each is built on the first call and shared
 * by later callers. The text checks at the end use such a schema to find a record's text: the
 * record check hands each text or JSON value to the list check, which answers with one shared
 * error.
 */
#include "zelnor/database/publishing/storyboards/records.h"

#include <string>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/publishing/storyboards/records_internal.h"

namespace zelnor::database {

// Defaults are SQL expressions, so a string default carries its own single quotes while 30 stands
// bare. AddIndex names columns in their database spelling, not by member, so renaming
// StoryboardChatThreadID means changing both the column list and the condition of its index. That
// index is partial: storyboards without a chat thread take no space in it.
const orm::Schema& StoryboardPO::OrmSchema() {
  // A function-local static is initialised once even when several threads make the first call. It
  // is a reference to a heap object that is never deleted, so no destructor runs at exit and code
  // still running then can use the schema. The declarations below follow the same pattern.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<StoryboardPO>(std::string(TableName()))
          .Field("ID", &StoryboardPO::ID, orm::PrimaryKey)
          .Field("ProjectID", &StoryboardPO::ProjectID, orm::Index())
          .Field("WorkflowNodeID", &StoryboardPO::WorkflowNodeID, orm::Index())
          .Field("ThreadID", &StoryboardPO::ThreadID, orm::NotNull)
          .Field("UserID", &StoryboardPO::UserID, orm::NotNull)
          .Field("Title", &StoryboardPO::Title, orm::Default("'Untitled'"))
          .Field("FPS", &StoryboardPO::FPS, orm::NotNull, orm::Default("30"))
          .Field("AspectRatio", &StoryboardPO::AspectRatio, orm::NotNull, orm::Default("'16:9'"))
          .Field("Duration", &StoryboardPO::Duration, orm::Default("0"))
          .Field("DocumentRevision", &StoryboardPO::DocumentRevision, orm::NotNull,
                 orm::Default("0"))
          .Field("CreationSource", &StoryboardPO::CreationSource, orm::Default("'runtime'"))
          .Field("ResourceIDList", &StoryboardPO::ResourceIDList)
          .Field("StoryboardChatThreadID", &StoryboardPO::StoryboardChatThreadID)
          .Field("CreatedAt", &StoryboardPO::CreatedAt)
          .Field("UpdatedAt", &StoryboardPO::UpdatedAt)
          .AddIndex(orm::IndexDef{.name = "idx_storyboards_chat_thread",
                                  .columns = {"storyboard_chat_thread_id"},
                                  .where = "storyboard_chat_thread_id IS NOT NULL"})
          .Build());
  return schema;
}

// Type, TrackOrder and StoryboardID are required but have no default in the table, so whoever
// inserts a track must supply them. Hidden and ClipRevision are required too, but fall back to
// false and 0 when an insert leaves their columns out.
const orm::Schema& StoryboardTrackPO::OrmSchema() {
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<StoryboardTrackPO>(std::string(TableName()))
          .Field("ID", &StoryboardTrackPO::ID, orm::PrimaryKey)
          .Field("StoryboardID", &StoryboardTrackPO::StoryboardID, orm::NotNull,
                 orm::Index("idx_storyboard_tracks_storyboard_id"))
          .Field("Type", &StoryboardTrackPO::Type, orm::NotNull)
          .Field("TrackOrder", &StoryboardTrackPO::TrackOrder, orm::NotNull)
          .Field("Volume", &StoryboardTrackPO::Volume, orm::Default("30"))
          .Field("Hidden", &StoryboardTrackPO::Hidden, orm::NotNull, orm::Default("false"))
          .Field("ClipInfo", &StoryboardTrackPO::ClipInfo)
          .Field("ClipRevision", &StoryboardTrackPO::ClipRevision, orm::NotNull, orm::Default("0"))
          .Field("CreatedAt", &StoryboardTrackPO::CreatedAt)
          .Field("UpdatedAt", &StoryboardTrackPO::UpdatedAt)
          .Build());
  return schema;
}

// These keys are the format of clips already stored in clip_info. Because decoding skips unknown
// keys and zeroes missing ones, renaming a key here would raise no error: old clips would simply
// read back with that field empty. The order of the calls is also the order in which the keys are
// written.
const json::Record<StoryboardClip>& StoryboardClip::JsonRecord() {
  static const auto& record =
      *new auto(json::Record<StoryboardClip>("StoryboardClip")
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
                    .Field("updated_at", &StoryboardClip::UpdatedAt));
  return record;
}

// The condition of the recoverable index repeats the list in storyboardExportNonTerminalStatuses,
// and the two must change together. PostgreSQL uses a partial index only when the query's own
// condition implies the index's, so a scan for a status missing here could not use it. In both
// partial indexes export_id comes last and gives rows with equal times a fixed order. FailureJSON
// has its column name set by hand instead of derived.
const orm::Schema& StoryboardExportPO::OrmSchema() {
  using E = StoryboardExportPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<E>(std::string(TableName()))
          .Field("ExportID", &E::ExportID, orm::PrimaryKey)
          .Field("StoryboardID", &E::StoryboardID, orm::NotNull)
          .Field("UserID", &E::UserID, orm::NotNull)
          .Field("Status", &E::Status, orm::NotNull)
          .Field("ContentHash", &E::ContentHash, orm::Index("idx_content_hash"))
          .Field("RecoveryProtocolVersion", &E::RecoveryProtocolVersion, orm::NotNull,
                 orm::Default("0"))
          .Field("RuntimeEnv", &E::RuntimeEnv, orm::NotNull, orm::Default("''"))
          .Field("CanvasDeliveryStatus", &E::CanvasDeliveryStatus, orm::NotNull, orm::Default("''"))
          .Field("CanvasDeliveryNextAt", &E::CanvasDeliveryNextAt)
          .Field("RendererTaskID", &E::RendererTaskID,
                 orm::Index("idx_storyboard_exports_renderer_task_id"))
          .Field("RendererSubmitState", &E::RendererSubmitState)
          .Field("RendererSubmitStartedAt", &E::RendererSubmitStartedAt)
          .Field("WorkerOwnerID", &E::WorkerOwnerID)
          .Field("WorkerLeaseUntil", &E::WorkerLeaseUntil)
          .Field("OutputPath", &E::OutputPath)
          .Field("ResourceID", &E::ResourceID, orm::Index("idx_storyboard_exports_resource_id"))
          .Field("FileSize", &E::FileSize)
          .Field("Duration", &E::Duration, orm::SqlType("decimal"))
          .Field("Resolution", &E::Resolution)
          .Field("Quality", &E::Quality)
          .Field("OutputFormat", &E::OutputFormat)
          .Field("ExportParams", &E::ExportParams, orm::NotNull, orm::Default("'{}'"))
          .Field("ErrorMessage", &E::ErrorMessage)
          .Field("FailureJSON", &E::FailureJSON, orm::ColumnName("failure_json"))
          .Field("CreatedAt", &E::CreatedAt)
          .Field("CompletedAt", &E::CompletedAt)
          // The recovery scan: the unfinished exports of an environment, oldest first.
          .AddIndex({.name = "idx_storyboard_exports_recoverable",
                     .columns = {"runtime_env", "created_at", "export_id"},
                     .where = "status IN ('queued', 'processing', 'renderer_processing')"})
          // The delivery poll: the pending deliveries of an environment's completed exports,
          // earliest due first.
          .AddIndex({.name = "idx_storyboard_exports_pending_delivery",
                     .columns = {"runtime_env", "canvas_delivery_next_at", "export_id"},
                     .where = "status = 'completed' AND canvas_delivery_status = 'pending'"})
          .Build());
  return schema;
}

// The null test comes first, so the later terms can dereference the pointer. The answer rests on
// the row alone, and no storage is asked whether the file exists. A status of " Completed " with
// the path "out.mp4" passes, while the same status with a path of spaces does not.
bool HasDownloadableFile(const StoryboardExportPO* record) {
  return record != nullptr && EqualFold(TrimSpace(record->Status), "completed") &&
         !TrimSpace(record->OutputPath).empty();
}

// Neither key is left out when empty, so a failure without a code is still written with both keys,
// as in {"stage":"render","code":""}.
const json::Record<StoryboardExportFailure>& StoryboardExportFailure::JsonRecord() {
  static const auto& record =
      *new auto(json::Record<StoryboardExportFailure>("StoryboardExportFailure")
                    .Field("stage", &StoryboardExportFailure::Stage)
                    .Field("code", &StoryboardExportFailure::Code));
  return record;
}

// The statuses of an export that has not ended; "completed" and "failed" are absent. The same
// three values are spelled out in the condition of idx_storyboard_exports_recoverable, so a status
// added here must be added there as well, and an existing index has to be rebuilt to take it up.
const std::vector<std::string>& storyboardExportNonTerminalStatuses() {
  static const std::vector<std::string>& statuses =
      *new std::vector<std::string>{"queued", "processing", "renderer_processing"};
  return statuses;
}

// Version 0, the column's default, is absent, so a row inserted without a version does not count
// as supported. A new protocol version must be listed here to be included. The elements are
// int64_t, the type of RecoveryProtocolVersion.
const std::vector<int64_t>& storyboardExportSupportedRecoveryVersions() {
  static const std::vector<int64_t>& versions = *new std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7};
  return versions;
}

// The primary key is the only index declared here, so a lookup by storyboard, clip or thread gets
// no help from this schema. Status is required and has no default, which leaves the first status
// to the creator of the row. ResultVersion, ResultResourceID and CompletedAt may be NULL, as a job
// has no result when it starts.
const orm::Schema& EditHistoryPO::OrmSchema() {
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<EditHistoryPO>(std::string(TableName()))
          .Field("EditID", &EditHistoryPO::EditID, orm::PrimaryKey)
          .Field("StoryboardID", &EditHistoryPO::StoryboardID, orm::NotNull)
          .Field("ClipID", &EditHistoryPO::ClipID, orm::NotNull)
          .Field("EditType", &EditHistoryPO::EditType, orm::NotNull)
          .Field("Prompt", &EditHistoryPO::Prompt, orm::SqlType("text"))
          .Field("ThreadID", &EditHistoryPO::ThreadID, orm::NotNull)
          .Field("Turn", &EditHistoryPO::Turn, orm::NotNull)
          .Field("Status", &EditHistoryPO::Status, orm::NotNull)
          .Field("ResultVersion", &EditHistoryPO::ResultVersion)
          .Field("ResultResourceID", &EditHistoryPO::ResultResourceID)
          .Field("ErrorMessage", &EditHistoryPO::ErrorMessage, orm::SqlType("text"))
          .Field("UserID", &EditHistoryPO::UserID, orm::NotNull)
          .Field("Metadata", &EditHistoryPO::Metadata)
          .Field("CreatedAt", &EditHistoryPO::CreatedAt)
          .Field("CompletedAt", &EditHistoryPO::CompletedAt)
          .Build());
  return schema;
}

// ProtocolVersion is stored under generation_recovery_protocol, so the key cannot be guessed from
// the member. Protocol, slot, execution, revision and updated_at are written even when zero or
// empty; the other four disappear when empty. A reader therefore sees no difference between an
// absent failure code and an empty one.
const json::Record<GenerationRecoveryMetadata>& GenerationRecoveryMetadata::JsonRecord() {
  using M = GenerationRecoveryMetadata;
  static const auto& record =
      *new auto(json::Record<M>("GenerationRecoveryMetadata")
                    .Field("authority_namespace", &M::AuthorityNamespace, json::kOmitEmpty)
                    .Field("generation_recovery_protocol", &M::ProtocolVersion)
                    .Field("client_request_id", &M::ClientRequestID, json::kOmitEmpty)
                    .Field("request_fingerprint", &M::RequestFingerprint, json::kOmitEmpty)
                    .Field("slot", &M::Slot)
                    .Field("execution", &M::Execution)
                    .Field("revision", &M::Revision)
                    .Field("updated_at", &M::UpdatedAt)
                    .Field("failure_code", &M::FailureCode, json::kOmitEmpty));
  return record;
}

// StoryboardID must stay nullable: legacy rows have none, and the backfill leaves a clip held by
// two storyboards unscoped. The numbers 1 and 2 fix the column order of the shared index,
// storyboard before clip. That order serves lookups within a storyboard but not by clip alone,
// which is why ClipID also has an index of its own. Neither index is unique, so the table accepts
// two rows with the same version number.
const orm::Schema& ResourceVersionPO::OrmSchema() {
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<ResourceVersionPO>(std::string(TableName()))
                           .Field("ID", &ResourceVersionPO::ID, orm::PrimaryKey)
                           .Field("StoryboardID", &ResourceVersionPO::StoryboardID,
                                  orm::Index("idx_resource_versions_storyboard_clip", 1))
                           .Field("ClipID", &ResourceVersionPO::ClipID, orm::NotNull,
                                  orm::Index("idx_resource_versions_clip_id"),
                                  orm::Index("idx_resource_versions_storyboard_clip", 2))
                           .Field("ResourceID", &ResourceVersionPO::ResourceID, orm::NotNull)
                           .Field("ResourceType", &ResourceVersionPO::ResourceType, orm::NotNull)
                           .Field("VersionNumber", &ResourceVersionPO::VersionNumber, orm::NotNull)
                           .Field("IsDefault", &ResourceVersionPO::IsDefault, orm::Default("false"))
                           .Field("IsActive", &ResourceVersionPO::IsActive, orm::Default("true"))
                           .Field("GenerationParams", &ResourceVersionPO::GenerationParams)
                           .Field("GeneratedByUserID", &ResourceVersionPO::GeneratedByUserID)
                           .Field("GenerationSource", &ResourceVersionPO::GenerationSource)
                           .Field("CreatedAt", &ResourceVersionPO::CreatedAt)
                           .Build());
  return schema;
}

// The index covers project and shot name, in that order, and leaves out resource type and version
// number. A lookup for one type therefore still filters the shot's rows, and the table itself does
// not stop a number from being used twice. IsActive defaults to false here, the opposite of
// ResourceVersionPO, so a new version does not become the active one by default.
const orm::Schema& ShotResourceVersionPO::OrmSchema() {
  using R = ShotResourceVersionPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey)
          .Field("ProjectID", &R::ProjectID, orm::NotNull, orm::Index("idx_srv_project_shot", 1))
          .Field("ShotName", &R::ShotName, orm::NotNull, orm::Index("idx_srv_project_shot", 2))
          .Field("ResourceID", &R::ResourceID, orm::NotNull)
          .Field("ResourceType", &R::ResourceType, orm::NotNull)
          .Field("VersionNumber", &R::VersionNumber, orm::NotNull)
          .Field("IsActive", &R::IsActive, orm::Default("false"))
          .Field("Status", &R::Status, orm::Default("'generating'"))
          .Field("AssociatedFrameInfo", &R::AssociatedFrameInfo, orm::SqlType("text"))
          .Field("GenerationSource", &R::GenerationSource)
          .Field("GeneratedByUserID", &R::GeneratedByUserID)
          .Field("CreatedAt", &R::CreatedAt)
          .Build());
  return schema;
}

// SourceKey is the key, not ArtifactID, so two sources that share an artifact give two rows with
// the same artifact_id. The index on resource and kind is not unique either. Timebase and
// SourceDurationTick mean something only together: at 1000 ticks per second, 90000 ticks are 90
// seconds. Both are required and have no default.
const orm::Schema& VideoEditorUnderstandingArtifactPO::OrmSchema() {
  using A = VideoEditorUnderstandingArtifactPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<A>(std::string(TableName()))
          .Field("SourceKey", &A::SourceKey, orm::PrimaryKey)
          .Field("ArtifactID", &A::ArtifactID, orm::NotNull)
          .Field("ResourceID", &A::ResourceID, orm::NotNull)
          .Field("Kind", &A::Kind, orm::NotNull)
          .Field("Provider", &A::Provider, orm::NotNull)
          .Field("Language", &A::Language, orm::NotNull, orm::Default("''"))
          .Field("Fingerprint", &A::Fingerprint, orm::NotNull)
          .Field("ObjectKey", &A::ObjectKey, orm::NotNull)
          .Field("Timebase", &A::Timebase, orm::NotNull)
          .Field("SourceDurationTick", &A::SourceDurationTick, orm::NotNull)
          .Field("CreatedAt", &A::CreatedAt)
          .Field("UpdatedAt", &A::UpdatedAt)
          .AddIndex(orm::IndexDef{.name = "idx_video_editor_understanding_resource",
                                  .columns = {"resource_id", "kind"}})
          .Build());
  return schema;
}

// Callers recognise this error by identity, so return this object and do not build another with
// the same message, which would not compare equal.
const Error& ErrStoryboardInvalidText() {
  static const Error& err =
      *new Error(Error::New("storyboard text must be valid UTF-8 without NUL bytes"));
  return err;
}

// Stops at the first text that fails, and the error does not say which one it was. An empty list
// passes. PostgreSQL refuses such text itself, but there the failed statement would also abort a
// surrounding transaction; checking beforehand leaves the transaction usable. The views only
// borrow their strings, which need to live no longer than the call.
Status checkStoryboardTexts(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!StorableText(text)) {
      return ErrStoryboardInvalidText();
    }
  }
  return Ok();
}

// The pointer carries no type, so record must point to an object of the very struct that schema
// was declared for; the compiler cannot catch a mismatch, and the accessors would read the wrong
// memory. Because the fields come from the schema, a text column added to a declaration is checked
// without a change here.
Status checkStoryboardRecordTexts(const orm::Schema& schema, const void* record) {
  for (const orm::FieldDef& f : schema.fields()) {
    // A field that is not stored never reaches the database, and one without an accessor has
    // nothing to bind.
    if (!f.stored || f.access == nullptr) continue;
    const orm::Value v = f.access->Bind(record);
    // Only these two kinds carry text to check. For a StoryboardPO, Title goes on to the check,
    // while a number such as FPS is passed over.
    if (v.kind() != orm::Value::Kind::kText && v.kind() != orm::Value::Kind::kJson) continue;
    // Returns at the first bad field, so later fields are not bound. v is a named local and
    // outlives the call, which keeps the text valid while it is checked.
    ZELNOR_RETURN_IF_ERROR(checkStoryboardTexts({v.text()}));
  }
  return Ok();
}

}  // namespace zelnor::database
