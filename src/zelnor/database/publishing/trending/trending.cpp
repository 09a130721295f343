/*
 * Stores, reads, lists and counts trending templates through the ORM session held by
 * OperationsDatabase. Calls on single rows start from trendingQuery, narrow it by id or slug, and
 * pass an ORM error on to the caller. The lists build a filter first, then add one shared sort
 * order and a page, and the public list and its count share the same filter so that their numbers
 * agree. Creating and saving a record check its text before the database is reached. Table set-up
 * and the batch of sort weights each run in one transaction, so they apply as a whole or not at
 * all.
 */
#include "zelnor/database/publishing/trending/trending.h"

#include <string>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Callers compare against this value with Is, which still matches after a field name has been
// wrapped around it.
const Error ErrTrendingTemplateInvalidText =
    Error::New("trending template text is not valid UTF-8 or holds a NUL byte");

namespace {

// Every caller text of the record, refused before any statement when the database cannot store it
// whole.
Status checkTrendingText(const TrendingTemplatePO& po) {
  // The %w keeps the shared error matchable, while the prefix tells the caller which field to
  // correct, as in "slug: trending template text is not valid UTF-8 or holds a NUL byte".
  auto check = [](std::string_view field, std::string_view text) -> Status {
    if (!StorableText(text)) {
      return Errorf("%s: %w", field, ErrTrendingTemplateInvalidText);
    }
    return Ok();
  };
  // The order decides which field is reported: checking stops at the first bad one, so a record
  // with a bad slug and a bad name gets an error about the slug. The entries are pointers, so no
  // text is copied.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"slug", &po.Slug},
      {"name", &po.Name},
      {"description", &po.Description},
      {"cover_path", &po.CoverPath},
      {"video_cover_path", &po.VideoCoverPath},
      {"category", &po.Category},
      {"prompt", &po.Prompt},
      {"faas_play_id", &po.FaasPlayID},
      {"default_model", &po.DefaultModel},
      {"default_gen_type", &po.DefaultGenType},
      {"generation_mode", &po.GenerationMode},
  };
  for (const auto& [field, text] : fields) ZELNOR_RETURN_IF_ERROR(check(field, *text));
  // For the two lists the error names the column, not the element that failed.
  for (const std::string& tag : po.Tags) ZELNOR_RETURN_IF_ERROR(check("tags", tag));
  for (const std::string& out : po.ExampleOutputs)
    ZELNOR_RETURN_IF_ERROR(check("example_outputs", out));
  return Ok();
}

constexpr std::string_view kTrendingOrderWeight = "sort_weight DESC";
constexpr std::string_view kTrendingOrderNewest = "created_at DESC";
// The unique last key: recipes tied on weight and creation time come in one order, so offset pages
// neither repeat nor skip them.
constexpr std::string_view kTrendingOrderKey = "id DESC";

orm::Query<TrendingTemplatePO> trendingQuery(const OperationsDatabase& db) {
  return db.DB.Model<TrendingTemplatePO>();
}

// Changes q itself and returns the same reference, so callers may ignore the result. Of two
// recipes with weight 5 and the same creation time, ids 4 and 9, the one with id 9 comes first.
orm::Query<TrendingTemplatePO>& orderTrending(orm::Query<TrendingTemplatePO>& q) {
  return q.Order(std::string(kTrendingOrderWeight))
      .Order(std::string(kTrendingOrderNewest))
      .Order(std::string(kTrendingOrderKey));
}

