#include "zelnor/database/publishing/templates/gallery_pinned.h"

#include <set>
#include <string>
#include <utility>

#include "zelnor/orm/session.h"

namespace zelnor::database {

const orm::Schema& GalleryPinnedTemplatePO::OrmSchema() {
  using R = GalleryPinnedTemplatePO;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
                           .Field("TemplateID", &R::TemplateID, orm::NotNull, orm::UniqueIndex())
                           .Field("SortIndex", &R::SortIndex, orm::NotNull, orm::Index())
                           .Field("CreatedAt", &R::CreatedAt)
                           .Field("UpdatedAt", &R::UpdatedAt)
                           .Field("CreatedBy", &R::CreatedBy, orm::NotNull)
                           .Build());
  return schema;
}

namespace {

constexpr std::string_view kGalleryPinnedOrder = "sort_index ASC, id ASC";

// The pool's one lock, the first statement of every replacement and reorder. The mode conflicts
// with itself (and with every writer) but not with plain reads, so listing and counting never wait.
Status lockGalleryPinnedPool(const orm::Session& tx, const Context& ctx) {
  ZELNOR_RETURN_IF_ERROR(
      tx.Exec(ctx, "LOCK TABLE gallery_pinned_templates IN SHARE ROW EXCLUSIVE MODE"));
  return Ok();
}

}  // namespace

Status EnsureGalleryPinnedTemplatesTable(const OperationsDatabase& db) {
  const Context& ctx = Context::Background();
  // One transaction: a set-up cut short leaves no table without its indexes (which the check for
  // an existing table would then keep for good).
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<bool> exists = tx.HasTable(ctx, GalleryPinnedTemplatePO::TableName());
    if (!exists) return Fail(exists.error());
    if (*exists) return Ok();
    if (Status st = tx.AutoMigrate<GalleryPinnedTemplatePO>(ctx); !st) return Fail(st.error());
    return Ok();
  });
}

Result<std::vector<GalleryPinnedTemplatePO>> ListGalleryPinned(const OperationsDatabase& db,
                                                               const Context& ctx) {
  std::vector<GalleryPinnedTemplatePO> rows;
  if (Status st = db.DB.Model<GalleryPinnedTemplatePO>()
                      .Order(std::string(kGalleryPinnedOrder))
                      .Find(ctx, &rows);
      !st) {
    return Fail(st.error());
  }
  return rows;
}

Result<int64_t> CountGalleryPinned(const OperationsDatabase& db, const Context& ctx) {
  return db.DB.Model<GalleryPinnedTemplatePO>().Count(ctx);
}

Status ReplaceGalleryPinned(const OperationsDatabase& db, const Context& ctx,
                            std::vector<GalleryPinnedTemplatePO>* rows) {
  std::vector<GalleryPinnedTemplatePO> written =
      rows != nullptr ? *rows : std::vector<GalleryPinnedTemplatePO>{};
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    ZELNOR_RETURN_IF_ERROR(lockGalleryPinnedPool(tx, ctx));
    Result<int64_t> gone = tx.Exec(ctx, "DELETE FROM gallery_pinned_templates");
    if (!gone) return Fail(gone.error());
    if (written.empty()) return Ok();
    Result<int64_t> n =
        tx.Model<GalleryPinnedTemplatePO>().CreateInBatches(ctx, &written, written.size());
    if (!n) return Fail(n.error());
    return Ok();
  });
  if (!st) return Fail(st.error());
  // Ids and times go back to the caller only with the commit.
  if (rows != nullptr) *rows = std::move(written);
  return Ok();
}

Result<std::map<int64_t, GalleryPinnedMove>> ReorderGalleryPinned(
    const OperationsDatabase& db, const Context& ctx, const std::vector<int64_t>& templateIDs) {
  using Moves = std::map<int64_t, GalleryPinnedMove>;
  return db.DB.Transaction<Moves>(ctx, [&](orm::Session& tx) -> Result<Moves> {
    Moves moved;
    // The pool's lock first, then the read: a reorder that waited for a replacement reads the
    // rows it committed. The rows are locked as well, in ascending id.
    ZELNOR_RETURN_IF_ERROR(lockGalleryPinnedPool(tx, ctx));
    ZELNOR_ASSIGN_OR_RETURN(
        std::vector<GalleryPinnedTemplatePO> rows,
        tx.Model<GalleryPinnedTemplatePO>().Order("id ASC").ForUpdate().All(ctx));
    if (rows.size() != templateIDs.size()) {
      return Fail(Errorf("gallery pinned reorder: set size mismatch (have %d, got %d)", rows.size(),
                         templateIDs.size()));
    }
    std::map<int64_t, int64_t> stored;
    for (const GalleryPinnedTemplatePO& row : rows) stored[row.TemplateID] = row.SortIndex;
    std::set<int64_t> seen;
    for (int64_t id : templateIDs) {
      if (!stored.contains(id)) {
        return Fail(Errorf("gallery pinned reorder: template_id %d not in current pool", id));
      }
      if (!seen.insert(id).second)
        return Fail(Errorf("gallery pinned reorder: template_id %d repeated", id));
    }
    for (size_t i = 0; i < templateIDs.size(); ++i) {
      const int64_t id = templateIDs[i];
      const int64_t old = stored[id];
      const int64_t now = static_cast<int64_t>(i);
      if (old == now) continue;
      Result<int64_t> n = tx.Model<GalleryPinnedTemplatePO>()
                              .Where("template_id = ?", id)
                              .Update(ctx, "sort_index", now);
      if (!n) return Fail(n.error());
      moved[id] = GalleryPinnedMove{old, now};
    }
    return moved;
  });
}

}  // namespace zelnor::database
