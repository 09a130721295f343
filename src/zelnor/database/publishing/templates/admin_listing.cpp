/*
 * Builds the SQL for the review queue and the administration list, then runs it either as a page
 * of rows or as a count. The queue functions share one query builder, and the administration
 * functions share one filter builder, so a page and its count are taken under the same conditions.
 * The list functions then add an order and paging, and the shorter variants delegate with an empty
 * type or with a filter holding the status alone. The helpers only assemble a query; the statement
 * is sent by All or Count, with the caller's context.
 */
#include "zelnor/database/publishing/templates/admin_listing.h"

#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/publishing/templates/admin_listing_internal.h"
#include "zelnor/database/publishing/templates/creator_statistics.h"
#include "zelnor/database/publishing/templates/creator_statistics_internal.h"
#include "zelnor/database/publishing/templates/tv_page.h"
#include "zelnor/database/publishing/templates/tv_page_internal.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"

namespace zelnor::database {

namespace {

orm::Query<TemplatesPO> pendingTemplatesQuery(const Database& db,
                                              std::string_view sourceProjectType) {
  // The expression is copied into a std::string because a string_view cannot be joined to a
  // literal with "+".
  orm::Query<TemplatesPO> q = db.DB.Model<TemplatesPO>().Where(
      std::string(kTemplateEffectiveReviewState) + " = ?", "pending");
  if (!sourceProjectType.empty()) {
    // Only an empty text drops this condition. A blank or unknown one still narrows the queue: "
    // " and "image" both search for "canvas".
    q.Where("source_project_type = ?", adminSourceProjectType(sourceProjectType));
  }
  return q;
}

void applyAdminPage(orm::Query<TemplatesPO>& q, int limit, int offset) {
  // A limit of zero or below sets no bound, so the caller then receives every matching row.
  if (limit > 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
}

// The order of the administration list. Every order ends with the id, so that rows tied on the
// other keys come in one order and pages neither repeat nor skip them: after the publication
// window's keys "id DESC", otherwise the id in the direction of the key before it.
void applyAdminTemplateOrder(orm::Query<TemplatesPO>& q, const AdminTemplateFilter& f) {
  // The comparison is exact, so "ASC" falls back to "desc". The text is joined into the SQL rather
  // than bound, so it must be one of these two words.
  const std::string dir = (f.OrderDir == "asc" || f.OrderDir == "desc") ? f.OrderDir : "desc";
  std::string order;
  std::string idDir = "DESC";
  if (f.OrderBy == "sort_order") {
    // PostgreSQL puts nulls first under DESC, hence the explicit NULLS LAST in both directions.
    // The id stays descending here, following created_at.
    order = dir == "asc" ? "sort_order ASC NULLS LAST, created_at DESC"
                         : "sort_order DESC NULLS LAST, created_at DESC";
  } else if (f.OrderBy == "created_at" || f.OrderBy == "updated_at" || f.OrderBy == "view_count" ||
             f.OrderBy == "like_count" || f.OrderBy == "remix_count") {
    // The column comes from the fixed list above, never from the caller's text as such.
    order = f.OrderBy + " " + dir;
    idDir = dir == "asc" ? "ASC" : "DESC";
  } else {
    // The requested direction has no effect on the default order: "asc" and "desc" give the same
    // list.
    order = "sort_order ASC NULLS LAST, created_at DESC";
  }
  // For "created_at" with "asc" this gives "created_at asc, id ASC", and with a publication window
  // "created_at asc, id DESC".
  q.Order(order + ", id " + (f.Publication ? "DESC" : idDir));
}

}  // namespace

std::string adminSourceProjectType(std::string_view requested) {
  return TrimSpace(requested) == "workflow_canvas" ? "workflow_canvas" : "canvas";
}

Result<std::vector<TemplatesPO>> ListPendingTemplatesWithSourceProjectType(
    const Database& db, const Context& ctx, std::string_view sourceProjectType, int limit,
    int offset) {
  orm::Query<TemplatesPO> q =
      pendingTemplatesQuery(db, sourceProjectType).Order("created_at ASC, id ASC");
  applyAdminPage(q, limit, offset);
  return q.All(ctx);
}

Result<std::vector<TemplatesPO>> ListPendingTemplates(const Database& db, const Context& ctx,
                                                      int limit, int offset) {
  return ListPendingTemplatesWithSourceProjectType(db, ctx, "", limit, offset);
}

Result<int64_t> CountPendingTemplatesWithSourceProjectType(const Database& db, const Context& ctx,
                                                           std::string_view sourceProjectType) {
  return pendingTemplatesQuery(db, sourceProjectType).Count(ctx);
}

Result<int64_t> CountPendingTemplates(const Database& db, const Context& ctx) {
  return CountPendingTemplatesWithSourceProjectType(db, ctx, "");
}

// Each condition narrows q in place, so they must all hold together. Both the list and its count
// pass through here; a condition added elsewhere would make them disagree.
orm::Query<TemplatesPO> applyAdminTemplateFilters(const orm::Session& s, orm::Query<TemplatesPO> q,
                                                  const AdminTemplateFilter& f) {
  // a. A TV tab: the channel's public templates, then the tab's own rule; a tab other than the
  // whole channel must be stored and live.
  if (!f.TVPinTab.empty()) {
    q.Where(
        "templates.status='approved' AND templates.is_published AND templates.publicly_visible "
        "AND templates.tag @> ARRAY['zelnor_tv']::text[]");
    q = filterTVTab(std::move(q), f.TVPinTab);
    // The sub-select does not refer to the template row, so it holds for all rows or for none: an
    // archived or unknown key empties the whole list.
    if (f.TVPinTab != kTVAllTab) {
      q.Where("EXISTS (SELECT 1 FROM gallery_zelnor_tv_tabs WHERE key=? AND archived_at IS NULL)",
              f.TVPinTab);
    }
  }
  // b. The publication window, optionally of the certified cohort.
  if (f.Publication) {
    const AdminTemplatePublicationFilter& p = *f.Publication;
    q.Where(
        "templates.status = ? AND templates.is_published = ? AND templates.publicly_visible = ?",
        "approved", true, true);
    // The end is exclusive, so a template created exactly at EndAt belongs to the next window and
    // is not counted in both.
    q.Where("templates.created_at < ?", p.EndAt.UTC());
    if (p.StartAt) q.Where("templates.created_at >= ?", p.StartAt->UTC());
    if (p.CertifiedAt) {
      q.Where("templates.user_id IN (?)",
              creatorPublicationCohort(s, p.EndAt, *p.CertifiedAt).Select("users.id").AsExpr());
    }
  }
  if (f.TemplateID > 0) q.Where("id = ?", f.TemplateID);  // c
  // A tab already fixes the live status. Adding the effective state would drop a live template
  // whose staged revision is in review, since that one reads as "pending".
  if (!f.Status.empty() && f.TVPinTab.empty()) {          // d
    q.Where(std::string(kTemplateEffectiveReviewState) + " = ?", f.Status);
  }
  if (f.UserID > 0) q.Where("user_id = ?", f.UserID);                         // e
  // The test is for presence, not for content: a present but empty list compares with an empty
  // array and matches no row.
  if (f.UserIDs) q.Where("user_id = ANY(?)", orm::Array(*f.UserIDs));         // f
  // A project id also fixes the source type, so combining it with a different SourceType matches
  // nothing.
  if (std::string_view project = TrimSpace(f.ProjectID); !project.empty()) {  // g
    q.Where("source_type = ? AND source_id = ?", "project", project);
  }
  if (!f.Category.empty()) q.Where("category = ?", f.Category);         // h
  if (!f.SourceType.empty()) q.Where("source_type = ?", f.SourceType);  // i
  if (!f.SourceProjectType.empty()) {                                   // j
    q.Where("source_project_type = ?", adminSourceProjectType(f.SourceProjectType));
  }
  // This tests whether a value was given, so false is a real condition and lists the unpublished
  // templates.
  if (f.IsPublished) q.Where("is_published = ?", *f.IsPublished);  // k
  if (!f.Keyword.empty()) {                                        // l
    // Not escaped: the administrators' "%" and "_" are wildcards.
    const std::string pattern = "%" + f.Keyword + "%";
    // Tabs show live templates, so the live name is searched. Elsewhere a staged name replaces the
    // live one, which is used only when review_content has no name.
    if (!f.TVPinTab.empty()) {
      q.Where("name ILIKE ?", pattern);
    } else {
      q.Where("COALESCE(review_content->>'name', name) ILIKE ?", pattern);
    }
  }
  if (!f.CreatedAtStart.empty()) q.Where("created_at >= ?", f.CreatedAtStart);  // m
  // Inclusive, unlike the end of the publication window.
  if (!f.CreatedAtEnd.empty()) q.Where("created_at <= ?", f.CreatedAtEnd);
  return q;
}

Result<std::vector<TemplatesPO>> ListAllTemplatesForAdminWithFilter(const Database& db,
                                                                    const Context& ctx,
                                                                    const AdminTemplateFilter& f,
                                                                    int limit, int offset) {
  orm::Query<TemplatesPO> q = applyAdminTemplateFilters(db.DB, db.DB.Model<TemplatesPO>(), f);
  applyAdminTemplateOrder(q, f);
  applyAdminPage(q, limit, offset);
  return q.All(ctx);
}

Result<std::vector<TemplatesPO>> ListAllTemplatesForAdmin(const Database& db, const Context& ctx,
                                                          std::string_view status, int limit,
                                                          int offset) {
  AdminTemplateFilter f;
  f.Status = std::string(status);
  return ListAllTemplatesForAdminWithFilter(db, ctx, f, limit, offset);
}

Result<int64_t> CountAllTemplatesForAdminWithFilter(const Database& db, const Context& ctx,
                                                    const AdminTemplateFilter& f) {
  // Neither order nor paging is applied, so the result is the total over all pages.
  return applyAdminTemplateFilters(db.DB, db.DB.Model<TemplatesPO>(), f).Count(ctx);
}

Result<int64_t> CountAllTemplatesForAdmin(const Database& db, const Context& ctx,
                                          std::string_view status) {
  AdminTemplateFilter f;
  f.Status = std::string(status);
  return CountAllTemplatesForAdminWithFilter(db, ctx, f);
}

}  // namespace zelnor::database
