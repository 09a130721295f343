// The engagement records of gallery templates: the counters on the template row, the likes (one
// per user and template, kept by the unique index idx_template_likes_user) and the copies of
// templates into project threads (one per project and thread, the key of template_remixes).
//
// Counters are single UPDATEs over the column's own value (a NULL counter counts from 0):
// concurrent increments add up, nothing is read first, updated_at is not touched, and a missing or
// soft-deleted template changes nothing without an error. No bound is applied. The recount locks
// the template row (FOR UPDATE, as the like toggle does) and counts in a second statement, in one
// transaction (the caller's, when the handle is bound to one), so a toggle it waited for is
// counted. A like of a user id below 1 (no user) is refused before any statement, wrapping
// orm::ErrRecordNotFound. Database errors come back unchanged, apart from a repeated like (false,
// no error) and a like not found (false, no error).
//
// RecordTemplateCopy is one transaction: the insert (doing nothing on a conflict over
// (project_id, thread_id)), then the counters on the same transaction, so a copy counts once
// whatever the retries; a concurrent copy of the same key waits on the key and then meets the
// stored row. It takes no other lock.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// ---- counters

// view_count + 1.
Status IncrementTemplateViewCount(const Database& db, const Context& ctx, int64_t id);
// like_count + delta.
Status IncrementTemplateLikeCount(const Database& db, const Context& ctx, int64_t id, int delta);
// remix_count + 1 and, only when byOtherUser, copy_count + 1, in one statement.
Status IncrementTemplateRemixCounts(const Database& db, const Context& ctx, int64_t id,
                                    bool byOtherUser);
// process_view_count + 1.
Status IncrementTemplateProcessViewCount(const Database& db, const Context& ctx, int64_t id);
// like_count set to the count of the template's likes (a live template only, locked first).
Status RecalculateTemplateLikeCount(const Database& db, const Context& ctx, int64_t templateID);

// ---- likes

// Creates template_likes from its record when missing, then idx_template_likes_user unless a table
// constraint of that name exists, all in one transaction. Runs on the handle's session without a
// context.
Status EnsureTemplateLikesTable(const Database& db);

// Inserts the like at the session's now: true when inserted, false and no error when the user
// already likes the template (a unique violation only); every other failure (a foreign key, a NOT
// NULL) is returned. On a handle bound to a transaction the insert runs in a savepoint, so a
// repeated like leaves the caller's transaction usable. The like counter is the caller's.
Result<bool> LikeTemplate(const Database& db, const Context& ctx, int64_t userID,
                          int64_t templateID);
// Removes the like: true when a row was deleted.
Result<bool> UnlikeTemplate(const Database& db, const Context& ctx, int64_t userID,
                            int64_t templateID);
// Whether the like exists. A failed read is logged as a warning "failed to check if user has liked
// template: %v" (with the context's log fields) and returned with false.
Result<bool> HasUserLikedTemplate(const Database& db, const Context& ctx, int64_t userID,
                                  int64_t templateID);
// The indexes the two like lists read in their order (a user's likes, newest first and the higher
// template first among likes of one instant; a template's likers, newest first), beside the
// unique (user_id, template_id) index; the migration text of whoever builds the table (the tests
// run it too).
inline constexpr std::string_view kTemplateLikesPageIndexesSQL =
    "CREATE INDEX IF NOT EXISTS idx_template_likes_user_page ON template_likes (user_id, "
    "created_at DESC, template_id DESC);"
    "CREATE INDEX IF NOT EXISTS idx_template_likes_template_page ON template_likes (template_id, "
    "created_at DESC)";
// The approved, published and publicly visible templates the user likes, most recently liked
// first ("template_likes.created_at DESC, templates.id DESC").
Result<std::vector<TemplatesPO>> ListLikedTemplatesByUser(const Database& db, const Context& ctx,
                                                          int64_t userID, int limit, int offset);
Result<int64_t> CountLikedTemplatesByUser(const Database& db, const Context& ctx, int64_t userID);
// The users who like the template, most recent first; at most limit when limit is above 0.
Result<std::vector<int64_t>> ListUsersWhoLikedTemplate(const Database& db, const Context& ctx,
                                                       int64_t templateID, int limit);
// Which of templateIDs the user likes, whatever the templates' visibility. User 0 or no ids: an
// empty set without a statement.
Result<std::set<int64_t>> GetUserLikedTemplateIDs(const Database& db, const Context& ctx,
                                                  int64_t userID,
                                                  const std::vector<int64_t>& templateIDs);

// ---- copies

// Creates template_remixes from its record when missing; on an existing table, in one
// transaction, adds user_id when missing and runs the copy-instance upgrade
// (ensureTemplateCopyInstanceSchema). Runs on the handle's session without a context.
Status EnsureTemplateRemixesTable(const Database& db);

// Inserts the copy without conflict handling and changes no counter: a second row for the same
// project and thread fails with the unique violation.
Status CreateTemplateRemixRecord(const Database& db, const Context& ctx, const TemplateRemixPO& po);
// Records the copy once: inserted, it increments the template's counters in the same transaction;
// already stored with the same template and user (both none, or equal), it is a replay that
// changes nothing; stored otherwise, it fails with "template copy identity conflict: project=%s
// thread=%s". The project id must be usable (CheckCallerID) and the thread id empty or usable,
// else nothing is sent.
Status RecordTemplateCopy(const Database& db, const Context& ctx, const TemplateRemixPO& po,
                          bool byOtherUser);
// Every copy of the template, in no defined order.
Result<std::vector<TemplateRemixPO>> GetTemplateRemixRecords(const Database& db, const Context& ctx,
                                                             int64_t templateID);
Result<int64_t> CountTemplateRemixes(const Database& db, const Context& ctx, int64_t templateID);

}  // namespace zelnor::database
