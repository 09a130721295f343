/*
 * Keeps what is known about a template's video (duration, language, aspect ratio) together with
 * who set it and for which media. A binding's fields are hashed into a media version; when that
 * version changes, the old recognition is dropped and a new generation starts. Recognition reads
 * the state out of the template's columns, the functions here change that copy, and
 * StoreRecognition or RecognitionColumns turns it back into columns. Manual edits must name both
 * the media version and the attribute version they were based on, so an edit made on outdated data
 * is refused.
 */
#include "zelnor/database/publishing/templates/media_recognition.h"

#include <algorithm>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templates/media_recognition_internal.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"

namespace zelnor::database {

namespace {

// How a MediaEdit is read: "expected_version" as any JSON value, judged afterwards.
struct MediaEditWire {
  std::string MediaVersion;
  json::Value ExpectedVersion;
  std::optional<std::string> Language;
  std::optional<std::string> AspectRatio;
  json::RawJSON DurationSeconds;
  json::RawJSON DurationBucket;

  static const json::Record<MediaEditWire>& JsonRecord() {
    using W = MediaEditWire;
    // Built on first use and deliberately not deleted, so the table can still be used while other
    // static objects are being destroyed. The records below follow the same pattern.
    static const auto& r =
        *new auto(json::Record<W>("MediaEdit")
                      .Field("media_version", &W::MediaVersion)
                      .Field("expected_version", &W::ExpectedVersion)
                      .Field("language", &W::Language)
                      .Field("aspect_ratio", &W::AspectRatio)
                      .Field("duration_seconds", &W::DurationSeconds, json::kOmitEmpty)
                      .Field("duration_bucket", &W::DurationBucket, json::kOmitEmpty));
    return r;
  }
};

template <size_t N>
bool mediaValueAllowed(const std::string_view (&allowed)[N], std::string_view v) {
  return std::find(std::begin(allowed), std::end(allowed), v) != std::end(allowed);
}

// The JSON text of meta, or none when it is not kept (generation 0 and no source).
Result<std::optional<std::string>> recognitionMetaText(const RecognitionMeta& meta) {
  // A template that never had media stores a null instead of an empty object. Generation 2 with no
  // sources is still kept, so the count goes on after media is removed.
  if (meta.Generation == 0 && (!meta.Sources || meta.Sources->empty())) return std::nullopt;
  Result<std::string> text = json::Marshal(meta);
  if (!text) return Fail(Errorf("encode video recognition meta: %w", text.error()));
  return std::optional<std::string>(std::move(*text));
}

// The sources of the two attributes that the attribute version covers, times in UTC.
std::map<std::string, MediaSource> attributeSources(const VideoRecognition& r) {
  std::map<std::string, MediaSource> out;
  if (!r.Meta.Sources) return out;
  // Walks fixed keys, so sources recorded under other names do not influence the attribute
  // version.
  for (const char* key : {"language", "aspect_ratio"}) {
    auto found = r.Meta.Sources->find(key);
    if (found == r.Meta.Sources->end()) continue;
    MediaSource s = found->second;
    // The same instant written in another time zone must not give a different version, which would
    // refuse a valid edit.
    s.At = s.At.UTC();
    out.emplace(key, std::move(s));
  }
  return out;
}

// Merges one attribute's value into r (sources created when missing), unless the current source
// is a manual one of the same generation and s is the worker's.
void applyMediaAttribute(VideoRecognition& r, const std::string& key,
                         std::optional<std::string>& field, const std::string& value,
                         const MediaSource& s) {
  if (!r.Meta.Sources) r.Meta.Sources.emplace();
  MediaSource current;
  if (auto found = r.Meta.Sources->find(key); found != r.Meta.Sources->end()) {
    // Without a recorded source, current stays at its default and the test below does not hold it
    // back.
    current = found->second;
  }
  // A manual value from generation 3 survives a machine result of generation 3, but a machine
  // result of generation 4 replaces it, since the media is then another one. A manual source is
  // not stopped here, so a later edit can replace an earlier one.
  if (s.Kind == kMediaSourceMachine && current.Kind == kMediaSourceManual &&
      current.Generation == s.Generation) {
    return;
  }
  // Value and source change together; a value left with the old source would make the next
  // protection check wrong.
  field = value;
  (*r.Meta.Sources)[key] = s;
}

}  // namespace

// ---- records
// ----------------------------------------------------------------------------------------

const json::Record<MediaValues>& MediaValues::JsonRecord() {
  using V = MediaValues;
  static const auto& r = *new auto(json::Record<V>("MediaValues")
                                       .Field("duration_seconds", &V::DurationSeconds)
                                       .Field("language", &V::Language)
                                       .Field("aspect_ratio", &V::AspectRatio));
  return r;
}

const json::Record<MediaSource>& MediaSource::JsonRecord() {
  using S = MediaSource;
  static const auto& r = *new auto(json::Record<S>("MediaSource")
                                       .Field("kind", &S::Kind)
                                       .Field("operator", &S::Operator, json::kOmitEmpty)
                                       .Field("generation", &S::Generation, json::kOmitEmpty)
                                       .Field("at", &S::At));
  return r;
}

const json::Record<RecognitionMeta>& RecognitionMeta::JsonRecord() {
  using M = RecognitionMeta;
  // The generation and sources are written even when zero or absent; only an empty task queue is
  // left out.
  static const auto& r = *new auto(json::Record<M>("RecognitionMeta")
                                       .Field("task_queue", &M::TaskQueue, json::kOmitEmpty)
                                       .Field("generation", &M::Generation)
                                       .Field("sources", &M::Sources));
  return r;
}

const json::Record<VideoRecognition>& VideoRecognition::JsonRecord() {
  using R = VideoRecognition;
  // Values and meta are embedded, so their keys sit at the same level as "status" and must not
  // clash with it or each other.
  static const auto& r = *new auto(json::Record<R>("VideoRecognition")
                                       .Embed(&R::Values)
                                       .Embed(&R::Meta)
                                       .Field("status", &R::Status, json::kOmitEmpty));
  return r;
}

const json::Record<GalleryMedia>& GalleryMedia::JsonRecord() {
  using G = GalleryMedia;
  static const auto& r = *new auto(json::Record<G>("GalleryMedia")
                                       .Embed(&G::Values)
                                       .Field("media_version", &G::MediaVersion)
                                       .Field("recognition_status", &G::RecognitionStatus)
                                       .Field("recognition_generation", &G::RecognitionGeneration)
                                       .Field("attribute_version", &G::AttributeVersion)
                                       .Field("field_sources", &G::FieldSources));
  return r;
}

// Used for encoding only. Decoding goes through MediaEditWire, so a key added or renamed here has
// to be changed there too.
const json::Record<MediaEdit>& MediaEdit::JsonRecord() {
  using E = MediaEdit;
  static const auto& r =
      *new auto(json::Record<E>("MediaEdit")
                    .Field("media_version", &E::MediaVersion)
                    .Field("expected_version", &E::ExpectedVersion)
                    .Field("language", &E::Language)
                    .Field("aspect_ratio", &E::AspectRatio)
                    .Field("duration_seconds", &E::DurationSeconds, json::kOmitEmpty)
                    .Field("duration_bucket", &E::DurationBucket, json::kOmitEmpty));
  return r;
}

// ---- media
// ------------------------------------------------------------------------------------------

void SetMediaVersion(PublicationMediaBinding& b) {
  std::string text;
  for (const std::string* item :
       {&b.ResourceID, &b.ResourceVersionID, &b.ObjectKey, &b.SHA256, &b.ETag}) {
    text += *item;
    // The separator keeps field boundaries in the hash: without it, "ab" followed by "c" and "a"
    // followed by "bc" would give the same text. Changing the fields, their order or the separator
    // changes the version of every binding hashed afterwards.
    text.push_back('\0');
  }
  text += std::to_string(b.Size);
  b.MediaVersion = Sha256Hex(text);
}

Result<std::optional<PublicationMediaBinding>> TemplateMediaBinding(const TemplatesPO& t) {
  // An empty column and a JSON null both mean that no media is bound; text that does not decode is
  // an error, not an absence.
  if (t.PublicationMediaBinding.empty() || t.PublicationMediaBinding.text == "null") {
    return std::optional<PublicationMediaBinding>();
  }
  PublicationMediaBinding b;
  if (Status st = json::Unmarshal(t.PublicationMediaBinding.text, &b); !st) {
    return Fail(Errorf("decode publication media binding: %w", st.error()));
  }
  return std::optional<PublicationMediaBinding>(std::move(b));
}

Result<std::string> TemplateMediaVersion(const TemplatesPO& t) {
  Result<std::optional<PublicationMediaBinding>> b = TemplateMediaBinding(t);
  if (!b) return Fail(b.error());
  // An empty string stands for no media, whether the binding is absent or carries no version.
  // Callers test for it with empty().
  return *b ? (*b)->MediaVersion : std::string();
}

// ---- recognition
// ------------------------------------------------------------------------------------

Result<VideoRecognition> Recognition(const TemplatesPO& t) {
  VideoRecognition r;
  r.Values.DurationSeconds = t.VideoDurationSeconds;
  r.Values.Language = t.VideoLanguage;
  r.Values.AspectRatio = t.VideoAspectRatio;
  // A null status is read as an empty one, and both writers below turn an empty status back into
  // null, so a round trip keeps the column.
  r.Status = t.VideoRecognitionStatus.value_or("");
  const std::string& meta = t.VideoRecognitionMeta.text;
  if (!meta.empty() && meta != "null") {
    // A fresh record: the sources map is the caller's own copy.
    if (Status st = json::Unmarshal(meta, &r.Meta); !st) {
      return Fail(Errorf("decode video recognition meta: %w", st.error()));
    }
  }
  return r;
}

// Produces the five recognition columns for an UPDATE. Absent values are set to null explicitly,
// because leaving a column out would keep the old media's value in the row.
Result<orm::ColumnMap> RecognitionColumns(const VideoRecognition& r) {
  Result<std::optional<std::string>> meta = recognitionMetaText(r.Meta);
  if (!meta) return Fail(meta.error());
  orm::ColumnMap m;
  m.Set("video_duration_seconds",
        r.Values.DurationSeconds ? orm::Arg(*r.Values.DurationSeconds) : orm::Arg());
  m.Set("video_language", r.Values.Language ? orm::Arg(*r.Values.Language) : orm::Arg());
  m.Set("video_aspect_ratio", r.Values.AspectRatio ? orm::Arg(*r.Values.AspectRatio) : orm::Arg());
  m.Set("video_recognition_status", r.Status.empty() ? orm::Arg() : orm::Arg(r.Status));
  m.Set("video_recognition_meta",
        *meta ? orm::Arg(orm::Value::Json(std::move(**meta))) : orm::Arg());
  return m;
}

Status StoreRecognition(TemplatesPO& t, const VideoRecognition& r) {
  // Encoding is the only step that can fail, so it comes before the first assignment and a failure
  // leaves t as it was. The fields set here must match those in RecognitionColumns.
  Result<std::optional<std::string>> meta = recognitionMetaText(r.Meta);
  if (!meta) return Fail(meta.error());
  t.VideoDurationSeconds = r.Values.DurationSeconds;
  t.VideoLanguage = r.Values.Language;
  t.VideoAspectRatio = r.Values.AspectRatio;
  t.VideoRecognitionStatus = r.Status.empty() ? std::nullopt : std::optional<std::string>(r.Status);
  t.VideoRecognitionMeta = *meta ? orm::Json(std::move(**meta)) : orm::Json();
  return Ok();
}

// A fingerprint of the current attributes and their sources, shown to reviewers by ReviewMedia and
// compared in SaveManualMedia. Setting the same language again still changes it when the source's
// operator or time differs.
std::string attributeVersion(const VideoRecognition& r) {
  return TVVersion(r.Values, attributeSources(r));
}

Result<std::optional<GalleryMedia>> ReviewMedia(const TemplatesPO& t) {
  Result<std::string> version = TemplateMediaVersion(t);
  if (!version) return Fail(version.error());
  // Without a media version there is nothing to review, so the recognition columns are not even
  // decoded.
  if (version->empty()) return std::optional<GalleryMedia>();
  Result<VideoRecognition> r = Recognition(t);
  if (!r) return Fail(r.error());
  GalleryMedia m;
  m.Values = r->Values;
  m.MediaVersion = *version;
  m.RecognitionStatus = r->Status.empty() ? "not_started" : r->Status;
  m.RecognitionGeneration = r->Meta.Generation;
  m.AttributeVersion = attributeVersion(*r);
  m.FieldSources = r->Meta.Sources;
  return std::optional<GalleryMedia>(std::move(m));
}

// Sets t's recognition state from the media it now has and the row it replaces; previous is null
// for a template with no earlier row. Call it after t's media binding is set, since the comparison
// reads the version from there.
Status PrepareReviewMedia(TemplatesPO& t, const TemplatesPO* previous, std::string_view queue) {
  VideoRecognition prior;
  if (previous != nullptr) {
    Result<VideoRecognition> r = Recognition(*previous);
    if (!r) return Fail(r.error());
    prior = std::move(*r);
  }
  Result<std::string> version = TemplateMediaVersion(t);
  if (!version) return Fail(version.error());
  if (previous != nullptr) {
    Result<std::string> before = TemplateMediaVersion(*previous);
    if (!before) return Fail(before.error());
    // Same media: the earlier result, including manual values, is carried over, replacing whatever
    // recognition t held.
    if (*version == *before) return StoreRecognition(t, prior);
  }
  VideoRecognition fresh;
  if (!version->empty()) {
    // New media after generation 3 becomes generation 4, and with no previous row it starts at 1.
    // Values and sources stay empty, so nothing recognised for the old media is attributed to the
    // new.
    fresh.Meta.Generation = prior.Meta.Generation + 1;
    fresh.Meta.TaskQueue = std::string(queue);
    // Removing media also advances the generation, so a result for the removed media carries a
    // number that is no longer current. Queue and status stay empty because there is nothing to
    // recognise. With no earlier generation, everything stays unset.
    fresh.Status = "pending";
  } else if (prior.Meta.Generation > 0) {
    fresh.Meta.Generation = prior.Meta.Generation + 1;
  }
  return StoreRecognition(t, fresh);
}

// Drops the media binding of a project template when an update gives it a different preview path.
// It adds the cleared binding and the reset recognition columns to the same update, so they are
// written together with the new path.
Status InvalidateChangedProjectMedia(TemplatesPO& t, orm::ColumnMap& updates) {
  const orm::Arg* preview = nullptr;
  for (const auto& [column, value] : updates.items()) {
    if (column == "preview_path") preview = &value;
  }
  // Only a plain text value can be compared with the current path; without such a value for the
  // column, nothing is invalidated.
  if (preview == nullptr || preview->kind() != orm::Arg::Kind::kValue ||
      preview->value().kind() != orm::Value::Kind::kText) {
    return Ok();
  }
  if (t.SourceType != "project" || preview->value().text() == t.PreviewPath) return Ok();
  Result<std::optional<PublicationMediaBinding>> binding = TemplateMediaBinding(t);
  if (!binding) return Fail(binding.error());
  if (!*binding) return Ok();
  // Everything that can fail runs on copies: t and updates change only on success.
  TemplatesPO changed = t;
  // With the binding cleared, the copy's media version is empty while t still has the old one.
  // That difference is what makes PrepareReviewMedia start over; the queue is empty because no new
  // recognition is requested.
  changed.PublicationMediaBinding = orm::Json();
  if (Status st = PrepareReviewMedia(changed, &t, ""); !st) return Fail(st.error());
  Result<VideoRecognition> r = Recognition(changed);
  if (!r) return Fail(r.error());
  Result<orm::ColumnMap> cols = RecognitionColumns(*r);
  if (!cols) return Fail(cols.error());
  // Only the binding and recognition change in t; its PreviewPath still holds the old path after
  // this call.
  t = std::move(changed);
  updates.Set("publication_media_binding", orm::Arg());
  for (const auto& [column, value] : cols->items()) updates.Set(column, value);
  return Ok();
}

// Merges the values that are present into r and leaves absent ones alone. It does not compare
// s.Generation with r's own generation; the caller must have matched the result to the current
// media.
Status ApplyMediaValues(VideoRecognition& r, const MediaValues& v, const MediaSource& s) {
  // Work goes on in a copy, so a valid language followed by a refused aspect ratio leaves r
  // entirely unchanged.
  VideoRecognition next = r;
  if (v.DurationSeconds) {
    // Zero is accepted. The duration has no source entry, so unlike the other two it is replaced
    // whatever set it before.
    if (*v.DurationSeconds < 0) return ErrInvalidMediaAttributes;
    next.Values.DurationSeconds = v.DurationSeconds;
  }
  if (v.Language) {
    if (!mediaValueAllowed(kMediaLanguages, *v.Language)) return ErrInvalidMediaAttributes;
    applyMediaAttribute(next, "language", next.Values.Language, *v.Language, s);
  }
  if (v.AspectRatio) {
    if (!mediaValueAllowed(kMediaAspectRatios, *v.AspectRatio)) return ErrInvalidMediaAttributes;
    applyMediaAttribute(next, "aspect_ratio", next.Values.AspectRatio, *v.AspectRatio, s);
  }
  r = std::move(next);
  return Ok();
}

// Applies a reviewer's edit to t in memory; the caller still has to save the row. A null edit
// means no change was asked for and succeeds.
Status SaveManualMedia(TemplatesPO& t, const MediaEdit* edit, int64_t operatorID, Time now) {
  if (edit == nullptr) return Ok();
  // The duration cannot be edited by hand. The fields are read only so that sending them is
  // refused instead of silently ignored.
  if (!edit->DurationSeconds.empty() || !edit->DurationBucket.empty()) {
    return ErrInvalidMediaAttributes;
  }
  Result<VideoRecognition> r = Recognition(t);
  if (!r) return Fail(r.error());
  Result<std::string> version = TemplateMediaVersion(t);
  if (!version) return Fail(version.error());
  // The explicit test for empty matters when the template has no media: its version is empty too,
  // and an edit that names none would otherwise match.
  if (edit->MediaVersion.empty() || edit->MediaVersion != *version) {
    return ErrMediaAttributesChanged;
  }
  // Two reviewers who start from the same version cannot overwrite each other unseen: once the
  // first edit is stored with its source, the second one's expected version no longer matches.
  if (attributeVersion(*r) != edit->ExpectedVersion) return ErrMediaAttributesChanged;
  MediaValues values;
  values.Language = edit->Language;
  values.AspectRatio = edit->AspectRatio;
  MediaSource source;
  source.Kind = std::string(kMediaSourceManual);
  source.Operator = operatorID;
  // Ties the edit to the current generation, which is what protects it from a machine result for
  // the same media in applyMediaAttribute.
  source.Generation = r->Meta.Generation;
  source.At = now.UTC();
  if (Status st = ApplyMediaValues(*r, values, source); !st) return Fail(st.error());
  return StoreRecognition(t, *r);
}

}  // namespace zelnor::database

