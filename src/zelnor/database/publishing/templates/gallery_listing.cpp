/*
 * Turns listing requests into queries on the templates table: helpers add conditions, an order and
 * paging to a query object, and the public reads then run it as a list, a count, a sum or a set of
 * ids. Lists and their matching counts start from the same helper, so a total covers the rows its
 * pages walk. The approved-and-published reads go through one filter, and those that take a
 * caller's filter have its keyword checked before a query is built. Caller-chosen order columns
 * and directions are likewise checked before they become SQL text. Failures come back as results,
 * and a failed check returns before anything is executed.
 */
#include "zelnor/database/publishing/templates/gallery_listing.h"

#include <tuple>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/publishing/templaterecords/state.h"
#include "zelnor/database/publishing/templates/gallery_listing_internal.h"
#include "zelnor/database/publishing/templates/templates.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

// The gallery page indexes in the header carry the literal 'approved' in their WHERE clause, so a
// change of this value must be made there too, or the list can no longer be read from them.
constexpr std::string_view kGalleryApprovedStatus = "approved";
constexpr std::string_view kGalleryUnlistedStatus = "unlisted";

// The order tails of the gallery list.
constexpr std::string_view kGalleryLikesOrderTail =
    "like_count DESC NULLS LAST, reviewed_at DESC NULLS LAST, created_at DESC, id ASC";
// Both tails repeat the key order of the two gallery page indexes, NULLS LAST included. Changing a
// key here without the index makes the database sort all matching rows for each page. The closing
// id makes the order total.
constexpr std::string_view kGalleryReviewOrderTail =
    "reviewed_at DESC NULLS LAST, created_at DESC, id ASC";

// "EXISTS (a creator profile of the template's author whose trimmed, lower-cased bio title
// <test>)".
std::string galleryBioTitleExists(std::string_view test) {
  // The test is spliced in as SQL text, so callers pass fixed fragments with a placeholder, never
  // the keyword itself. The sub-select names the outer table as "templates", so it only works in a
  // statement where that table keeps its name. EXISTS keeps an author with several profiles from
  // multiplying rows.
  return "EXISTS (SELECT 1 FROM creator_profiles cp WHERE cp.user_id = templates.user_id AND "
         "LOWER(TRIM(cp.bio_title)) " +
         std::string(test) + ")";
}

// The order of the author lists: the newest first, the id breaking ties.
constexpr std::string_view kGalleryNewestOrder = "created_at DESC, id DESC";

// One caller-chosen order term: a declared column of templates, quoted, and ASC or DESC.
Result<std::string> galleryOrderTerm(std::string_view column, std::string_view direction) {
  // A column name cannot be bound as an argument, so it has to be matched against the schema
  // before it is written into the statement.
  const orm::FieldDef* field = TemplatesPO::OrmSchema().FindColumn(column);
  if (field == nullptr || !field->stored) {
    return Fail(Errorf("invalid template order column %q", column));
  }
  // Only the lower-cased copy is compared, while the error below quotes the direction as given.
  // "Desc" becomes DESC, an empty direction becomes ASC, and "down" fails.
  const std::string dir = ToLower(direction);
  if (dir != "" && dir != "asc" && dir != "desc") {
    return Fail(Errorf("invalid template order direction %q", direction));
  }
  // The suffix is relied on elsewhere: galleryOrderWithID reads a term's direction from its ending
  // " DESC".
  return orm::Session::QuoteIdentifier(column) + (dir == "desc" ? " DESC" : " ASC");
}

// The caller-chosen order ended with the id, in the direction of the last term, unless the last
// column is the id already: rows tied on the caller's columns come in one order, page after page.
void galleryOrderWithID(orm::Query<TemplatesPO>& q, const std::vector<std::string>& terms,
                        std::string_view lastColumn) {
  for (const std::string& term : terms) q.Order(term);
  // The empty check also protects terms.back() below. The bare column name is passed separately
  // because the terms hold it quoted. With the one term like_count DESC, the order becomes
  // like_count DESC, id DESC.
  if (terms.empty() || lastColumn == "id") return;
  q.Order(terms.back().ends_with(" DESC") ? "id DESC" : "id ASC");
}

