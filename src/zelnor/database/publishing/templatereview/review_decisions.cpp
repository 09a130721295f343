/*
 * Builds what a reviewer sees of gallery templates and carries out one approval or rejection.
 * DecideGalleryReview opens the guard and a transaction, in which GalleryDecisionRun locks the
 * row, compares the reviewer's expectations with it, gathers the column changes in one map and
 * writes them with one update. On approval applyReviewLabels adds grades, tags and TV membership
 * to that map before the update. The read side, ReviewDetails, derives its version token and tags
 * through the same helpers as the decision, so what a reviewer sends back can be compared with the
 * locked row.
 */
#include "zelnor/database/publishing/templatereview/review_decisions.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templatereview/review_decisions_internal.h"
#include "zelnor/database/publishing/templates/guard.h"
#include "zelnor/database/publishing/templates/publication_content.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"

namespace zelnor::database {

// Applies a reviewer's labeling to the approval of live row t with review view view (whose media
// edit is stored on it): checks the labeling version, membership, grades and featured choice, puts
// the grades, membership flag, recognition columns and "tag" into updates, replaces the review tabs
// and checks the TV category. Plain errors of the kLabeling... texts, ErrTVInvalid,
// ErrTVCategoryRequired, the media edit's errors and database errors are returned.
Status applyReviewLabels(const orm::Session& tx, const Context& ctx, const TemplatesPO& t,
                         TemplatesPO& view, StringArray tags, const ReviewLabeling* labeling,
                         orm::ColumnMap& updates, int64_t actor, bool qualityRequired);

// The remark of the newest "reject" audit row (created_at, then id, descending) of each template
// of ids that has one, in one query; templates without one are absent.
Result<std::map<int64_t, std::string>> latestRejections(const orm::Session& s, const Context& ctx,
                                                        std::span<const int64_t> ids);

namespace {

// The two scales differ at the top: "featured" as a content grade or "premium" as a canvas grade
// ends in kInvalidQuality.
constexpr std::string_view kReviewContentGrades[] = {"premium", "high", "normal", "low"};
constexpr std::string_view kReviewCanvasGrades[] = {"featured", "high", "normal", "low"};

// The match is exact and case-sensitive. An empty string is not in the lists, so a grade that is
// present but empty is refused; it does not clear the stored one.
template <size_t N>
bool reviewGradeAllowed(const std::string& grade, const std::string_view (&allowed)[N]) {
  return std::find(std::begin(allowed), std::end(allowed), grade) != std::end(allowed);
}

// "rejected" counts as under review, so a rejected publication can still be approved later without
// a new submission.
bool underReview(std::string_view status) { return status == "pending" || status == "rejected"; }

// The entry of a per-template options map for id (keys are ids in decimal).
template <class V>
const V* reviewOption(const std::optional<std::map<std::string, V>>& map, int64_t id) {
  // An absent map and a missing key both give nullptr, so a caller that must tell them apart has
  // to test the optional itself. A returned pointer points into the map and lives as long as it
  // does.
  if (!map) return nullptr;
  auto it = map->find(std::to_string(id));
  return it == map->end() ? nullptr : &it->second;
}

// The steps of DecideGalleryReview inside its transaction.
struct GalleryDecisionRun {
  const Database& db;
  const Context& ctx;
  const orm::Session& tx;
  int64_t id;
  // Borrowed like the other references here, so the object must not outlive the transaction
  // callback that builds it.
  const GalleryDecision& d;

