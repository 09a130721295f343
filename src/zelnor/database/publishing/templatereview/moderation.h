// The lifecycle of a template outside publication and staged review: direct edits, the author's
// take-down, return and deletion, and the moderators' actions on templates without a staged
// revision (approval, batch rejection, removal from and return to the gallery, manual order), with
// two lookups by source.
//
// Moderation states of a template without a staged revision (status, is_published):
//   pending or rejected -> approved, listed when publicly visible     ApproveTemplate
//   any -> rejected, not listed                                        BatchRejectTemplates
//   any -> unlisted, not listed                                        UnpublishTemplate
//   the caller's unlisted -> approved, listed                          RepublishTemplate
//   approved -> approved, not listed -> approved, listed               Remove/RestoreTemplateToGallery
//   any -> soft-deleted (by the author) -> gone                        DeleteTemplate, HardDeleteTemplate
// Republish and restore set is_published without reading publicly_visible: a private template
// returns with is_published true and stays out of the public listings, which also require
// publicly_visible.
//
// Writes that can put content in public (UpdateTemplate, RepublishTemplate, ApproveTemplate,
// RestoreTemplateToGallery) run inside WithStoredTemplateAccountDeletionWrite (guard.h); the
// take-downs and deletions do not. Every operation sees only live rows but HardDeleteTemplate.
//
// Lock order: the guard's fence locks, then the template row (FOR NO KEY UPDATE, or FOR UPDATE for
// an edit of preview_path), then the TV catalogue's shared lock (RequireTVCategory).
// BatchUpdateTemplateSortOrder updates its rows in ascending id, and BatchRejectTemplates locks its
// rows in ascending id before its one UPDATE, so overlapping batches never wait on each other in a
// circle.
//
// This header with admin_listing.h, creator_statistics.h and community.h makes the moderation,
// administration and community pages. Update maps go through the session's checked Updates.
// Approval and batch rejection take the session clock once; a batch rejection is one conditional
// UPDATE (its rows locked in ascending id by a sub-select) whose row count must equal the ids given
// (else ErrTemplateReviewChanged, nothing kept) and its audit rows go 100 a statement in the same
// transaction. HardDeleteTemplate returns a failed child delete (likes, copies) after its warning
// instead of going on. Overlapping sort-order batches queue on their lowest common row, as do
// overlapping rejections (moderation_test.cpp forces both).
//
// The administration filter (applyAdminTemplateFilters, conditions in a fixed order, the order from
// a fixed table, keywords not escaped) also builds the creator publication statistics, whose
// certified cohort (creatorPublicationCohort: users created before the end, certified at now) is a
// sub-select on a fresh statement; so templates links accounts/creators (never the other way), and
// operations/gatewayops for gatewayOperationsAggregateTime. The community like toggle locks the
// template row FOR UPDATE before the like row, in one transaction with the counter, so toggles of
// one template queue (community_test.cpp forces it); the durations read projects and storyboards in
// two statements at most. The community search is not escaped (its % and _ are wildcards).
//
// Benchmark: bench/moderation_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/records.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// The moderation view of one template.
struct TemplateReviewSnapshot {
  std::string ReviewRevisionID;  // review_revision_id ("" when NULL)
  int64_t ID = 0;                // id
  std::string Status;            // status
  bool IsPublished = false;      // is_published

  static const orm::Schema& OrmSchema();
};

// Guarded direct update of the live columns of template id. The guard covers the template as
// stored and as changes leave it (a new user_id, source_type or source_id). Without "preview_path"
// the row is updated with changes; with it, one transaction reads the row FOR UPDATE and, for a
// project template whose preview path changes while it has a media binding, drops the binding and
// restarts its recognition (InvalidateChangedProjectMedia) before the update. Columns are checked
// against TemplatesPO before any statement; updated_at is set unless changes name it.
Status UpdateTemplate(const Database& db, const Context& ctx, int64_t id,
                      const orm::ColumnMap& changes);

