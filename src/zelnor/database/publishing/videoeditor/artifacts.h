// The index of the video editor's understanding artifacts (video_editor_understanding_artifacts):
// content-addressed receipts, one per source key, and the schema guard that evolves the table's
// first shape into the current one and refuses to serve on a table the insert would fail on.
//
//   Status st = EnsureVideoEditorUnderstandingArtifactSchema(&db);  // at start-up
//   Status in = InsertVideoEditorUnderstandingArtifact(db, ctx, &artifact);  // first receipt wins
//   Result<VideoEditorUnderstandingArtifactPO> a = GetVideoEditorUnderstandingArtifact(db, ctx, key);
//
// The read and the insert run with the caller's context; the schema operations run on
// Context::Background(), one statement at a time without a transaction (a failure keeps what was
// done; the next run continues). Index and constraint names from the catalogue are written as SQL
// identifiers (Session::QuoteIdentifier).
//
// sweep replay: exempt EnsureVideoEditorUnderstandingArtifactSchema, a schema set-up (no key, no
// stored row to replay; evolving again is tested)
//
// The text sweep leaves padded source keys out: the read trims the key by contract (a padded key
// names the receipt of the trimmed one).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/storyboards/records.h"

namespace zelnor::database {

// The columns the current shape needs, in the order problems are reported.
inline constexpr std::string_view videoEditorUnderstandingArtifactRequiredColumns[] = {
    "source_key", "artifact_id", "resource_id", "kind",     "provider",
    "language",   "fingerprint", "object_key",  "timebase", "source_duration_tick"};
// The columns of the first shape that the current insert does not write.
inline constexpr std::string_view videoEditorUnderstandingArtifactRetiredColumns[] = {
    "storyboard_id", "asset_id"};
// The schema script that creates and evolves the table.
inline constexpr std::string_view kVideoEditorUnderstandingArtifactScript =
    "internal/videoapigateway/database/migrations/"
    "035_create_video_editor_understanding_artifacts.sql";

// The error of a receipt's text that holds a NUL byte or is not valid UTF-8: "Video Editor
// understanding artifact text must be valid UTF-8 without NUL bytes", compared by identity; the
// insert refuses it before any statement.
const Error& ErrVideoEditorArtifactInvalidText();

// The receipt of the source key (trimmed); orm::ErrRecordNotFound when none (also for a blank key,
// without a statement).
Result<VideoEditorUnderstandingArtifactPO> GetVideoEditorUnderstandingArtifact(
    const Database& db, const Context& ctx, std::string_view sourceKey);

// Inserts the receipt (the key as given); an existing receipt of the key stays and the call
// succeeds. An absent record or a blank key: "Video Editor understanding artifact source_key is
// required", nothing sent; a text with a NUL byte or invalid UTF-8:
// ErrVideoEditorArtifactInvalidText(), nothing sent.
Status InsertVideoEditorUnderstandingArtifact(const Database& db, const Context& ctx,
                                              const VideoEditorUnderstandingArtifactPO* artifact);

// With the handle's automatic migration on, evolves the table; then validates it.
Status EnsureVideoEditorUnderstandingArtifactSchema(const Database* db);
// The shape check alone: every problem of the table, or success.
Status ValidateVideoEditorUnderstandingArtifactSchema(const Database* db);

}  // namespace zelnor::database
