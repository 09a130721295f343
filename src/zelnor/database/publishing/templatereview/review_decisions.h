// Reviewers' decisions on gallery publications: what a reviewer is shown of a publication under
// review (its review version token, the live labels and their version, the media of the review
// view, the last rejection reason), how a reviewer's labeling is applied, and the decision itself.
//
// A publication under review is either a first publication (the live row itself, status "pending"
// or "rejected", nothing staged) or a staged revision (review_content with review_status "pending"
// or "rejected" and a review_revision_id; the live row keeps serving until approval). The review
// view is LatestTemplatePublication of the row (publication_content.h).
//
//   GalleryDecision d{.Approve = true, .OperatorID = 3, .Revision = row.ReviewRevisionID};
//   Result<std::optional<GalleryReviewResult>> r = DecideGalleryReview(db, ctx, id, d);
//   if (r && *r && d.Approve) CreateTemplateAuditLog(db, ctx, &(*r)->Audit);  // the caller's
//
// Lock order of a decision: with the account-deletion guard on, the guard's shared fence locks and
// project reads first (guard.h); then the template row FOR NO KEY UPDATE; then the TV catalog key
// "gallery/zelnor_tv/catalog" shared (ReplaceTVReviewTabs, RequireTVCategory). Recognition writes
// (recognition_queue.h) lock the same row FOR UPDATE first, so the two serialise on the row.
//
// Review decisions and the recognition queue (review_decisions.h, recognition_queue.h).
// DecideGalleryReview runs in WithStoredTemplateAccountDeletionWrite: the row FOR NO KEY UPDATE,
// the checks, the labeling (catalog lock via ReplaceTVReviewTabs, RequireTVCategory), the checked
// Updates; a rejection inserts its audit row, an approval returns it unstored (id 0) for the
// caller, so a host that stops before storing it loses it. Recognition writes lock the row FOR
// UPDATE and write plain column updates, so they serialise with decisions. PendingReviewMedia is
// one keyset query (row-value cursor) over the UNION of live and staged triples.
//
// Benchmark: bench/recognition_queue_bench (what it measures and its figures: bench/README.md).
//
// The family: the review of gallery templates (this header, recognition_queue.h, moderation.h),
// above the template store (publishing/templates: the rows, the guard, publication and the TV
// labels it reuses). Its writers lock in the template store's order (templates.h): the guard's
// fence keys, the template row, then the TV catalogue key. Its sweep rows run with the template
// store's sweeps, on the same seeded rows and fixtures (publishing/templates' atomicity_sweep_test
// and sweeps_test link this family):
// sweep atomicity: none, its writes are rows of publishing/templates' AtomicitySweep
// sweep text: none, its text parameters are rows of publishing/templates' TextSweep
// sweep lockorder: group publishing/templates
// sweep idlist: exempt GetTemplateReviewSnapshots, a row of publishing/templates' IdListSweep
// sweep paging: exempt ListTemplatesMissingAspectRatio, a row of publishing/templates' PagingSweep
// sweep plan: exempt ListTemplatesMissingAspectRatio, a row of publishing/templates' PlanSweep
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templaterecords/string_array.h"
#include "zelnor/database/publishing/templates/media_recognition.h"
#include "zelnor/database/publishing/templates/records.h"
#include "zelnor/database/publishing/templates/tv_labels.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Quality classes; absent: unchanged (in a labeling) or not set (in a state).
struct ReviewQuality {
  std::optional<std::string> Content;  // "content_quality": premium, high, normal, low
  std::optional<std::string> Canvas;   // "canvas_quality": featured, high, normal, low

  static const json::Record<ReviewQuality>& JsonRecord();
};

// The TV classification a reviewer chooses: the label edit ("membership", "tab_keys") and the
// featured choice.
struct ReviewClassification {
  TVLabelEdit Edit;              // embedded
  std::optional<bool> Featured;  // "featured_selected"; absent: no choice

  static const json::Record<ReviewClassification>& JsonRecord();
};

