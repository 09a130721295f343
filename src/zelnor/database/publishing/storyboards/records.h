// The row records of storyboards and the records of the video editor.
//
// Storyboards (schema.h, resource_versions.h, documents.h). The set-up operations
// (EnsureStoryboardTables, EnsureStoryboardTrackStoryboardIndex, the schema steps of
// EnsureResourceVersionStoryboardScope) take const Database* and run on Context::Background(); each
// step is one statement outside a transaction, on a table that exists. The former unique index
// idx_storyboards_project_id shares its name with the record's own lookup index, so it is dropped
// only when Session::Indexes reports it unique. Operations documented as running "without the
// caller's context" use Context::Background() and still take ctx. Document writes bump
// document_revision + 1 inside their UPDATE; the resource list edits lock the one storyboard row
// (FOR UPDATE) and take no other lock. Clip versions are scoped by the trimmed storyboard and clip
// ids (a legacy row without storyboard belongs to the storyboards whose tracks hold its clip until
// the scope backfill narrows it) and created under a scope lock that refuses a number in use; the
// backfill reads tracks 200 at a time in key order and updates at most 500 clip ids per statement,
// each guarded by an empty storyboard_id. bench/storyboard_bench measures list edits (16 writers)
// and the backfill (10^5 tracks) against raw libpq.
//
// Lock order: no account-deletion fence key. Within one storyboard: the storyboard row (the list
// edits' FOR UPDATE, a head write's UPDATE) before anything else of it; an export is one row (the
// cancellation's FOR UPDATE, every lease write one guarded UPDATE), and a leased creation's extra
// step runs after its export row is written; a generation job is its edit row (inserted or read
// FOR UPDATE) alone. Versions: the scope's transaction advisory locks first (clip versions one
// per scope in ascending key order, taken by the creations and, on PostgreSQL, by every write of
// the scope's existing rows: default marks and withdrawals; shot versions one per project, shot
// and type), then the scope's rows (the shot completion locks them in ascending version order; the
// active mark's read FOR UPDATE comes after the scope lock). Thread metadata writes are one
// conditioned UPDATE of the thread row; the active-thread pointer one UPDATE of the storyboard row.
// No writer takes a scope lock after a row lock, nor the storyboard row after a row of its exports
// or versions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/time.h"
#include "zelnor/database/column_types.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// The head row of a storyboard, the timeline document of the video editor. A project has at most
// one regular storyboard (workflow_node_id NULL or '') and at most one per workflow node; the two
// partial unique indexes behind that are made by EnsureStoryboardTables.
struct StoryboardPO {
  std::string ID;
  std::string ProjectID;                      // non-unique lookup index idx_storyboards_project_id
  std::optional<std::string> WorkflowNodeID;  // NULL or '': the project's regular storyboard
  std::string ThreadID;
  int64_t UserID = 0;
  std::string Title;        // default 'Untitled'
  int32_t FPS = 0;          // default 30
  std::string AspectRatio;  // default '16:9'
  double Duration = 0;      // seconds
  int64_t DocumentRevision = 0;
  std::string CreationSource;  // default 'runtime'
  // The resources placed on the storyboard, in the order they were added; NULL and [] read as an
  // empty list.
  StringSlice ResourceIDList;
  std::optional<std::string> StoryboardChatThreadID;  // the active chat thread, NULL when none
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<StoryboardPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A track of a storyboard. Tracks are written by the host service; the stores here only read them.
struct StoryboardTrackPO {
  std::string ID;
  std::string StoryboardID;  // index idx_storyboard_tracks_storyboard_id
  std::string Type;
  int32_t TrackOrder = 0;  // tracks are read in ascending order of this
  int32_t Volume = 0;      // default 30
  bool Hidden = false;
  orm::Json ClipInfo;  // a JSON array of StoryboardClip objects; NULL or [] hold no clips
  int64_t ClipRevision = 0;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<StoryboardTrackPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// One element of a track's clip_info. Keys are written in field order; "shot_name", "clip_type",
// "text" and "props" are left out when empty and "volume" when absent (a volume of 0 is written).
// Decoding ignores unknown keys and leaves missing ones at their zero value.
struct StoryboardClip {
  std::string ID;
  std::string ResourceID;
  std::string ShotName;
  double StartTime = 0;
  double EndTime = 0;
  double SourceStart = 0;
  double SourceEnd = 0;
  int64_t ClipOrder = 0;
  std::optional<int64_t> Volume;
  bool IsUserModified = false;
  std::string Status;
  std::string ClipType;
  std::string Text;
  std::map<std::string, json::Value> Props;
  Time CreatedAt;  // RFC 3339, fractional seconds as needed
  Time UpdatedAt;

