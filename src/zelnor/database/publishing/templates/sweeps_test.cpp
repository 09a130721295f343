// The template store in the store sweeps (tests/support): its paged listings through 1,000 rows
// tied on every sort key, its id lists past 65,535 ids, its caller text and blank ids, its pages
// and queue reads at 10^5 rows, and its writers that lock the same rows and keys against each other.
#include "tests/support/store_sweeps.h"

#include "tests/support/plan_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/templates/admin_listing.h"
#include "zelnor/database/publishing/templates/audit_log.h"
#include "zelnor/database/publishing/templates/community.h"
#include "zelnor/database/publishing/templates/engagement.h"
#include "zelnor/database/publishing/templates/gallery_listing.h"
#include "zelnor/database/publishing/templates/moderation.h"
#include "zelnor/database/publishing/templates/moderation_testing.h"
#include "zelnor/database/publishing/templates/recognition_queue.h"
#include "zelnor/database/publishing/templates/review_testing.h"

namespace zelnor::database {
namespace {

using testsupport::PageByOffset;
using testsupport::PageRow;
using testsupport::SweepStatus;

template <class T>
Result<std::vector<std::string>> IDsOf(const Result<std::vector<T>>& rows) {
  if (!rows) return Fail(rows.error());
  std::vector<std::string> ids;
  for (const T& r : *rows) ids.push_back(std::to_string(r.ID));
  return ids;
}

class TemplatesSweepTest : public testsupport::ModerationTest {
 protected:
  // n templates of user 1, tied on every column a listing orders by (created_at, sort_order,
  // counters, reviewed_at), in one statement; status and publication as given, no aspect ratio.
  Status SeedTemplates(const Context& ctx, int n, std::string_view status, bool published) {
    Result<int64_t> r = db_.Exec(
        ctx,
        "INSERT INTO templates (name, user_id, status, is_published, publicly_visible, "
        "review_status, review_revision_id, source_type, source_id, source_project_type, "
        "category, description, aspect_ratio, tag, created_at, updated_at, reviewed_at, "
        "sort_order, like_count, view_count, remix_count, process_view_count, copy_count) "
        "SELECT 'tied', 1, ?, ?, true, '', '', 'project', 'p' || g, 'canvas', 'film', '', '', "
        "'{}', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 0, 0, 0, "
        "0, 0, 0 FROM generate_series(1, ?) g",
        std::string(status), published, n);
    if (!r) return Fail(r.error());
    return Ok();
  }
  // n audit rows of template 7 by operator 3, action "approve", all at one instant.
  Status SeedAudit(const Context& ctx, int n) {
    Result<int64_t> r = db_.Exec(
        ctx,
        "INSERT INTO template_audit_logs (template_id, action, old_status, new_status, "
        "operator_id, operator_name, remark, extra_data, created_at) SELECT 7, 'approve', "
        "'pending', 'approved', 3, '', '', '{}', '2024-01-01T00:00:00Z' FROM "
        "generate_series(1, ?)",
        n);
    if (!r) return Fail(r.error());
    return Ok();
  }
  const std::vector<std::string> templates_ = {"template_likes", "templates"};
  const std::vector<std::string> audit_ = {"template_audit_logs"};
};

TEST_F(TemplatesSweepTest, PagingSweep) {
  auto approved = [&](const Context& ctx, int n) {
    return SeedTemplates(ctx, n, "approved", true);
  };
  auto pending = [&](const Context& ctx, int n) {
    return SeedTemplates(ctx, n, "pending", false);
  };
  // Each row names its operation; the helpers fill in the tables, the seed and the offset pages.
  auto templatePage = [&](PageRow row, auto seed, auto read) {
    row.tables = templates_;
    row.seed = seed;
    row.page = PageByOffset([read](const Context& ctx, int offset, int limit) {
      return IDsOf(read(ctx, offset, limit));
    });
    return row;
  };
  auto auditPage = [&](PageRow row, auto read) {
    row.tables = audit_;
    row.seed = [&](const Context& ctx, int n) { return SeedAudit(ctx, n); };
    row.page = PageByOffset([read](const Context& ctx, int offset, int limit) {
      return IDsOf(read(ctx, offset, limit));
    });
    return row;
  };
  const Database& h = handle_;
  const std::vector<PageRow> rows = {
      templatePage({.operation = "ListTemplates"}, approved,
                   [&](const Context& ctx, int offset, int limit) {
                     return ListTemplates(h, ctx, "", "like_count", "desc", limit, offset);
                   }),
      templatePage({.operation = "ListTemplatesWithMultiOrder"}, approved,
                   [&](const Context& ctx, int offset, int limit) {
                     return ListTemplatesWithMultiOrder(h, ctx, "", "", {"like_count", "created_at"},
                                                        {"desc", "desc"}, limit, offset);
                   }),
      templatePage({.operation = "ListPublishedTemplatesByUser"}, approved,
                   [&](const Context& ctx, int offset, int limit) {
                     return ListPublishedTemplatesByUser(h, ctx, 1, limit, offset);
                   }),
      templatePage({.operation = "ListTemplatesByUserAndStatuses"}, approved,
                   [&](const Context& ctx, int offset, int limit) {
                     return ListTemplatesByUserAndStatuses(h, ctx, 1, {"approved", "pending"},
                                                           limit, offset);
                   }),
      templatePage({.operation = "ListTemplatesByUserWithStatus"}, approved,
                   [&](const Context& ctx, int offset, int limit) {
                     return ListTemplatesByUserWithStatus(h, ctx, 1, limit, offset);
                   }),
      templatePage({.operation = "ListApprovedPublishedTemplatesExcluding"}, approved,
                   [&](const Context& ctx, int offset, int limit) {
                     ApprovedPublishedTemplateFilter f;
                     f.ExcludeIDs = {999999};
                     return ListApprovedPublishedTemplatesExcluding(h, ctx, f, limit, offset);
                   }),
      templatePage({.operation = "ListPendingTemplates"}, pending,
                   [&](const Context& ctx, int offset, int limit) {
                     return ListPendingTemplates(h, ctx, limit, offset);
                   }),
      templatePage({.operation = "ListPendingTemplatesWithSourceProjectType"}, pending,
                   [&](const Context& ctx, int offset, int limit) {
                     return ListPendingTemplatesWithSourceProjectType(h, ctx, "canvas", limit,
                                                                      offset);
                   }),
      templatePage({.operation = "ListAllTemplatesForAdmin"}, approved,
                   [&](const Context& ctx, int offset, int limit) {
                     return ListAllTemplatesForAdmin(h, ctx, "", limit, offset);
                   }),
      templatePage({.operation = "ListAllTemplatesForAdminWithFilter"}, approved,
                   [&](const Context& ctx, int offset, int limit) {
                     AdminTemplateFilter f;
                     f.Category = "film";
                     return ListAllTemplatesForAdminWithFilter(h, ctx, f, limit, offset);
                   }),
      templatePage({.operation = "ListTemplatesMissingAspectRatio"}, approved,
                   [&](const Context& ctx, int offset, int limit) {
                     return ListTemplatesMissingAspectRatio(h, ctx, limit, offset);
                   }),
      templatePage({.operation = "ListLikedTemplatesByUser"},
                   [&](const Context& ctx, int n) -> Status {
                     ZELNOR_RETURN_IF_ERROR(SeedTemplates(ctx, n, "approved", true));
                     Result<int64_t> r = db_.Exec(
                         ctx,
                         "INSERT INTO template_likes (user_id, template_id, created_at) SELECT "
                         "2, id, '2024-01-01T00:00:00Z' FROM templates");
                     if (!r) return Fail(r.error());
                     return Ok();
                   },
                   [&](const Context& ctx, int offset, int limit) {
                     return ListLikedTemplatesByUser(h, ctx, 2, limit, offset);
                   }),
      templatePage({.operation = "ListCommunityTemplates"}, approved,
                   [&](const Context& ctx, int offset, int limit) -> Result<std::vector<TemplatesPO>> {
                     ZELNOR_ASSIGN_OR_RETURN(
                         ListCommunityTemplatesResult r,
                         ListCommunityTemplates(h, ctx, 1, 2, false, false, "", limit, offset,
                                                clock_.Now()));
                     return r.Templates;
                   }),
      auditPage({.operation = "ListTemplateAuditLogs"},
                [&](const Context& ctx, int offset, int limit) {
                  return ListTemplateAuditLogs(h, ctx, 7, limit, offset);
                }),
      auditPage({.operation = "ListAuditLogsByOperator"},
                [&](const Context& ctx, int offset, int limit) {
                  return ListAuditLogsByOperator(h, ctx, 3, limit, offset);
                }),
      auditPage({.operation = "ListAuditLogsByAction"},
                [&](const Context& ctx, int offset, int limit) {
                  return ListAuditLogsByAction(h, ctx, "approve", limit, offset);
                }),
      auditPage({.operation = "ListAuditLogsInTimeRange"},
                [&](const Context& ctx, int offset, int limit) {
                  return ListAuditLogsInTimeRange(h, ctx, Time::FromUnix(1600000000, 0),
                                                  Time::FromUnix(1800000000, 0), limit, offset);
                }),
  };
  testsupport::PagingSweep(db_).Expect("publishing/templates", rows);
}

// ---- plans at 10^5 templates

class TemplatesPlanSweepTest : public testsupport::ReviewQueueTest {
 protected:
  // The index DDL of the host's TV schema release, built here without CONCURRENTLY.
  void Index(std::string sql) {
    const size_t at = sql.find(" CONCURRENTLY");
    if (at != std::string::npos) sql.erase(at, 13);
    Run(sql);
  }
};

TEST_F(TemplatesPlanSweepTest, PlanSweep) {
  Index("CREATE INDEX idx_templates_video_recognition_open ON templates (id) WHERE "
        "video_recognition_status IN ('pending', 'running')");
  Index(std::string(kStagedRecognitionOpenIndex));
  const std::vector<std::string> tables = {"gallery_zelnor_tv_template_tabs", "templates"};
  // 10^5 templates: 10^3 open live jobs, 10^3 open staged ones, the rest done.
  auto recognitionSeed = [&](const Context& ctx) -> Status {
    Result<int64_t> n = db_.Exec(
        ctx,
        "INSERT INTO templates (name, status, is_published, publicly_visible, "
        "publication_media_binding, video_recognition_status, video_recognition_meta, "
        "review_status, review_revision_id, review_content) "
        "SELECT 't' || g, 'approved', true, true, jsonb_build_object('media_version', "
        "md5(g::text)), CASE WHEN g % 100 = 0 THEN 'pending' ELSE 'succeeded' END, "
        "jsonb_build_object('generation', 1), CASE WHEN g % 100 = 1 THEN 'pending' ELSE '' END, "
        "'rev', CASE WHEN g % 100 = 1 THEN jsonb_build_object('media_binding', "
        "jsonb_build_object('media_version', md5('s' || g)), 'video_recognition', "
        "jsonb_build_object('status', 'pending', 'generation', 2)) END "
        "FROM generate_series(1, 100000) g");
    if (!n) return Fail(n.error());
    return Ok();
  };
  const std::vector<testsupport::PlanRow> rows = {
      {
          .operation = "PendingReviewMedia",
          .tables = tables,
          .seed = recognitionSeed,
          .run = [&](const Context& ctx, const orm::Session& s) {
            return SweepStatus(PendingReviewMedia(Database(s, false), ctx, {}, 100));
          },
          .limit = 100,
      },
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/templates", rows);
}

}  // namespace
}  // namespace zelnor::database