// Limit and offset, each only above 0.
orm::Query<TemplatesPO> galleryPage(orm::Query<TemplatesPO> q, int limit, int offset) {
  // A limit of 0 or below leaves the query unbounded rather than returning no rows.
  if (limit > 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
  return q;
}

// The filter with a zero evaluation time replaced by the session clock's now.
ApprovedPublishedTemplateFilter galleryFilterAt(const Database& db,
                                                const ApprovedPublishedTemplateFilter& filter) {
  ApprovedPublishedTemplateFilter f = filter;
  // Filling the time here means the session's clock decides; the fallback to Time::Now() in
  // applyApprovedPublishedTemplateFilters then serves only callers that hand it a zero time
  // directly.
  if (f.EvaluationTime.IsZero()) f.EvaluationTime = db.DB.Now();
  return f;
}

orm::Query<TemplatesPO> galleryByUser(const Database& db, int64_t userID) {
  return db.DB.Model<TemplatesPO>().Where("user_id = ?", userID);
}

orm::Query<TemplatesPO> galleryPublishedByUser(const Database& db, int64_t userID) {
  // These are the same three conditions that applyApprovedPublishedTemplateFilters starts with;
  // keep the two in step, or an author's public list and the gallery will disagree on what is
  // visible.
  return db.DB.Model<TemplatesPO>().Where(
      "user_id = ? AND status = ? AND is_published = ? AND publicly_visible = ?", userID,
      kGalleryApprovedStatus, true, true);
}

orm::Query<TemplatesPO> galleryByUserAndStatuses(const Database& db, int64_t userID,
                                                 const std::vector<std::string>& statuses) {
  orm::Query<TemplatesPO> q = galleryByUser(db, userID);
  // An empty list adds no condition, so it widens the result to every status instead of matching
  // none.
  if (!statuses.empty()) q.Where("?", IDIn(db.DB, "status", statuses));
  return q;
}

orm::Query<TemplatesPO> galleryListedByUser(const Database& db, int64_t userID) {
  // In SQL a NULL status compared with <> is not true, so a row without a status is left out as
  // well.
  return galleryByUser(db, userID).Where("status <> ?", kGalleryUnlistedStatus);
}

// The published templates of a category and tag (each when not empty).
orm::Query<TemplatesPO> galleryPublished(const Database& db, std::string_view category,
                                         std::string_view tag) {
  orm::Query<TemplatesPO> q = db.DB.Model<TemplatesPO>().Where("is_published = ?", true);
  if (!category.empty()) q.Where("category = ?", category);
  // The @> operator tests array containment, so the single tag is wrapped in a one-element array
  // and must equal a whole element; part of a tag does not match.
  if (!tag.empty()) q.Where("tag @> ?", orm::Array(std::vector<std::string>{std::string(tag)}));
  return q;
}

Result<std::vector<TemplatesPO>> galleryFind(const Context& ctx, const orm::Query<TemplatesPO>& q) {
  return q.All(ctx);
}

// The gallery filter's query, the keyword checked first.
Result<orm::Query<TemplatesPO>> galleryFiltered(const Database& db,
                                                const ApprovedPublishedTemplateFilter& filter) {
  // The raw keyword is checked, before trimming and lower-casing, so malformed text is refused and
  // never reaches the normalisation or the statement.
  if (Status st = checkTemplateSearchKeyword(filter.Search); !st) return Fail(st.error());
  return applyApprovedPublishedTemplateFilters(db.DB.Model<TemplatesPO>(),
                                               galleryFilterAt(db, filter));
}

}  // namespace

// ---- building blocks

std::string NormalizeTemplateSearchKeyword(std::string_view raw) { return ToLower(TrimSpace(raw)); }

// NUL is valid UTF-8, so it needs its own test after the encoding check. That second error wraps
// both causes, letting a caller match either the general invalid-text error or the ORM's NUL
// error.
Status checkTemplateSearchKeyword(std::string_view raw) {
  if (!ValidUTF8(raw)) {
    return Error::Wrap("template search keyword is not valid UTF-8", {ErrTemplateInvalidText});
  }
  if (raw.find('\0') != std::string_view::npos) {
    return Error::Wrap("template search keyword holds a NUL byte: " + orm::ErrNulInText.Text(),
                       {orm::ErrNulInText, ErrTemplateInvalidText});
  }
  return Ok();
}

