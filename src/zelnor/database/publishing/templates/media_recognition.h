// The media of a gallery template and its video recognition, in memory: the media version of a
// binding (PublicationMediaBinding, publishing/templaterecords/publication_media.h), the
// recognition record a template carries (five columns of templates on the live row, the
// "video_recognition" object of a staged revision), the read model handed to reviewers, and the
// operations with which template writers carry over, restart, merge and store recognition state.
//
// Nothing here touches the database: callers read the template under its row lock in their
// transaction, change the record here and write the column updates in the same transaction. No
// operation is safe for concurrent use of one record.
//
// Recognition states of one view (generation never decreases): none (no status, generation 0);
// pending, running, succeeded, failed (generation n >= 1); dropped (no status, generation n >= 1,
// after the media was removed). A new media version starts the next generation as "pending" with
// no values and no sources; an unchanged media version carries everything over.
//
// Media recognition and TV labels (media_recognition.h, tv_labels.h). The recognition model is pure
// code on TemplatesPO (no statement): the media version of a PublicationMediaBinding (SHA-256 of
// its six items joined by NUL), VideoRecognition read from and stored on the five recognition
// columns by one rule (columns and StoreRecognition give the same row), attributeVersion through
// TVVersion, carry-over, invalidation and the merge of values (apply and SaveManualMedia change a
// copy, stored only on success). The binding and meta are decoded from the record's JSON columns,
// so these functions answer Status/Result: stored JSON that does not decode is an error, never an
// empty recognition. Column updates are orm::ColumnMap; a new tag list is the "tag" entry holding
// text (what StringArray binds to). UpdateTVTemplate checks grades and blank tab keys before any
// statement, then runs in WithStoredTemplateAccountDeletionWrite one nested transaction: the
// template row FOR NO KEY UPDATE, the labeling version (TVVersion of tags, managed flag, both
// grades and member keys), then the shared catalog lock (ReplaceTVReviewTabs, RequireTVCategory),
// and the template through the checked Updates; any error rolls the memberships back.
// tv_labels_test.cpp forces both orders against a catalog archive and the race of two edits with
// one version.
//
// Benchmark: bench/tv_labels_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/publishing/templaterecords/publication_media.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// The three recognised attributes; absent: no value yet.
struct MediaValues {
  std::optional<int32_t> DurationSeconds;  // whole seconds, 0 or more
  std::optional<std::string> Language;     // see kMediaLanguages
  std::optional<std::string> AspectRatio;  // see kMediaAspectRatios

  static const json::Record<MediaValues>& JsonRecord();
};

// The allowed languages and aspect ratios, compared as exact, case-sensitive text.
inline constexpr std::string_view kMediaLanguages[] = {"none", "en", "ja", "ko", "zh", "other"};
inline constexpr std::string_view kMediaAspectRatios[] = {"1:1", "4:3", "16:9", "2.39:1", "1.85:1",
                                                          "2:1", "3:4", "9:16", "multi",  "other"};

// Who set one attribute, and when.
struct MediaSource {
  std::string Kind;        // "machine" (the recognition worker) or "manual" (a reviewer)
  int64_t Operator = 0;    // the reviewer's user id; 0 for the worker (left out then)
  int64_t Generation = 0;  // the recognition generation of the value (left out when 0)
  Time At;                 // in UTC

  static const json::Record<MediaSource>& JsonRecord();
};

inline constexpr std::string_view kMediaSourceMachine = "machine";
inline constexpr std::string_view kMediaSourceManual = "manual";

// The recognition's bookkeeping: stored as JSON in video_recognition_meta.
struct RecognitionMeta {
  std::string TaskQueue;   // the worker queue of the recognition (left out when empty)
  int64_t Generation = 0;  // 0: never queued
  // Source of each attribute set so far ("language", "aspect_ratio"); absent (null) until the
  // first source is set.
  std::optional<std::map<std::string, MediaSource>> Sources;

  static const json::Record<RecognitionMeta>& JsonRecord();
};

// The recognition of one view of a template. JSON keys, in order: duration_seconds, language,
// aspect_ratio, task_queue, generation, sources, status (left out when empty).
struct VideoRecognition {
  MediaValues Values;
  RecognitionMeta Meta;
  std::string Status;  // "", "pending", "running", "succeeded", "failed"

  static const json::Record<VideoRecognition>& JsonRecord();
};

// The read model of a template's media, for reviewers.
struct GalleryMedia {
  MediaValues Values;
  std::string MediaVersion;
  std::string RecognitionStatus;  // the status, or "not_started" when empty
  int64_t RecognitionGeneration = 0;
  std::string AttributeVersion;
  std::optional<std::map<std::string, MediaSource>> FieldSources;

