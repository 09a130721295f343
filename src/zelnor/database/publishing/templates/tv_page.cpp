#include "zelnor/database/publishing/templates/tv_page.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/publishing/templaterecords/state.h"
#include "zelnor/database/publishing/templates/gallery_listing_internal.h"
#include "zelnor/database/publishing/templates/tv_page_internal.h"

namespace zelnor::database {

// The quality rank of a template from its two grades, as one CASE expression without arguments:
// 1 to 16, lower first (content grade premium, high, normal, low against canvas grade featured,
// high, normal, low), NULL when either grade is NULL or not one of the four.
//
//                 featured  high  normal  low
//   premium           1       2      4     6
//   high              3       5      7     8
//   normal            9      10     11    12
//   low              13      14     15    16
orm::Expr tvQualityRankSQL();

namespace {

// The grades of the quality rank, in rank order.
constexpr std::array<std::string_view, 4> kTVPageContentGrades = {"premium", "high", "normal",
                                                                  "low"};
constexpr std::array<std::string_view, 4> kTVPageCanvasGrades = {"featured", "high", "normal",
                                                                 "low"};
// The rank of [content grade][canvas grade].
constexpr int kTVQualityRanks[4][4] = {
    {1, 2, 4, 6},
    {3, 5, 7, 8},
    {9, 10, 11, 12},
    {13, 14, 15, 16},
};

constexpr std::string_view kTVMemberExists =
    "EXISTS (SELECT 1 FROM gallery_zelnor_tv_template_tabs l WHERE l.template_id=templates.id AND "
    "l.tab_key=? AND l.is_member)";
constexpr std::string_view kTVMembersExist =
    "EXISTS (SELECT 1 FROM gallery_zelnor_tv_template_tabs l WHERE l.template_id=templates.id AND "
    "l.tab_key=ANY(?) AND l.is_member)";
constexpr std::string_view kTVFeaturedCondition = "templates.canvas_quality='featured'";

// The order after the keyword rank and the pins: quality, recency, likes, id.
constexpr std::string_view kTVQualityOrderTail =
    "templates.created_at DESC NULLS LAST, templates.like_count DESC NULLS LAST, templates.id ASC";
// The like order of a search.
constexpr std::string_view kTVLikesOrderTail =
    "like_count DESC NULLS LAST, reviewed_at DESC NULLS LAST, created_at DESC, id ASC";

std::string tvQualityRankText() {
  std::string sql = "CASE";
  for (size_t c = 0; c < kTVPageContentGrades.size(); ++c) {
    for (size_t v = 0; v < kTVPageCanvasGrades.size(); ++v) {
      sql += " WHEN templates.content_quality='" + std::string(kTVPageContentGrades[c]) +
             "' AND templates.canvas_quality='" + std::string(kTVPageCanvasGrades[v]) + "' THEN " +
             std::to_string(kTVQualityRanks[c][v]);
    }
  }
  sql += " END";
  return sql;
}

// The checks of a page request that need no statement.
Status checkTVPageRequest(std::string_view key, std::string_view expectedVersion,
                          const ApprovedPublishedTemplateFilter& filter, int page, int size) {
  if (std::find(filter.Tags.begin(), filter.Tags.end(), kTVTag) == filter.Tags.end()) {
    return ErrTVInvalid;
  }
  if (page < 1 || size < 1 || size > kTVPageMaxSize) return ErrTVInvalid;
  if (page > 1 && expectedVersion.empty()) return ErrTVInvalid;
  if (Status st = checkTemplateSearchKeyword(filter.Search); !st) {
    return Errorf("%w: %w", ErrTVInvalid, st.error());
  }
  if (BlankID(key)) {
    return Errorf("%w: %w", ErrTVNotFound, CheckCallerID("Zelnor TV tab key", key).error());
  }
  return Ok();
}

// A tab other than "all" must be in the catalog, visible and not archived.
Status requireTVPageTab(const struct TVCatalog& catalog, std::string_view key) {
  if (key == kTVAllTab) return Ok();
  for (const TVTab& tab : catalog.Tabs) {
    if (tab.Key != key) continue;
    if (!tab.IsVisible || tab.ArchivedAt) return ErrTVNotFound;
    return Ok();
  }
  return ErrTVNotFound;
}

// The tab's pinned ids in pin order, every pin counted.
Result<std::vector<int64_t>> readTVPagePins(const orm::Session& tx, const Context& ctx,
                                            std::string_view key) {
  std::vector<int64_t> ids;
  if (Status st = tx.Scan(ctx, &ids,
                          "SELECT template_id FROM gallery_zelnor_tv_template_tabs WHERE tab_key = "
                          "? AND pin_sort_index IS NOT NULL ORDER BY pin_sort_index, template_id",
                          std::string(key));
      !st) {
    return Fail(st.error());
  }
  return ids;
}

// The rows [offset, offset + size) of a page without a keyword, in the order [pin, quality rank,
// recency, likes, id], as two limited reads: the matching pins (by id, at most offset + size of
// them, in pin order), then the rest of the page from the templates that are not pinned, in the
// quality order (kTVPageIndexSQL), skipping what the matching pins did not cover of the offset.
// Ranking the whole tab behind a join of its pins instead reads every match for every page.
Status readTVPlainPage(const orm::Session& tx, const Context& ctx,
                       const orm::Query<TemplatesPO>& matches, std::string_view key,
                       const std::vector<int64_t>& pins, int64_t offset, int size,
                       std::vector<TemplatesPO>* out) {
  int64_t pinned = 0;
  if (!pins.empty()) {
    orm::Query<TemplatesPO> q = matches;
    q.Where("?", IDIn(tx, "templates.id", pins));
    q.Joins(
        "LEFT JOIN gallery_zelnor_tv_template_tabs p ON p.template_id=templates.id AND "
        "p.tab_key=? AND p.pin_sort_index IS NOT NULL",
        std::string(key));
    q.Order("p.pin_sort_index ASC NULLS LAST");
    q.Order("? ASC NULLS LAST", tvQualityRankSQL());
    q.Order(std::string(kTVQualityOrderTail));
    q.Limit(offset + size);
    ZELNOR_ASSIGN_OR_RETURN(std::vector<TemplatesPO> rows, q.All(ctx));
    pinned = static_cast<int64_t>(rows.size());
    for (int64_t i = offset; i < pinned; ++i) out->push_back(std::move(rows[i]));
    if (static_cast<int64_t>(out->size()) == size) return Ok();
  }
  orm::Query<TemplatesPO> q = matches;
  if (!pins.empty()) q.Where("NOT (?)", IDIn(tx, "templates.id", pins));
  q.Order("? ASC NULLS LAST", tvQualityRankSQL());
  q.Order(std::string(kTVQualityOrderTail));
  q.Limit(size - static_cast<int64_t>(out->size())).Offset(std::max<int64_t>(0, offset - pinned));
  ZELNOR_ASSIGN_OR_RETURN(std::vector<TemplatesPO> rest, q.All(ctx));
  for (TemplatesPO& row : rest) out->push_back(std::move(row));
  return Ok();
}

}  // namespace

orm::Expr tvQualityRankSQL() {
  static const std::string* text = new std::string(tvQualityRankText());
  return orm::Expr(*text);
}

orm::Query<TemplatesPO> filterTVTab(orm::Query<TemplatesPO> q, std::string_view key) {
  if (key == kTVAllTab) return q;
  if (key == kTVFeaturedTab) {
    q.Where(std::string(kTVFeaturedCondition));
    return q;
  }
  q.Where(std::string(kTVMemberExists), std::string(key));
  return q;
}

bool tvLabelMatches(std::string_view keyword, std::string_view key,
                    const std::vector<std::string>& names) {
  auto contains = [&](std::string_view name) {
    return ToLower(name).find(keyword) != std::string::npos;
  };
  if (std::any_of(names.begin(), names.end(), contains)) return true;
  const auto& aliases = TVSearchAliases();
  const auto it = aliases.find(std::string(key));
  return it != aliases.end() && std::any_of(it->second.begin(), it->second.end(), contains);
}

// q restricted to the search matches of a normalised, non-empty keyword, as one condition group:
// the name or creator title matches, OR the template carries a gallery category whose English or
// Chinese label matches, OR (a visible active tab's name matches) it is a featured canvas, for
// "featured_canvas", or a member of such a category tab.
orm::Query<TemplatesPO> tvSearch(const orm::Session& tx, orm::Query<TemplatesPO> q,
                                 const struct TVCatalog& catalog, std::string_view keyword) {
  // The group starts from the name and creator title match on a query of its own.
  orm::Query<TemplatesPO> match = whereTemplateSearchMatches(tx.Model<TemplatesPO>(), keyword);
  std::string sql = "?";
  std::vector<orm::Arg> args{match.Conditions()};

  std::vector<std::string> labelKeys;
  for (const auto& [key, labels] : GalleryPublicLabels()) {
    if (tvLabelMatches(keyword, key, {labels[0], labels[1]})) labelKeys.push_back(key);
  }
  if (!labelKeys.empty()) {
    sql += " OR templates.tag && ?::text[]";
    args.push_back(orm::Array(labelKeys));
  }

  std::vector<std::string> tabKeys;
  for (const TVTab& tab : catalog.Tabs) {
    if (!tab.IsVisible || tab.ArchivedAt) continue;
    if (!tvLabelMatches(keyword, tab.Key, {tab.Name, tab.NameZhCN})) continue;
    if (tab.Key == kTVFeaturedTab) {
      sql += " OR " + std::string(kTVFeaturedCondition);
    } else {
      tabKeys.push_back(tab.Key);
    }
  }
  if (!tabKeys.empty()) {
    sql += " OR " + std::string(kTVMembersExist);
    args.push_back(orm::Array(tabKeys));
  }
  q.Where("?", orm::Expr::FromParts(std::move(sql), std::move(args)));
  return q;
}

Status ListTVPage(const Database& db, const Context& ctx, std::string_view key,
                  std::string_view expectedVersion, const ApprovedPublishedTemplateFilter& filter,
                  int page, int size, TVPage* out) {
  // The caller may pass the version of the page it hands in to be replaced.
  const std::string expected(expectedVersion);
  *out = TVPage{};
  if (Status st = checkTVPageRequest(key, expected, filter, page, size); !st) {
    return Fail(st.error());
  }
  orm::TxOptions options;
  options.read_only = true;
  if (db.DB.Dialect() == orm::kPostgres) options.isolation = orm::Isolation::kRepeatableRead;
  Status st = db.DB.Transaction(
      ctx,
      [&](orm::Session& tx) -> Status {
        // The count and the ranked rows pass the JIT's cost thresholds at 10^5 templates, and
        // every call would compile them again: the page's transaction runs without the JIT.
        if (tx.Dialect() == orm::kPostgres) {
          ZELNOR_RETURN_IF_ERROR(tx.Exec(ctx, "SET LOCAL jit = off"));
        }
        Result<struct TVCatalog> catalog = ReadTVCatalog(tx, ctx);
        if (!catalog) return Fail(catalog.error());
        if (Status st = requireTVPageTab(*catalog, key); !st) return Fail(st.error());
        Result<std::vector<int64_t>> pins = readTVPagePins(tx, ctx, key);
        if (!pins) return Fail(pins.error());
        out->Version = TVVersion(catalog->Version, std::string(key), *pins);
        if (!expected.empty() && expected != out->Version) return ErrTVChanged;

        const std::string keyword = NormalizeTemplateSearchKeyword(filter.Search);
        ApprovedPublishedTemplateFilter general = filter;
        general.Search.clear();
        if (general.EvaluationTime.IsZero()) general.EvaluationTime = db.DB.Now();
        orm::Query<TemplatesPO> q = filterTVTab(
            applyApprovedPublishedTemplateFilters(tx.Model<TemplatesPO>(), general), key);
        if (!keyword.empty()) q = tvSearch(tx, std::move(q), *catalog, keyword);

        Result<int64_t> total = q.Count(ctx);
        if (!total) return Fail(total.error());
        out->Total = *total;

        const int64_t offset = static_cast<int64_t>(size) * (page - 1);
        if (keyword.empty()) {
          return readTVPlainPage(tx, ctx, q, key, *pins, offset, size, &out->Templates);
        }
        q.Order("? ASC", templateSearchRankSQL(keyword));
        if (filter.Order == "likes") {
          q.Order(std::string(kTVLikesOrderTail));
        } else {
          q.Order("? ASC NULLS LAST", tvQualityRankSQL());
          q.Order(std::string(kTVQualityOrderTail));
        }
        q.Limit(size).Offset(offset);
        ZELNOR_ASSIGN_OR_RETURN(out->Templates, q.All(ctx));
        return Ok();
      },
      options);
  if (!st) return Fail(st.error());
  return Ok();
}

}  // namespace zelnor::database