  Result<std::optional<GalleryReviewResult>> run() {
    TemplatesPO t;
    // The lock comes before the checks, so the values compared below are the ones the update
    // replaces. FOR NO KEY UPDATE holds off other writers of the row but still lets foreign key
    // checks against it pass.
    if (Status st = tx.Model<TemplatesPO>().Where("id = ?", id).ForNoKeyUpdate().First(ctx, &t);
        !st) {
      return Fail(st.error());
    }
    Result<TemplatesPO> view = LatestTemplatePublication(t);
    if (!view) return Fail(view.error());
    // This is the status of the review view. With a staged revision it can be "pending" while
    // t.Status is still "approved".
    const std::string status = view->Status;
    Result<std::string> token = reviewContentVersion(t);
    if (!token) return Fail(token.error());
    const ReviewLabeling* labeling = reviewOption(d.Options.Labeling, id);

    // A given but empty map is enough to make the decision strict, which is why has_value is
    // tested and not the entry for this id.
    const bool strict = d.RequireVersions || labeling != nullptr ||
                        d.Options.ExpectedVersions.has_value() ||
                        d.Options.ExpectedStatuses.has_value();
    if (strict) {
      // A missing entry is compared as an empty string. Labeling sent for an id without the status
      // seen for it is therefore refused, since an empty status never counts as under review.
      const std::string* version = reviewOption(d.Options.ExpectedVersions, id);
      const std::string* expectedStatus = reviewOption(d.Options.ExpectedStatuses, id);
      if ((version ? *version : std::string()) != *token) return Fail(ErrTemplateReviewChanged);
      if ((expectedStatus ? *expectedStatus : std::string()) != status) {
        return Fail(ErrTemplateReviewChanged);
      }
    }
    // Without strict checks the revision must match exactly, and an empty one means that nothing
    // staged was seen. In strict mode an empty revision is skipped, because the token of a staged
    // row is its revision id: with "r2" staged, version "r2" and no Revision pass here.
    if ((!strict || !d.Revision.empty()) && d.Revision != t.ReviewRevisionID) {
      return Fail(ErrTemplateReviewChanged);
    }
    if (!underReview(status)) return Fail(ErrTemplateReviewChanged);

    // Makes a repeated rejection harmless. If the newest recorded remark is "blurry", rejecting
    // again with "blurry" returns an empty optional before anything is written, while "too dark"
    // is a conflict. Approvals skip this block.
    if (!d.Approve && status == "rejected") {
      const int64_t ids[] = {id};
      Result<std::map<int64_t, std::string>> rejections = latestRejections(tx, ctx, ids);
      if (!rejections) return Fail(rejections.error());
      auto it = rejections->find(id);
      if (it == rejections->end() || it->second == d.Reason) {
        return std::optional<GalleryReviewResult>();
      }
      return Fail(ErrTemplateReviewChanged);
    }

    // One timestamp serves the row's review time and the audit record, so the two can be matched.
    const Time now = tx.Now().UTC();
    // Starts as the live flag. A rejected staged revision leaves it alone, so its audit record
    // shows the same value before and after.
    bool published = t.IsPublished;
    const bool staged = !t.ReviewRevisionID.empty();
    orm::ColumnMap updates{{"updated_at", now}};
    std::string action;
    std::string newStatus;
    if (d.Approve) {
      if (staged) {
        Result<TemplatePublicationContent> content = PublicationContent(*view);
        if (!content) return Fail(content.error());
        Result<orm::ColumnMap> live = content->updates();
        if (!live) return Fail(live.error());
        // This assignment replaces the whole map, so the review columns are cleared after it; set
        // earlier, they would be lost and the revision would stay staged.
        updates = std::move(*live);
        updates.Set("review_content", nullptr);
        updates.Set("review_status", "");
        updates.Set("review_revision_id", "");
      }
      StringArray tags = effectiveReviewTags(t, *view, d.Tags);
      // The reviewer's tags decide all but TV membership, which is taken from the tags that would
      // apply had the reviewer chosen none. If the submission carries the TV tag and Tags is
      // {"city"}, the result is "city" plus the TV tag. An explicit membership edit in the
      // labeling is applied afterwards and wins.
      if (d.PreserveBatchTV) {
        const bool had = TVHasTag(effectiveReviewTags(t, *view, std::nullopt));
        tags = TVTagsWith(tags, had);
      }
      // strict becomes qualityRequired here, so a strict approval of a TV member needs both
      // grades, while one without strict checks may leave them unset.
      if (Status st = applyReviewLabels(tx, ctx, t, *view, std::move(tags), labeling, updates,
                                        d.OperatorID, strict);
          !st) {
        return Fail(st.error());
      }
      // Approval follows the visibility in the submission, so a template can end up "approved"
      // with is_published false.
      published = view->PubliclyVisible;
      // Receives the map by pointer and so has to run before Updates sends it.
      if (Status st = RecordFirstPublication(tx, ctx, &updates, t, published, d.OperatorID, now);
          !st) {
        return Fail(st.error());
      }
      // A staged revision keeps the like count the live row has gathered.
      if (!staged && d.Likes) updates.Set("like_count", *d.Likes);
      action = "approve";
      newStatus = "approved";
    } else {
      // For a staged revision the rejection is noted in review_status alone. Content and revision
      // id stay in place, and the live row keeps its status, visibility and reviewer.
      if (staged) {
        updates.Set("review_status", "rejected");
      } else {
        published = false;
      }
      action = "reject";
      newStatus = "rejected";
    }
    // These columns describe the live row, so they are skipped when a staged revision is rejected;
    // writing them would take the version still being served out of publication.
    if (d.Approve || !staged) {
      updates.Set("status", newStatus);
      updates.Set("is_published", published);
      updates.Set("reviewed_by", d.OperatorID);
      updates.Set("reviewed_at", now);
    }
    Result<int64_t> n = tx.Model<TemplatesPO>().Where("id = ?", t.ID).Updates(ctx, updates);
    if (!n) return Fail(n.error());

    GalleryReviewResult result;
    result.CreatorID = t.UserID;
    TemplateAuditLogPO& audit = result.Audit;
    audit.TemplateID = t.ID;
    audit.Action = action;
    // The statuses are those of the publication under review, while the published flags are those
    // of the live row. Rejecting a revision of an approved template can thus record "pending" to
    // "rejected" with OldPublished and NewPublished both true.
    audit.OldStatus = status;
    audit.NewStatus = newStatus;
    audit.OldPublished = t.IsPublished;
    audit.NewPublished = published;
    audit.OperatorID = d.OperatorID;
    audit.OperatorName = d.OperatorName;
    audit.Remark = d.Reason;
    audit.CreatedAt = now;
    if (!d.Approve) {
      // Ties the rejection to the content that was judged, for example {"review_version":"r2"} for
      // staged revision "r2". A rejection of a first publication without strict checks carries no
      // such data.
      if (staged || strict) {
        Result<std::string> extra =
            json::Marshal(std::map<std::string, std::string>{{"review_version", *token}});
        if (!extra) return Fail(extra.error());
        audit.ExtraData = std::move(*extra);
      }
      // Inserted in the same transaction as the update, because latestRejections reads this row to
      // recognise a repeated rejection and to show its reason.
      if (Status inserted = tx.Create(ctx, &audit); !inserted) return Fail(inserted.error());
    }
    return std::optional<GalleryReviewResult>(std::move(result));
  }
};

}  // namespace

// ---- records
// ----------------------------------------------------------------------------------------

const json::Record<ReviewQuality>& ReviewQuality::JsonRecord() {
  // Built on first use, which C++ makes thread-safe, and deliberately never destroyed, so the
  // reference stays valid during shutdown. The other JsonRecord functions work the same way.
  static const auto& r = *new auto(json::Record<ReviewQuality>("ReviewQuality")
                                       .Field("content_quality", &ReviewQuality::Content)
                                       .Field("canvas_quality", &ReviewQuality::Canvas));
  return r;
}

const json::Record<ReviewClassification>& ReviewClassification::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<ReviewClassification>("ReviewClassification")
                    .Embed(&ReviewClassification::Edit)
                    .Field("featured_selected", &ReviewClassification::Featured));
  return r;
}

