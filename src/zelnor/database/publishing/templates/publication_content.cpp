/*
 * Moves a template's publishable content between the row (TemplatesPO), the staged JSON in
 * review_content and the column map of an update. PublicationContent reads a row into the struct,
 * updates() turns the struct into columns, and LatestTemplatePublication lays the staged JSON over
 * a copy of the row. An upload time belongs to a media file, so sameWorkFile decides whether
 * submittedFileTime and LatestTemplatePublication may carry an earlier time over.
 * recordPrivateApproval and RecordFirstPublication share state through the audit log: the row that
 * the first writes is what the second later looks up before it dates a public approval.
 */
#include "zelnor/database/publishing/templates/publication_content.h"

#include <algorithm>
#include <utility>

#include "zelnor/database/publishing/templates/publication_content_internal.h"
#include "zelnor/database/publishing/templates/records.h"

namespace zelnor::database {

// The order of the Field calls is the key order of the marshalled text. Just media_uploaded_at is
// left out when empty; an absent binding is still written, as "media_binding":null.
const json::Record<TemplatePublicationContent>& TemplatePublicationContent::JsonRecord() {
  using C = TemplatePublicationContent;
  // Built once, in the thread-safe initialisation of a local static, and not destroyed, so the
  // reference stays valid during process exit.
  static const auto& r =
      *new auto(json::Record<C>("TemplatePublicationContent")
                    .Field("media_uploaded_at", &C::MediaUploadedAt, json::kOmitEmpty)
                    .Field("media_binding", &C::MediaBinding)
                    .Field("video_recognition", &C::VideoRecognition)
                    .Field("name", &C::Name)
                    .Field("description", &C::Description)
                    .Field("cover_path", &C::CoverPath)
                    .Field("video_cover_path", &C::VideoCoverPath)
                    .Field("preview_path", &C::PreviewPath)
                    .Field("aspect_ratio", &C::AspectRatio)
                    .Field("category", &C::Category)
                    .Field("tags", &C::Tags)
                    .Field("remix_snapshot", &C::RemixSnapshot)
                    .Field("publicly_visible", &C::PubliclyVisible));
  return r;
}

namespace {

// The binding as the column stores it: its JSON text, or an empty column for none.
Result<orm::Json> publicationBindingColumn(const std::optional<PublicationMediaBinding>& binding) {
  if (!binding) return orm::Json();
  Result<std::string> text = json::Marshal(*binding);
  if (!text) return Fail(Errorf("encode publication media binding: %w", text.error()));
  return orm::Json(std::move(*text));
}

// An exact, case-sensitive match on a whole tag: "zelnor_tv_2" does not count.
bool publicationHasTVTag(const std::vector<std::string>& tags) {
  return std::find(tags.begin(), tags.end(), "zelnor_tv") != tags.end();
}

}  // namespace

Result<orm::ColumnMap> TemplatePublicationContent::updates() const {
  // Both encodings that can fail run before the map is filled, so a caller gets a full map or an
  // error.
  Result<orm::Json> binding = publicationBindingColumn(MediaBinding);
  if (!binding) return Fail(binding.error());
  Result<orm::ColumnMap> video = RecognitionColumns(VideoRecognition);
  if (!video) return Fail(video.error());
  orm::ColumnMap m;
  m.Set("publication_media_binding", *binding);  // NULL when empty
  m.Set("name", std::string_view(Name));
  m.Set("description", std::string_view(Description));
  m.Set("cover_path", std::string_view(CoverPath));
  m.Set("video_cover_path", std::string_view(VideoCoverPath));
  m.Set("preview_path", std::string_view(PreviewPath));
  m.Set("aspect_ratio", std::string_view(AspectRatio));
  m.Set("category", std::string_view(Category));
  m.Set("tag", StringArray(Tags));
  m.Set("remix_snapshot", orm::Json(RemixSnapshot.bytes));  // NULL when empty
  m.Set("publicly_visible", PubliclyVisible);
  // The recognition columns go in after publicly_visible and before media_uploaded_at, the order
  // in which the map is read back.
  for (const auto& [column, value] : video->items()) m.Set(column, value);
  // Set without a check for an absent time, so the update names this column in either case.
  m.Set("media_uploaded_at", MediaUploadedAt);
  return m;
}

Result<TemplatePublicationContent> PublicationContent(const TemplatesPO& t) {
  Result<std::optional<PublicationMediaBinding>> binding = TemplateMediaBinding(t);
  if (!binding) return Fail(binding.error());
  Result<database::VideoRecognition> video = Recognition(t);
  if (!video) return Fail(video.error());
  TemplatePublicationContent c;
  c.MediaUploadedAt = t.MediaUploadedAt;
  c.MediaBinding = std::move(*binding);
  c.VideoRecognition = std::move(*video);
  c.Name = t.Name;
  c.Description = t.Description;
  c.CoverPath = t.CoverPath;
  c.VideoCoverPath = t.VideoCoverPath;
  c.PreviewPath = t.PreviewPath;
  c.AspectRatio = t.AspectRatio;
  c.Category = t.Category;
  c.Tags = t.Tag;
  // The stored text is wrapped without being parsed, so a number such as 9007199254740993 keeps
  // all its digits.
  c.RemixSnapshot = json::RawJSON{t.RemixSnapshot.text};
  c.PubliclyVisible = t.PubliclyVisible;
  return c;
}

Result<TemplatesPO> LatestTemplatePublication(const TemplatesPO& t) {
  // Starting from a full copy keeps the fields that are no content, such as the id and the source,
  // at their live values.
  TemplatesPO latest = t;
  if (t.ReviewContent.empty()) return latest;
  TemplatePublicationContent c;
  if (Status st = json::Unmarshal(t.ReviewContent.text, &c); !st) return Fail(st.error());
  Result<orm::Json> binding = publicationBindingColumn(c.MediaBinding);
  if (!binding) return Fail(binding.error());
  latest.PublicationMediaBinding = std::move(*binding);
  const database::VideoRecognition& r = c.VideoRecognition;
  latest.VideoDurationSeconds = r.Values.DurationSeconds;
  latest.VideoLanguage = r.Values.Language;
  latest.VideoAspectRatio = r.Values.AspectRatio;
  if (!r.Status.empty()) latest.VideoRecognitionStatus = r.Status;
  if (r.Meta.Generation != 0 || (r.Meta.Sources && !r.Meta.Sources->empty())) {
    Result<std::string> meta = json::Marshal(r.Meta);
    if (!meta) return Fail(meta.error());
    latest.VideoRecognitionMeta = orm::Json(std::move(*meta));
  }
  latest.Name = c.Name;
  latest.Description = c.Description;
  latest.CoverPath = c.CoverPath;
  latest.VideoCoverPath = c.VideoCoverPath;
  latest.PreviewPath = c.PreviewPath;
  latest.AspectRatio = c.AspectRatio;
  latest.Category = c.Category;
  latest.Tag = StringArray(c.Tags);
  latest.RemixSnapshot = orm::Json(c.RemixSnapshot.bytes);
  latest.PubliclyVisible = c.PubliclyVisible;
  latest.Status = t.ReviewStatus;
  latest.MediaUploadedAt = c.MediaUploadedAt;
  // This runs after the content is copied because sameWorkFile reads latest's binding and preview
  // path. With a live row at "/a", a staged "/a" without a time takes the live time, while a
  // staged "/other" stays without one.
  if (!latest.MediaUploadedAt) {
    Result<bool> same = sameWorkFile(latest, t);
    if (!same) return Fail(same.error());
    if (*same) latest.MediaUploadedAt = t.MediaUploadedAt;
  }
  return latest;
}

// The key of t's media file: its binding's object key, else its preview path, else its source id
// for a template not made from a project; "" for none.
Result<std::string> templateFileKey(const TemplatesPO& t) {
  Result<std::optional<PublicationMediaBinding>> b = TemplateMediaBinding(t);
  if (!b) return Fail(b.error());
  // A binding with an empty object key falls through to the preview path, as a missing binding
  // does.
  if (*b && !(*b)->ObjectKey.empty()) return (*b)->ObjectKey;
  if (!t.PreviewPath.empty()) return t.PreviewPath;
  if (t.SourceType != "project") return t.SourceID;
  return std::string();
}

Result<bool> sameWorkFile(const TemplatesPO& a, const TemplatesPO& b) {
  // The source type of a alone is looked at, so the argument order matters when the types differ;
  // the callers in this file pass the newer row first.
  if (a.SourceType != "project" && a.PreviewPath != b.PreviewPath) return false;
  Result<std::string> va = TemplateMediaVersion(a);
  if (!va) return Fail(va.error());
  Result<std::string> vb = TemplateMediaVersion(b);
  if (!vb) return Fail(vb.error());
  // This step must come before the preview comparison: two project rows at "/a" with versions "v1"
  // and "v2" hold different files. When one side has no version, the later steps decide.
  if (!va->empty() && !vb->empty()) return *va == *vb;
  if (!a.PreviewPath.empty() && a.PreviewPath == b.PreviewPath) return true;
  Result<std::string> ka = templateFileKey(a);
  if (!ka) return Fail(ka.error());
  Result<std::string> kb = templateFileKey(b);
  if (!kb) return Fail(kb.error());
  return *ka == *kb;
}

Result<std::optional<Time>> submittedFileTime(const TemplatesPO& next, const TemplatesPO* latest,
                                              const TemplatesPO* live,
                                              const std::optional<Time>& proposed, Time now) {
  Result<std::string> key = templateFileKey(next);
  if (!key) return Fail(key.error());
  Result<std::string> version = TemplateMediaVersion(next);
  if (!version) return Fail(version.error());
  // Without a file there is nothing to date, so even a valid proposed time is dropped.
  if (key->empty() && version->empty()) return std::optional<Time>();
  // A time equal to now is taken. A later one is no error: it is passed over, and the earlier rows
  // are asked instead.
  if (proposed && !proposed->IsZero() && !proposed->After(now)) {
    return std::optional<Time>(proposed->UTC());
  }
  for (const TemplatesPO* earlier : {latest, live}) {
    if (earlier == nullptr) continue;
    Result<bool> same = sameWorkFile(next, *earlier);
    if (!same) return Fail(same.error());
    // The first row with the same file ends the search even when it has no time itself, so live is
    // not asked after a match with latest.
    if (*same) return earlier->MediaUploadedAt;
  }
  return std::optional<Time>();
}

Status initializePublication(TemplatesPO* t, bool visible, std::string_view queue, Time now) {
  TemplatesPO next = *t;
  // The demotion comes before the first-publication check below, so a demoted template gets no
  // first date. An unset CanvasQuality also differs from "featured" and demotes.
  if (next.Status == "approved" && publicationHasTVTag(next.Tag) &&
      next.CanvasQuality != "featured") {
    next.Status = "pending";
    next.IsPublished = false;
  }
  if (Status st = PrepareReviewMedia(next, nullptr, queue); !st) return Fail(st.error());
  // With no earlier rows to compare, the result is the proposed time or none; a time after now is
  // dropped.
  Result<std::optional<Time>> uploaded =
      submittedFileTime(next, nullptr, nullptr, next.MediaUploadedAt, now);
  if (!uploaded) return Fail(uploaded.error());
  next.MediaUploadedAt = *uploaded;
  if (visible && next.IsPublished && next.Status == "approved") next.FirstPublishedAt = now;
  *t = std::move(next);
  return Ok();
}
Status recordPrivateApproval(const orm::Session& tx, const Context& ctx, int64_t templateID,
                             int64_t operatorID, Time now) {
  TemplateAuditLogPO log;
  log.TemplateID = templateID;
  log.Action = "approve";
  log.NewStatus = "approved";
  log.NewPublished = false;
  log.OperatorID = operatorID;
  // RecordFirstPublication searches for this remark together with the action and new_published, so
  // these values must stay in step with its query.
  log.Remark = std::string(kInitialPrivateAuthorVersion);
  log.CreatedAt = now;
  return tx.Create(ctx, &log);
}

Status RecordFirstPublication(const orm::Session& tx, const Context& ctx, orm::ColumnMap* changes,
                              const TemplatesPO& previous, bool visible, int64_t operatorID,
                              Time now) {
  const bool initialReview = previous.Status == "pending" || previous.Status == "rejected";
  // One sign of an earlier publication, either date or the published flag, is enough to rule out a
  // first one.
  const bool neverPublished =
      !previous.FirstPublishedAt && !previous.LastPublishedAt && !previous.IsPublished;
  if (visible) {
    if (!neverPublished) return Ok();
    if (!initialReview) {
      bool privateFirst = false;
      // The query runs on tx, so it also sees an audit row written earlier in the same
      // transaction. One matching row is enough.
      Result<bool> row =
          tx.ScanRow(ctx, &privateFirst,
                     "SELECT EXISTS(SELECT 1 FROM template_audit_logs WHERE template_id=? AND "
                     "action='approve' AND new_published=false AND remark=?)",
                     previous.ID, kInitialPrivateAuthorVersion);
      if (!row) return Fail(row.error());
      // An approved template without such a row is left undated, and the call still succeeds.
      if (!privateFirst) return Ok();
    }
    changes->Set("first_published_at", now);
    return Ok();
  }
  // Once a private version is approved, the next call sees the status "approved" and writes no
  // second row.
  if (initialReview && neverPublished) {
    return recordPrivateApproval(tx, ctx, previous.ID, operatorID, now);
  }
  return Ok();
}

}  // namespace zelnor::database
