/*
 * Keeps garments as rows of one table and treats deletion as a mark on the row, not its removal.
 * The create and update paths pass their text through the same check first, so a refused garment
 * costs no statement. The reads hide a row by its deleted_at alone, while the two writes by id
 * match deleted rows as well. The table set-up has to have run before the other calls can find
 * their table.
 */
#include "zelnor/database/workspace/assets/garments.h"

#include <string_view>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kGarmentActive = "active";
// Written together with deleted_at, but no query here tests for it: a row with this status and a
// NULL deleted_at still counts as not deleted.
constexpr std::string_view kGarmentDeleted = "deleted";

// The text columns an insert or an update writes: no NUL byte, valid UTF-8, or refused before a
// statement.
Status checkGarmentFields(const GarmentAssetPO& g) {
  // The views borrow the strings of g, so the array must not outlive this call.
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"id", g.GarmentID},
      {"name", g.Name},
      {"slot", g.Slot},
      {"status", g.Status},
      {"image key", g.ImageKey},
      {"thumbnail key", g.ThumbnailKey ? std::string_view(*g.ThumbnailKey) : ""},
      {"resource id", g.ResourceID},
  };
  // The first bad field ends the check: with both name and slot invalid, the error speaks of name
  // only.
  for (const auto& [what, text] : fields) {
    if (!StorableText(text)) {
      return Fail(Errorf("garment asset %s holds a NUL byte or is not valid UTF-8", what));
    }
  }
  return Ok();
}

}  // namespace

Status EnsureGarmentAssetTable(const Database& db) {
  const Context ctx = Context::Background();
  Result<bool> exists = db.DB.HasTable(ctx, GarmentAssetPO::TableName());
  if (!exists) return Fail(Errorf("ensure garment assets: %w", exists.error()));
  if (*exists) return Ok();
  // One transaction: a creation cut short leaves no table, so the next set-up creates it whole
  // instead of taking a table without its indexes for a finished one.
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    return tx.MigrateSchema(ctx, GarmentAssetPO::OrmSchema());
  });
  if (!st) return Fail(Errorf("ensure garment assets: create table: %w", st.error()));
  return Ok();
}

Status CreateGarmentAsset(const Database& db, const Context& ctx, GarmentAssetPO* garment) {
  if (Status st = checkGarmentFields(*garment); !st) return st;
  return db.DB.Create(ctx, garment);
}

Status UpdateGarmentAsset(const Database& db, const Context& ctx, GarmentAssetPO* garment) {
  if (Status st = checkGarmentFields(*garment); !st) return st;
  // Stamped on the caller's object before the statement runs, so the new time stays there even if
  // the update then fails.
  garment->UpdatedAt = db.DB.Now();
  // created_at is left out, so a record built from scratch cannot reset the creation time that
  // orders the list.
  const orm::ColumnMap columns{
      {"name", garment->Name},
      {"slot", garment->Slot},
      {"status", garment->Status},
      {"image_key", garment->ImageKey},
      {"thumbnail_key", garment->ThumbnailKey},
      {"resource_id", garment->ResourceID},
      {"updated_at", garment->UpdatedAt},
      {"deleted_at", garment->DeletedAt},
  };
  // The id is the sole condition; adding deleted_at IS NULL would make restoring impossible.
  Result<int64_t> n = db.DB.Model<GarmentAssetPO>()
                          .Where("garment_id = ?", garment->GarmentID)
                          .UpdateColumns(ctx, columns);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::optional<GarmentAssetPO>> GetGarmentAssetByID(const Database& db, const Context& ctx,
                                                          const std::string& garment_id) {
  return db.DB.Model<GarmentAssetPO>()
      .Where("garment_id = ? AND deleted_at IS NULL", garment_id)
      .FirstOrNone(ctx);
}

Result<std::vector<GarmentAssetPO>> ListGarmentAssets(const Database& db, const Context& ctx,
                                                      bool include_disabled) {
  orm::Query<GarmentAssetPO> q =
      db.DB.Model<GarmentAssetPO>().Where("deleted_at IS NULL").Order("created_at DESC");
  // The returned value is dropped, so this relies on Where narrowing q itself.
  if (!include_disabled) q.Where("status = ?", kGarmentActive);
  ZELNOR_ASSIGN_OR_RETURN(std::vector<GarmentAssetPO> rows, q.All(ctx));
  return rows;
}

Status SoftDeleteGarmentAsset(const Database& db, const Context& ctx,
                              const std::string& garment_id) {
  // Deleting an already deleted row matches again and moves both times to the later call.
  const Time now = db.DB.Now();
  Result<int64_t> n =
      db.DB.Model<GarmentAssetPO>()
          .Where("garment_id = ?", garment_id)
          .UpdateColumns(ctx,
                         {{"status", kGarmentDeleted}, {"deleted_at", now}, {"updated_at", now}});
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database