  static const json::Record<StoryboardClip>& JsonRecord();
};

// One export of a storyboard to a video file, and the export workers' queue entry (exports.h). The
// lease is worker_owner_id and worker_lease_until, always computed and compared on the database
// clock.
struct StoryboardExportPO {
  std::string ExportID;  // a new UUID when empty at creation
  std::string StoryboardID;
  int64_t UserID = 0;
  std::string Status;       // "queued", "processing", "renderer_processing", "completed", "failed"
  std::string ContentHash;  // idx_content_hash
  // 0 (or NULL): a legacy row that no lease operation touches until promoted; 1..7 the workers'
  // recovery protocol.
  int64_t RecoveryProtocolVersion = 0;
  std::string RuntimeEnv;            // '' is matched by no recovery, claim or delivery scan
  std::string CanvasDeliveryStatus;  // '', "pending", "completed" or "canceled"
  std::optional<Time> CanvasDeliveryNextAt;
  std::string RendererTaskID;  // idx_storyboard_exports_renderer_task_id; '' until accepted
  // '', "pending", "submitting", "accepted", "indeterminate" or "rejected".
  std::string RendererSubmitState;
  std::optional<Time> RendererSubmitStartedAt;
  std::string WorkerOwnerID;  // '' when no worker holds the lease
  std::optional<Time> WorkerLeaseUntil;
  std::string OutputPath;
  std::string ResourceID;  // idx_storyboard_exports_resource_id
  int64_t FileSize = 0;
  double Duration = 0;  // a decimal column
  std::string Resolution;
  std::string Quality;
  std::string OutputFormat;
  // Render parameters; "_rendererFixedSubmit" is reserved for the digest of a fixed submission in
  // flight.
  JSONObject ExportParams;
  std::string ErrorMessage;
  std::optional<orm::Json> FailureJSON;  // one StoryboardExportFailure
  Time CreatedAt;
  Time CompletedAt;