orm::Query<TemplatesPO> whereTemplateSearchMatches(orm::Query<TemplatesPO> q,
                                                   std::string_view keyword) {
  // Escaping comes before the outer % signs are added, so only those two act as wildcards: "cat"
  // gives "%cat%". An empty keyword would give "%%", which matches every non-null name, so callers
  // skip this function when nothing is left after normalisation.
  const std::string pattern = "%" + templateSearchLikeEscaper.Replace(keyword) + "%";
  // The two alternatives as one set of ids, each read through its own index (a trigram index
  // serves each LIKE alone; ORed in one condition with the profile's EXISTS, neither could): the
  // templates whose name matches, and those whose author's profile title matches.
  q.Where(R"(templates.id IN (SELECT sm.id FROM templates sm WHERE LOWER(sm.name) LIKE LOWER(?) )"
          R"(ESCAPE '\' UNION SELECT sp.id FROM templates sp JOIN creator_profiles cp ON )"
          R"(cp.user_id = sp.user_id WHERE LOWER(TRIM(cp.bio_title)) LIKE LOWER(?) ESCAPE '\'))",
          pattern, pattern);
  return q;
}

// CASE stops at the first branch that holds, so a row takes its best rank. For "cat": a template
// named "Cat" gets 0, an author title "cat" 1, a name "Cat frame" 2, a title "Cats" 3, a name "My
// cat" 4, a title "Big cat" 5. Ranks 4 and 5 use the same tests as whereTemplateSearchMatches, so
// 6 is left for rows that condition would not have kept.
orm::Expr templateSearchRankSQL(std::string_view keyword) {
  const std::string escaped = templateSearchLikeEscaper.Replace(keyword);
  const std::string prefix = escaped + "%";
  const std::string contains = "%" + escaped + "%";
  std::string sql =
      "CASE WHEN LOWER(TRIM(templates.name)) = LOWER(?) THEN 0 WHEN " +
      galleryBioTitleExists("= LOWER(?)") +
      R"( THEN 1 WHEN LOWER(TRIM(templates.name)) LIKE LOWER(?) ESCAPE '\' THEN 2 WHEN )" +
      galleryBioTitleExists(R"(LIKE LOWER(?) ESCAPE '\')") +
      R"( THEN 3 WHEN LOWER(templates.name) LIKE LOWER(?) ESCAPE '\' THEN 4 WHEN )" +
      galleryBioTitleExists(R"(LIKE LOWER(?) ESCAPE '\')") + " THEN 5 ELSE 6 END";
  // The equality tests take the unescaped keyword, since = knows no wildcards and escape
  // characters would be compared literally. The six arguments must follow the order of the
  // placeholders: two exact, two prefix, two contains.
  const std::string word(keyword);
  return orm::Expr(std::move(sql), word, word, prefix, prefix, contains, contains);
}

// Each Where narrows the query further, so conditions already on q stay in force;
// ListTemplatesByIDs relies on this, adding its ids first and passing a default filter to get only
// the visibility conditions.
orm::Query<TemplatesPO> applyApprovedPublishedTemplateFilters(
    orm::Query<TemplatesPO> q, const ApprovedPublishedTemplateFilter& filter) {
  q.Where("status = ? AND is_published = ? AND publicly_visible = ?", kGalleryApprovedStatus, true,
          true);
  if (filter.CreatorOnly) {
    // One instant is bound to both comparisons, so start and end are judged at the same moment.
    // The end is exclusive: a certification from 09:00 to 10:00 counts at 09:00 but no longer at
    // 10:00.
    const Time at = filter.EvaluationTime.IsZero() ? Time::Now() : filter.EvaluationTime;
    q.Where(
        "EXISTS (SELECT 1 FROM creator_certifications c WHERE c.user_id = templates.user_id "
        "AND c.revoked_at IS NULL AND c.starts_at <= ? AND (c.ends_at IS NULL OR c.ends_at > "
        "?) AND c.level IN (?, ?))",
        at, at, std::string("featured"), std::string("super"));
  }
  // A keyword of white space alone normalises to empty and adds no condition.
  // applyApprovedPublishedTemplateListOrder normalises the same way, which keeps the match and the
  // rank on one keyword.
  const std::string keyword = NormalizeTemplateSearchKeyword(filter.Search);
  if (!keyword.empty()) q = whereTemplateSearchMatches(std::move(q), keyword);
  if (!filter.Category.empty()) q.Where("category = ?", filter.Category);
  if (!filter.Tags.empty()) q.Where("tag @> ?", orm::Array(filter.Tags));
  if (!filter.ExcludeIDs.empty()) q.Where("id <> ALL(?)", orm::Array(filter.ExcludeIDs));
  return q;
}

