/*
 * Records how templates are viewed, liked and copied: counters on the template row, one row per
 * like and one per copy. Liking and unliking touch only the like rows; the like counter is moved
 * by its own functions, which a caller combines with them. Recording a copy, by contrast, inserts
 * the row and raises the counters in one transaction. The two set-up functions prepare the tables,
 * including the unique like index that LikeTemplate relies on to recognise a repeat.
 */
#include "zelnor/database/publishing/templates/engagement.h"

#include <string>
#include <string_view>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/threads/shares.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/publishing/templates/engagement_internal.h"
#include "zelnor/database/publishing/templates/gallery_listing.h"
#include "zelnor/database/publishing/templates/gallery_listing_internal.h"
#include "zelnor/database/publishing/templates/schema.h"
#include "zelnor/database/publishing/templates/schema_internal.h"
#include "zelnor/obs/log.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kTemplateLikesTable = "template_likes";
// The CREATE INDEX text below spells this name out again; the two must stay equal, or the check
// would look for an index that is never made.
constexpr std::string_view kTemplateLikesIndex = "idx_template_likes_user";
constexpr std::string_view kTemplateRemixesTableName = "template_remixes";

// One counter UPDATE of a live template, without automatic times.
Status engagementBump(const Database& db, const Context& ctx, int64_t id,
                      const orm::ColumnMap& set) {
  // The number of updated rows is ignored, so an id that matches no live template still gives Ok.
  Result<int64_t> n = db.DB.Model<TemplatesPO>().Where("id = ?", id).UpdateColumns(ctx, set);
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace

Status checkTemplateLikeUser(int64_t userID) {
  // Refuses ids below 1 before any statement. The error wraps ErrRecordNotFound, so callers can
  // recognise it with Is.
  if (userID < 1) {
    return Errorf("template like by user id %d: no such user: %w", userID, orm::ErrRecordNotFound);
  }
  return Ok();
}

namespace {

// Whether two optional user ids name the same user (both none, or both set and equal).
bool sameCopyUser(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  // Once both sides agree on having a value, !a means that both are empty, so *a and *b are read
  // only when set. None and none match, none and 7 do not.
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

// ---- counters

Status IncrementTemplateViewCount(const Database& db, const Context& ctx, int64_t id) {
  // The addition happens in the database, so concurrent views do not overwrite each other. A NULL
  // counter starts from 0.
  return engagementBump(db, ctx, id, {{"view_count", orm::Expr("COALESCE(view_count, 0) + 1")}});
}

Status IncrementTemplateLikeCount(const Database& db, const Context& ctx, int64_t id, int delta) {
  // delta is added with its sign: a count of 3 becomes 4 with 1 and 2 with -1.
  return engagementBump(
      db, ctx, id,
      {{"like_count", orm::Expr("COALESCE(like_count, 0) + ?", static_cast<int64_t>(delta))}});
}

Status IncrementTemplateRemixCounts(const Database& db, const Context& ctx, int64_t id,
                                    bool byOtherUser) {
  orm::ColumnMap set{{"remix_count", orm::Expr("COALESCE(remix_count, 0) + 1")}};
  // remix_count rises on each call, copy_count only when someone else made the copy; one UPDATE
  // sets both.
  if (byOtherUser) set.Set("copy_count", orm::Expr("copy_count + 1"));
  return engagementBump(db, ctx, id, set);
}

Status IncrementTemplateProcessViewCount(const Database& db, const Context& ctx, int64_t id) {
  return engagementBump(db, ctx, id, {{"process_view_count", orm::Expr("process_view_count + 1")}});
}

Status RecalculateTemplateLikeCount(const Database& db, const Context& ctx, int64_t templateID) {
  // The template row is locked first, as a like toggle locks it, and only then counted: the count
  // is read from a snapshot taken after every toggle before it committed. A single UPDATE with the
  // count in a sub-select would count from the snapshot it took before it waited for the row.
  auto recount = [&](const orm::Session& tx) -> Status {
    int64_t locked = 0;
    ZELNOR_ASSIGN_OR_RETURN(bool found, tx.Model<TemplatesPO>()
                                            .Select("id")
                                            .Where("id = ?", templateID)
                                            .ForUpdate()
                                            .ScanRow(ctx, &locked));
    // No row means there is nothing to lock or recount, which is not an error.
    if (!found) return Ok();
    ZELNOR_RETURN_IF_ERROR(tx.Exec(ctx,
                                   "UPDATE templates SET like_count = (SELECT COUNT(*) FROM "
                                   "template_likes WHERE template_id = ?) WHERE id = ?",
                                   templateID, templateID));
    return Ok();
  };
  // The row lock lasts until its transaction ends. Inside a caller's transaction the recount joins
  // it and the lock is held until the caller commits; otherwise the lock and the count need a
  // transaction of their own.
  if (db.DB.InTransaction()) return recount(db.DB);
  return db.DB.Transaction(ctx, [&](orm::Session& tx) { return recount(tx); });
}

// ---- likes

Status EnsureTemplateLikesTable(const Database& db) {
  // The set-up takes no context from its caller, so no caller's deadline or cancellation ends it.
  const Context ctx = Context::Background();
  // One transaction: a set-up cut short leaves no table without its indexes.
  return db.DB.Transaction(ctx, [&](orm::Session& s) -> Status {
    Result<bool> exists = s.HasTable(ctx, kTemplateLikesTable);
    if (!exists) return Fail(exists.error());
    if (!*exists) {
      // The missing table is created from the record, with its indexes.
      if (Status st = s.MigrateSchema(ctx, TemplateLikePO::OrmSchema()); !st) {
        return Fail(st.error());
      }
    }
    // Also reached right after the table was created, so the index is checked on both paths. An
    // older table without it gets it here; that fails if the table already holds the same user and
    // template twice, and the error ends the transaction.
    Result<bool> constraint = s.HasConstraint(ctx, kTemplateLikesTable, kTemplateLikesIndex);
    if (!constraint) return Fail(constraint.error());
    if (*constraint) return Ok();
    Result<int64_t> r = s.Exec(ctx,
                               "CREATE UNIQUE INDEX IF NOT EXISTS idx_template_likes_user ON "
                               "template_likes(user_id, template_id)");
    if (!r) return Fail(r.error());
    return Ok();
  });
}

// Returns true for a new like and false if the user had already liked the template. There is no
// look-up beforehand: the unique index decides, so of two simultaneous likes one gets true and the
// other false. like_count is left to the caller.
Result<bool> LikeTemplate(const Database& db, const Context& ctx, int64_t userID,
                          int64_t templateID) {
  ZELNOR_RETURN_IF_ERROR(checkTemplateLikeUser(userID));
  TemplateLikePO like;
  like.UserID = userID;
  like.TemplateID = templateID;
  auto insert = [&](const orm::Session& s) -> Status { return s.Create(ctx, &like); };
  // Within a caller's transaction the insert runs in a nested Transaction, so that a duplicate key
  // is confined to it and the caller can carry on. Outside one, a single insert needs no wrapper.
  Status st = db.DB.InTransaction()
                  ? db.DB.Transaction(ctx, [&](orm::Session& tx) { return insert(tx); })
                  : insert(db.DB);
  if (st) return true;
  if (IsDuplicateKeyError(st.error())) return false;
  return Fail(st.error());
}

Result<bool> UnlikeTemplate(const Database& db, const Context& ctx, int64_t userID,
                            int64_t templateID) {
  Result<int64_t> n = db.DB.Model<TemplateLikePO>()
                          .Where("user_id = ? AND template_id = ?", userID, templateID)
                          .Delete(ctx);
  if (!n) return Fail(n.error());
  // True only if a like was removed; a second call finds no row and returns false, so a caller can
  // tie the decrement to true.
  return *n > 0;
}

Result<bool> HasUserLikedTemplate(const Database& db, const Context& ctx, int64_t userID,
                                  int64_t templateID) {
  TemplateLikePO like;
  Status st = db.DB.Model<TemplateLikePO>()
                  .Where("user_id = ? AND template_id = ?", userID, templateID)
                  .Take(ctx, &like);
  if (st) return true;
  // A missing row is the ordinary "no" and is not logged; any other error is logged and returned.
  if (st.error().Is(orm::ErrRecordNotFound)) return false;
  obs::WithContext(ctx).Warnf("failed to check if user has liked template: %v", st.error());
  return Fail(st.error());
}

// The query the two above share: templates under the approved-and-published filter, joined to the
// user's likes; not run.
orm::Query<TemplatesPO> likedPublicTemplatesQuery(const Database& db, int64_t userID) {
  orm::Query<TemplatesPO> q = applyApprovedPublishedTemplateFilters(db.DB.Model<TemplatesPO>(), {});
  // The unique index allows one like per user and template, so the join repeats no template in the
  // list or the count.
  q.Joins("INNER JOIN template_likes ON template_likes.template_id = templates.id")
      .Where("template_likes.user_id = ?", userID);
  return q;
}

Result<std::vector<TemplatesPO>> ListLikedTemplatesByUser(const Database& db, const Context& ctx,
                                                          int64_t userID, int limit, int offset) {
  orm::Query<TemplatesPO> q = likedPublicTemplatesQuery(db, userID);
  // Selecting only the template's columns keeps those of the joined like row, such as its
  // created_at, out of the result. The template id settles likes of the same instant, which keeps
  // pages steady.
  q.Select("templates.*").Order("template_likes.created_at DESC, templates.id DESC");
  // A limit or offset of zero or less is left out, so limit 0 returns the whole list.
  if (limit > 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
  return q.All(ctx);
}

Result<int64_t> CountLikedTemplatesByUser(const Database& db, const Context& ctx, int64_t userID) {
  // Shares its query with the list, so the count equals the length of the list without paging.
  return likedPublicTemplatesQuery(db, userID).Count(ctx);
}

Result<std::vector<int64_t>> ListUsersWhoLikedTemplate(const Database& db, const Context& ctx,
                                                       int64_t templateID, int limit) {
  orm::Query<TemplateLikePO> q =
      db.DB.Model<TemplateLikePO>().Where("template_id = ?", templateID).Order("created_at DESC");
  // The latest likes come first, so a limit keeps the newest; zero or less keeps them all.
  if (limit > 0) q.Limit(limit);
  return q.Pluck<int64_t>(ctx, "user_id");
}

Result<std::set<int64_t>> GetUserLikedTemplateIDs(const Database& db, const Context& ctx,
                                                  int64_t userID,
                                                  const std::vector<int64_t>& templateIDs) {
  std::set<int64_t> out;
  // User id 0 or an empty list gives an empty set without a statement.
  if (userID == 0 || templateIDs.empty()) return out;
  // One statement for the whole list; a repeated id still matches its row once.
  Result<std::vector<int64_t>> found =
      db.DB.Model<TemplateLikePO>()
          .Where("user_id = ? AND ?", userID, IDIn(db.DB, "template_id", templateIDs))
          .Pluck<int64_t>(ctx, "template_id");
  if (!found) return Fail(found.error());
  out.insert(found->begin(), found->end());
  return out;
}

// ---- copies

Status EnsureTemplateRemixesTable(const Database& db) {
  const Context ctx = Context::Background();
  Result<bool> exists = db.DB.HasTable(ctx, kTemplateRemixesTableName);
  if (!exists) return Fail(exists.error());
  // A missing table is created from the record and the function ends here; the steps below apply
  // only to a table that already exists.
  if (!*exists) return db.DB.MigrateSchema(ctx, TemplateRemixPO::OrmSchema());
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<bool> has = tx.HasColumn(ctx, kTemplateRemixesTableName, "user_id");
    if (!has) return Fail(has.error());
    // The column is added without a default, so existing rows hold NULL, which reads as a copy
    // without a user.
    if (!*has) {
      if (Result<int64_t> r =
              tx.Exec(ctx, "ALTER TABLE template_remixes ADD COLUMN user_id bigint");
          !r) {
        return Fail(r.error());
      }
    }
    // Runs in the same transaction and after the column step, so a failure here also undoes an
    // added column.
    return ensureTemplateCopyInstanceSchema(ctx, tx);
  });
}

namespace {

// The copy's ids as a caller may give them: a usable project id, a thread id empty or usable.
Status checkTemplateCopyIDs(const TemplateRemixPO& po) {
  if (Status st = CheckCallerID("template copy project id", po.ProjectID); !st) {
    return Fail(st.error());
  }
  // An empty thread id is accepted as a copy without a thread; only a given one is checked.
  if (!po.ThreadID.empty()) {
    if (Status st = CheckCallerID("template copy thread id", po.ThreadID); !st) {
      return Fail(st.error());
    }
  }
  return Ok();
}

}  // namespace

Status CreateTemplateRemixRecord(const Database& db, const Context& ctx,
                                 const TemplateRemixPO& po) {
  if (Status st = checkTemplateCopyIDs(po); !st) return Fail(st.error());
  // Create takes a pointer to a row it may write to, so it gets a copy and the caller's record
  // stays untouched. No counter moves here, unlike in RecordTemplateCopy.
  TemplateRemixPO row = po;
  return db.DB.Create(ctx, &row);
}

Status RecordTemplateCopy(const Database& db, const Context& ctx, const TemplateRemixPO& po,
                          bool byOtherUser) {
  if (Status st = checkTemplateCopyIDs(po); !st) return Fail(st.error());
  // The row and the counters commit or roll back together, so a failed counter update leaves no
  // copy behind that a retry would take for already counted.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    TemplateRemixPO row = po;
    Result<int64_t> inserted =
        tx.Model<TemplateRemixPO>()
            .OnConflict(orm::OnConflict::DoNothing({"project_id", "thread_id"}))
            .Create(ctx, &row);
    if (!inserted) return Fail(inserted.error());
    // One inserted row means a new copy. The counters are raised through db.WithTx(tx), which
    // keeps them in this transaction.
    if (*inserted == 1) {
      return IncrementTemplateRemixCounts(db.WithTx(tx), ctx, po.TemplateID, byOtherUser);
    }
    // Nothing was inserted, so this project and thread already have a row, and it decides between
    // a repeat and a conflict.
    TemplateRemixPO stored;
    if (Status st = tx.Model<TemplateRemixPO>()
                        .Where("project_id = ? AND thread_id = ?", po.ProjectID, po.ThreadID)
                        .Take(ctx, &stored);
        !st) {
      return Fail(st.error());
    }
    // Recording template 7 for user 3 twice under the same project and thread gives Ok both times
    // but counts once. The same pair with template 8, or with another user, is refused.
    if (stored.TemplateID == po.TemplateID && sameCopyUser(stored.UserID, po.UserID)) return Ok();
    return Errorf("template copy identity conflict: project=%s thread=%s", po.ProjectID,
                  po.ThreadID);
  });
}

Result<std::vector<TemplateRemixPO>> GetTemplateRemixRecords(const Database& db, const Context& ctx,
                                                             int64_t templateID) {
  // The rows come in no fixed order; a caller that needs one has to sort them.
  return db.DB.Model<TemplateRemixPO>().Where("template_id = ?", templateID).All(ctx);
}

Result<int64_t> CountTemplateRemixes(const Database& db, const Context& ctx, int64_t templateID) {
  // Counts the stored rows rather than reading remix_count. The two can differ, since
  // CreateTemplateRemixRecord adds a row without raising the counter.
  return db.DB.Model<TemplateRemixPO>().Where("template_id = ?", templateID).Count(ctx);
}

}  // namespace zelnor::database
