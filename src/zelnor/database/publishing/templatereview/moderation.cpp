/*
 * Carries out the moderation and gallery visibility changes of templates: approving, rejecting,
 * publishing, hiding, sorting and deleting rows, plus the reads that support them. UpdateTemplate,
 * RepublishTemplate, RestoreTemplateToGallery and ApproveTemplate run inside
 * WithStoredTemplateAccountDeletionWrite and must use the handle it passes in; the other writes go
 * straight to the database. Steps that depend on the current row lock it first and write in the
 * same transaction, so the state they checked is the state they change. Approval and batch
 * rejection apply only to rows without a staged revision and report ErrTemplateReviewChanged
 * otherwise.
 */
#include "zelnor/database/publishing/templatereview/moderation.h"

#include <utility>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templates/guard.h"
#include "zelnor/database/publishing/templates/media_recognition.h"
#include "zelnor/database/publishing/templates/tv_labels.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"
#include "zelnor/obs/log.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Declared without a table name: it only describes how the four columns selected by
// GetTemplateReviewSnapshots are scanned.
const orm::Schema& TemplateReviewSnapshot::OrmSchema() {
  using R = TemplateReviewSnapshot;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>()
                           .Field("ReviewRevisionID", &R::ReviewRevisionID)
                           .Field("ID", &R::ID)
                           .Field("Status", &R::Status)
                           .Field("IsPublished", &R::IsPublished)
                           .Build());
  return schema;
}

namespace {

// Audit rows of one batch rejection go in statements of this many rows.
constexpr size_t kModerationAuditBatch = 100;

// A limit or offset of zero or less is not applied, so limit 0 means every row rather than none.
void applyModerationPage(orm::Query<TemplatesPO>& q, int limit, int offset) {
  if (limit > 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
}

}  // namespace

// Runs the change inside the account deletion guard, which also receives the change map. A new
// preview_path takes the longer path, because the stored row is then needed to work out what the
// change does to the project media.
Status UpdateTemplate(const Database& db, const Context& ctx, int64_t id,
                      const orm::ColumnMap& changes) {
  return WithStoredTemplateAccountDeletionWrite(
      db, ctx, id,
      [&](const Database& h) -> Status {
        // Without a new preview path one UPDATE is enough. An id that matches no row counts as
        // success here.
        if (!changes.Has("preview_path")) {
          Result<int64_t> n = h.DB.Model<TemplatesPO>().Where("id = ?", id).Updates(ctx, changes);
          if (!n) return Fail(n.error());
          return Ok();
        }
        return h.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
          TemplatesPO t;
          // The row is locked before it is compared with the changes, so its media fields cannot
          // move between the comparison and the write. A missing row is an error on this path,
          // unlike the plain one above.
          if (Status st = tx.Model<TemplatesPO>().Where("id = ?", id).ForUpdate().First(ctx, &t);
              !st) {
            return Fail(st.error());
          }
          // The caller's map is const, and InvalidateChangedProjectMedia needs one it can work on;
          // the copy is what gets written.
          orm::ColumnMap updates = changes;
          if (Status st = InvalidateChangedProjectMedia(t, updates); !st) return Fail(st.error());
          Result<int64_t> n = tx.Model<TemplatesPO>().Where("id = ?", id).Updates(ctx, updates);
          if (!n) return Fail(n.error());
          return Ok();
        });
      },
      &changes);
}

// Treats NULL and the empty string alike as missing, and looks only at approved and pending
// templates. The id order keeps pages stable between calls as long as the set of matching rows
// does not change.
Result<std::vector<TemplatesPO>> ListTemplatesMissingAspectRatio(const Database& db,
                                                                 const Context& ctx, int limit,
                                                                 int offset) {
  orm::Query<TemplatesPO> q =
      db.DB.Model<TemplatesPO>()
          .Where("status IN (?, ?)", std::string("approved"), std::string("pending"))
          .Where("aspect_ratio IS NULL OR aspect_ratio = ''")
          .Order("id ASC");
  applyModerationPage(q, limit, offset);
  return q.All(ctx);
}

// The map holds no preview_path, so this takes the single UPDATE path of UpdateTemplate.
Status UpdateTemplateAspectRatio(const Database& db, const Context& ctx, int64_t id,
                                 std::string_view aspectRatio) {
  return UpdateTemplate(db, ctx, id, orm::ColumnMap{{"aspect_ratio", aspectRatio}});
}