// Zero or a negative number switches each part off: limit 0 with offset 0 returns every matching
// row, and limit 0 with offset 40 returns all rows after the first 40.
void pageTrending(orm::Query<TrendingTemplatePO>& q, int limit, int offset) {
  if (limit > 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
}

// The filter shared by the public list and its count. An empty category or tag means no
// restriction, not a search for rows where it is empty.
orm::Query<TrendingTemplatePO> publishedTrending(const OperationsDatabase& db,
                                                 std::string_view category, std::string_view tag) {
  orm::Query<TrendingTemplatePO> q = trendingQuery(db).Where("is_published = ?", true);
  if (!category.empty()) q.Where("category = ?", std::string(category));
  // The @> operator asks whether the array on the left contains the one on the right, so the tag
  // is wrapped in an array of one: a row tagged {fun,new} matches "fun".
  if (!tag.empty()) q.Where("tags @> ?", orm::Array(std::vector<std::string>{std::string(tag)}));
  return q;
}

Result<std::vector<TrendingTemplatePO>> findTrending(const Context& ctx,
                                                     const orm::Query<TrendingTemplatePO>& q) {
  return q.All(ctx);
}

Result<TrendingTemplatePO> takeTrending(const Context& ctx,
                                        const orm::Query<TrendingTemplatePO>& q) {
  TrendingTemplatePO po;
  // The error goes on unchanged, so callers can tell a missing row from a stored value that its
  // column type refused to read.
  if (Status st = q.First(ctx, &po); !st) return Fail(st.error());
  return po;
}

Status setTrendingPublished(const OperationsDatabase& db, const Context& ctx, int64_t id,
                            bool published) {
  // The row count is not passed on: Ok means that the statement ran, not that a row with this id
  // exists.
  Result<int64_t> n = trendingQuery(db).Where("id = ?", id).Update(ctx, "is_published", published);
  if (!n) return Fail(n.error());
  return Ok();
}

// The addition happens inside the UPDATE and not on a value read earlier, so simultaneous calls
// don't overwrite each other: two calls on a count of 7 leave 9. The column name becomes part of
// the SQL text, since an identifier can't be a bound value, and is therefore quoted.
Status incrementTrendingCounter(const OperationsDatabase& db, const Context& ctx, int64_t id,
                                const std::string& column) {
  Result<int64_t> n =
      trendingQuery(db)
          .Where("id = ?", id)
          .UpdateColumn(ctx, column, orm::Expr(orm::Session::QuoteIdentifier(column) + " + 1"));
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace

Status EnsureTrendingTemplatesTable(const OperationsDatabase& db) {
  const Context ctx = Context::Background();
  // Built before the transaction opens, so a schema that yields no statements fails without
  // touching the database.
  Result<std::vector<std::string>> stmts =
      db.DB.CreateTableStatements(TrendingTemplatePO::OrmSchema());
  if (!stmts) return Fail(stmts.error());
  // The table and its indexes in one transaction: a set-up cut short leaves no table without its
  // indexes (which the check for an existing table would then keep for good).
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<bool> exists = tx.HasTable(ctx, TrendingTemplatePO::TableName());
    if (!exists) return Fail(exists.error());
    // An existing table is left exactly as it is: a later change to the schema is not applied by
    // this call.
    if (*exists) return Ok();
    for (const std::string& sql : *stmts) {
      // Has to run on tx. On db.DB the statement would fall outside the transaction and stay
      // behind after a failure.
      if (Result<int64_t> r = tx.Exec(ctx, sql); !r) return Fail(r.error());
    }
    return Ok();
  });
}

Status CreateTrendingTemplate(const OperationsDatabase& db, const Context& ctx,
                              TrendingTemplatePO* po) {
  // Dereferences po at once, so it must not be null. The record is passed by pointer because the
  // create call fills in values such as the new id.
  ZELNOR_RETURN_IF_ERROR(checkTrendingText(*po));
  return db.DB.Create(ctx, po);
}

Status SaveTrendingTemplate(const OperationsDatabase& db, const Context& ctx,
                            TrendingTemplatePO* po) {
  // The same check as on create, so an edit can't bring in text that a new record would be refused
  // for.
  ZELNOR_RETURN_IF_ERROR(checkTrendingText(*po));
  return db.DB.Save(ctx, po);
}

Result<TrendingTemplatePO> GetTrendingTemplateByID(const OperationsDatabase& db, const Context& ctx,
                                                   int64_t id) {
  return takeTrending(ctx, trendingQuery(db).Where("id = ?", id));
}

Result<TrendingTemplatePO> GetTrendingTemplateBySlug(const OperationsDatabase& db,
                                                     const Context& ctx, std::string_view slug) {
  // A blank slug gets the same answer as a slug without a row, and no statement is sent.
  if (BlankID(slug)) return Fail(orm::ErrRecordNotFound);
  return takeTrending(ctx, trendingQuery(db).Where("slug = ?", std::string(slug)));
}

Status UpdateTrendingTemplate(const OperationsDatabase& db, const Context& ctx, int64_t id,
                              const orm::ColumnMap& updates) {
  // The map's keys are column names, and one statement carries all of its changes.
  Result<int64_t> n = trendingQuery(db).Where("id = ?", id).Updates(ctx, updates);
  if (!n) return Fail(n.error());
  return Ok();
}

Status PublishTrendingTemplate(const OperationsDatabase& db, const Context& ctx, int64_t id) {
  return setTrendingPublished(db, ctx, id, true);
}