const json::Record<ReviewLabeling>& ReviewLabeling::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<ReviewLabeling>("ReviewLabeling")
                    .Field("expected_labeling_version", &ReviewLabeling::ExpectedLabelingVersion)
                    .Field("quality", &ReviewLabeling::Quality)
                    .Field("zelnor_tv", &ReviewLabeling::TV)
                    .Field("media_attributes", &ReviewLabeling::Media));
  return r;
}

const json::Record<ReviewOptions>& ReviewOptions::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<ReviewOptions>("ReviewOptions")
                    .Field("expected_review_statuses", &ReviewOptions::ExpectedStatuses)
                    .Field("expected_review_versions", &ReviewOptions::ExpectedVersions)
                    .Field("labeling_by_template", &ReviewOptions::Labeling));
  return r;
}

const json::Record<ReviewState>& ReviewState::JsonRecord() {
  // Quality and media are registered without kOmitEmpty, unlike the version and the rejection
  // reason.
  static const auto& r = *new auto(
      json::Record<ReviewState>("ReviewState")
          .Field("quality", &ReviewState::Quality)
          .Field("review_version", &ReviewState::ReviewVersion, json::kOmitEmpty)
          .Field("media_attributes", &ReviewState::Media)
          .Field("review_rejection_reason", &ReviewState::RejectionReason, json::kOmitEmpty));
  return r;
}