// Sets the status "unlisted", the one RepublishTemplate later requires. The owner is not part of
// the condition, so a caller acting for a user has to check ownership itself. An unknown id is a
// success without a write.
Status UnpublishTemplate(const Database& db, const Context& ctx, int64_t id) {
  Result<int64_t> n =
      db.DB.Model<TemplatesPO>()
          .Where("id = ?", id)
          .Updates(ctx, orm::ColumnMap{{"status", "unlisted"}, {"is_published", false}});
  if (!n) return Fail(n.error());
  return Ok();
}

// The step shared by RepublishTemplate and RestoreTemplateToGallery on a handle inside the guard:
// in one transaction, the live row under where (FOR NO KEY UPDATE; none: success without a write),
// the TV category check with its own tags and grade, then status "approved" and is_published true.
// publicly_visible is neither read nor changed.
Status publishClassifiedTemplate(const Database& db, const Context& ctx, const orm::Expr& where) {
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    ZELNOR_ASSIGN_OR_RETURN(
        std::optional<TemplatesPO> t,
        tx.Model<TemplatesPO>().Where("?", where).ForNoKeyUpdate().FirstOrNone(ctx));
    if (!t) return Ok();
    // The tags and grade come from the locked row, so a concurrent edit cannot change them between
    // this check and the publishing below. A failed check leaves the transaction without a write.
    if (Status st = RequireTVCategory(tx, ctx, t->ID, t->Tag, t->CanvasQuality); !st) {
      return Fail(st.error());
    }
    Result<int64_t> n =
        tx.Model<TemplatesPO>()
            .Where("id = ?", t->ID)
            .Updates(ctx, orm::ColumnMap{{"status", "approved"}, {"is_published", true}});
    if (!n) return Fail(n.error());
    return Ok();
  });
}

// Only the author's own template in status "unlisted" qualifies. A wrong owner or another status
// matches no row and so returns success with nothing changed; callers cannot tell this from a real
// republish.
Status RepublishTemplate(const Database& db, const Context& ctx, int64_t id, int64_t userID) {
  return WithStoredTemplateAccountDeletionWrite(db, ctx, id, [&](const Database& h) -> Status {
    return publishClassifiedTemplate(
        h, ctx, orm::Expr("id = ? AND user_id = ? AND status = ?", id, userID, "unlisted"));
  });
}

// A soft delete: the row stays with deleted_at set, and its likes and remixes are not touched. The
// owner stands in the condition, so another user's id deletes nothing and still returns success.
Status DeleteTemplate(const Database& db, const Context& ctx, int64_t id, int64_t userID) {
  Result<int64_t> n =
      db.DB.Model<TemplatesPO>().Where("id = ? AND user_id = ?", id, userID).Delete(ctx);
  if (!n) return Fail(n.error());
  return Ok();
}

// Removes the row for good together with its likes and remixes, all or nothing. Unscoped lets it
// find templates that were already soft-deleted; without it those rows would be passed over.
Status HardDeleteTemplate(const Database& db, const Context& ctx, int64_t id) {
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The template row first, as the like toggle and the recount lock it before its likes: a
    // deletion that took the likes first waited for the row a toggle held while the toggle waited
    // for a like it had deleted. No row: nothing of it is locked, the deletes find what they find.
    Result<std::vector<int64_t>> locked = tx.Model<TemplatesPO>()
                                              .Unscoped()
                                              .Where("id = ?", id)
                                              .ForUpdate()
                                              .Pluck<int64_t>(ctx, "id");
    if (!locked) return Fail(locked.error());
    // A failed child delete is returned, not passed over: on PostgreSQL the transaction is lost
    // anyway, and elsewhere going on would delete the template and leave its likes or copies.
    Result<int64_t> likes = tx.Model<TemplateLikePO>().Where("template_id = ?", id).Delete(ctx);
    if (!likes) {
      obs::WithContext(ctx).Warnf(
          "[HardDeleteTemplate] failed to delete template likes: template_id=%d, err=%v", id,
          likes.error());
      return Fail(likes.error());
    }
    Result<int64_t> remixes = tx.Model<TemplateRemixPO>().Where("template_id = ?", id).Delete(ctx);
    if (!remixes) {
      obs::WithContext(ctx).Warnf(
          "[HardDeleteTemplate] failed to delete template remixes: template_id=%d, err=%v", id,
          remixes.error());
      return Fail(remixes.error());
    }
    // Last of the three deletes, under the lock taken at the start.
    Result<int64_t> n = tx.Model<TemplatesPO>().Unscoped().Where("id = ?", id).Delete(ctx);
    if (!n) return Fail(n.error());
    return Ok();
  });
  if (!st) return Fail(st.error());
  // Logged only after the transaction succeeded. It also appears when no row had this id, since
  // the number of deleted rows is not checked.
  obs::WithContext(ctx).Infof("[HardDeleteTemplate] template deleted: template_id=%d", id);
  return Ok();
}