  static const json::Record<GalleryMedia>& JsonRecord();
};

// A reviewer's manual edit of the media attributes. Decoded from JSON as usual, except that
// "expected_version" counts only when it is a JSON string (anything else leaves it empty, without
// error), and the two duration keys are kept as raw JSON, present (null included) only to be
// refused.
struct MediaEdit {
  std::string MediaVersion;                // the media version the reviewer saw; required
  std::string ExpectedVersion;             // the attribute version the reviewer saw
  std::optional<std::string> Language;     // absent: unchanged
  std::optional<std::string> AspectRatio;  // absent: unchanged
  json::RawJSON DurationSeconds;           // "duration_seconds", left out when absent
  json::RawJSON DurationBucket;            // "duration_bucket", left out when absent

  static const json::Record<MediaEdit>& JsonRecord();
};

// The five recognition columns of templates.
inline constexpr std::string_view kRecognitionColumns[] = {
    "video_duration_seconds", "video_language", "video_aspect_ratio", "video_recognition_status",
    "video_recognition_meta"};

// ---- media
// ------------------------------------------------------------------------------------------

// Fills b.MediaVersion: the lower-case hex SHA-256 of ResourceID, ResourceVersionID, ObjectKey,
// SHA256, ETag and Size in decimal, joined by single NUL bytes (six items, five separators).
void SetMediaVersion(PublicationMediaBinding& b);

// The template's binding: none for an empty column or JSON null; an error for stored JSON that is
// not a binding.
Result<std::optional<PublicationMediaBinding>> TemplateMediaBinding(const TemplatesPO& t);
// The media version of the template's binding; "" without a binding.
Result<std::string> TemplateMediaVersion(const TemplatesPO& t);

// ---- recognition
// ------------------------------------------------------------------------------------

// The recognition stored on t: values from the three value fields, status from the status field,
// task queue, generation and a fresh copy of the sources from the meta field. Stored meta that does
// not decode is an error ("decode video recognition meta: ...").
Result<VideoRecognition> Recognition(const TemplatesPO& t);

// The five column updates of r: the values (NULL when absent), the status (NULL when empty), and
// the meta's JSON when its generation is not 0 or a source exists (NULL otherwise). Written to a
// row, they give the row that StoreRecognition gives the record.
Result<orm::ColumnMap> RecognitionColumns(const VideoRecognition& r);

// Stores r on t by the same rule as columns.
Status StoreRecognition(TemplatesPO& t, const VideoRecognition& r);

// The read model of t's media; none when t has no media (no binding or an empty media version).
Result<std::optional<GalleryMedia>> ReviewMedia(const TemplatesPO& t);

// Carries the recognition of previous over to t when both show the same media (two records
// without media count as equal); otherwise stores a fresh recognition on t: the next generation,
// queue and "pending" when t has media, else the next generation only when there was one.
// previous is null for a new template.
Status PrepareReviewMedia(TemplatesPO& t, const TemplatesPO* previous, std::string_view queue);

// When updates hold a text "preview_path" other than t's, t comes from a project and t has a
// binding: clears t's binding, restarts its recognition (empty queue), and puts
// "publication_media_binding" = NULL and the five recognition columns into updates. Otherwise
// changes nothing.
Status InvalidateChangedProjectMedia(TemplatesPO& t, orm::ColumnMap& updates);

// Merges v into r with source s: the duration first (negative: ErrInvalidMediaAttributes; no
// source recorded), then language and aspect ratio (outside their lists:
// ErrInvalidMediaAttributes); a machine value does not replace a manual one of the same generation.
// Works on a copy: r is changed only on success.
Status ApplyMediaValues(VideoRecognition& r, const MediaValues& v, const MediaSource& s);

// Validates a reviewer's edit against t and stores it on t (status and generation unchanged): no
// edit, no change; a duration key is ErrInvalidMediaAttributes; a media version that is empty or
// not t's, or an expected version that is not t's attribute version, is ErrMediaAttributesChanged.
// The manual source is stamped with now, in UTC. t is changed only on success.
Status SaveManualMedia(TemplatesPO& t, const MediaEdit* edit, int64_t operatorID, Time now);

}  // namespace zelnor::database

namespace zelnor::json {

// MediaEdit decodes itself (its "expected_version" rule); it encodes by its record.
template <>
struct Codec<database::MediaEdit> {
  static Status Encode(std::string& out, const database::MediaEdit& v, const WriteOptions& o);
  static Status Decode(const Value& v, database::MediaEdit& out, DecodeState& st);
  static bool IsEmpty(const database::MediaEdit&) { return false; }
  static std::string GoType() { return "MediaEdit"; }
};

}  // namespace zelnor::json
