// The read side of the public gallery: one template's lists by author, the published lists and
// counts, the approved-and-published list with its filter, keyword search and order, reads of a
// set of templates by id and the narrowing of pinned ids to those the gallery shows.
//
// Every read is one statement on the handle's session (or the transaction it is bound to); soft-
// deleted templates are never seen. Paging: a limit applies only above 0, an offset only above 0.
// Database errors come back unchanged.
//
// The filter, the keyword normalisation, the keyword match and the keyword rank are the building
// blocks of every gallery listing (the TV channel page builds on them too): they change a query
// under construction and never run it. The keyword match is exactly one condition, so a caller may
// build it on an empty query and join further alternatives to it with OR; the filter names the
// base columns without a table prefix and qualifies the keyword and certification columns with
// "templates.", so a caller that joins other tables keeps those names unambiguous.
//
// The gallery's reads (gallery_listing.h) build every listing from four blocks that other listings
// reuse: applyApprovedPublishedTemplateFilters, whereTemplateSearchMatches (one parenthesised
// condition, LIKE with templateSearchLikeEscaper and ESCAPE '\'), templateSearchRankSQL (an
// orm::Expr with its six arguments) and applyApprovedPublishedTemplateListOrder; a zero evaluation
// time is the session clock's, and a keyword that is not UTF-8 or holds a NUL fails before any
// statement. Caller-chosen orders are checked against TemplatesPO's stored columns and written
// quoted; every paged list's order (these, the author lists, the admin list, the pending queue, the
// audit log) ends with the id, in the direction of the key before it, so rows tied on the other
// keys are paged whole. Id lists go as one array (= ANY(?), <> ALL(?)). Likes and copies
// (templates/engagement.h): counters are one UPDATE over the column itself (a NULL counting from 0)
// without updated_at, the recount locks the template row before it counts; a
// like is "already liked" only on a unique violation (IsDuplicateKeyError), and on a handle bound
// to a transaction its insert runs in a savepoint so the caller's transaction survives a repeat;
// RecordTemplateCopy takes the copy's key (the insert, ON CONFLICT (project_id, thread_id) DO
// NOTHING), then the template row (the increment), in one transaction (CopiesOfOneKeyInterleaved
// forces both orders). Internal creations (templates/internal_gallery.h) reserve with ON CONFLICT
// DO NOTHING and complete with one conditional UPDATE; the batch view counter locks its rows in
// ascending id in a sub-select of its one UPDATE (an UPDATE locks rows as it meets them, in a
// physical order that moves, and two overlapping batches deadlocked). The keyword match is one set
// of ids, the name matches united with the profile-title matches, so that a trigram index serves
// each: the host's migration builds them with kTemplateSearchIndexesSQL (the tests do too). The
// pages read their orders from partial indexes of the same migration: the gallery list's two
// (kTemplateGalleryPageIndexesSQL), the related candidates' (internal_gallery.h), the like lists'
// (engagement.h) and the administration list's default order (admin_listing.h). The listings
// ordered by a caller's column and the community list with its total are not read through one.
//
// Benchmark: bench/gallery_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// What the approved-and-published gallery list shows.
struct ApprovedPublishedTemplateFilter {
  // Only templates whose author holds a certification of level "featured" or "super" in force at
  // EvaluationTime: not revoked, started at or before it and not ended at it.
  bool CreatorOnly = false;
  // The search keyword, normalised before use; empty after normalisation is no search.
  std::string Search;
  // The instant at which certifications are judged; the zero time is the current time.
  Time EvaluationTime;
  // The exact category; empty is any.
  std::string Category;
  // Tags the template must all carry; empty is any.
  std::vector<std::string> Tags;
  // Template ids left out.
  std::vector<int64_t> ExcludeIDs;
  // Exactly "likes" orders by like count first; anything else by review time.
  std::string Order;
};

// The process counters of an author's templates.
struct TemplateProcessStats {
  int64_t ProcessViewCount = 0;
  int64_t CopyCount = 0;
};

// ---- building blocks

// The keyword trimmed of Unicode white space at both ends, then lower-cased rune by rune (the
// simple case mapping, as the database's LOWER does under a UTF-8 character type).
std::string NormalizeTemplateSearchKeyword(std::string_view raw);

// The index the author lists read their order from (the newest first, the higher id first among
// templates of one instant), for the host's migration (the tests build it too).
inline constexpr std::string_view kTemplateAuthorPageIndexSQL =
    "CREATE INDEX IF NOT EXISTS idx_templates_author_page ON templates (user_id, created_at DESC, "
    "id DESC) WHERE deleted_at IS NULL";

// The indexes the keyword match reads through, for the host's migration (the tables are the
// host's: templates, and creator_profiles of accounts/creators): pg_trgm, the trigram indexes of
// the lower-cased name and of the trimmed, lower-cased bio title, and the author index that joins
// a profile to its templates.
inline constexpr std::string_view kTemplateSearchIndexesSQL =
    "CREATE EXTENSION IF NOT EXISTS pg_trgm;"
    "CREATE INDEX IF NOT EXISTS idx_templates_name_trgm ON templates USING gin "
    "(LOWER(name) gin_trgm_ops);"
    "CREATE INDEX IF NOT EXISTS idx_templates_user_id ON templates (user_id);"
    "CREATE INDEX IF NOT EXISTS idx_creator_profiles_bio_title_trgm ON creator_profiles USING gin "
    "(LOWER(TRIM(bio_title)) gin_trgm_ops)";