// Labeling applied together with an approval.
struct ReviewLabeling {
  std::string ExpectedLabelingVersion;  // the LabelVersion of ReviewDetails the reviewer saw
  ReviewQuality Quality;
  ReviewClassification TV;         // "zelnor_tv"
  std::optional<MediaEdit> Media;  // "media_attributes"

  static const json::Record<ReviewLabeling>& JsonRecord();
};

// A reviewer's expectations per template, keyed by the template id in decimal. An absent map and
// a given empty map differ: any given map makes the decision strict.
struct ReviewOptions {
  std::optional<std::map<std::string, std::string>> ExpectedStatuses;  // review view status seen
  std::optional<std::map<std::string, std::string>> ExpectedVersions;  // review version token seen
  std::optional<std::map<std::string, ReviewLabeling>> Labeling;

  static const json::Record<ReviewOptions>& JsonRecord();
};

// The input of DecideGalleryReview.
struct GalleryDecision {
  bool Approve = false;  // reject when false
  int64_t OperatorID = 0;
  std::string OperatorName;
  std::string Reason;    // the remark; for a rejection its reason
  std::string Revision;  // the review revision id the reviewer saw
  // Keep the TV membership the submission or the live row already has, whatever Tags say.
  bool PreserveBatchTV = false;
  bool RequireVersions = false;  // strict checks even without options
  std::optional<int64_t> Likes;  // like count of an approved first publication
  // Tags chosen by the reviewer; absent: the submitted tags; an empty list is a choice.
  std::optional<std::vector<std::string>> Tags;
  ReviewOptions Options;
};

// What a reviewer is shown of one template.
struct ReviewState {
  ReviewQuality Quality;                       // the live row's grades
  std::string ReviewVersion;                   // left out when empty
  std::optional<GalleryMedia> Media;           // null without media
  std::optional<std::string> RejectionReason;  // left out when absent

  static const json::Record<ReviewState>& JsonRecord();
};

// The state with the live labels and their labeling version (the version ReadTVLabeling gives).
struct ReviewDetails {
  ReviewState State;  // embedded
  TVLabels Labels;    // embedded: "included", "featured_selected", "tab_keys"
  std::string LabelVersion;

  static const json::Record<ReviewDetails>& JsonRecord();
};

struct GalleryReviewResult {
  int64_t CreatorID = 0;  // the template's owner
  TemplateAuditLogPO Audit;
};

// The plain error texts of a labeling, compared by text.
inline constexpr std::string_view kLabelingChanged = "LABELING_CHANGED";
inline constexpr std::string_view kInvalidQuality = "INVALID_QUALITY";
inline constexpr std::string_view kTVTabRequiresParent = "ZELNOR_TV_TAB_REQUIRES_PARENT";
inline constexpr std::string_view kFeaturedClassificationConflict =
    "FEATURED_CLASSIFICATION_CONFLICT";
inline constexpr std::string_view kQualityRequired = "QUALITY_REQUIRED";

Result<std::string> ReviewContentVersion(const TemplatesPO& t);

// t's grades and media; no review version and no rejection reason.
Result<ReviewState> SavedReviewState(const TemplatesPO& t);

// The review details of rows by template id, read outside a transaction without locks: one query
// of the TV memberships, and one of the latest rejections when a review view is rejected. An
// empty list sends nothing.
Result<std::map<int64_t, struct ReviewDetails>> ReviewDetails(const Database& db,
                                                              const Context& ctx,
                                                              std::span<const TemplatesPO> rows);

// Approves or rejects the publication under review of template id in one transaction under the
// template's account-deletion guard. Stale expectations, another revision, a status that is not
// under review and a second rejection with another reason are ErrTemplateReviewChanged. A second
// rejection with the same reason (or without a recorded rejection) writes nothing and returns no
// result. A rejection's audit row is inserted (its id set); an approval's audit record is
// returned unstored with id 0 and storing it is the caller's: a host that stops after the commit
// and before storing it loses the record.
Result<std::optional<GalleryReviewResult>> DecideGalleryReview(const Database& db,
                                                               const Context& ctx, int64_t id,
                                                               const GalleryDecision& d);

}  // namespace zelnor::database