namespace zelnor::json {

Status Codec<database::MediaEdit>::Encode(std::string& out, const database::MediaEdit& v,
                                          const WriteOptions& o) {
  return database::MediaEdit::JsonRecord().Encode(&v, out, o);
}

Status Codec<database::MediaEdit>::Decode(const Value& v, database::MediaEdit& out,
                                          DecodeState& st) {
  database::MediaEditWire wire;
  // The wire record starts from what out already holds, so a key absent from the JSON leaves its
  // field as it was. ExpectedVersion is not carried over.
  wire.MediaVersion = out.MediaVersion;
  wire.Language = out.Language;
  wire.AspectRatio = out.AspectRatio;
  wire.DurationSeconds = out.DurationSeconds;
  wire.DurationBucket = out.DurationBucket;
  if (Status s = database::MediaEditWire::JsonRecord().Decode(v, &wire, st); !s) {
    return Fail(s.error());
  }
  out.MediaVersion = std::move(wire.MediaVersion);
  // A number, null or other non-string becomes an empty text instead of failing the decode, so
  // SaveManualMedia judges it by its version comparison. Out is written only from here on, after
  // the whole record has decoded.
  out.ExpectedVersion = wire.ExpectedVersion.IsString() ? wire.ExpectedVersion.AsString() : "";
  out.Language = std::move(wire.Language);
  out.AspectRatio = std::move(wire.AspectRatio);
  out.DurationSeconds = std::move(wire.DurationSeconds);
  out.DurationBucket = std::move(wire.DurationBucket);
  return Ok();
}

}  // namespace zelnor::json
