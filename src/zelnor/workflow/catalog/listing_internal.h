// The helpers that the files of catalog and its tests share, kept out of its public header
// listing.h.
#pragma once

#include "zelnor/workflow/catalog/listing.h"

namespace zelnor::workflow {

// "column is one of ids" with the whole list as one bound parameter (database::IDIn: an array on
// PostgreSQL, a JSON array elsewhere), so a list of any length stays under the server's limit of
// bind parameters. No ids match nothing. column comes from code.
orm::Expr workflowAppIDIn(const orm::Session& db, std::string_view column,
                          std::span<const int64_t> ids);

// Narrows q (a query on db) to the rows whose version (table or alias `table`, joined in q) the
// filter accepts: a copy of q selecting that version's five columns is run and the accepted ids,
// in row order, become one id-list condition (workflowAppIDIn; "1 = 0" when none). An empty filter
// leaves q unchanged. Failures: "query workflow app list versions: %w", "scan workflow app list
// version: %w".
template <class T>
Status filterWorkflowAppListVersions(const orm::Session& db, const Context& ctx, orm::Query<T>& q,
                                     std::string_view table,
                                     const WorkflowAppVersionFilter& filter) {
  if (!filter) return Ok();
  orm::Query<T> copy = q;
  copy.Select(internal::workflowAppListVersionColumns(table));
  Result<orm::ResultSet> rs = copy.Rows(ctx);
  if (!rs) return Fail(Errorf("query workflow app list versions: %w", rs.error()));
  Result<std::vector<int64_t>> kept = internal::acceptedWorkflowAppListVersions(*rs, filter);
  if (!kept) return Fail(kept.error());
  if (kept->empty()) {
    q.Where("1 = 0");
  } else {
    q.Where("?", workflowAppIDIn(db, std::string(table) + ".id", *kept));
  }
  return Ok();
}

}  // namespace zelnor::workflow
