// The operations on trending templates (operations database).
//
// Every operation is one statement but BatchUpdateSortWeights, which runs its updates in one
// transaction in ascending id order (two overlapping batches then lock their common rows in the
// same order and cannot deadlock). limit and offset apply only when above 0. Updates, publishing
// and deletion of an id without a row succeed and change nothing. The two counters are one UPDATE
// over their own value and leave updated_at as it is. UpdateTrendingTemplate writes the caller's
// map through the session's checked Updates: a name that is not a column of the record, or the
// key, is refused (orm::ErrInvalidColumn) before any statement.
//
// Lock order: the rows of trending_templates only, no other family's rows or keys and no fence
// (the recipes have no owner an account deletion removes). BatchUpdateSortWeights locks its rows
// one UPDATE at a time in ascending id; every other write is one statement on one row (a save of an
// id without a row: an UPDATE that finds none, then the INSERT).
//
// sweep replay: exempt EnsureTrendingTemplatesTable, a table set-up, no request key (run again it
// finds the table and changes nothing; the atomicity sweep's retries run it twice)
// sweep lockorder: none, one table's rows, the weight batch in ascending id, every other write one
// statement on one row
//
//   TrendingTemplatePO t{.Slug = "dance", .Name = "Dance"};
//   Status st = CreateTrendingTemplate(ops, ctx, &t);
//   st = PublishTrendingTemplate(ops, ctx, t.ID);
//   Result<std::vector<TrendingTemplatePO>> page = ListTrendingTemplates(ops, ctx, "", "", 20, 0);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/trending/records.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// A caller text of a recipe that cannot be stored whole: not valid UTF-8, or holding a NUL byte
// (PostgreSQL's text holds neither). Create and Save refuse it before any statement.
extern const Error ErrTrendingTemplateInvalidText;

// The index the lists read their order from (weight, creation time, id; read backwards), which the
// record declares: a table made before it has none, and the host's migration adds it with this.
inline constexpr std::string_view kTrendingListOrderIndexSQL =
    "CREATE INDEX IF NOT EXISTS idx_trending_templates_list_order ON trending_templates "
    "(sort_weight, created_at, id)";

// Creates the table and its indexes when it is missing, in one transaction; an existing table is
// left as it is.
Status EnsureTrendingTemplatesTable(const OperationsDatabase& db);

// Inserts the record; it receives ID, CreatedAt and UpdatedAt. Text fields that are not valid UTF-8
// or hold a NUL byte: ErrTrendingTemplateInvalidText, nothing sent (so for Save).
Status CreateTrendingTemplate(const OperationsDatabase& db, const Context& ctx,
                              TrendingTemplatePO* po);

// ID 0: inserts. Otherwise writes every column of the row with that id, zero values included, or
// inserts the record with its id when no row has it.
Status SaveTrendingTemplate(const OperationsDatabase& db, const Context& ctx,
                            TrendingTemplatePO* po);

// The record, or orm::ErrRecordNotFound.
Result<TrendingTemplatePO> GetTrendingTemplateByID(const OperationsDatabase& db, const Context& ctx,
                                                   int64_t id);
// The record with exactly that slug, or orm::ErrRecordNotFound (a blank slug without a statement).
Result<TrendingTemplatePO> GetTrendingTemplateBySlug(const OperationsDatabase& db,
                                                     const Context& ctx, std::string_view slug);

// One UPDATE of the map's columns and updated_at.
Status UpdateTrendingTemplate(const OperationsDatabase& db, const Context& ctx, int64_t id,
                              const orm::ColumnMap& updates);

Status PublishTrendingTemplate(const OperationsDatabase& db, const Context& ctx, int64_t id);
Status UnpublishTrendingTemplate(const OperationsDatabase& db, const Context& ctx, int64_t id);

Status IncrementTrendingTemplateViewCount(const OperationsDatabase& db, const Context& ctx,
                                          int64_t id);
Status IncrementTrendingTemplateUseCount(const OperationsDatabase& db, const Context& ctx,
                                         int64_t id);

// Sets every listed weight (and updated_at) in one transaction, in ascending id order; the first
// failure rolls all of them back. Ids without a row are passed over.
Status BatchUpdateSortWeights(const OperationsDatabase& db, const Context& ctx,
                              const std::map<int64_t, int>& updates);

// Deletes the row (a hard delete).
Status DeleteTrendingTemplate(const OperationsDatabase& db, const Context& ctx, int64_t id);

// The published recipes, optionally of one category and holding one tag, highest weight first,
// then newest, then highest id (the unique last key: tied recipes page whole).
Result<std::vector<TrendingTemplatePO>> ListTrendingTemplates(const OperationsDatabase& db,
                                                              const Context& ctx,
                                                              std::string_view category,
                                                              std::string_view tag, int limit,
                                                              int offset);
Result<int64_t> CountTrendingTemplates(const OperationsDatabase& db, const Context& ctx,
                                       std::string_view category, std::string_view tag);

// Every recipe, published or not, in the same order.
Result<std::vector<TrendingTemplatePO>> ListAllTrendingTemplates(const OperationsDatabase& db,
                                                                 const Context& ctx, int limit,
                                                                 int offset);

struct ListTrendingTemplatesForAdminParams {
  int Page = 0;
  int PageSize = 0;
  std::optional<bool> IsPublished;
  std::string Keyword;  // matched against name, description and slug; % and _ are wildcards
  std::string Category;
};

struct TrendingTemplatesAdminPage {
  std::vector<TrendingTemplatePO> Templates;
  int64_t Total = 0;
};

// The count under the filters, then the page: LIMIT PageSize when above 0, OFFSET
// (Page - 1) * PageSize when both are above 0.
Result<TrendingTemplatesAdminPage> ListTrendingTemplatesForAdmin(
    const OperationsDatabase& db, const Context& ctx,
    const ListTrendingTemplatesForAdminParams& params);

}  // namespace zelnor::database