Result<std::optional<TemplatesPO>> GetTemplateBySourceID(const Database& db, const Context& ctx,
                                                         std::string_view sourceType,
                                                         std::string_view sourceID) {
  // A blank source id returns none without a query, so it cannot match templates stored with an
  // empty source_id.
  if (BlankID(sourceID)) return std::optional<TemplatesPO>();
  return db.DB.Model<TemplatesPO>()
      .Where("source_type = ? AND source_id = ?", sourceType, sourceID)
      .FirstOrNone(ctx);
}

// Asks for is_published alone and does not look at the status. Soft-deleted templates do not
// count, as the model leaves them out.
Result<bool> IsPublicTemplateSourceProject(const Database& db, const Context& ctx,
                                           std::string_view projectID) {
  if (BlankID(projectID)) return false;
  return db.DB.Model<TemplatesPO>()
      .Where("source_type = ? AND source_id = ? AND is_published = ?", "project", projectID, true)
      .Exists(ctx);
}

// Approves a pending or rejected template that has no staged revision. The like count and the tags
// are overwritten only when given: an absent tags value keeps the stored tags, while a present but
// empty list clears them.
Status ApproveTemplate(const Database& db, const Context& ctx, int64_t id, int64_t reviewerID,
                       std::optional<int64_t> likeCount,
                       const std::optional<std::vector<std::string>>& tags) {
  const Time now = db.DB.Now();
  orm::ColumnMap changes;
  changes.Set("status", "approved");
  // Copied from the row by the database, so approval does not override the author's choice: a
  // template with publicly_visible false becomes approved but stays unpublished.
  changes.Set("is_published", orm::Expr("publicly_visible"));
  changes.Set("reviewed_at", now);
  // An UPDATE reads the old values of the row, so is_published here is the state before this
  // approval. A visible template that is unpublished and has neither time set gets now; one that
  // already has a first_published_at keeps it, as does one with last_published_at set.
  changes.Set("first_published_at",
              orm::Expr("CASE WHEN publicly_visible AND NOT is_published AND last_published_at IS "
                        "NULL THEN COALESCE(first_published_at, ?) ELSE first_published_at END",
                        now));
  changes.Set("reviewed_by", reviewerID);
  changes.Set("updated_at", now);
  if (likeCount) changes.Set("like_count", *likeCount);

  return WithStoredTemplateAccountDeletionWrite(db, ctx, id, [&](const Database& h) -> Status {
    return h.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
      TemplatesPO t;
      // Status and revision are part of the locking read, so a template approved or given a staged
      // revision since the reviewer looked at it is not found.
      Status read = tx.Model<TemplatesPO>()
                        .Where(
                            "id = ? AND status IN (?, ?) AND "
                            "COALESCE(review_revision_id, '') = ''",
                            id, std::string("pending"), std::string("rejected"))
                        .ForNoKeyUpdate()
                        .First(ctx, &t);
      if (!read) {
        // No matching row means the review state moved on or the template is gone; callers get the
        // review conflict instead of a plain not-found error.
        if (read.error().Is(orm::ErrRecordNotFound)) return Fail(ErrTemplateReviewChanged);
        return Fail(read.error());
      }
      orm::ColumnMap updates = changes;
      if (tags) {
        updates.Set("tag", StringArray(*tags));
        // Runs after the new tags are in the map and compares them with the locked row, so it has
        // to stay between setting the tags and the category check.
        PreserveTVMembership(t, updates);
      }
      // Checks the row together with the pending updates, so new tags are judged before they are
      // stored.
      if (Status st = RequireUpdatedTVCategory(tx, ctx, t, updates); !st) {
        return Fail(st.error());
      }
      Result<int64_t> n = tx.Model<TemplatesPO>().Where("id = ?", id).Updates(ctx, updates);
      if (!n) return Fail(n.error());
      return Ok();
    });
  });
}

