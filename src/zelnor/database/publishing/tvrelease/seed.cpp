/*
 * Seeds the tab catalog and then the first pins of one tab, all on the caller's transaction.
 * Initialize takes the catalog lock, notes whether the catalog was set up earlier, inserts the
 * presets, and goes on to InTransaction only for a fresh catalog. InTransaction takes its own
 * locks, reads ordered template ids through the operations handle and writes the eligible ones
 * through tx. Locks precede the checks they protect, so a check still holds when the insert runs.
 */
#include "zelnor/database/publishing/tvrelease/seed.h"

#include <cstdint>
#include <vector>

#include "zelnor/orm/args.h"

namespace zelnor::database::tvrelease {

// The WHERE NOT EXISTS test admits all seven rows or none. If 'film' exists but 'featured_canvas'
// doesn't, 'film' stays as it is and the other absent keys are added.
const std::string_view ZelnorTVPresets =
    "INSERT INTO gallery_zelnor_tv_tabs (key, name, name_zh_cn, sort_order, is_visible) "
    "SELECT p.key, p.name, p.name_zh_cn, p.sort_order, p.is_visible FROM (VALUES "
    "('featured_canvas', 'Featured Canvas', '精选画布', 2, true), "
    "('film', 'Film', '专业影视', 3, true), "
    "('experimental_art', 'Experimental Art', '艺术实验', 4, false), "
    "('animation', 'Animation', '动画影片', 5, true), "
    "('short_form_dramas', 'Short-form Dramas', '短剧漫剧', 6, true), "
    "('tvc', 'TVC', '商业广告', 7, false), "
    "('mv', 'MV', '音乐影像', 8, false)"
    ") AS p (key, name, name_zh_cn, sort_order, is_visible) "
    "WHERE NOT EXISTS (SELECT 1 FROM gallery_zelnor_tv_tabs WHERE key = 'featured_canvas') "
    "ON CONFLICT (key) DO NOTHING";

namespace {

// Runs a query whose single row and column is read into out.
template <class T>
Status scanOne(const orm::Session& s, const Context& ctx, T* out, std::string_view sql) {
  // ScanRow has three outcomes: an error, false for no row, and true. No row becomes an error
  // here, so callers never go on with an unfilled out.
  Result<bool> found = s.ScanRow(ctx, out, sql);
  if (!found) return Fail(found.error());
  if (!*found) return Errorf("no row from: %s", sql);
  return Ok();
}

}  // namespace

Result<std::string> Initialize(const orm::Session& tx, const Context& ctx,
                               const OperationsDatabase* ops, bool verifyDevSource) {
  Result<orm::ResultSet> lock = tx.Query(
      ctx, "SELECT pg_advisory_xact_lock(hashtextextended('gallery/zelnor_tv/catalog',0))");
  if (!lock) return Fail(lock.error());
  bool initializedBefore = false;
  // Must run before the presets go in, since their rows would make the first EXISTS true.
  // to_regclass gives NULL for a missing table instead of failing the statement.
  if (Status st = scanOne(tx, ctx, &initializedBefore,
                          "SELECT EXISTS(SELECT 1 FROM gallery_zelnor_tv_tabs) OR "
                          "to_regclass('gallery_zelnor_tv_pin_seed_state') IS NOT NULL");
      !st) {
    return Fail(st.error());
  }
  if (Result<int64_t> r = tx.Exec(ctx, ZelnorTVPresets); !r) return Fail(r.error());
  if (initializedBefore) return std::string("preserved existing pins");
  if (verifyDevSource && ops != nullptr) {
    std::string name;
    if (Status st = scanOne(ops->DB, ctx, &name, "SELECT current_database()"); !st) {
      return Fail(st.error());
    }
    if (name != kTVOperationsDatabaseName) {
      return Fail(Errorf("unexpected DEV TV pin source database %q", name));
    }
  }
  return InTransaction(tx, ctx, ops);
}

Result<std::string> InTransaction(const orm::Session& tx, const Context& ctx,
                                  const OperationsDatabase* ops) {
  // SET LOCAL lasts until the transaction ends, so the limit also covers the caller's later
  // statements in it.
  if (Result<int64_t> r = tx.Exec(ctx, "SET LOCAL lock_timeout = '5s'"); !r) return Fail(r.error());
  Result<orm::ResultSet> lock = tx.Query(
      ctx, "SELECT pg_advisory_xact_lock(hashtextextended('gallery/zelnor_tv/pins/all',0))");
  if (!lock) return Fail(lock.error());
  if (Result<int64_t> r =
          tx.Exec(ctx, "LOCK TABLE gallery_zelnor_tv_template_tabs IN SHARE ROW EXCLUSIVE MODE");
      !r) {
    return Fail(r.error());
  }
  bool pinned = false;
  if (Status st = scanOne(tx, ctx, &pinned,
                          "SELECT EXISTS(SELECT 1 FROM gallery_zelnor_tv_template_tabs WHERE "
                          "tab_key = 'all' AND pin_sort_index IS NOT NULL)");
      !st) {
    return Fail(st.error());
  }
  if (pinned) return std::string("skipped: All already has pins");
  if (ops == nullptr) return Fail(Errorf("Zelnor TV seed requires the operations database"));

  std::vector<int64_t> ids;
  if (Status st = ops->DB.Scan(ctx, &ids,
                               "SELECT template_id FROM gallery_pinned_templates ORDER BY "
                               "sort_index,id");
      !st) {
    return Fail(st.error());
  }
  // row_number runs after the join and filters, so dropped templates leave no gaps: for pool 7, 9,
  // 4 with 9 unapproved, 7 gets 0 and 4 gets 1. An empty pool inserts nothing and still succeeds.
  Result<int64_t> inserted =
      tx.Exec(ctx,
              "INSERT INTO gallery_zelnor_tv_template_tabs (template_id, tab_key, pin_sort_index) "
              "SELECT t.id, 'all', CAST(row_number() OVER (ORDER BY s.ordinality) - 1 AS integer) "
              "FROM unnest(CAST(? AS bigint[])) WITH ORDINALITY AS s (template_id, ordinality) "
              "JOIN templates t ON t.id = s.template_id "
              "WHERE t.deleted_at IS NULL AND t.status = 'approved' AND t.is_published "
              "AND t.publicly_visible AND t.tag @> ARRAY['zelnor_tv']::text[] "
              "ORDER BY s.ordinality",
              orm::Array(ids));
  if (!inserted) return Fail(inserted.error());
  // That same pool reports "source=3 inserted=2".
  return Sprintf("source=%d inserted=%d", static_cast<int64_t>(ids.size()), *inserted);
}

}  // namespace zelnor::database::tvrelease
