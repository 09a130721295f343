// The ordered pool of pinned gallery templates on the operations database: one row per pinned
// template with its position (sort_index, 0 first) and the user who pinned it. The pool order is
// sort_index, then id. Template ids name templates of the main database; no key ties the two
// databases, and nothing here checks that a template exists or is published.
//
// A replacement and a reorder each run in one transaction whose first statement takes the pool's
// one lock (LOCK TABLE gallery_pinned_templates IN SHARE ROW EXCLUSIVE MODE, which conflicts with
// itself and not with plain reads): replacements and reorders run one after the other, in one lock
// order, and a reorder reads the pool only once it holds that lock, so it compares with what a
// replacement before it committed. The reorder then locks every row (FOR UPDATE, in ascending id)
// and the pool always ends in one caller's order. Listing and counting take no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

struct GalleryPinnedTemplatePO {
  int64_t ID = 0;          // assigned by the database, written back on insert
  int64_t TemplateID = 0;  // unique: a template is pinned at most once
  int64_t SortIndex = 0;   // position in the pool, 0 first
  Time CreatedAt;          // now on insert when zero
  Time UpdatedAt;          // now on insert and update
  int64_t CreatedBy = 0;   // the user who pinned it

  static constexpr std::string_view TableName() { return "gallery_pinned_templates"; }
  static const orm::Schema& OrmSchema();
};

// A template's move in a reorder: its stored index and the one written.
struct GalleryPinnedMove {
  int64_t Old = 0;
  int64_t New = 0;

  bool operator==(const GalleryPinnedMove&) const = default;
};

// Creates the table with its keys and indexes when it is missing, in one transaction; an existing
// table is never altered.

Status EnsureGalleryPinnedTemplatesTable(const OperationsDatabase& db);

// Every row in pool order.
Result<std::vector<GalleryPinnedTemplatePO>> ListGalleryPinned(const OperationsDatabase& db,
                                                               const Context& ctx);
Result<int64_t> CountGalleryPinned(const OperationsDatabase& db, const Context& ctx);

// Replaces the whole pool in one transaction: every row deleted, then the given rows (template
// id, sort index and creator from the caller) inserted in one statement, their ids and times
// written back into rows. Any failure (two rows of one template among them) keeps the old pool.
Status ReplaceGalleryPinned(const OperationsDatabase& db, const Context& ctx,
                            std::vector<GalleryPinnedTemplatePO>* rows);

// sweep idlist: exempt ReorderGalleryPinned, the ids never reach a statement as a list: they order
// the pool, read whole under its lock, and another length, an id not in the pool or a repeated id
// is refused before any write
// Puts the pool in the order of templateIDs, which names every pinned template exactly once, in
// one transaction: the rows are locked and read, then each template not yet at its position i
// gets sort_index i. The result maps every template that moved to (old, new). Refused before any
// write: a list of another length ("gallery pinned reorder: set size mismatch (have %d, got %d)",
// rows then entries), an id not in the pool ("gallery pinned reorder: template_id %d not in
// current pool") or an id named twice ("gallery pinned reorder: template_id %d repeated"), the
// first problem in list order.
Result<std::map<int64_t, GalleryPinnedMove>> ReorderGalleryPinned(
    const OperationsDatabase& db, const Context& ctx, const std::vector<int64_t>& templateIDs);

}  // namespace zelnor::database