// The struct keyword is needed in the template argument because the function ReviewDetails in the
// same namespace hides the type name. Before :: the name is found without it, as lookup there
// ignores functions.
const json::Record<struct ReviewDetails>& ReviewDetails::JsonRecord() {
  // The key "LabelVersion" keeps the member's spelling, unlike the snake_case keys of the other
  // records, and readers depend on it as it stands.
  static const auto& r = *new auto(json::Record<struct ReviewDetails>("ReviewDetails")
                                       .Embed(&ReviewDetails::State)
                                       .Embed(&ReviewDetails::Labels)
                                       .Field("LabelVersion", &ReviewDetails::LabelVersion));
  return r;
}

// ---- reads
// ------------------------------------------------------------------------------------------

Result<std::string> reviewContentVersion(const TemplatesPO& t) {
  // A staged row needs no digest, since its revision id identifies the submission. For a first
  // publication the token is derived from the content fields and the media binding. Tags and
  // grades are not among the inputs, so relabeling alone does not make it stale; LabelVersion
  // covers those.
  if (!t.ReviewRevisionID.empty()) return t.ReviewRevisionID;
  Result<std::optional<PublicationMediaBinding>> binding = TemplateMediaBinding(t);
  if (!binding) return Fail(binding.error());
  // Stays absent for an empty snapshot, so having no snapshot is passed on differently from having
  // one.
  std::optional<std::string> remix;
  if (!t.RemixSnapshot.empty()) remix = Base64Encode(t.RemixSnapshot.text);
  return TVVersion(t.SourceType, t.SourceID, t.Name, t.Description, t.CoverPath, t.VideoCoverPath,
                   t.PreviewPath, t.AspectRatio, t.Category, t.PubliclyVisible, *binding, remix);
}

Result<std::string> ReviewContentVersion(const TemplatesPO& t) { return reviewContentVersion(t); }

// Picks the base tags first and settles TV membership second. With managed membership the live row
// decides it: if live lacks the TV tag, a submission or reviewer list that contains it loses it
// here.
StringArray effectiveReviewTags(const TemplatesPO& live, const TemplatesPO& view,
                                const std::optional<std::vector<std::string>>& tags) {
  StringArray base;
  // For a staged revision of an approved project the live tags win even over tags the reviewer
  // chose.
  if (live.SourceType == "project" && live.Status == "approved" && !live.ReviewRevisionID.empty()) {
    base = live.Tag;
  } else if (tags) {
    // A given but empty list is used as it is and does not fall back to the submitted tags.
    base = StringArray(*tags);
  } else {
    base = view.Tag;
  }
  if (!live.ZelnorTVMembershipManaged) return base;
  return TVTagsWith(base, TVHasTag(live.Tag));
}

// Reads grades and media from the row as passed, without going through LatestTemplatePublication
// as ReviewDetails does.
Result<ReviewState> SavedReviewState(const TemplatesPO& t) {
  Result<std::optional<GalleryMedia>> media = ReviewMedia(t);
  if (!media) return Fail(media.error());
  ReviewState state;
  state.Quality = {t.ContentQuality, t.CanvasQuality};
  state.Media = std::move(*media);
  return state;
}

Result<std::map<int64_t, std::string>> latestRejections(const orm::Session& s, const Context& ctx,
                                                        std::span<const int64_t> ids) {
  std::vector<std::tuple<int64_t, std::string>> rows;
  // The window numbers each template's rejections from 1, newest first, and the outer filter keeps
  // number 1. Of two rejections with equal created_at and ids 7 and 9, 9 is kept. The subquery is
  // needed because a window function cannot stand in WHERE.
  if (Status st = s.Scan(ctx, &rows,
                         "SELECT template_id, remark FROM (SELECT template_id, remark, "
                         "ROW_NUMBER() OVER (PARTITION BY template_id "
                         "ORDER BY created_at DESC, id DESC) AS position "
                         "FROM template_audit_logs WHERE action = ? "
                         "AND template_id = ANY(CAST(? AS bigint[]))) newest WHERE position = 1",
                         "reject", orm::Array(std::vector<int64_t>(ids.begin(), ids.end())));
      !st) {
    return Fail(st.error());
  }
  std::map<int64_t, std::string> out;
  for (auto& [id, remark] : rows) out[id] = std::move(remark);
  return out;
}

