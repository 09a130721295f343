// Fixture of the TV channel tests: templates migrated from its record, the channel's tables from
// the base script, a catalog of featured_canvas and two category tabs, and helpers for templates,
// memberships and pins.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"

namespace zelnor::testsupport {}

namespace zelnor::database::testsupport {
using namespace ::zelnor::testsupport;

// A template as the TV tests need it; the defaults make an active TV template.
struct TVTemplateSpec {
  std::string name = "clip";
  std::vector<std::string> tags = {"zelnor_tv"};
  // A status such as "pending" makes the template unlisted, as does clearing published or visible.
  std::string status = "approved";
  bool published = true;
  bool visible = true;
  // Stored as null when not set. The value "featured" is what qualifies a template for
  // featured_canvas; "high" does not.
  std::optional<std::string> canvasQuality;
  bool deleted = false;
};

// The helpers write rows by plain SQL and not through the channel's edits, so a test can build
// states that an edit would refuse, such as a pin on a deleted template.
class TVChannelTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base setup returns only from that function, so without this
    // check the statements below would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(db_.AutoMigrate<TemplatesPO>(ctx_));
    for (std::string_view sql : TVTableDDL()) Run(std::string(sql));
    Run("INSERT INTO gallery_zelnor_tv_tabs (key, name, name_zh_cn, sort_order, is_visible) VALUES "
        "('featured_canvas', 'Featured', '精选', 2, true), ('film', 'Film', '电影', 3, true), "
        "('music', 'Music', '音乐', 4, false)");
    handle_ = Database(db_, false);
    // Drops the setup's own statements, so a test's counts start from its own work.
    statements_.Clear();
  }

  // The fatal check ends this helper, not the test that called it.
  void Run(const std::string& sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }

  // Returns 0 after a reported failure, which is not a valid template id.
  int64_t AddTemplate(const TVTemplateSpec& spec = {}) {
    std::string tags = "{";
    // Builds a Postgres array literal: tags a and b give {"a","b"}, and no tags give {}. Nothing
    // is escaped, so a tag must hold no quote or backslash.
    for (size_t i = 0; i < spec.tags.size(); ++i) tags += (i ? ",\"" : "\"") + spec.tags[i] + "\"";
    tags += "}";
    int64_t id = 0;
    // The CASE has no ELSE, so deleted_at stays null unless the template is to be deleted.
    Result<bool> r = db_.ScanRow(
        ctx_, &id,
        "INSERT INTO templates (name, tag, status, is_published, publicly_visible, canvas_quality, "
        "deleted_at) VALUES (?, CAST(? AS text[]), ?, ?, ?, ?, "
        "CASE WHEN ? THEN now() END) RETURNING id",
        spec.name, tags, spec.status, spec.published, spec.visible, spec.canvasQuality,
        spec.deleted);
    EXPECT_TRUE(r.has_value() && *r) << (r ? "" : r.error().Text());
    return id;
  }

  // On an existing row it sets the membership and leaves the position, so it can be called before
  // or after Pin.
  void Member(int64_t id, const std::string& tab) {
    Result<int64_t> r = db_.Exec(ctx_,
                                 "INSERT INTO gallery_zelnor_tv_template_tabs (template_id, "
                                 "tab_key, is_member) VALUES (?, ?, true) ON CONFLICT "
                                 "(template_id, tab_key) DO UPDATE SET is_member = true",
                                 id, tab);
    ZELNOR_ASSERT_OK(r);
  }

  // The counterpart of Member: it sets the position and leaves an existing membership alone, and
  // it does not check whether the template may be pinned.
  void Pin(int64_t id, const std::string& tab, int index) {
    Result<int64_t> r = db_.Exec(ctx_,
                                 "INSERT INTO gallery_zelnor_tv_template_tabs (template_id, "
                                 "tab_key, pin_sort_index) VALUES (?, ?, ?) ON CONFLICT "
                                 "(template_id, tab_key) DO UPDATE SET pin_sort_index = "
                                 "EXCLUDED.pin_sort_index",
                                 id, tab, index);
    ZELNOR_ASSERT_OK(r);
  }

  std::string CatalogVersion() {
    Result<struct TVCatalog> c = TVCatalog(handle_, ctx_);
    ZELNOR_EXPECT_OK(c);
    return c ? c->Version : "";
  }

  // The statements since the last Clear that change rows.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    // Goes by the first word, so BEGIN, COMMIT and the SELECTs that take locks are left out, as a
    // write starting with WITH would be.
    for (const std::string& sql : statements_.Sql()) {
      if (sql.starts_with("UPDATE") || sql.starts_with("INSERT") || sql.starts_with("DELETE")) {
        out.push_back(sql);
      }
    }
    return out;
  }

  // How many sessions wait for an advisory lock.
  int64_t AdvisoryWaiters() {
    int64_t n = 0;
    // Limited to sessions of the current database, so tests running in other databases of the same
    // server do not add to the count.
    Result<bool> r = db_.ScanRow(
        ctx_, &n,
        "SELECT count(*) FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity WHERE "
        "datname = current_database()) AND locktype = 'advisory' AND NOT granted");
    ZELNOR_EXPECT_OK(r);
    return n;
  }

  const Context ctx_ = Context::Background();
  Database handle_;
};

}  // namespace zelnor::database::testsupport
