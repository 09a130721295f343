/*
 * Reads and changes the rows of canvas comments, where deleting means stamping deleted_at and the
 * row itself stays. Ids are checked before a statement is built: reads turn an unusable id into an
 * empty answer, changes into an error. Edits and deletes carry the live filter in the update
 * itself and are judged by the number of rows changed, so no read is needed first and repeating a
 * delete is reported as not found.
 */
#include "zelnor/database/workspace/canvases/comments.h"

#include "zelnor/base/ids.h"
#include "zelnor/base/strconv.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// No row changed means the comment is missing or already deleted.
Status commentChanged(const Result<int64_t>& n) {
  // The count exists only in a successful result, so a database error has to be passed on first.
  if (!n) return Fail(n.error());
  if (*n == 0) return orm::ErrRecordNotFound;
  // More than one row is also success: deleting a thread with a root and two live replies changes
  // 3.
  return Ok();
}

}  // namespace

Status EnsureCanvasCommentsTable(const Database& db) {
  return db.DB.AutoMigrate<CanvasCommentPO>(Context::Background());
}

Status CreateCanvasComment(const Database& db, const Context& ctx, CanvasCommentPO* comment) {
  // Runs before the ID is filled in, so a refused comment goes back to the caller unmodified.
  for (std::string_view text :
       {std::string_view(comment->ID), std::string_view(comment->CanvasID),
        std::string_view(comment->ProjectID), std::string_view(comment->RootID),
        std::string_view(comment->Text)}) {
    if (!StorableText(text)) return ErrCanvasTextNotStorable;
  }
  // Written through the pointer, so the caller finds the new ID in its own struct afterwards.
  if (comment->ID.empty()) comment->ID = NewUUIDv4();
  return db.DB.Create(ctx, comment);
}

Result<std::optional<CanvasCommentPO>> GetCanvasCommentByID(const Database& db, const Context& ctx,
                                                            std::string_view commentID) {
  if (!UsableID(commentID)) return std::optional<CanvasCommentPO>();
  return db.DB.Model<CanvasCommentPO>()
      .Where("id = ? AND deleted_at IS NULL", commentID)
      .FirstOrNone(ctx);
}

Result<std::vector<CanvasCommentPO>> ListCanvasCommentsByCanvas(const Database& db,
                                                                const Context& ctx,
                                                                std::string_view canvasID) {
  if (!UsableID(canvasID)) return std::vector<CanvasCommentPO>();
  // The id breaks ties between equal creation times, which keeps the order the same from call to
  // call.
  return db.DB.Model<CanvasCommentPO>()
      .Where("canvas_id = ? AND deleted_at IS NULL", canvasID)
      .Order("created_at ASC, id ASC")
      .All(ctx);
}

Status UpdateCanvasCommentText(const Database& db, const Context& ctx, std::string_view commentID,
                               std::string_view text) {
  if (Status st = CheckCallerID("canvas comment id", commentID); !st) return Fail(st.error());
  if (!StorableText(text)) return ErrCanvasTextNotStorable;
  return commentChanged(
      db.DB.Model<CanvasCommentPO>()
          .Where("id = ? AND deleted_at IS NULL", commentID)
          .UpdateColumns(ctx, orm::ColumnMap{{"text", text}, {"updated_at", db.DB.Now()}}));
}

Status SoftDeleteCanvasComment(const Database& db, const Context& ctx, std::string_view commentID) {
  if (Status st = CheckCallerID("canvas comment id", commentID); !st) return Fail(st.error());
  // One clock reading serves both columns, so deleted_at and updated_at are equal on a deleted
  // row.
  const Time now = db.DB.Now();
  return commentChanged(
      db.DB.Model<CanvasCommentPO>()
          .Where("id = ? AND deleted_at IS NULL", commentID)
          .UpdateColumns(ctx, orm::ColumnMap{{"deleted_at", now}, {"updated_at", now}}));
}

Status SoftDeleteCanvasCommentThread(const Database& db, const Context& ctx,
                                     std::string_view rootID) {
  // root_id is empty on every root comment: a blank id would reach every thread.
  if (Status st = CheckCallerID("canvas comment id", rootID); !st) return Fail(st.error());
  const Time now = db.DB.Now();
  // The root matches by id and its replies by root_id, each on its own, so replies are still
  // reached after their root was deleted alone. The id of a reply matches just that reply, since
  // no row names it as root.
  return commentChanged(
      db.DB.Model<CanvasCommentPO>()
          .Where("(id = ? OR root_id = ?) AND deleted_at IS NULL", rootID, rootID)
          .UpdateColumns(ctx, orm::ColumnMap{{"deleted_at", now}, {"updated_at", now}}));
}

}  // namespace zelnor::database