  static constexpr std::string_view TableName() { return TableOf<StoryboardExportPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// Whether the export exists, its status trimmed reads "completed" in any case, and its output path
// is not blank.
bool HasDownloadableFile(const StoryboardExportPO* record);

// Why an export failed; written as {"stage","code"}.
struct StoryboardExportFailure {
  std::string Stage;
  std::string Code;

  static const json::Record<StoryboardExportFailure>& JsonRecord();
};

// One edit of a storyboard clip, an AI generation of its video or of a frame in particular: one
// job per edit. Jobs of the recovery protocol carry GenerationRecoveryMetadata in metadata.
struct EditHistoryPO {
  std::string EditID;  // a new UUID when empty at creation; a claim keeps the caller's
  std::string StoryboardID;
  std::string ClipID;
  std::string EditType;
  std::string Prompt;
  std::string ThreadID;
  int32_t Turn = 0;
  std::string Status;  // the caller's; also the optimistic guard of a mutation
  int64_t ResultVersion = 0;
  std::string ResultResourceID;
  std::string ErrorMessage;
  int64_t UserID = 0;
  std::optional<orm::Json> Metadata;  // jsonb; NULL outside the recovery protocol
  Time CreatedAt;
  std::optional<Time> CompletedAt;

  static constexpr std::string_view TableName() { return TableOf<EditHistoryPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A numbered version of the resource a storyboard clip shows. Rows are scoped by storyboard and
// clip; a legacy row without storyboard (NULL or '') is seen by the storyboards whose tracks hold
// its clip. Nothing in the table makes version numbers unique: the creations refuse a number in
// use under the scope lock (resource_versions.h).
struct ResourceVersionPO {
  std::string ID;
  // First column of idx_resource_versions_storyboard_clip.
  std::optional<std::string> StoryboardID;
  // Index idx_resource_versions_clip_id; second column of idx_resource_versions_storyboard_clip.
  std::string ClipID;
  std::string ResourceID;
  std::string ResourceType;
  int32_t VersionNumber = 0;
  bool IsDefault = false;
  bool IsActive = false;  // default true: an insert always stores an active version
  orm::Json GenerationParams;
  std::optional<int64_t> GeneratedByUserID;
  std::string GenerationSource;
  Time CreatedAt;

  static constexpr std::string_view TableName() { return TableOf<ResourceVersionPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// The recovery metadata of a generation job (storyboard_edit_history.metadata). The identity of a
// request is its storyboard, user and clip with AuthorityNamespace, ClientRequestID and
// RequestFingerprint. Keys are written in field order, the empty optional ones left out, and
// UpdatedAt in UTC with fractional seconds as needed.
struct GenerationRecoveryMetadata {
  std::string AuthorityNamespace;  // may not change once stored
  int64_t ProtocolVersion = 0;     // must be 1
  std::string ClientRequestID;
  std::string RequestFingerprint;
  std::string Slot;       // "video", "firstFrame" or "lastFrame"
  std::string Execution;  // "running", "succeeded", "failed" or "unknown"
  int64_t Revision = 0;   // at least 1; each committed mutation adds 1
  Time UpdatedAt;
  std::string FailureCode;

  static const json::Record<GenerationRecoveryMetadata>& JsonRecord();
};

// A numbered version of a resource of a project's shot. A scope is (project, shot name, resource
// type); versions are numbered 1, 2, 3... within it and one of them is the active one.
struct ShotResourceVersionPO {
  std::string ID;         // a new UUID when empty at creation
  std::string ProjectID;  // idx_srv_project_shot (1)
  std::string ShotName;   // idx_srv_project_shot (2)
  std::string ResourceID;
  std::string ResourceType;
  int64_t VersionNumber = 0;
  bool IsActive = false;
  std::string Status;  // default 'generating'
  std::string AssociatedFrameInfo;
  std::string GenerationSource;
  std::optional<int64_t> GeneratedByUserID;
  Time CreatedAt;

  static constexpr std::string_view TableName() { return TableOf<ShotResourceVersionPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// The receipt of one speech understanding of a source, kept in object storage: one row per source
// key (the only uniqueness of the table; several sources may name one artifact, so artifact_id
// carries no unique index). Index idx_video_editor_understanding_resource on (resource_id, kind).
struct VideoEditorUnderstandingArtifactPO {
  std::string SourceKey;  // primary key
  std::string ArtifactID;
  std::string ResourceID;
  std::string Kind;
  std::string Provider;
  std::string Language;  // '' when none
  std::string Fingerprint;
  std::string ObjectKey;
  int32_t Timebase = 0;            // ticks per second of the artifact's times
  int64_t SourceDurationTick = 0;  // the source's duration in those ticks
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<VideoEditorUnderstandingArtifactPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// The error of a caller text (any text column of a record, a title, a message) that holds a NUL
// byte or is not valid UTF-8: "storyboard text must be valid UTF-8 without NUL bytes", compared by
// identity. The storyboard, export and edit history writers refuse it before any statement.
const Error& ErrStoryboardInvalidText();

}  // namespace zelnor::database