// The list order set on q: the keyword rank first (ascending) when the normalised Search is not
// empty, then "like_count DESC NULLS LAST, reviewed_at DESC NULLS LAST, created_at DESC, id ASC"
// for the order "likes", else "reviewed_at DESC NULLS LAST, created_at DESC, id ASC".
orm::Query<TemplatesPO> applyApprovedPublishedTemplateListOrder(
    orm::Query<TemplatesPO> q, const ApprovedPublishedTemplateFilter& filter) {
  const std::string_view tail =
      filter.Order == "likes" ? kGalleryLikesOrderTail : kGalleryReviewOrderTail;
  const std::string keyword = NormalizeTemplateSearchKeyword(filter.Search);
  // Without a keyword the tail stands alone, so the order can be read from an index. With one, the
  // rank expression fills the placeholder and leads, and the tail only orders rows of equal rank.
  if (keyword.empty()) {
    q.Order(std::string(tail));
  } else {
    q.Order("? ASC, " + std::string(tail), templateSearchRankSQL(keyword));
  }
  return q;
}

// ---- reads

Result<std::vector<TemplatesPO>> ListTemplates(const Database& db, const Context& ctx,
                                               std::string_view category, std::string_view orderBy,
                                               std::string_view order, int limit, int offset) {
  // The term is built first so that a bad column or direction returns before there is a query.
  Result<std::string> term = galleryOrderTerm(orderBy, order);
  if (!term) return Fail(term.error());
  orm::Query<TemplatesPO> q = galleryPublished(db, category, "");
  galleryOrderWithID(q, {*term}, orderBy);
  return galleryFind(ctx, galleryPage(std::move(q), limit, offset));
}

Result<std::vector<TemplatesPO>> ListTemplatesWithMultiOrder(
    const Database& db, const Context& ctx, std::string_view category, std::string_view tag,
    const std::vector<std::string>& orderBys, const std::vector<std::string>& orders, int limit,
    int offset) {
  std::vector<std::string> terms;
  for (size_t i = 0; i < orderBys.size(); ++i) {
    // A missing direction counts as ascending, so a surplus column is still checked although the
    // unequal lengths later discard the terms.
    Result<std::string> term = galleryOrderTerm(orderBys[i], i < orders.size() ? orders[i] : "");
    if (!term) return Fail(term.error());
    terms.push_back(std::move(*term));
  }
  // Starts where the pairs ended, so it runs only for surplus directions; "id" merely stands in as
  // a valid column, and the built term is dropped. With one column and the directions "desc" and
  // "up", "up" fails here.
  for (size_t i = orderBys.size(); i < orders.size(); ++i) {
    // A direction without a column is checked all the same.
    Result<std::string> term = galleryOrderTerm("id", orders[i]);
    if (!term) return Fail(term.error());
  }
  orm::Query<TemplatesPO> q = galleryPublished(db, category, tag);
  // Two columns with one direction pass the checks yet add no order at all, not even the id.
  if (!orderBys.empty() && orderBys.size() == orders.size()) {
    galleryOrderWithID(q, terms, orderBys.back());
  }
  return galleryFind(ctx, galleryPage(std::move(q), limit, offset));
}

Result<int64_t> CountTemplates(const Database& db, const Context& ctx, std::string_view category,
                               std::string_view tag) {
  // Uses the same conditions as the list but no order, limit or offset, so it counts the rows of
  // all pages.
  return galleryPublished(db, category, tag).Count(ctx);
}

Result<std::vector<TemplatesPO>> ListTemplatesByUser(const Database& db, const Context& ctx,
                                                     int64_t userID) {
  // Unlisted templates are included here, unlike in ListTemplatesByUserWithStatus.
  return galleryFind(ctx, galleryByUser(db, userID).Order(std::string(kGalleryNewestOrder)));
}

Result<std::vector<TemplatesPO>> ListPublishedTemplatesByUser(const Database& db,
                                                              const Context& ctx, int64_t userID,
                                                              int limit, int offset) {
  return galleryFind(
      ctx, galleryPage(galleryPublishedByUser(db, userID).Order(std::string(kGalleryNewestOrder)),
                       limit, offset));
}

Result<int64_t> CountPublishedTemplatesByUser(const Database& db, const Context& ctx,
                                              int64_t userID) {
  return galleryPublishedByUser(db, userID).Count(ctx);
}

Result<std::vector<TemplatesPO>> ListTemplatesByUserAndStatuses(
    const Database& db, const Context& ctx, int64_t userID,
    const std::vector<std::string>& statuses, int limit, int offset) {
  return galleryFind(
      ctx,
      galleryPage(
          galleryByUserAndStatuses(db, userID, statuses).Order(std::string(kGalleryNewestOrder)),
          limit, offset));
}

Result<int64_t> CountTemplatesByUserAndStatuses(const Database& db, const Context& ctx,
                                                int64_t userID,
                                                const std::vector<std::string>& statuses) {
  return galleryByUserAndStatuses(db, userID, statuses).Count(ctx);
}

