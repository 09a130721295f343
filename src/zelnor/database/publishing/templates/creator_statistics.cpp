/*
 * Measures how much certified creators publish, beside the whole site, and lists those creators
 * with their own numbers. Two query builders carry both entry points: one yields the cohort of
 * users, the other the published templates, optionally narrowed to certified authors. The summary
 * counts each of them separately, while the listing groups the templates by author and left-joins
 * the result onto the cohort. A change to either builder therefore moves the summary and the
 * listing together.
 */
#include "zelnor/database/publishing/templates/creator_statistics.h"

#include <string_view>
#include <tuple>
#include <utility>

#include "zelnor/database/accounts/creators/internal.h"
#include "zelnor/database/accounts/creators/records.h"
#include "zelnor/database/operations/gatewayops/aggregate_time.h"
#include "zelnor/database/publishing/templates/admin_listing.h"
#include "zelnor/database/publishing/templates/admin_listing_internal.h"
#include "zelnor/database/publishing/templates/creator_statistics_internal.h"

namespace zelnor::database {

namespace {

// The placeholder takes the start of the period. Summing a 1 or 0 per row beside COUNT(*) gives
// both counts in one pass. Over no rows SUM is NULL, so the ungrouped summary wraps it in
// COALESCE; in the grouped listing each group has at least one row.
constexpr std::string_view kCreatorPublicationPeriodCount =
    "SUM(CASE WHEN templates.created_at >= ? THEN 1 ELSE 0 END)";

// The sort expression of a sort key; none for a key outside the table.
std::optional<std::string_view> creatorPublicationSortExpression(std::string_view key) {
  // These strings name columns of the listing's joined sub-select "publications". COALESCE makes a
  // creator without a joined row sort as 0 instead of NULL.
  if (key == "cumulative_count") return "COALESCE(publications.cumulative_count, 0)";
  if (key == "period_count") return "COALESCE(publications.period_count, 0)";
  if (key == "last_published_at") return "publications.last_published_at";
  return std::nullopt;
}

}  // namespace

orm::Query<void> creatorPublicationCohort(const orm::Session& s, const Time& end, const Time& now) {
  orm::Query<CreatorCertificationPO> certified =
      s.Model<CreatorCertificationPO>()
          .Select("creator_certifications.user_id")
          .Where("?", effectiveCreatorCertificationScope(now));
  // Membership through IN keeps one row per user even if several certifications match, so a Count
  // on this query counts people.
  return s.Table("users")
      .Where("users.created_at < ?", end.UTC())
      .Where("users.id IN (?)", certified.AsExpr());
}

// The published templates before end, of the certified cohort at (end, now) when certified.
orm::Query<TemplatesPO> creatorPublicationTemplates(const Database& db, const Time& end,
                                                    const Time& now, bool certified) {
  AdminTemplatePublicationFilter window;
  window.EndAt = end;
  // Left unset, CertifiedAt puts no condition on the author, which is how the site-wide counts are
  // made.
  if (certified) window.CertifiedAt = now;
  AdminTemplateFilter f;
  f.Publication = window;
  return applyAdminTemplateFilters(db.DB, db.DB.Model<TemplatesPO>(), f);
}

Result<CreatorPublicationSummary> GetCreatorPublicationSummary(const Database& db,
                                                               const Context& ctx,
                                                               const Time& start, const Time& end,
                                                               const Time& now) {
  CreatorPublicationSummary out;
  Result<int64_t> cohort = creatorPublicationCohort(db.DB, end, now).Count(ctx);
  if (!cohort) return Fail(cohort.error());
  out.CertifiedCreatorCount = *cohort;
  // The same statement runs twice, first for certified authors and then for the site, so the two
  // differ only in the author condition.
  for (bool certified : {true, false}) {
    std::tuple<int64_t, int64_t> row;
    // Only an error matters here: an aggregate without GROUP BY returns one row even if no
    // template matches, with 0 in both columns.
    Result<bool> found =
        creatorPublicationTemplates(db, end, now, certified)
            .Select("COUNT(*) AS cumulative_count, COALESCE(" +
                        std::string(kCreatorPublicationPeriodCount) + ", 0) AS period_count",
                    start.UTC())
            .ScanRow(ctx, &row);
    if (!found) return Fail(found.error());
    CreatorPublicationCounts& counts = certified ? out.Certified : out.Site;
    counts.CumulativeCount = std::get<0>(row);
    counts.PeriodCount = std::get<1>(row);
  }
  return out;
}

Result<ListCreatorPublicationAuthorsResult> ListCreatorPublicationAuthors(
    const Database& db, const Context& ctx, const CreatorPublicationAuthorsQuery& opts) {
  std::optional<std::string_view> sort = creatorPublicationSortExpression(opts.SortBy);
  // Both sort parts are pasted into the ORDER BY text below rather than bound as arguments, so the
  // key must come from the table and the order must be one of these two exact words.
  if (!sort || (opts.SortOrder != "asc" && opts.SortOrder != "desc")) {
    return Fail(Errorf("创作者发布统计排序参数无效"));
  }
  // The filter looks at the period, not at all time: a creator with 5 older templates and none
  // since StartAt has a period count of 0 and falls under "without_publications".
  std::optional<std::string_view> publicationCondition;
  if (opts.PublicationFilter == "with_publications") {
    publicationCondition = "COALESCE(publications.period_count, 0) > 0";
  } else if (opts.PublicationFilter == "without_publications") {
    publicationCondition = "COALESCE(publications.period_count, 0) = 0";
  } else if (opts.PublicationFilter != "all") {
    return Fail(Errorf("创作者发布统计过滤参数无效"));
  }

  // Grouping leaves one row per author, so the join below adds at most one row to each user.
  orm::Query<TemplatesPO> publications =
      creatorPublicationTemplates(db, opts.EndAt, opts.Now, true)
          .Select("templates.user_id, COUNT(*) AS cumulative_count, " +
                      std::string(kCreatorPublicationPeriodCount) +
                      " AS period_count, MAX(templates.created_at) AS last_published_at",
                  opts.StartAt.UTC())
          .Group("templates.user_id");
  // Left joins keep creators who have no publication or no profile; their missing columns arrive
  // as NULL and are coalesced in the Select below.
  orm::Query<void> q = creatorPublicationCohort(db.DB, opts.EndAt, opts.Now)
                           .Joins("LEFT JOIN (?) publications ON publications.user_id = users.id",
                                  publications.AsExpr())
                           .Joins("LEFT JOIN creator_profiles p ON p.user_id = users.id");
  if (!opts.Search.empty()) {
    const std::string pattern = creatorAdminSearchPattern(opts.Search);
    // The two LIKE arguments use the escaped pattern, the id comparison the raw text. Casting the
    // id to text lets a search such as "bob" be compared with it without a conversion error.
    q.Where(
        "LOWER(users.email) LIKE LOWER(?) ESCAPE '\\' OR LOWER(users.name) LIKE LOWER(?) ESCAPE "
        "'\\' OR CAST(users.id AS TEXT) = ?",
        pattern, pattern, opts.Search);
  }
  if (publicationCondition) q.Where(std::string(*publicationCondition));

  ListCreatorPublicationAuthorsResult out;
  // The total is taken before the page's limit and offset are put on the same query, so it covers
  // every matching creator.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(total.error());
  out.Total = *total;

  q.Select(
      "users.id AS user_id, COALESCE(users.name, '') AS user_name, COALESCE(users.email, '') AS "
      "email, COALESCE(p.id, '') AS creator_id, COALESCE(publications.cumulative_count, 0) AS "
      "cumulative_count, COALESCE(publications.period_count, 0) AS period_count, "
      "publications.last_published_at");
  // False sorts before true, so this leading key puts NULL dates last for "asc" and "desc" alike.
  // It has to precede the date itself.
  if (opts.SortBy == "last_published_at") q.Order("publications.last_published_at IS NULL ASC");
  q.Order(std::string(*sort) + " " + opts.SortOrder);
  // The unique id settles ties, so that equal counts cannot shuffle creators between pages.
  q.Order("users.id ASC");
  q.Limit(opts.Limit).Offset(opts.Offset);

  using Row = std::tuple<int64_t, std::string, std::string, std::string, int64_t, int64_t,
                         gatewayOperationsAggregateTime>;
  // The tuple is filled by position and must keep the order of the columns in the Select above.
  std::vector<Row> rows;
  if (Status st = q.Scan(ctx, &rows); !st) return Fail(st.error());
  out.Authors.reserve(rows.size());
  for (Row& r : rows) {
    CreatorPublicationAuthor a;
    a.UserID = std::get<0>(r);
    a.UserName = std::move(std::get<1>(r));
    a.Email = std::move(std::get<2>(r));
    a.CreatorID = std::move(std::get<3>(r));
    a.CumulativeCount = std::get<4>(r);
    a.PeriodCount = std::get<5>(r);
    // A creator without a joined row has a NULL date, which shows as a zero time here and becomes
    // an empty optional.
    if (!std::get<6>(r).At.IsZero()) a.LastPublishedAt = std::get<6>(r).At.UTC();
    out.Authors.push_back(std::move(a));
  }
  return out;
}

}  // namespace zelnor::database