// The indexes the gallery list reads its two orders from (the review order; the like order), over
// the templates the list's base filter keeps (approved, published, publicly visible, live), for the
// host's migration (the tests build them too): a page walks one of them and stops at its rows.
inline constexpr std::string_view kTemplateGalleryPageIndexesSQL =
    "CREATE INDEX IF NOT EXISTS idx_templates_gallery_review_page ON templates (reviewed_at DESC "
    "NULLS LAST, created_at DESC, id) WHERE status = 'approved' AND is_published = true AND "
    "publicly_visible = true AND deleted_at IS NULL;"
    "CREATE INDEX IF NOT EXISTS idx_templates_gallery_likes_page ON templates (like_count DESC "
    "NULLS LAST, reviewed_at DESC NULLS LAST, created_at DESC, id) WHERE status = 'approved' AND "
    "is_published = true AND publicly_visible = true AND deleted_at IS NULL";

// ---- reads

// Published templates (is_published only), of one category when category is not empty, ordered by
// one caller-chosen term: orderBy must be a column of templates (written as a quoted identifier)
// and order asc or desc in any case, empty for ascending; anything else fails before any
// statement. Unless the column is the id, the id follows in the same direction, so tied rows are
// paged in one order.
Result<std::vector<TemplatesPO>> ListTemplates(const Database& db, const Context& ctx,
                                               std::string_view category, std::string_view orderBy,
                                               std::string_view order, int limit, int offset);
// Published templates of a category and carrying a tag (each when not empty), ordered by the
// pairs (orderBys[i], orders[i]) only when both lists are non-empty and of equal length, else in
// no order; the id follows the last pair as in ListTemplates. Every given column and direction is
// checked as in ListTemplates.
Result<std::vector<TemplatesPO>> ListTemplatesWithMultiOrder(
    const Database& db, const Context& ctx, std::string_view category, std::string_view tag,
    const std::vector<std::string>& orderBys, const std::vector<std::string>& orders, int limit,
    int offset);
// The count of ListTemplatesWithMultiOrder's rows.
Result<int64_t> CountTemplates(const Database& db, const Context& ctx, std::string_view category,
                               std::string_view tag);

// Every template of the author, any status, newest first ("created_at DESC, id DESC", as every
// author list below); no paging.
Result<std::vector<TemplatesPO>> ListTemplatesByUser(const Database& db, const Context& ctx,
                                                     int64_t userID);
// The author's approved, published and publicly visible templates, newest first.
Result<std::vector<TemplatesPO>> ListPublishedTemplatesByUser(const Database& db,
                                                              const Context& ctx, int64_t userID,
                                                              int limit, int offset);
Result<int64_t> CountPublishedTemplatesByUser(const Database& db, const Context& ctx,
                                              int64_t userID);
// The author's templates with one of the statuses (any status for an empty list), newest first.
Result<std::vector<TemplatesPO>> ListTemplatesByUserAndStatuses(
    const Database& db, const Context& ctx, int64_t userID,
    const std::vector<std::string>& statuses, int limit, int offset);
Result<int64_t> CountTemplatesByUserAndStatuses(const Database& db, const Context& ctx,
                                                int64_t userID,
                                                const std::vector<std::string>& statuses);
// The author's templates whose status is not "unlisted", newest first.
Result<std::vector<TemplatesPO>> ListTemplatesByUserWithStatus(const Database& db,
                                                               const Context& ctx, int64_t userID,
                                                               int limit, int offset);
Result<int64_t> CountTemplatesByUserWithStatus(const Database& db, const Context& ctx,
                                               int64_t userID);
// The sum of like_count over every template of the author (0 for none).
Result<int64_t> SumTemplateLikeCountByUser(const Database& db, const Context& ctx, int64_t userID);
// The sums of process_view_count and copy_count over the author's templates that are not
// "unlisted".
Result<TemplateProcessStats> SumTemplateProcessStatsByUser(const Database& db, const Context& ctx,
                                                           int64_t userID);

// The approved, published and publicly visible templates among ids, in the database's order; an
// empty list answers none without a statement.
Result<std::vector<TemplatesPO>> ListTemplatesByIDs(const Database& db, const Context& ctx,
                                                    const std::vector<int64_t>& ids);
// The gallery list: the filter's templates in the list order.
Result<std::vector<TemplatesPO>> ListApprovedPublishedTemplatesExcluding(
    const Database& db, const Context& ctx, const ApprovedPublishedTemplateFilter& filter,
    int limit, int offset);
Result<int64_t> CountApprovedPublishedTemplatesExcluding(
    const Database& db, const Context& ctx, const ApprovedPublishedTemplateFilter& filter);
// The given ids that the gallery shows under the filter (search and certification included), each
// mapped to true; an empty list answers an empty map without a statement.
Result<std::map<int64_t, bool>> FilterCreatorGalleryPinnedIDs(
    const Database& db, const Context& ctx, const std::vector<int64_t>& ids,
    const ApprovedPublishedTemplateFilter& filter);

}  // namespace zelnor::database