Result<std::vector<TemplatesPO>> ListTemplatesByUserWithStatus(const Database& db,
                                                               const Context& ctx, int64_t userID,
                                                               int limit, int offset) {
  return galleryFind(
      ctx, galleryPage(galleryListedByUser(db, userID).Order(std::string(kGalleryNewestOrder)),
                       limit, offset));
}

Result<int64_t> CountTemplatesByUserWithStatus(const Database& db, const Context& ctx,
                                               int64_t userID) {
  return galleryListedByUser(db, userID).Count(ctx);
}

Result<int64_t> SumTemplateLikeCountByUser(const Database& db, const Context& ctx, int64_t userID) {
  int64_t sum = 0;
  // SUM over no rows is NULL, which COALESCE turns into 0 for the plain integer. An aggregate
  // without GROUP BY yields exactly one row, so only the error needs checking.
  Result<bool> row =
      galleryByUser(db, userID).Select("COALESCE(SUM(like_count), 0)").ScanRow(ctx, &sum);
  if (!row) return Fail(row.error());
  return sum;
}

Result<TemplateProcessStats> SumTemplateProcessStatsByUser(const Database& db, const Context& ctx,
                                                           int64_t userID) {
  // The tuple is filled by position, so its order must stay that of the selected columns, and the
  // return below must stay in the field order of TemplateProcessStats: views, then copies.
  std::tuple<int64_t, int64_t> sums{0, 0};
  Result<bool> row = galleryListedByUser(db, userID)
                         .Select(
                             "COALESCE(SUM(process_view_count), 0) AS process_view_count, "
                             "COALESCE(SUM(copy_count), 0) AS copy_count")
                         .ScanRow(ctx, &sums);
  if (!row) return Fail(row.error());
  return TemplateProcessStats{std::get<0>(sums), std::get<1>(sums)};
}

Result<std::vector<TemplatesPO>> ListTemplatesByIDs(const Database& db, const Context& ctx,
                                                    const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::vector<TemplatesPO>{};
  // The default filter adds the visibility conditions alone. Ids that fail them are simply absent
  // from the result, and an id given twice still yields one row.
  return galleryFind(ctx, applyApprovedPublishedTemplateFilters(
                              db.DB.Model<TemplatesPO>().Where("id = ANY(?)", orm::Array(ids)),
                              ApprovedPublishedTemplateFilter{}));
}

Result<std::vector<TemplatesPO>> ListApprovedPublishedTemplatesExcluding(
    const Database& db, const Context& ctx, const ApprovedPublishedTemplateFilter& filter,
    int limit, int offset) {
  Result<orm::Query<TemplatesPO>> q = galleryFiltered(db, filter);
  if (!q) return Fail(q.error());
  // The order reads only Order and Search, so the caller's filter serves here even though the
  // conditions were built from a copy with its time filled in.
  return galleryFind(
      ctx,
      galleryPage(applyApprovedPublishedTemplateListOrder(std::move(*q), filter), limit, offset));
}

Result<int64_t> CountApprovedPublishedTemplatesExcluding(
    const Database& db, const Context& ctx, const ApprovedPublishedTemplateFilter& filter) {
  Result<orm::Query<TemplatesPO>> q = galleryFiltered(db, filter);
  if (!q) return Fail(q.error());
  // Counted before any order or paging is applied, so this is the total behind every page of the
  // list above.
  return q->Count(ctx);
}

Result<std::map<int64_t, bool>> FilterCreatorGalleryPinnedIDs(
    const Database& db, const Context& ctx, const std::vector<int64_t>& ids,
    const ApprovedPublishedTemplateFilter& filter) {
  std::map<int64_t, bool> out;
  // This comes before the keyword check, so an empty id list succeeds even with a keyword that
  // would otherwise be refused.
  if (ids.empty()) return out;
  Result<orm::Query<TemplatesPO>> q = galleryFiltered(db, filter);
  if (!q) return Fail(q.error());
  // The ids are joined to the filter with AND, so one that also stands in ExcludeIDs is dropped.
  q->Where("id = ANY(?)", orm::Array(ids));
  Result<std::vector<int64_t>> found = q->Pluck<int64_t>(ctx, "id");
  if (!found) return Fail(found.error());
  // Ids the gallery does not show get no entry rather than false: for 7 and 9 with only 7 visible,
  // the map holds 7 alone. Callers must test for presence.
  for (int64_t id : *found) out[id] = true;
  return out;
}

}  // namespace zelnor::database