// Works in passes: state and labels per row, then the tab keys of all rows in one query, then the
// label versions that depend on those keys, and last the rejection reasons. An error in one row
// fails the whole call.
Result<std::map<int64_t, struct ReviewDetails>> ReviewDetails(const Database& db,
                                                              const Context& ctx,
                                                              std::span<const TemplatesPO> rows) {
  std::map<int64_t, struct ReviewDetails> out;
  if (rows.empty()) return out;
  std::vector<int64_t> ids;
  std::vector<int64_t> rejected;
  for (const TemplatesPO& row : rows) {
    Result<TemplatesPO> view = LatestTemplatePublication(row);
    if (!view) return Fail(view.error());
    Result<std::string> token = reviewContentVersion(row);
    if (!token) return Fail(token.error());
    // Media comes from the review view, so a staged revision shows its own, while the grades below
    // come from the live row.
    Result<std::optional<GalleryMedia>> media = ReviewMedia(*view);
    if (!media) return Fail(media.error());
    if (view->Status == "rejected") rejected.push_back(row.ID);
    const StringArray tags = effectiveReviewTags(row, *view, std::nullopt);
    // A template listed twice writes the same entry again. Its tab keys are not doubled, because
    // ANY returns a matching table row once however often the id occurs.
    struct ReviewDetails& details = out[row.ID];
    details.State.Quality = {row.ContentQuality, row.CanvasQuality};
    details.State.ReviewVersion = std::move(*token);
    details.State.Media = std::move(*media);
    details.Labels.Included = TVHasTag(tags);
    // A canvas grade of "featured" on a template outside the TV selection does not count as
    // featured.
    details.Labels.Featured = details.Labels.Included && row.CanvasQuality == "featured";
    details.Labels.TabKeys.clear();
    ids.push_back(row.ID);
  }
  std::vector<std::tuple<int64_t, std::string>> members;
  // The order by tab_key matters beyond display: the keys go into the label version in this order,
  // so an unsorted result could change the version of unchanged labels.
  if (Status st = db.DB.Scan(ctx, &members,
                             "SELECT template_id, tab_key FROM gallery_zelnor_tv_template_tabs "
                             "WHERE template_id = ANY(CAST(? AS bigint[])) AND is_member "
                             "ORDER BY template_id, tab_key",
                             orm::Array(ids));
      !st) {
    return Fail(st.error());
  }
  for (auto& [id, key] : members) {
    auto it = out.find(id);
    if (it != out.end()) it->second.Labels.TabKeys.push_back(std::move(key));
  }
  // A second loop, since TabKeys has only now been filled. The version uses the live row's own
  // tags and not the effective ones, and it has to agree with ReadTVLabeling, whose version
  // applyReviewLabels compares with it.
  for (const TemplatesPO& row : rows) {
    struct ReviewDetails& details = out[row.ID];
    const std::vector<std::string>& rowTags = row.Tag;
    details.LabelVersion = TVVersion(rowTags, row.ZelnorTVMembershipManaged, row.ContentQuality,
                                     row.CanvasQuality, details.Labels.TabKeys);
  }
  if (!rejected.empty()) {
    Result<std::map<int64_t, std::string>> reasons = latestRejections(db.DB, ctx, rejected);
    if (!reasons) return Fail(reasons.error());
    for (auto& [id, remark] : *reasons) out[id].State.RejectionReason = std::move(remark);
  }
  return out;
}

// ---- labeling
// ---------------------------------------------------------------------------------------

