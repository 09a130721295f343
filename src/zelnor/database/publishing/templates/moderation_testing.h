// Fixture of the moderation, administration, creator statistics and community tests: the gallery
// fixture's tables plus the audit log, users, projects, storyboards and the TV channel's tables,
// with a template writer that sets every column these tests look at.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accounts/rows.h"
#include "zelnor/database/publishing/storyboards/records.h"
#include "zelnor/database/publishing/templates/gallery_testing.h"
#include "zelnor/database/publishing/templates/records.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"
#include "zelnor/database/workspace/projects/records.h"

namespace zelnor::database::testsupport {

// A template row; the defaults make a pending public template of user 1 without a staged revision.
struct ModerationTemplate {
  std::string name = "template";
  int64_t user = 1;
  std::string status = "pending";
  bool published = false;
  bool visible = true;
  std::string revision;      // review_revision_id
  std::string reviewStatus;  // review_status
  // Empty leaves review_content NULL, so a row that ReviewPublication should accept needs this set
  // together with revision and a reviewStatus of "pending" or "rejected".
  std::string reviewName;    // "name" of the staged review_content, when not empty
  std::string sourceType;
  std::string sourceID;
  std::string sourceProjectType = "canvas";
  std::string category;
  std::string description;
  std::string aspectRatio;
  std::string previewPath;
  std::string binding;  // publication_media_binding JSON, "" for NULL
  std::vector<std::string> tags;
  std::optional<std::string> canvasQuality;
  std::optional<Time> firstPublishedAt;
  std::optional<Time> lastPublishedAt;
  // Add writes this one time to both created_at and updated_at. Rows left at the default tie on
  // both, so a test of time order has to set it.
  Time createdAt = Time::FromUnix(1700000000, 0);
  int64_t sortOrder = 0;
  int64_t likes = 0;
  int64_t views = 0;
  int64_t remixes = 0;
  bool deleted = false;
};

// Fills the tables with plain SQL instead of the publication functions, so a test can start from
// row states those functions would not produce. Add returns the id that Member and Row take, and
// AddUser creates the user a template's number refers to.
class ModerationTest : public GalleryTest {
 protected:
  void SetUp() override {
    GalleryTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it is
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<UserPO, ProjectPO, StoryboardPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    st = db_.ExecScript(ctx_, kTemplateAuditLogMigrationSQL);
    ZELNOR_ASSERT_OK(st);
    for (std::string_view sql : TVTableDDL()) Run(std::string(sql));
    // Two open tabs and one that the next statement archives; 'old' keeps is_visible true, so a
    // query has to look at archived_at to leave it out.
    Run("INSERT INTO gallery_zelnor_tv_tabs (key, name, name_zh_cn, sort_order, is_visible) VALUES "
        "('featured_canvas', 'Featured', '精选', 2, true), ('film', 'Film', '电影', 3, true), "
        "('old', 'Old', '旧', 4, true)");
    Run("UPDATE gallery_zelnor_tv_tabs SET archived_at = now() WHERE key = 'old'");
    // Drops what set-up left in statements_, so a test that inspects it sees its own statements.
    statements_.Clear();
  }

  int64_t Add(const ModerationTemplate& t) {
    int64_t id = 0;
    // There are 28 placeholders for 27 columns, as reviewName is bound twice: once for the test
    // against '' and once as the value. Columns, VALUES and arguments match by position alone, so
    // a new column has to be added in the same place in all three.
    Result<bool> r = db_.ScanRow(
        ctx_, &id,
        "INSERT INTO templates (name, user_id, status, is_published, publicly_visible, "
        "review_revision_id, review_status, review_content, source_type, source_id, "
        "source_project_type, category, description, aspect_ratio, preview_path, "
        "publication_media_binding, tag, canvas_quality, first_published_at, last_published_at, "
        "created_at, updated_at, sort_order, like_count, view_count, remix_count, deleted_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, CASE WHEN ? = '' THEN NULL ELSE jsonb_build_object('name', "
        "?::text) END, ?, ?, ?, ?, ?, ?, ?, CAST(NULLIF(?, '') AS jsonb), ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, CASE WHEN ? THEN now() END) RETURNING id",
        t.name, t.user, t.status, t.published, t.visible, t.revision, t.reviewStatus, t.reviewName,
        t.reviewName, t.sourceType, t.sourceID, t.sourceProjectType, t.category, t.description,
        t.aspectRatio, t.previewPath, t.binding, orm::Array(t.tags), t.canvasQuality,
        t.firstPublishedAt, t.lastPublishedAt, t.createdAt, t.createdAt, t.sortOrder, t.likes,
        t.views, t.remixes, t.deleted);
    // A non-fatal check, because gtest's ASSERT macros need a void function; after a failure the
    // test runs on with whatever id holds, 0 at the start.
    EXPECT_TRUE(r.has_value() && *r) << (r ? "" : r.error().Text());
    return id;
  }

  // external_id follows from the id, so user 7 gets "ext-7" and distinct ids do not collide there.
  void AddUser(int64_t id, const std::string& name, const std::string& email,
               Time createdAt = Time::FromUnix(1600000000, 0)) {
    Result<int64_t> r =
        db_.Exec(ctx_,
                 "INSERT INTO users (id, external_id, email, name, created_at, "
                 "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                 id, "ext-" + std::to_string(id), email, name, createdAt, createdAt);
    ZELNOR_ASSERT_OK(r);
  }

  void Member(int64_t id, const std::string& tab) {
    Result<int64_t> r = db_.Exec(ctx_,
                                 "INSERT INTO gallery_zelnor_tv_template_tabs (template_id, "
                                 "tab_key, is_member) VALUES (?, ?, true)",
                                 id, tab);
    ZELNOR_ASSERT_OK(r);
  }

  int64_t Count(const std::string& sql) {
    int64_t n = 0;
    Result<bool> r = db_.ScanRow(ctx_, &n, sql);
    EXPECT_TRUE(r.has_value() && *r) << sql << (r ? "" : r.error().Text());
    return n;
  }

  // The template's row as stored, soft-deleted or not; none when gone.
  std::optional<TemplatesPO> Row(int64_t id) {
    TemplatesPO t;
    Status st = db_.Unscoped().Model<TemplatesPO>().Where("id = ?", id).First(ctx_, &t);
    if (!st) return std::nullopt;
    return t;
  }
};

}  // namespace zelnor::database::testsupport