Status UnpublishTrendingTemplate(const OperationsDatabase& db, const Context& ctx, int64_t id) {
  return setTrendingPublished(db, ctx, id, false);
}

Status IncrementTrendingTemplateViewCount(const OperationsDatabase& db, const Context& ctx,
                                          int64_t id) {
  return incrementTrendingCounter(db, ctx, id, "view_count");
}

Status IncrementTrendingTemplateUseCount(const OperationsDatabase& db, const Context& ctx,
                                         int64_t id) {
  return incrementTrendingCounter(db, ctx, id, "use_count");
}

Status BatchUpdateSortWeights(const OperationsDatabase& db, const Context& ctx,
                              const std::map<int64_t, int>& updates) {
  // Nothing to change, so no transaction is opened.
  if (updates.empty()) return Ok();
  // std::map walks its ids in ascending order: the lock order of every batch.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Two batches that both hold ids 3 and 8 each lock 3 first, so one waits for the other instead
    // of the two blocking each other.
    for (const auto& [id, weight] : updates) {
      Result<int64_t> n =
          tx.Model<TrendingTemplatePO>().Where("id = ?", id).Update(ctx, "sort_weight", weight);
      // Returning an error from here undoes the whole batch: if id 8 fails after id 3 was changed,
      // id 3 gets its old weight back.
      if (!n) return Fail(n.error());
    }
    return Ok();
  });
}

Status DeleteTrendingTemplate(const OperationsDatabase& db, const Context& ctx, int64_t id) {
  Result<int64_t> n = trendingQuery(db).Where("id = ?", id).Delete(ctx);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::vector<TrendingTemplatePO>> ListTrendingTemplates(const OperationsDatabase& db,
                                                              const Context& ctx,
                                                              std::string_view category,
                                                              std::string_view tag, int limit,
                                                              int offset) {
  orm::Query<TrendingTemplatePO> q = publishedTrending(db, category, tag);
  // Sorting has to go with paging: without a fixed order, the rows behind a given offset could
  // differ from one call to the next.
  orderTrending(q);
  pageTrending(q, limit, offset);
  return findTrending(ctx, q);
}

Result<int64_t> CountTrendingTemplates(const OperationsDatabase& db, const Context& ctx,
                                       std::string_view category, std::string_view tag) {
  // Takes no limit or offset, so it counts the matches across all pages.
  return publishedTrending(db, category, tag).Count(ctx);
}

Result<std::vector<TrendingTemplatePO>> ListAllTrendingTemplates(const OperationsDatabase& db,
                                                                 const Context& ctx, int limit,
                                                                 int offset) {
  orm::Query<TrendingTemplatePO> q = trendingQuery(db);
  orderTrending(q);
  pageTrending(q, limit, offset);
  return findTrending(ctx, q);
}

Result<TrendingTemplatesAdminPage> ListTrendingTemplatesForAdmin(
    const OperationsDatabase& db, const Context& ctx,
    const ListTrendingTemplatesForAdminParams& params) {
  orm::Query<TrendingTemplatePO> q = trendingQuery(db);
  // Three states: unset lists both kinds, true the published ones and false the unpublished ones.
  if (params.IsPublished.has_value()) q.Where("is_published = ?", *params.IsPublished);
  if (!params.Keyword.empty()) {
    const std::string pattern = "%" + params.Keyword + "%";
    // The keyword may stand anywhere in any one of the three columns, in upper or lower case:
    // "dan" finds a recipe named "Street Dance".
    q.Where("name ILIKE ? OR description ILIKE ? OR slug ILIKE ?", pattern, pattern, pattern);
  }
  if (!params.Category.empty()) q.Where("category = ?", params.Category);
  // Counted before sorting and paging are added to q, so the total covers every match and not just
  // the rows of this page.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(total.error());
  orderTrending(q);
  if (params.PageSize > 0) q.Limit(params.PageSize);
  // A page number means nothing without a page size, so with PageSize 0 the whole list is returned
  // whatever Page says.
  if (params.Page > 0 && params.PageSize > 0) {
    // Pages start at 1: page 3 of 20 rows skips (3 - 1) * 20 = 40. The cast comes before the
    // multiplication because a product such as 30,000,000 * 100 does not fit in a 32-bit int.
    q.Offset(static_cast<int64_t>(params.Page - 1) * params.PageSize);
  }
  Result<std::vector<TrendingTemplatePO>> rows = findTrending(ctx, q);
  if (!rows) return Fail(rows.error());
  return TrendingTemplatesAdminPage{std::move(*rows), *total};
}

}  // namespace zelnor::database