Status applyReviewLabels(const orm::Session& tx, const Context& ctx, const TemplatesPO& t,
                         TemplatesPO& view, StringArray tags, const ReviewLabeling* labeling,
                         orm::ColumnMap& updates, int64_t actor, bool qualityRequired) {
  // These two follow the grades as they will stand after the update: the stored ones, replaced by
  // the labeling's. The checks at the end need that final state.
  std::optional<std::string> content = t.ContentQuality;
  std::optional<std::string> canvas = t.CanvasQuality;
  if (labeling != nullptr) {
    Result<TVLabeling> live = ReadTVLabeling(tx, ctx, t);
    if (!live) return Fail(live.error());
    // Compared before anything is changed, so labels edited since the reviewer loaded them are not
    // overwritten.
    if (labeling->ExpectedLabelingVersion != live->Version) {
      return Error::New(std::string(kLabelingChanged));
    }
    const TVLabelEdit& edit = labeling->TV.Edit;
    // An empty membership leaves the TV tag as it is. An explicit choice also marks the membership
    // as managed, after which effectiveReviewTags takes it from the live row.
    if (!edit.Membership.empty()) {
      if (edit.Membership != "include" && edit.Membership != "exclude") return ErrTVInvalid;
      tags = TVTagsWith(tags, edit.Membership == "include");
      updates.Set("zelnor_tv_membership_managed", true);
    }
    if (const std::optional<std::string>& grade = labeling->Quality.Content; grade) {
      if (!reviewGradeAllowed(*grade, kReviewContentGrades)) {
        return Error::New(std::string(kInvalidQuality));
      }
      updates.Set("content_quality", *grade);
      content = grade;
    }
    if (const std::optional<std::string>& grade = labeling->Quality.Canvas; grade) {
      if (!reviewGradeAllowed(*grade, kReviewCanvasGrades)) {
        return Error::New(std::string(kInvalidQuality));
      }
      updates.Set("canvas_quality", *grade);
      canvas = grade;
    }
    const std::optional<bool>& featured = labeling->TV.Featured;
    // Checked after the membership edit, so "include" and tab keys may arrive together, while
    // "exclude" with tab keys is refused. Even a featured choice of false needs membership.
    if (!TVHasTag(tags) && (edit.TabKeys || featured)) {
      return Error::New(std::string(kTVTabRequiresParent));
    }
    // The choice and the final canvas grade must agree. True without a new grade sets "featured";
    // true with "high" is a conflict. False while "featured" is stored is also a conflict unless
    // the labeling brings another canvas grade.
    if (featured) {
      if (*featured && !labeling->Quality.Canvas) {
        updates.Set("canvas_quality", "featured");
        canvas = "featured";
      }
      if ((canvas == "featured") != *featured) {
        return Error::New(std::string(kFeaturedClassificationConflict));
      }
    }
    // Writes its rows directly and not through updates, so it relies on sharing the transaction
    // with the later row update.
    if (edit.TabKeys) {
      if (Status st = ReplaceTVReviewTabs(tx, ctx, t.ID, edit.TabKeys, actor); !st) {
        return Fail(st.error());
      }
    }
    const MediaEdit* media = labeling->Media ? &*labeling->Media : nullptr;
    if (Status st = SaveManualMedia(view, media, actor, tx.Now().UTC()); !st) {
      return Fail(st.error());
    }
    // The edit was stored on view, which is a copy in memory and is not saved itself. Its
    // recognition columns have to be carried over into updates to reach the row.
    if (media != nullptr) {
      Result<VideoRecognition> r = Recognition(view);
      if (!r) return Fail(r.error());
      Result<orm::ColumnMap> cols = RecognitionColumns(*r);
      if (!cols) return Fail(cols.error());
      for (const auto& [column, value] : cols->items()) updates.Set(column, value);
    }
  }
  // Tests the final tags and grades, so a grade stored earlier satisfies it as well as one sent
  // now.
  if (qualityRequired && TVHasTag(tags) && (!content || !canvas)) {
    return Error::New(std::string(kQualityRequired));
  }
  // Set even without a labeling, since the tags may come from the reviewer or the submission. The
  // category check comes last because it needs the final tags and canvas grade and runs after the
  // tabs were replaced.
  updates.Set("tag", tags);
  return RequireTVCategory(tx, ctx, t.ID, tags, canvas);
}

// ---- the decision
// -----------------------------------------------------------------------------------

Result<std::optional<GalleryReviewResult>> DecideGalleryReview(const Database& db,
                                                               const Context& ctx, int64_t id,
                                                               const GalleryDecision& d) {
  // Kept outside both callbacks because they can return only a Status.
  std::optional<GalleryReviewResult> result;
  Status st =
      WithStoredTemplateAccountDeletionWrite(db, ctx, id, [&](const Database& guarded) -> Status {
        // Uses the handle the guard passes in, not db, so that the transaction runs through the
        // guard.
        return guarded.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
          GalleryDecisionRun decision{guarded, ctx, tx, id, d};
          Result<std::optional<GalleryReviewResult>> r = decision.run();
          if (!r) return Fail(r.error());
          result = std::move(*r);
          return Ok();
        });
      });
  // The status is tested before the result is used: the callback may have filled result although
  // the transaction or the guard failed afterwards.
  if (!st) return Fail(st.error());
  return result;
}

}  // namespace zelnor::database