// Ids without a live row are simply absent, and no order is requested, so match the results by ID
// and not by position.
Result<std::vector<TemplateReviewSnapshot>> GetTemplateReviewSnapshots(
    const Database& db, const Context& ctx, const std::vector<int64_t>& ids) {
  std::vector<TemplateReviewSnapshot> out;
  if (ids.empty()) return out;
  Status st = db.DB.Model<TemplatesPO>()
                  .Select("review_revision_id, id, status, is_published")
                  .Where("id = ANY(?)", orm::Array(ids))
                  .Scan(ctx, &out);
  if (!st) return Fail(st.error());
  return out;
}

// Rejects all the given templates or none. The ids must be distinct, because the number of updated
// rows is compared with the size of the list. The audit rows are taken by value so they can be
// stamped here.
Status BatchRejectTemplates(const Database& db, const Context& ctx, const std::vector<int64_t>& ids,
                            int64_t reviewerID, std::vector<TemplateAuditLogPO> auditLogs) {
  if (ids.empty()) return Ok();
  const Time now = db.DB.Now();
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // One conditional UPDATE, its rows locked in ascending id by the sub-select first: an UPDATE
    // that locked them as it met them would take them in their physical order, which moves as rows
    // are rewritten, so two batches sharing ids could wait on each other in a circle.
    const orm::Query<TemplatesPO> locked =
        tx.Model<TemplatesPO>()
            .Select("id")
            .Where("id = ANY(?) AND COALESCE(review_revision_id, '') = ''", orm::Array(ids))
            .Order("id")
            .ForNoKeyUpdate();
    Result<int64_t> n = tx.Model<TemplatesPO>()
                            .Where("id IN (?)", locked.AsExpr())
                            .Where("COALESCE(review_revision_id, '') = ''")
                            .Updates(ctx, orm::ColumnMap{{"status", "rejected"},
                                                         {"is_published", false},
                                                         {"reviewed_by", reviewerID},
                                                         {"reviewed_at", now},
                                                         {"updated_at", now}});
    if (!n) return Fail(n.error());
    // Returning an error rolls back the whole batch. With three ids of which one has a staged
    // revision, two rows are updated, 2 differs from 3, and none stays rejected. A repeated id
    // falls short in the same way.
    if (*n != static_cast<int64_t>(ids.size())) return Fail(ErrTemplateReviewChanged);
    if (auditLogs.empty()) return Ok();
    // The same time as reviewed_at, so an audit row can be matched to its rejection.
    for (TemplateAuditLogPO& log : auditLogs) log.CreatedAt = now;
    // Inside the same transaction: if the audit rows cannot be written, the rejection is undone.
    // 250 rows go out as 100, 100 and 50.
    if (Status st = tx.CreateInBatches(ctx, &auditLogs, kModerationAuditBatch); !st) {
      return Fail(st.error());
    }
    return Ok();
  });
}

// Clears is_published and keeps the status, so an approved template can come back through
// RestoreTemplateToGallery; UnpublishTemplate changes the status as well.
Status RemoveTemplateFromGallery(const Database& db, const Context& ctx, int64_t id) {
  Result<int64_t> n = db.DB.Model<TemplatesPO>()
                          .Where("id = ?", id)
                          .Updates(ctx, orm::ColumnMap{{"is_published", false}});
  if (!n) return Fail(n.error());
  return Ok();
}

// Accepts only status "approved" and applies the TV category check again, since tags or grade may
// have changed while the template was hidden. Any other status is a success without a write.
Status RestoreTemplateToGallery(const Database& db, const Context& ctx, int64_t id) {
  return WithStoredTemplateAccountDeletionWrite(db, ctx, id, [&](const Database& h) -> Status {
    return publishClassifiedTemplate(h, ctx, orm::Expr("id = ? AND status = ?", id, "approved"));
  });
}

Status BatchUpdateTemplateSortOrder(const Database& db, const Context& ctx,
                                    const std::map<int64_t, int64_t>& sortOrders) {
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // std::map walks the ids in ascending order: every batch locks common rows in one order.
    for (const auto& [id, order] : sortOrders) {
      // An id without a live row updates nothing and is passed over, while a database error undoes
      // the orders already set in this call.
      Result<int64_t> n = tx.Model<TemplatesPO>()
                              .Where("id = ?", id)
                              .Updates(ctx, orm::ColumnMap{{"sort_order", order}});
      if (!n) return Fail(n.error());
    }
    return Ok();
  });
}

}  // namespace zelnor::database