// Approved or pending templates whose aspect_ratio is NULL or '', ascending id; limit and offset
// apply when above 0. A page reads the templates without a ratio through
// kTemplatesMissingAspectRatioIndexSQL (the host's migration builds it; the tests do too).
inline constexpr std::string_view kTemplatesMissingAspectRatioIndexSQL =
    "CREATE INDEX IF NOT EXISTS idx_templates_missing_aspect_ratio ON templates (id) WHERE "
    "(aspect_ratio IS NULL OR aspect_ratio = '') AND deleted_at IS NULL";
Result<std::vector<TemplatesPO>> ListTemplatesMissingAspectRatio(const Database& db,
                                                                 const Context& ctx, int limit,
                                                                 int offset);

// UpdateTemplate with the single change aspect_ratio.
Status UpdateTemplateAspectRatio(const Database& db, const Context& ctx, int64_t id,
                                 std::string_view aspectRatio);

// The author's take-down: status "unlisted", is_published false. No row: no error.
Status UnpublishTemplate(const Database& db, const Context& ctx, int64_t id);

// Guarded return of the user's unlisted template: status "approved", is_published true. A template
// of another user or in another state changes nothing and is no error.
Status RepublishTemplate(const Database& db, const Context& ctx, int64_t id, int64_t userID);

// Soft delete of the user's template. No row: no error.
Status DeleteTemplate(const Database& db, const Context& ctx, int64_t id, int64_t userID);

// Physical removal of template id (soft-deleted or not) with its likes and copies, in one
// transaction that locks the template row first (FOR UPDATE, before its likes, as the like toggle
// does); its TV memberships and pins go with it through their cascading key. A failed delete of
// the likes or of the copies is logged as a warning and returned: nothing is deleted.
Status HardDeleteTemplate(const Database& db, const Context& ctx, int64_t id);

// The template with this source, lowest id first; none when there is none. A blank source id
// answers none without a statement.
Result<std::optional<TemplatesPO>> GetTemplateBySourceID(const Database& db, const Context& ctx,
                                                         std::string_view sourceType,
                                                         std::string_view sourceID);

// Whether a published template was made from project projectID. A blank id answers false
// without a statement.
Result<bool> IsPublicTemplateSourceProject(const Database& db, const Context& ctx,
                                           std::string_view projectID);

// Guarded approval of a pending or rejected template without a staged revision, at the process
// clock's now: status "approved", is_published = the row's publicly_visible, reviewed_at and
// reviewed_by, first_published_at set when a public template is published for the first time,
// like_count when likeCount is given, tag when tags is given (the TV tag kept as the channel
// manages it), after the TV category check. A template in another state or with a staged
// revision is ErrTemplateReviewChanged.
Status ApproveTemplate(const Database& db, const Context& ctx, int64_t id, int64_t reviewerID,
                       std::optional<int64_t> likeCount = std::nullopt,
                       const std::optional<std::vector<std::string>>& tags = std::nullopt);

// The snapshots of the live templates among ids, in no fixed order; no ids: none, no statement.
Result<std::vector<TemplateReviewSnapshot>> GetTemplateReviewSnapshots(
    const Database& db, const Context& ctx, const std::vector<int64_t>& ids);

// Rejects every template of ids (any status, none staged) in one conditional UPDATE at the process
// clock's now, then inserts the audit rows with that time as created_at, 100 a statement, all in
// one transaction. When the update changes fewer rows than ids (missing, soft-deleted, staged or
// repeated ids) nothing is written and the error is ErrTemplateReviewChanged. No ids: success, no
// statement.
Status BatchRejectTemplates(const Database& db, const Context& ctx, const std::vector<int64_t>& ids,
                            int64_t reviewerID, std::vector<TemplateAuditLogPO> auditLogs = {});

// Takes an approved template out of the gallery: is_published false, status unchanged. No row: no
// error.
Status RemoveTemplateFromGallery(const Database& db, const Context& ctx, int64_t id);

// Guarded return of an approved template to the gallery: is_published true. A template in another
// state changes nothing and is no error.
Status RestoreTemplateToGallery(const Database& db, const Context& ctx, int64_t id);

// Sets sort_order of each id in one transaction, in ascending id; the first error rolls every
// change back; ids without a row change nothing.
Status BatchUpdateTemplateSortOrder(const Database& db, const Context& ctx,
                                    const std::map<int64_t, int64_t>& sortOrders);

}  // namespace zelnor::database
