// The template store in the store sweeps (tests/support): its paged listings through 1,000 rows
// tied on every sort key, its id lists past 65,535 ids, its caller text and blank ids, its pages
// and queue reads at 10^5 rows, and its writers that lock the same rows and keys against each
// other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templatereview/moderation.h"
#include "zelnor/database/publishing/templatereview/recognition_queue.h"
#include "zelnor/database/publishing/templates/admin_listing.h"
#include "zelnor/database/publishing/templates/audit_log.h"
#include "zelnor/database/publishing/templates/community.h"
#include "zelnor/database/publishing/templates/engagement.h"
#include "zelnor/database/publishing/templates/gallery_listing.h"
#include "zelnor/database/publishing/templates/gallery_pinned.h"
#include "zelnor/database/publishing/templates/internal_gallery.h"
#include "zelnor/database/publishing/templates/moderation_testing.h"
#include "zelnor/database/publishing/templates/publication.h"
#include "zelnor/database/publishing/templates/review_testing.h"
#include "zelnor/database/publishing/templates/templates.h"
#include "zelnor/database/publishing/templates/tv_labels.h"
#include "zelnor/database/publishing/templates/tv_page.h"
#include "zelnor/database/publishing/tvchannel/tv_pins.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::PageByOffset;
using testsupport::PageRow;
using testsupport::SweepStatus;

// Reduces rows of a type with a numeric ID member to decimal texts, the form in which the sweeps
// compare results. Order and repeats are kept, so a row returned twice on different pages stays
// visible; an error is passed on.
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
    // generate_series lets g run from 1 to n, so source_id is 'p1' to 'pn' and, with the generated
    // id, the only thing that tells the rows apart. Later calls rely on the fixed values: source
    // type 'project', project type 'canvas', category 'film', the empty aspect ratio and the
    // source id 'p1'.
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
    // The audit readers below are called with exactly these values (template 7, operator 3, action
    // "approve"), so each of them has all n rows to list. The instant, 1704067200 in Unix seconds,
    // also lies inside the range 1600000000 to 1800000000 that the time-range reader is given.
    Result<int64_t> r =
        db_.Exec(ctx,
                 "INSERT INTO template_audit_logs (template_id, action, old_status, new_status, "
                 "operator_id, operator_name, remark, extra_data, created_at) SELECT 7, 'approve', "
                 "'pending', 'approved', 3, '', '', '{}', '2024-01-01T00:00:00Z' FROM "
                 "generate_series(1, ?)",
                 n);
    if (!r) return Fail(r.error());
    return Ok();
  }
  // The tables named to the sweeps for each row. template_likes stands beside templates because
  // some seeds below write likes as well.
  const std::vector<std::string> templates_ = {"template_likes", "templates"};
  const std::vector<std::string> audit_ = {"template_audit_logs"};
};

// Wraps each listing so that the sweep can ask for any offset and limit and gets ids back in
// listed order. The seeded rows are equal on the ordering columns, and PostgreSQL may return equal
// rows in a different order for each statement. Pages therefore fit together only when the query
// ends its order with a unique column; without one, a row could show up on two pages and another
// on none.
TEST_F(TemplatesSweepTest, PagingSweep) {
  auto approved = [&](const Context& ctx, int n) {
    return SeedTemplates(ctx, n, "approved", true);
  };
  // The two review listings get unpublished rows in status 'pending'; the approved and published
  // rows of the other seed are not waiting for a review.
  auto pending = [&](const Context& ctx, int n) { return SeedTemplates(ctx, n, "pending", false); };
  // Each row names its operation; the helpers fill in the tables, the seed and the offset pages.
  auto templatePage = [&](PageRow row, auto seed, auto read) {
    row.tables = templates_;
    row.seed = seed;
    // The sweep calls this after templatePage has returned, so read is copied into the closure; a
    // reference to the parameter would dangle by then. What read itself refers to, such as h, is a
    // local of the test and outlives the sweep.
    row.page = PageByOffset([read](const Context& ctx, int offset, int limit) {
      return IDsOf(read(ctx, offset, limit));
    });
    return row;
  };
  auto auditPage = [&](PageRow row, auto read) {
    row.tables = audit_;
    // One seed suits every audit listing, because its rows share the template, the operator, the
    // action and the instant by which those listings select.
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
                     // The page callback receives offset before limit, while the listings take
                     // limit before offset. Both are integers, so a mix-up would compile; keep the
                     // swap when adding a row.
                     return ListTemplates(h, ctx, "", "like_count", "desc", limit, offset);
                   }),
      templatePage({.operation = "ListTemplatesWithMultiOrder"}, approved,
                   [&](const Context& ctx, int offset, int limit) {
                     // Two sort keys, both equal in every seeded row, so the order is again left
                     // to what follows them.
                     return ListTemplatesWithMultiOrder(h, ctx, "", "",
                                                        {"like_count", "created_at"},
                                                        {"desc", "desc"}, limit, offset);
                   }),
      templatePage({.operation = "ListPublishedTemplatesByUser"}, approved,
                   [&](const Context& ctx, int offset, int limit) {
                     return ListPublishedTemplatesByUser(h, ctx, 1, limit, offset);
                   }),
      templatePage({.operation = "ListTemplatesByUserAndStatuses"}, approved,
                   [&](const Context& ctx, int offset, int limit) {
                     // Both statuses are asked for though the seed holds approved rows alone, so
                     // the query has to work with a list of statuses while the expected rows stay
                     // the same.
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
                     // An id far above those of the 1,000 seeded rows: the exclusion becomes part
                     // of the query but takes none of them away.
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
                     // Every seeded row has this category, so the filter is applied and still
                     // leaves the full set to page through.
                     f.Category = "film";
                     return ListAllTemplatesForAdminWithFilter(h, ctx, f, limit, offset);
                   }),
      templatePage({.operation = "ListTemplatesMissingAspectRatio"}, approved,
                   [&](const Context& ctx, int offset, int limit) {
                     return ListTemplatesMissingAspectRatio(h, ctx, limit, offset);
                   }),
      templatePage(
          {.operation = "ListLikedTemplatesByUser"},
          [&](const Context& ctx, int n) -> Status {
            // The templates go in first because the likes are selected from them. User 2 then
            // likes each template at one and the same instant, so the time of the like cannot
            // order the rows.
            ZELNOR_RETURN_IF_ERROR(SeedTemplates(ctx, n, "approved", true));
            Result<int64_t> r =
                db_.Exec(ctx,
                         "INSERT INTO template_likes (user_id, template_id, created_at) SELECT "
                         "2, id, '2024-01-01T00:00:00Z' FROM templates");
            if (!r) return Fail(r.error());
            return Ok();
          },
          [&](const Context& ctx, int offset, int limit) {
            return ListLikedTemplatesByUser(h, ctx, 2, limit, offset);
          }),
      templatePage(
          {.operation = "ListCommunityTemplates"}, approved,
          [&](const Context& ctx, int offset, int limit) -> Result<std::vector<TemplatesPO>> {
            // The function returns a structure, of which the page is just the Templates member.
            // The lambda states its return type because the macro may return an error early while
            // the last line returns a vector; both have to convert to one Result.
            ZELNOR_ASSIGN_OR_RETURN(ListCommunityTemplatesResult r,
                                    ListCommunityTemplates(h, ctx, 1, 2, false, false, "", limit,
                                                           offset, clock_.Now()));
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
                  // The bounds lie on either side of the instant of the seeded audit rows, so the
                  // range drops none of them.
                  return ListAuditLogsInTimeRange(h, ctx, Time::FromUnix(1600000000, 0),
                                                  Time::FromUnix(1800000000, 0), limit, offset);
                }),
  };
  testsupport::PagingSweep(db_).Expect("publishing/templates", rows);
}

// Each row stores a few ids and then hands the operation a list made by the sweep, which holds
// other ids besides. Whatever the operation does, call reduces it to the ids it acted on, and
// these must be the stored ones. Readers return what they found, writers are followed by a query
// for what they changed, and listings that exclude ids are turned round by left_out.
TEST_F(TemplatesSweepTest, IdListSweep) {
  const Database& h = handle_;
  // Five approved public templates of user 1.
  auto seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
    ZELNOR_RETURN_IF_ERROR(SeedTemplates(ctx, 5, "approved", true));
    // The ids are read back, not taken to be 1 to 5: emptying a table does not by itself restart
    // its sequence, so a later seed may begin at a higher number.
    std::vector<int64_t> ids;
    ZELNOR_RETURN_IF_ERROR(db_.Scan(ctx, &ids, "SELECT id FROM templates ORDER BY id"));
    std::vector<std::string> out;
    for (int64_t id : ids) out.push_back(std::to_string(id));
    return out;
  };
  // The sweep passes ids as text, the store takes 64-bit integers. std::stoll throws on text that
  // is no number, so this helper belongs to rows marked numeric. Repeats and order are kept, since
  // how an operation treats repeated ids is part of the test.
  auto numbers = [](std::span<const std::string> ids) {
    std::vector<int64_t> out;
    out.reserve(ids.size());
    for (const std::string& id : ids) out.push_back(std::stoll(id));
    return out;
  };
  const std::vector<testsupport::IdListRow> rows = {
      {
          .operation = "ListTemplatesByIDs",
          .numeric = true,
          .tables = templates_,
          .seed = seed,
          .call =
              [&](const Context& ctx, std::span<const std::string> ids) {
                // Missing ids simply give no row and a repeated id must not give its row twice, so
                // the result can be compared with the stored ids directly.
                return IDsOf(ListTemplatesByIDs(h, ctx, numbers(ids)));
              },
      },
      {
          .operation = "CreatorTemplatesByIDs",
          .numeric = true,
          .tables = templates_,
          .seed = seed,
          .call =
              [&](const Context& ctx, std::span<const std::string> ids) {
                return IDsOf(CreatorTemplatesByIDs(h, ctx, numbers(ids), 1, 2));
              },
      },
      {
          .operation = "GetTemplateReviewSnapshots",
          .numeric = true,
          .tables = templates_,
          .seed = seed,
          .call =
              [&](const Context& ctx, std::span<const std::string> ids) {
                return IDsOf(GetTemplateReviewSnapshots(h, ctx, numbers(ids)));
              },
      },
      {
          .operation = "FilterCreatorGalleryPinnedIDs",
          .numeric = true,
          .tables = templates_,
          .seed = seed,
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(auto shown,
                                    FilterCreatorGalleryPinnedIDs(h, ctx, numbers(ids), {}));
            std::vector<std::string> out;
            for (const auto& [id, yes] : shown) {
              // The answer maps an id to a flag. Just the ids flagged true count as shown; an id
              // present with false is treated like one that is absent.
              if (yes) out.push_back(std::to_string(id));
            }
            return out;
          },
      },
      {
          // A writer: the rows it changed, read back (view_count 1 after one call, whatever the
          // repeats).
          .operation = "IncrementTemplateViewCounts",
          .numeric = true,
          .tables = templates_,
          .seed = seed,
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            ZELNOR_RETURN_IF_ERROR(IncrementTemplateViewCounts(h, ctx, numbers(ids)));
            std::vector<int64_t> changed;
            // The join with generate_series(1, view_count) returns an id once for each view
            // counted: a counter of 0 gives no line, 1 gives one, and 2 would give the id twice.
            // An increment applied once per repeat in the list therefore shows up as a duplicate
            // in the result.
            ZELNOR_RETURN_IF_ERROR(
                db_.Scan(ctx, &changed,
                         "SELECT id FROM templates, generate_series(1, view_count) ORDER BY id"));
            std::vector<std::string> out;
            for (int64_t id : changed) out.push_back(std::to_string(id));
            return out;
          },
      },
  };
  // These rows need a seed of their own or a longer read-back. The list is not const because the
  // exclusion and count rows are appended to it further down.
  std::vector<testsupport::IdListRow> more = {
      {
          // User 3 likes every stored template; user 4 likes the first, which must not count.
          .operation = "GetUserLikedTemplateIDs",
          .numeric = true,
          .tables = templates_,
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(std::vector<std::string> stored, seed(ctx));
            // The first SELECT gives one like of user 3 per template, five in all. The second is
            // an aggregate without grouping and so gives a single row, the like of user 4 on the
            // lowest id. The time is bound twice, once for each half of the UNION ALL.
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(db_.Exec(
                ctx,
                "INSERT INTO template_likes (user_id, template_id, created_at) SELECT 3, id, ? "
                "FROM templates UNION ALL SELECT 4, min(id), ? FROM templates",
                clock_.Now(), clock_.Now())));
            return stored;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // A std::set is sorted and free of repeats, so the ids come out ascending whatever the
            // order of the list passed in.
            ZELNOR_ASSIGN_OR_RETURN(std::set<int64_t> liked,
                                    GetUserLikedTemplateIDs(h, ctx, 3, numbers(ids)));
            std::vector<std::string> out;
            for (int64_t id : liked) out.push_back(std::to_string(id));
            return out;
          },
      },
      {
          // A writer: every stored id is rejected, or none (a repeated id makes the count differ).
          // Called with the stored ids once each, then read back.
          .operation = "BatchRejectTemplates",
          .numeric = true,
          .tables = {"template_audit_logs", "templates"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            // The batch starts from unpublished templates in status 'pending', written for user 1;
            // the author is what separates them later from the filler rows of user 9.
            ZELNOR_RETURN_IF_ERROR(SeedTemplates(ctx, 5, "pending", false));
            std::vector<int64_t> ids;
            ZELNOR_RETURN_IF_ERROR(db_.Scan(ctx, &ids, "SELECT id FROM templates ORDER BY id"));
            std::vector<std::string> out;
            for (int64_t id : ids) out.push_back(std::to_string(id));
            // The other ids of the list the sweep passes name templates of another author, so
            // that the update meets every id (a missing one refuses the whole batch).
            std::vector<int64_t> others;
            // SweepIdList builds the list from the stored ids, as the sweep does, so this seed can
            // know in advance which ids will be asked for. Ids not above the highest stored one
            // are skipped, so that none of the five is inserted again, which the primary key would
            // refuse.
            for (const std::string& id : testsupport::SweepIdList(out, true)) {
              const int64_t n = std::stoll(id);
              if (n > ids.back()) others.push_back(n);
            }
            // std::unique removes equal neighbours only, hence the sort before it. A number left
            // twice in the array would make the INSERT collide with itself.
            std::sort(others.begin(), others.end());
            others.erase(std::unique(others.begin(), others.end()), others.end());
            // The ids travel as one array parameter and unnest turns them into rows. With one
            // placeholder per id, a list past 65,535 entries would exceed what PostgreSQL accepts
            // as bind parameters in one statement.
            Result<int64_t> n = db_.Exec(
                ctx,
                "INSERT INTO templates (id, name, user_id, status, created_at, updated_at) "
                "SELECT o, 'other', 9, 'pending', now(), now() FROM unnest(?::bigint[]) o",
                orm::Array(others));
            if (!n) return Fail(n.error());
            return out;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // Working on a sorted copy with repeats removed makes the number of ids passed equal
            // to the number of rows that can change.
            std::vector<int64_t> distinct = numbers(ids);
            std::sort(distinct.begin(), distinct.end());
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
            ZELNOR_RETURN_IF_ERROR(BatchRejectTemplates(h, ctx, distinct, 3));
            std::vector<int64_t> rejected;
            // The batch rejects the filler templates too. The condition on user_id leaves the five
            // of user 1, which are the ids the seed returned; without it the query would return
            // the whole list.
            ZELNOR_RETURN_IF_ERROR(db_.Scan(
                ctx, &rejected,
                "SELECT id FROM templates WHERE status = 'rejected' AND user_id = 1 ORDER BY id"));
            std::vector<std::string> out;
            for (int64_t id : rejected) out.push_back(std::to_string(id));
            return out;
          },
      },
      {
          // The administration filter's user ids: the stored ones are the authors of the five.
          .operation = "ListAllTemplatesForAdminWithFilter",
          .numeric = true,
          .tables = templates_,
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            ZELNOR_RETURN_IF_ERROR(SeedTemplates(ctx, 5, "approved", true));
            // Gives each template its own author, for example user 101 for template 1. An author
            // id in the filter then stands for exactly one row, and the result can be compared id
            // by id.
            ZELNOR_RETURN_IF_ERROR(db_.ExecScript(ctx, "UPDATE templates SET user_id = 100 + id"));
            std::vector<int64_t> users;
            ZELNOR_RETURN_IF_ERROR(
                db_.Scan(ctx, &users, "SELECT user_id FROM templates ORDER BY user_id"));
            std::vector<std::string> out;
            for (int64_t u : users) out.push_back(std::to_string(u));
            return out;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            AdminTemplateFilter f;
            f.UserIDs = numbers(ids);
            ZELNOR_ASSIGN_OR_RETURN(std::vector<TemplatesPO> rows,
                                    ListAllTemplatesForAdminWithFilter(h, ctx, f, 0, 0));
            std::vector<std::string> out;
            // The list under test holds author ids, so UserID is returned here and not the
            // template's own ID.
            for (const TemplatesPO& t : rows) out.push_back(std::to_string(t.UserID));
            return out;
          },
      },
  };
  // The gallery listings leave out the listed ids: six approved public templates, the first five
  // stored, and what a listing leaves out of the six is what comes back.
  auto six = [&](const Context& ctx, std::string_view tag) -> Result<std::vector<std::string>> {
    // One template more than is returned as stored. With ids 1 to 6 and the exclusion of 1 to 5,
    // the listing shows 6 and left_out returns 1 to 5, the very ids of the seed. The sixth row
    // also keeps an empty listing from passing as a correct one, since left_out would then return
    // six ids.
    ZELNOR_RETURN_IF_ERROR(SeedTemplates(ctx, 6, "approved", true));
    // An empty tag leaves the arrays as seeded, '{}'. Otherwise each template gets an array of
    // this single tag, which the channel page needs to select it.
    if (!tag.empty()) {
      ZELNOR_RETURN_IF_ERROR(
          db_.Exec(ctx, "UPDATE templates SET tag = ARRAY[?]::text[]", std::string(tag)));
    }
    std::vector<int64_t> ids;
    ZELNOR_RETURN_IF_ERROR(db_.Scan(ctx, &ids, "SELECT id FROM templates ORDER BY id LIMIT 5"));
    std::vector<std::string> out;
    for (int64_t id : ids) out.push_back(std::to_string(id));
    return out;
  };
  auto left_out = [&](const Context& ctx,
                      const std::vector<TemplatesPO>& listed) -> Result<std::vector<std::string>> {
    // Compares the listing with the whole table and returns the ids not listed, in ascending
    // order. An id that was passed but still listed is missing from this result, and a row dropped
    // without being asked for appears as an extra id, so both mistakes become visible.
    std::vector<int64_t> all;
    ZELNOR_RETURN_IF_ERROR(db_.Scan(ctx, &all, "SELECT id FROM templates ORDER BY id"));
    std::set<int64_t> shown;
    for (const TemplatesPO& t : listed) shown.insert(t.ID);
    std::vector<std::string> out;
    for (int64_t id : all) {
      if (!shown.count(id)) out.push_back(std::to_string(id));
    }
    return out;
  };
  // Builds the filter with the exclusion as its sole condition. Repeats in the list are passed on
  // as they are.
  auto excluding = [&](std::span<const std::string> ids) {
    ApprovedPublishedTemplateFilter f;
    f.ExcludeIDs = numbers(ids);
    return f;
  };
  more.push_back({
      // The administration count over the authors of the five: it counts what the listing lists.
      .operation = "CountAllTemplatesForAdminWithFilter",
      .numeric = true,
      .tables = templates_,
      .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
        ZELNOR_RETURN_IF_ERROR(SeedTemplates(ctx, 5, "approved", true));
        // Separate authors again, so that an author counted or listed twice cannot be hidden by
        // another template of the same user.
        ZELNOR_RETURN_IF_ERROR(db_.ExecScript(ctx, "UPDATE templates SET user_id = 100 + id"));
        std::vector<int64_t> users;
        ZELNOR_RETURN_IF_ERROR(
            db_.Scan(ctx, &users, "SELECT user_id FROM templates ORDER BY user_id"));
        std::vector<std::string> out;
        for (int64_t u : users) out.push_back(std::to_string(u));
        return out;
      },
      .call = [&](const Context& ctx,
                  std::span<const std::string> ids) -> Result<std::vector<std::string>> {
        AdminTemplateFilter f;
        f.UserIDs = numbers(ids);
        ZELNOR_ASSIGN_OR_RETURN(int64_t n, CountAllTemplatesForAdminWithFilter(h, ctx, f));
        ZELNOR_ASSIGN_OR_RETURN(std::vector<TemplatesPO> rows,
                                ListAllTemplatesForAdminWithFilter(h, ctx, f, 0, 0));
        // Count and listing get the same filter, so they must agree before the rows are compared
        // at all. The listing is called with limit 0, which must not cut it short here: a
        // shortened list would differ from the count.
        if (n != static_cast<int64_t>(rows.size())) {
          return Fail(Errorf("counted %d, listed %d", n, rows.size()));
        }
        std::vector<std::string> out;
        for (const TemplatesPO& t : rows) out.push_back(std::to_string(t.UserID));
        return out;
      },
  });
  more.push_back({
      .operation = "ListApprovedPublishedTemplatesExcluding",
      .numeric = true,
      .tables = templates_,
      .seed = [&](const Context& ctx) { return six(ctx, ""); },
      .call = [&](const Context& ctx,
                  std::span<const std::string> ids) -> Result<std::vector<std::string>> {
        // The limit of 100 is far above the six templates, so a template absent from the result
        // was excluded and not merely left for the next page.
        ZELNOR_ASSIGN_OR_RETURN(
            auto listed, ListApprovedPublishedTemplatesExcluding(h, ctx, excluding(ids), 100, 0));
        return left_out(ctx, listed);
      },
  });
  more.push_back({
      // The gallery count leaves out what the listing leaves out.
      .operation = "CountApprovedPublishedTemplatesExcluding",
      .numeric = true,
      .tables = templates_,
      .seed = [&](const Context& ctx) { return six(ctx, ""); },
      .call = [&](const Context& ctx,
                  std::span<const std::string> ids) -> Result<std::vector<std::string>> {
        // One filter object serves both calls, so a difference between the two numbers comes from
        // the functions and not from their arguments.
        const ApprovedPublishedTemplateFilter f = excluding(ids);
        ZELNOR_ASSIGN_OR_RETURN(int64_t n, CountApprovedPublishedTemplatesExcluding(h, ctx, f));
        ZELNOR_ASSIGN_OR_RETURN(auto listed,
                                ListApprovedPublishedTemplatesExcluding(h, ctx, f, 100, 0));
        if (n != static_cast<int64_t>(listed.size())) {
          return Fail(Errorf("counted %d, listed %d", n, listed.size()));
        }
        return left_out(ctx, listed);
      },
  });
  more.push_back({
      // The channel's first page (and its total) of the six, all tagged for it.
      .operation = "ListTVPage",
      .numeric = true,
      .tables = templates_,
      .seed = [&](const Context& ctx) { return six(ctx, "zelnor_tv"); },
      .call = [&](const Context& ctx,
                  std::span<const std::string> ids) -> Result<std::vector<std::string>> {
        // The tag selects the channel's templates, and the seed has given it to all six, so the
        // exclusion alone decides which of them are missing.
        ApprovedPublishedTemplateFilter f = excluding(ids);
        f.Tags = {"zelnor_tv"};
        TVPage page;
        ZELNOR_RETURN_IF_ERROR(ListTVPage(h, ctx, "all", "", f, 1, 100, &page));
        // The six templates fit on a first page of 100, so the total over all pages has to equal
        // the number of rows on this one. A total that ignored the exclusion would be too high.
        if (page.Total != static_cast<int64_t>(page.Templates.size())) {
          return Fail(Errorf("total %d, listed %d", page.Total, page.Templates.size()));
        }
        return left_out(ctx, page.Templates);
      },
  });
  // Puts the earlier rows in front, so that a single sweep covers both lists. The sweep has to run
  // inside this test, as the closures refer to its local lambdas by reference.
  more.insert(more.begin(), rows.begin(), rows.end());
  testsupport::IdListSweep(db_).Expect("publishing/templates", more);
}

// Passes caller text and blank ids through the store. A text operation either refuses the text
// with the agreed error or returns what is stored, for comparison with what was sent. An id
// operation answers whether it found something, with a stored id returned by its seed to set the
// blank ones against.
TEST_F(TemplatesSweepTest, TextSweep) {
  const Database& h = handle_;
  // Tells a refusal of the text itself from some other failure. The three text rows share it, so
  // one error value stands for invalid text in templates, audit entries and searches.
  auto invalid = [](const Error& e) { return e.Is(ErrTemplateInvalidText); };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateTemplate",
          .tables = templates_,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // Just the author and the name are set. The template is read back under t.ID as it
            // stands after CreateTemplate was given the address of t, so the comparison uses what
            // the table holds and not the value still in memory.
            TemplatesPO t;
            t.UserID = 1;
            t.Name = text;
            ZELNOR_RETURN_IF_ERROR(CreateTemplate(h, ctx, &t));
            ZELNOR_ASSIGN_OR_RETURN(TemplatesPO stored, GetTemplateByID(h, ctx, t.ID));
            return std::optional<std::string>(stored.Name);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateTemplateAuditLog",
          .tables = audit_,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The text goes into Remark, while template and action are fixed so that the row can
            // be found again by template 7.
            TemplateAuditLogPO log{.TemplateID = 7, .Action = "reject", .Remark = text};
            ZELNOR_RETURN_IF_ERROR(CreateTemplateAuditLog(h, ctx, &log));
            ZELNOR_ASSIGN_OR_RETURN(std::vector<TemplateAuditLogPO> rows,
                                    ListTemplateAuditLogs(h, ctx, 7, 0, 0));
            // rows[0] needs at least one row, and more than one would leave it open which of them
            // holds the text just written. Either case is reported as an error with the number
            // found.
            if (rows.size() != 1) return Fail(Errorf("%d audit rows", rows.size()));
            return std::optional<std::string>(rows[0].Remark);
          },
          .invalid = invalid,
      },
      {
          // A search keyword is not stored: refused unsent, or run.
          .operation = "ListApprovedPublishedTemplatesExcluding",
          .tables = templates_,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // Returns an optional without a value: the search leaves nothing behind to compare, so
            // success or the agreed error is the whole result.
            ApprovedPublishedTemplateFilter f;
            f.Search = text;
            ZELNOR_RETURN_IF_ERROR(
                SweepStatus(ListApprovedPublishedTemplatesExcluding(h, ctx, f, 20, 0)));
            return std::optional<std::string>();
          },
          .invalid = invalid,
      },
  };
  // A seed of one template gives it source type 'project' and source id 'p1', which is why that
  // text can be returned as the id known to exist.
  auto seedSource = [&](const Context& ctx) -> Result<std::string> {
    ZELNOR_RETURN_IF_ERROR(SeedTemplates(ctx, 1, "approved", true));
    return std::string("p1");
  };
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetTemplateBySourceID",
          .tables = templates_,
          .seed = seedSource,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            // The source type is the seeded one, so the answer depends on the id alone. Finding
            // nothing is an empty optional and not an error, and becomes false.
            ZELNOR_ASSIGN_OR_RETURN(std::optional<TemplatesPO> t,
                                    GetTemplateBySourceID(h, ctx, "project", id));
            return t.has_value();
          },
      },
      {
          .operation = "IsPublicTemplateSourceProject",
          .tables = templates_,
          .seed = seedSource,
          .call = [&](const Context& ctx,
                      const std::string& id) { return IsPublicTemplateSourceProject(h, ctx, id); },
      },
      {
          .operation = "GetInternalGalleryProjectCreate",
          .tables = {"internal_gallery_template_project_creates"},
          .seed = [&](const Context& ctx) -> Result<std::string> {
            // The reservation is stored under the pair of calling service and request id. The read
            // below uses the same service "svc", so the request id returned here is the part that
            // varies.
            InternalGalleryProjectCreatePO r{.CallerService = "svc",
                                             .ClientRequestID = "r1",
                                             .TemplateID = 1,
                                             .Title = "t",
                                             .RequestFingerprint = "fp"};
            ZELNOR_RETURN_IF_ERROR(SweepStatus(ReserveInternalGalleryProjectCreate(h, ctx, &r)));
            return std::string("r1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(std::optional<InternalGalleryProjectCreatePO> r,
                                    GetInternalGalleryProjectCreate(h, ctx, "svc", id));
            return r.has_value();
          },
      },
  };
  // The sweep gets the statement recorder as well as the session, since whether a text was refused
  // before anything was sent can be told only from the statements.
  testsupport::TextSweep(db_, statements_).Expect("publishing/templates", texts, blanks);
}

// The audit log's lists at 10^5 rows of one template, operator, action and instant, with the
// indexes of the host's migration text and the page indexes beside it.
TEST_F(TemplatesSweepTest, PlanSweep) {
  // The fixture made the table from the migration text.
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, std::string(kTemplateAuditLogPageIndexesSQL)));
  // 100,000 rows that agree in everything the lists select or sort by: no condition narrows the
  // set, so a list that does not follow an index in page order has to read or sort all of it.
  auto seed = [&](const Context& ctx) { return SeedAudit(ctx, 100000); };
  auto row = [&](testsupport::PlanRow r, auto read) {
    r.tables = audit_;
    r.seed = seed;
    r.seed_name = "audit";
    // The handle is built on the session the sweep passes in, not taken from the fixture, so that
    // the statements of the read go over that session. read is copied because the helper has
    // returned by the time the sweep runs it.
    r.run = [read](const Context& ctx, const orm::Session& s) -> Status {
      Database d(s, false);
      return SweepStatus(read(d, ctx));
    };
    // The page starts at offset 0 and takes 20 rows, so 20 is as far as the read has to go. Rows
    // with an offset use the sum of offset and page size.
    r.limit = 20;
    return r;
  };
  const std::vector<testsupport::PlanRow> rows = {
      row({.operation = "ListTemplateAuditLogs"},
          [](const Database& d, const Context& ctx) {
            return ListTemplateAuditLogs(d, ctx, 7, 20, 0);
          }),
      row({.operation = "ListAuditLogsByOperator"},
          [](const Database& d, const Context& ctx) {
            return ListAuditLogsByOperator(d, ctx, 3, 20, 0);
          }),
      row({.operation = "ListAuditLogsByAction"},
          [](const Database& d, const Context& ctx) {
            return ListAuditLogsByAction(d, ctx, "approve", 20, 0);
          }),
      row({.operation = "ListAuditLogsInTimeRange"},
          [](const Database& d, const Context& ctx) {
            return ListAuditLogsInTimeRange(d, ctx, Time::FromUnix(1600000000, 0),
                                            Time::FromUnix(1800000000, 0), 20, 0);
          }),
      row({.operation = "ListRecentAuditLogs"},
          [](const Database& d, const Context& ctx) { return ListRecentAuditLogs(d, ctx, 20); }),
  };
  // The author lists at 10^5 templates of one author and instant.
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, std::string(kTemplateAuthorPageIndexSQL)));
  // Same pattern as the audit rows, over templates of user 1 that are approved and published. The
  // set carries another seed_name because its content differs.
  auto authorRow = [&](testsupport::PlanRow r, auto read) {
    r.tables = templates_;
    r.seed = [&](const Context& ctx) { return SeedTemplates(ctx, 100000, "approved", true); };
    r.seed_name = "approved";
    r.run = [read](const Context& ctx, const orm::Session& s) -> Status {
      Database d(s, false);
      return SweepStatus(read(d, ctx));
    };
    r.limit = 20;
    return r;
  };
  const std::vector<testsupport::PlanRow> authors = {
      authorRow({.operation = "ListPublishedTemplatesByUser"},
                [](const Database& d, const Context& ctx) {
                  return ListPublishedTemplatesByUser(d, ctx, 1, 20, 0);
                }),
      authorRow({.operation = "ListTemplatesByUserWithStatus"},
                [](const Database& d, const Context& ctx) {
                  return ListTemplatesByUserWithStatus(d, ctx, 1, 20, 0);
                }),
      authorRow({.operation = "ListTemplatesByUserAndStatuses"},
                [](const Database& d, const Context& ctx) {
                  // A list of two statuses against a table in which one occurs: the query must
                  // still come out in page order without sorting the author's 100,000 templates.
                  return ListTemplatesByUserAndStatuses(d, ctx, 1, {"approved", "pending"}, 20, 0);
                }),
  };
  // The review queue: 10^5 templates, the 1,000 waiting among them tied on their creation time.
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, std::string(kTemplatePendingQueueIndexSQL)));
  auto queueSeed = [&](const Context& ctx) -> Status {
    ZELNOR_RETURN_IF_ERROR(SeedTemplates(ctx, 100000, "approved", true));
    // The ids of one INSERT are consecutive here, so of 100,000 exactly every hundredth is
    // changed, 1,000 in all, wherever the numbering starts. They lie spread over the table, so a
    // read without a suitable index would pass about 99 other rows for each one it wants.
    Result<int64_t> n =
        db_.Exec(ctx,
                 "UPDATE templates SET status = 'pending', is_published = false WHERE id % "
                 "100 = 0");
    if (!n) return Fail(n.error());
    return Ok();
  };
  std::vector<testsupport::PlanRow> queue = {
      {
          .operation = "ListPendingTemplates",
          .tables = templates_,
          .seed = queueSeed,
          .seed_name = "review queue",
          .run =
              [](const Context& ctx, const orm::Session& s) {
                // Offset 40 and page size 20: the read passes 40 rows and returns 20 more, which
                // makes the 60 given as limit.
                return SweepStatus(ListPendingTemplates(Database(s, false), ctx, 20, 40));
              },
          .limit = 60,
      },
      {
          .operation = "ListPendingTemplatesWithSourceProjectType",
          .tables = templates_,
          .seed = queueSeed,
          .seed_name = "review queue",
          .run =
              [](const Context& ctx, const orm::Session& s) {
                // The first page of the same queue with a condition on the project type. Every
                // seeded template is 'canvas', so the condition removes nothing and 20 rows
                // suffice.
                return SweepStatus(ListPendingTemplatesWithSourceProjectType(Database(s, false),
                                                                             ctx, "canvas", 20, 0));
              },
          .limit = 20,
      },
  };
  // The aspect-ratio backfill: 10^5 templates, 1,000 of them without a ratio.
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, std::string(kTemplatesMissingAspectRatioIndexSQL)));
  queue.push_back({
      .operation = "ListTemplatesMissingAspectRatio",
      .tables = templates_,
      .seed = [&](const Context& ctx) -> Status {
        ZELNOR_RETURN_IF_ERROR(SeedTemplates(ctx, 100000, "approved", true));
        // Sets a ratio on 99,000 templates and leaves it empty on the 1,000 whose id is divisible
        // by 100, so the wanted rows are few and scattered. The read below starts at offset 20 and
        // takes 20, hence the limit of 40.
        Result<int64_t> n =
            db_.Exec(ctx, "UPDATE templates SET aspect_ratio = '16:9' WHERE id % 100 <> 0");
        if (!n) return Fail(n.error());
        return Ok();
      },
      .run =
          [](const Context& ctx, const orm::Session& s) {
            return SweepStatus(ListTemplatesMissingAspectRatio(Database(s, false), ctx, 20, 20));
          },
      .limit = 40,
  });
  // The gallery's lists at 10^5 public templates tied on every key, one in a hundred pending.
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, std::string(kTemplateGalleryPageIndexesSQL)));
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, std::string(kTemplateRelatedCandidatesIndexSQL)));
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, std::string(kTemplateAdminPageIndexesSQL)));
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, std::string(kTemplateLikesPageIndexesSQL)));
  // The gallery lists use the data of the review queue: 99,000 approved public templates and 1,000
  // pending ones in between, tied on the sort columns.
  auto gallery = [&](testsupport::PlanRow r, auto read) {
    r.tables = templates_;
    r.seed = queueSeed;
    r.seed_name = "review queue";
    r.run = [read](const Context& ctx, const orm::Session& s) -> Status {
      return SweepStatus(read(Database(s, false), ctx));
    };
    // A row that comes with 100 gets 60, the offset of 40 plus the 20 rows the paged lists below
    // ask for. ListInternalGalleryRelatedCandidates brings its own 50 and keeps it.
    if (r.limit == 100) r.limit = 60;
    return r;
  };
  // The gallery listing appears three times below under one name: with an empty filter, with this
  // order, and with the narrowed filter. Order and conditions change the statement, so each
  // variant needs a plan check of its own.
  ApprovedPublishedTemplateFilter likes;
  likes.Order = "likes";
  ApprovedPublishedTemplateFilter narrowed;
  // The category matches every seeded template and the exclusion takes away three at most. The
  // conditions thus hardly reduce the rows, and a plan that filters first and sorts afterwards
  // would have to sort nearly the whole gallery.
  narrowed.Category = "film";
  narrowed.ExcludeIDs = {1, 2, 3};
  // Combines a status that 1,000 rows have with a caller's sort order. sort_order is 0 in every
  // row, so the page depends on the tie-break as well.
  AdminTemplateFilter adminPending;
  adminPending.Status = "pending";
  adminPending.OrderBy = "sort_order";
  adminPending.OrderDir = "asc";
  const std::vector<testsupport::PlanRow> galleries = {
      gallery({.operation = "ListApprovedPublishedTemplatesExcluding"},
              [](const Database& d, const Context& ctx) {
                return ListApprovedPublishedTemplatesExcluding(d, ctx, {}, 20, 40);
              }),
      gallery({.operation = "ListApprovedPublishedTemplatesExcluding"},
              [likes](const Database& d, const Context& ctx) {
                return ListApprovedPublishedTemplatesExcluding(d, ctx, likes, 20, 40);
              }),
      gallery({.operation = "ListApprovedPublishedTemplatesExcluding"},
              [narrowed](const Database& d, const Context& ctx) {
                return ListApprovedPublishedTemplatesExcluding(d, ctx, narrowed, 20, 40);
              }),
      gallery({.operation = "ListInternalGalleryRelatedCandidates", .limit = 50},
              [](const Database& d, const Context& ctx) {
                return ListInternalGalleryRelatedCandidates(d, ctx, 1, 50);
              }),
      gallery({.operation = "ListAllTemplatesForAdmin"},
              [](const Database& d, const Context& ctx) {
                return ListAllTemplatesForAdmin(d, ctx, "pending", 20, 40);
              }),
      gallery({.operation = "ListAllTemplatesForAdmin"},
              [](const Database& d, const Context& ctx) {
                // The empty status stands for no condition on it, so this list covers the whole
                // table, whereas the one before selects the 1,000 pending rows.
                return ListAllTemplatesForAdmin(d, ctx, "", 20, 40);
              }),
      gallery({.operation = "ListAllTemplatesForAdminWithFilter"},
              [adminPending](const Database& d, const Context& ctx) {
                return ListAllTemplatesForAdminWithFilter(d, ctx, adminPending, 20, 40);
              }),
  };
  // The like lists: 10^5 public templates all liked by user 2 at one instant, and template 1
  // liked by 10^5 users at one instant.
  const std::vector<testsupport::PlanRow> liked = {
      {
          .operation = "ListLikedTemplatesByUser",
          .tables = templates_,
          .seed = [&](const Context& ctx) -> Status {
            ZELNOR_RETURN_IF_ERROR(SeedTemplates(ctx, 100000, "approved", true));
            // One like of user 2 for each template, all at one instant. The list has to join
            // 100,000 likes with their templates and should still stop after the 60 rows that its
            // page reaches.
            Result<int64_t> n = db_.Exec(
                ctx,
                "INSERT INTO template_likes (user_id, template_id, created_at) SELECT 2, id, "
                "'2024-01-01T00:00:00Z' FROM templates");
            if (!n) return Fail(n.error());
            return Ok();
          },
          .run =
              [](const Context& ctx, const orm::Session& s) {
                return SweepStatus(ListLikedTemplatesByUser(Database(s, false), ctx, 2, 20, 40));
              },
          .limit = 60,
      },
      {
          .operation = "ListUsersWhoLikedTemplate",
          .tables = templates_,
          .seed = [&](const Context& ctx) -> Status {
            ZELNOR_RETURN_IF_ERROR(SeedTemplates(ctx, 1, "approved", true));
            // The opposite shape: one template and 100,000 likes by users 1 to 100,000 at the same
            // instant. The subquery looks up the template's id, which need not be 1 after earlier
            // seeds.
            Result<int64_t> n =
                db_.Exec(ctx,
                         "INSERT INTO template_likes (user_id, template_id, created_at) SELECT g, "
                         "(SELECT min(id) FROM templates), '2024-01-01T00:00:00Z' FROM "
                         "generate_series(1, 100000) g");
            if (!n) return Fail(n.error());
            return Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The id is looked up over db_ and not over s, which keeps this helper query out of
            // the session whose statements are being examined.
            int64_t id = 0;
            ZELNOR_RETURN_IF_ERROR(
                SweepStatus(db_.ScanRow(ctx, &id, "SELECT min(id) FROM templates")));
            return SweepStatus(ListUsersWhoLikedTemplate(Database(s, false), ctx, id, 20));
          },
          .limit = 20,
      },
  };
  // The sweep runs after all the indexes above have been created. Each plan is therefore chosen
  // with the full set available, so an index made for one list that draws another onto a worse
  // path would show up here.
  std::vector<testsupport::PlanRow> all = rows;
  all.insert(all.end(), queue.begin(), queue.end());
  all.insert(all.end(), authors.begin(), authors.end());
  all.insert(all.end(), galleries.begin(), galleries.end());
  all.insert(all.end(), liked.begin(), liked.end());
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/templates", all);
}

// ---- plans at 10^5 templates

class TemplatesPlanSweepTest : public testsupport::ReviewQueueTest {
 protected:
  // The index DDL of the host's TV schema release, built here without CONCURRENTLY.
  void Index(std::string sql) {
    const size_t at = sql.find(" CONCURRENTLY");
    // CREATE INDEX CONCURRENTLY is refused inside a transaction block, and nobody else uses the
    // table here. The 13 characters are the leading space and the 12 letters of the word, so
    // "CREATE INDEX CONCURRENTLY x" becomes "CREATE INDEX x"; text without the word runs
    // unchanged.
    if (at != std::string::npos) sql.erase(at, 13);
    Run(sql);
  }
};

// Examines two reads that look for a few rows among many: the channel page for a keyword, and the
// media awaiting recognition. Each has its own data set, in which the wanted rows are spread
// thinly, so a plan that walks the table or the whole channel stands out.
TEST_F(TemplatesPlanSweepTest, PlanSweep) {
  // A partial index that holds just the templates whose live recognition is open, 1,000 of the
  // 100,000 seeded. The index created after it serves the staged jobs.
  Index(
      "CREATE INDEX idx_templates_video_recognition_open ON templates (id) WHERE "
      "video_recognition_status IN ('pending', 'running')");
  Index(std::string(kStagedRecognitionOpenIndex));
  const std::vector<std::string> tables = {"gallery_zelnor_tv_template_tabs", "templates"};
  // 10^5 templates: 10^3 open live jobs, 10^3 open staged ones, the rest done.
  auto recognitionSeed = [&](const Context& ctx) -> Status {
    // Remainder 0 of g by 100 makes an open live job, remainder 1 an open staged one, so no
    // template has both. The CASE for review_content has no ELSE and leaves NULL elsewhere. md5(g)
    // and md5('s' || g) give a template different live and staged media versions, and the
    // generations 1 and 2 keep the two jobs apart.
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
  // The keyword page names creator_profiles among its small tables, so the table has to exist. It
  // stays empty, as no seed here writes to it.
  ZELNOR_ASSERT_OK(db_.AutoMigrate<CreatorProfilePO>(ctx_));
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, std::string(kTemplateSearchIndexesSQL)));
  Index("CREATE INDEX IF NOT EXISTS idx_templates_tag_gin ON templates USING gin (tag)");
  // 10^5 channel templates, every grade pair, equal times and likes; a keyword a few names hold.
  auto channelSeed = [&](const Context& ctx) -> Status {
    // PostgreSQL arrays start at 1, hence the 1 + in the subscripts. g % 4 picks the first grade
    // and (g / 4) % 4 the second: g = 6 gives 'normal' and 'high'. The pair repeats after 16 rows,
    // so each of the 16 pairs occurs 6,250 times. 1 + g % 1000 spreads the templates over 1,000
    // authors with 100 each.
    Result<int64_t> n = db_.Exec(
        ctx,
        "INSERT INTO templates (name, user_id, status, is_published, publicly_visible, tag, "
        "content_quality, canvas_quality, created_at, updated_at, like_count, source_type) "
        "SELECT 'clip ' || g, 1 + g % 1000, 'approved', true, true, '{zelnor_tv}', "
        "(ARRAY['premium', 'high', 'normal', 'low'])[1 + g % 4], (ARRAY['featured', 'high', "
        "'normal', 'low'])[1 + (g / 4) % 4], '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 0, "
        "'project' FROM generate_series(1, 100000) g");
    if (!n) return Fail(n.error());
    return Ok();
  };
  const std::vector<testsupport::PlanRow> rows = {
      {
          // The keyword page: the count and the ranked rows read the matches, not the channel.
          .operation = "ListTVPage",
          .tables = tables,
          .seed = channelSeed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Eleven of the seeded names contain "clip 4242": the name itself and "clip 42420" to
            // "clip 42429". That is less than one page of 20, so reading the whole channel to find
            // them would be out of proportion.
            ApprovedPublishedTemplateFilter f;
            f.Tags = {"zelnor_tv"};
            f.Search = "clip 4242";
            TVPage page;
            return ListTVPage(Database(s, false), ctx, "all", "", f, 1, 20, &page);
          },
          .limit = 20,
          .small_tables = {"gallery_zelnor_tv_template_tabs", "gallery_zelnor_tv_tabs",
                           "creator_profiles"},
      },
      {
          .operation = "PendingReviewMedia",
          .tables = tables,
          .seed = recognitionSeed,
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // 2,000 jobs are open and 100 are asked for, so the read has enough to fill its
                // limit from either kind and need not go through the finished templates.
                return SweepStatus(PendingReviewMedia(Database(s, false), ctx, {}, 100));
              },
          .limit = 100,
      },
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/templates", rows);
}

// The channel page without a keyword at 10^5 channel templates, each a member of a tab, 50 of them
// pinned: the pins and the rest of the page each walk an index and stop at the page (page 1, and
// page 3, which the pins' end crosses). The total counts every match by contract: it may read the
// whole channel, but sorts nothing.
TEST_F(TemplatesPlanSweepTest, PlainTVPagePlan) {
  // The channel page gets the tag index and its own page index here; the search indexes of the
  // test before are left out, as no keyword is used.
  Index("CREATE INDEX IF NOT EXISTS idx_templates_tag_gin ON templates USING gin (tag)");
  Index(std::string(kTVPageIndexSQL));
  auto seed = [&](const Context& ctx) -> Status {
    // Equal times and likes leave the two grades and the id as the things in which the templates
    // differ for ordering, so the page order cannot come from the creation time.
    ZELNOR_RETURN_IF_ERROR(db_.Exec(
        ctx,
        "INSERT INTO templates (name, user_id, status, is_published, publicly_visible, tag, "
        "content_quality, canvas_quality, created_at, updated_at, like_count, source_type) "
        "SELECT 'clip ' || g, 1 + g % 1000, 'approved', true, true, '{zelnor_tv}', "
        "(ARRAY['premium', 'high', 'normal', 'low'])[1 + g % 4], (ARRAY['featured', 'high', "
        "'normal', 'low'])[1 + (g / 4) % 4], '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 0, "
        "'project' FROM generate_series(1, 100000) g"));
    // Every template a member of one of three tabs; 50 pins of "all".
    ZELNOR_RETURN_IF_ERROR(db_.Exec(
        ctx,
        "INSERT INTO gallery_zelnor_tv_template_tabs (template_id, tab_key, is_member) SELECT id, "
        "(ARRAY['film', 'animation', 'short_form_dramas'])[1 + id % 3], true FROM templates"));
    // row_number gives the 50 templates with the highest ids the pin positions 1 to 50, the
    // highest id first. They go under the key 'all', which the membership rows above do not use,
    // so they add to those rows without colliding.
    ZELNOR_RETURN_IF_ERROR(db_.Exec(
        ctx,
        "INSERT INTO gallery_zelnor_tv_template_tabs (template_id, tab_key, pin_sort_index) "
        "SELECT id, 'all', row_number() OVER (ORDER BY id DESC) FROM templates ORDER BY id DESC "
        "LIMIT 50"));
    return Ok();
  };
  const testsupport::PlanRow row{
      .operation = "ListTVPage",
      .tables = {"gallery_zelnor_tv_template_tabs", "templates"},
      .seed = seed,
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        ApprovedPublishedTemplateFilter f;
        f.Tags = {"zelnor_tv"};
        TVPage first;
        // With 50 pins, page 1 is filled by pins 1 to 20. Page 3 covers places 41 to 60: the last
        // ten pins and then ten templates that are not pinned, so its read has to continue from
        // one source into the other.
        ZELNOR_RETURN_IF_ERROR(ListTVPage(Database(s, false), ctx, "all", "", f, 1, 20, &first));
        // Checked before the plans are judged: a page that came back short or with a wrong total
        // would make its plan look cheaper than the real one.
        if (first.Total != 100000 || first.Templates.size() != 20) {
          return Fail(Errorf("page 1: %d of %d", static_cast<int>(first.Templates.size()),
                             static_cast<int>(first.Total)));
        }
        TVPage third;
        // The version returned with page 1 is handed back for page 3, as a reader who pages on
        // would do.
        return ListTVPage(Database(s, false), ctx, "all", first.Version, f, 3, 20, &third);
      },
      .limit = 20,
      .small_tables = {"gallery_zelnor_tv_tabs"},
  };
  // Uses Run, which returns the findings, where the other plan tests use Expect: the count is
  // allowed to read the channel, so its problems have to be judged by a rule of their own.
  ZELNOR_ASSERT_OK_AND_ASSIGN(
      std::vector<testsupport::PlanFinding> findings,
      testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock()).Run(row));
  int counts = 0, pages = 0;
  for (const testsupport::PlanFinding& f : findings) {
    std::string scans;
    for (const std::string& scan : f.scans) scans += scan + "; ";
    // For the count just a problem that begins with "Sort" is a failure. Reading many rows is
    // accepted, because the exact total needs every match; the continue keeps it from the stricter
    // check below.
    if (f.sql.starts_with("SELECT count(*)")) {
      ++counts;
      for (const std::string& problem : f.problems) {
        EXPECT_FALSE(problem.starts_with("Sort")) << problem << ": " << scans << f.sql;
      }
      continue;
    }
    // Recognises the statements that read templates, whether the table name is quoted or not.
    // Other statements are not counted as pages, but must still be free of problems.
    if (f.sql.find("FROM \"templates\"") != std::string::npos ||
        f.sql.find("FROM templates") != std::string::npos) {
      ++pages;
    }
    EXPECT_TRUE(f.problems.empty()) << scans << f.sql;
  }
  // Two calls of ListTVPage give two counts and at least one templates read each. Without these
  // checks the loop would also pass on an empty list of findings, or if a changed statement text
  // no longer matched the patterns.
  EXPECT_EQ(counts, 2);
  EXPECT_GE(pages, 2);
}

// ---- lock order: the TV catalog, its pins, the labels and the template writers, and the pinned
// pool

class TemplatesLockOrderSweepTest : public testsupport::ReviewQueueTest {
 protected:
  // One guarded handle per worker, each on a pool of its own.
  std::vector<Database> Workers(int n) {
    // Sessions of their own let the workers hold locks against each other. If one cannot be opened
    // the list ends early with a recorded failure, so the caller has to check its size before
    // indexing it.
    std::vector<Database> out;
    for (int i = 0; i < n; ++i) {
      Result<orm::Session> s = OpenSession();
      ZELNOR_EXPECT_OK(s) << (s ? "" : s.error().Text());
      if (!s) break;
      Database h(*s, false);
      h.GalleryRecognitionQueue = "recognition";
      ZELNOR_EXPECT_OK(h.EnableAccountDeletionGuards(ctx_));
      out.push_back(h);
    }
    return out;
  }
};

// Lets many workers edit the same four templates at random and then sets chosen pairs against each
// other. A deadlock or an unexpected error is a failure, while errors that stem from a lost race
// are tolerated. After the edits the pins must still be numbered without gaps, which shows that
// interleaved edits did not mix.
TEST_F(TemplatesLockOrderSweepTest, LockOrderSweep) {
  // Four approved channel templates of p1's owner, members of film, the first two pinned there.
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    const int64_t id = First("approved").ID;
    // Written as plain SQL, so that the templates are in the channel and the gallery before any of
    // the functions under test has run.
    Run("UPDATE templates SET tag = '{zelnor_tv}', is_published = true WHERE id = " +
        std::to_string(id));
    Member(id, "film");
    ids.push_back(id);
  }
  // Positions 0 and 1 already satisfy the rule that the invariant checks later. The other two
  // templates stay unpinned, so a pin edit has something to add.
  Pin(ids[0], "film", 0);
  Pin(ids[1], "film", 1);
  std::vector<Database> w = Workers(16);
  // The operations index w with the worker's number, so a shorter list would be read past its end.
  ASSERT_EQ(w.size(), 16u);
  // Sixteen workers share four templates, so two of them often want the same row at the same time.
  auto pick = [&](std::mt19937_64& rng) { return ids[rng() % ids.size()]; };

  auto labels = [&](const Database& h, const Context& ctx, int64_t id,
                    std::vector<std::string> tabs) -> Status {
    // The version is read first and passed to the update, which can thus notice that someone else
    // has written in between. That outcome is the ErrTVChanged tolerated below, and is likely here
    // because nothing is locked between the two calls.
    ZELNOR_ASSIGN_OR_RETURN(LiveTVTemplateResult live, LiveTVTemplate(h, ctx, id));
    TVLabelEdit edit;
    edit.TabKeys = std::move(tabs);
    return UpdateTVTemplate(h, ctx, id, {{"name", "relabelled"}}, edit, std::nullopt, live.Version,
                            42);
  };
  // A pin edit of film: the active pins read, shuffled, with one template more when it is not
  // pinned yet (or one pin less).
  auto pins = [&](const Database& h, const Context& ctx, int64_t other,
                  std::mt19937_64& rng) -> Status {
    // TVPins is both a type and a function in this namespace, and the function hides the type; the
    // word struct is needed to name the type. The same holds for TVCatalog below.
    ZELNOR_ASSIGN_OR_RETURN(struct TVPins current, TVPins(h, ctx, "film"));
    TVPinEdit edit;
    edit.ExpectedVersion = current.Version;
    bool pinned = false;
    // pinned takes note of every pin, but the new order takes just those with an empty Reason, the
    // active ones. A template with an inactive pin is therefore neither in the order nor appended
    // to it.
    for (const TVPin& p : current.Items) {
      pinned = pinned || p.TemplateID == other;
      if (p.Reason.empty()) edit.OrderedIDs.push_back(std::to_string(p.TemplateID));
    }
    std::shuffle(edit.OrderedIDs.begin(), edit.OrderedIDs.end(), rng);
    if (!pinned) {
      // With pins A and B and C as the other template, the shuffle may give B, A and C goes to the
      // end. If the other one is pinned already, half of the edits remove the last pin of the
      // shuffled order, which need not be the other template.
      edit.OrderedIDs.push_back(std::to_string(other));
    } else if (edit.OrderedIDs.size() > 1 && rng() % 2) {
      // The removed id is named in RemovedIDs and taken out of OrderedIDs, so it is never in both.
      // The condition on the size leaves at least one pin in the order.
      edit.RemovedIDs.push_back(edit.OrderedIDs.back());
      edit.OrderedIDs.pop_back();
    }
    return SweepStatus(EditTVPins(h, ctx, "film", edit, 2));
  };
  auto catalog = [&](const Database& h, const Context& ctx, bool swap) -> Status {
    // Read and edit follow the same scheme as the labels: the version of the catalog just read
    // goes along with the edit, and a catalog changed in the meantime is a tolerated error.
    ZELNOR_ASSIGN_OR_RETURN(struct TVCatalog c, TVCatalog(h, ctx));
    TVTabEdit edit;
    edit.ExpectedVersion = c.Version;
    // The two orders differ in the places of film and music; featured_canvas stays in front in
    // both.
    edit.OrderedKeys = swap ? std::vector<std::string>{"featured_canvas", "music", "film"}
                            : std::vector<std::string>{"featured_canvas", "film", "music"};
    return SweepStatus(EditTVCatalog(h, ctx, "order", "", edit, 5));
  };

  testsupport::LockOrderGroup group;
  group.name = "publishing/templates (TV catalog, pins, labels, template writers)";
  group.ops = {
      {.name = "UpdateTVTemplate",
       .weight = 3,
       .run =
           [&](int worker, std::mt19937_64& rng) {
             // film is in every label edit, so these edits do not take a template out of the tab
             // whose pins are being edited. music comes and goes, which makes the membership rows
             // change.
             std::vector<std::string> tabs = {"film"};
             if (rng() % 2) tabs.push_back("music");
             return labels(w[worker], ctx_, pick(rng), tabs);
           }},
      {.name = "EditTVPins",
       .weight = 2,
       .run = [&](int worker,
                  std::mt19937_64& rng) { return pins(w[worker], ctx_, pick(rng), rng); }},
      {.name = "EditTVCatalog",
       .run = [&](int worker,
                  std::mt19937_64& rng) { return catalog(w[worker], ctx_, rng() % 2); }},
      {.name = "RestoreTemplateToGallery",
       .run =
           [&](int worker, std::mt19937_64& rng) {
             // This and the removal below work against each other on the same four templates, so
             // templates keep leaving and re-entering the gallery while their pins are edited.
             return RestoreTemplateToGallery(w[worker], ctx_, pick(rng));
           }},
      {.name = "RemoveTemplateFromGallery",
       .run =
           [&](int worker, std::mt19937_64& rng) {
             return RemoveTemplateFromGallery(w[worker], ctx_, pick(rng));
           }},
      {.name = "UpdateTemplate",
       .run =
           [&](int worker, std::mt19937_64& rng) {
             // Changes the media of a template and not its labels, so the update meets the label
             // and pin edits on the template row from another side. The three possible paths make
             // repeated values common.
             return UpdateTemplate(w[worker], ctx_, pick(rng),
                                   {{"preview_path", "/p" + std::to_string(rng() % 3) + ".mp4"}});
           }},
      {.name = "BatchUpdateTemplateSortOrder",
       .run =
           [&](int worker, std::mt19937_64& rng) {
             // The two templates are drawn independently: they come in either order, and in a
             // quarter of the cases they are the same one. The batch has to take its row locks in
             // an order that does not depend on its arguments.
             return BatchUpdateTemplateSortOrder(
                 w[worker], ctx_,
                 {{pick(rng), int64_t(rng() % 9)}, {pick(rng), int64_t(rng() % 9)}});
           }},
  };
  // Lost races: a version read before another writer's commit, and a pin of a template another
  // worker has just taken out of the gallery (no longer an active pin).
  group.tolerated = [](const Error& e) { return e.Is(ErrTVChanged) || e.Is(ErrTVInvalid); };
  group.invariants = [&](const Context& ctx) {
    std::vector<std::string> problems;
    // The film pins stay numbered 0, 1, ... without gaps or repeats.
    std::vector<int64_t> positions;
    Status st = db_.Scan(ctx, &positions,
                         "SELECT pin_sort_index FROM gallery_zelnor_tv_template_tabs WHERE "
                         "tab_key = 'film' AND pin_sort_index IS NOT NULL ORDER BY pin_sort_index");
    // A failed read is returned as a problem, so that an unreadable table cannot pass for one
    // without gaps.
    if (!st) return std::vector<std::string>{st.error().Text()};
    for (size_t i = 0; i < positions.size(); ++i) {
      // The query sorts by position, so the i-th value must be i. Positions 0, 2 fail at index 1,
      // and so do 0, 0. The first mismatch is enough, as those after it follow from it.
      if (positions[i] != static_cast<int64_t>(i)) {
        problems.push_back("film pin positions are not 0..n-1");
        break;
      }
    }
    return problems;
  };
  // The label edit (template row, then the catalog key shared) against the pin edit (the catalog
  // key exclusive, then the member rows and their templates' key-share locks).
  auto pinFirstLock = [](std::string_view sql) {
    // The opening parenthesis is part of the pattern: it keeps pg_advisory_xact_lock_shared( from
    // matching, the shared form of the lock, which has to be told apart from the exclusive one.
    return sql.find("pg_advisory_xact_lock(") != std::string_view::npos;
  };
  auto rowFirstLock = [](std::string_view sql) {
    // Both spellings are needed, because "FOR NO KEY UPDATE" does not contain the text "FOR
    // UPDATE".
    return sql.find("FOR NO KEY UPDATE") != std::string_view::npos ||
           sql.find("FOR UPDATE") != std::string_view::npos;
  };
  group.forced = {
      {.a = {.name = "UpdateTVTemplate",
             .first_lock = rowFirstLock,
             .run = [&](const Context& ctx, const orm::Session& s) -> Status {
               // The sessions of a forced pair come from the sweep, so the handles are built here
               // and not taken from the workers. ids[0] is one of the templates pinned at the
               // start, so label edit and pin edit meet on its rows.
               Database h(s, false);
               return labels(h, ctx, ids[0], {"film"});
             }},
       .b = {.name = "EditTVPins",
             .first_lock = pinFirstLock,
             .run = [&](const Context& ctx, const orm::Session& s) -> Status {
               // A fixed seed makes the shuffle the same on each run, so a failure of this pair
               // can be repeated.
               std::mt19937_64 rng(1);
               return pins(Database(s, false), ctx, ids[2], rng);
             }}},
      {.a = {.name = "UpdateTemplate (preview_path)",
             .first_lock = rowFirstLock,
             .run = [&](const Context& ctx, const orm::Session& s) -> Status {
               // The preview path is a value none of the random updates uses, so this update does
               // change the row.
               return UpdateTemplate(Database(s, false), ctx, ids[2],
                                     {{"preview_path", "/forced.mp4"}});
             }},
       .b = {.name = "EditTVPins",
             .first_lock = pinFirstLock,
             .run = [&](const Context& ctx, const orm::Session& s) -> Status {
               std::mt19937_64 rng(2);
               return pins(Database(s, false), ctx, ids[3], rng);
             }}},
      {.a = {.name = "RestoreTemplateToGallery",
             .first_lock = rowFirstLock,
             .run = [&](const Context& ctx, const orm::Session& s) -> Status {
               return RestoreTemplateToGallery(Database(s, false), ctx, ids[1]);
             }},
       .b = {.name = "EditTVCatalog",
             .first_lock = pinFirstLock,
             .run = [&](const Context& ctx, const orm::Session& s) -> Status {
               // The swapped order differs from the one with film before music, so the edit asks
               // for a real change of the catalog whenever that one is current.
               return catalog(Database(s, false), ctx, true);
             }}},
  };
  // The sweep runs the random mix and the pairs with the lambdas above, which refer to ids, w and
  // the helpers by reference; the call has to stay in this function.
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// The pinned pool of the operations database (here on the test database), five templates.
class TemplatesPinnedPoolTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The pool belongs to another kind of handle, so its table is created through an
    // OperationsDatabase over the same session.
    ZELNOR_ASSERT_OK(EnsureGalleryPinnedTemplatesTable(OperationsDatabase(db_, false)));
  }
  // generate_series(0, 4) puts template 100 at position 0 and so on up to 104 at position 4. The
  // ids are the ones that the replacements and reorders below permute.
  Status SeedPool() {
    return db_.ExecScript(
        ctx_,
        "INSERT INTO gallery_pinned_templates (template_id, sort_index, created_at, updated_at, "
        "created_by) SELECT 100 + n, n, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 1 FROM "
        "generate_series(0, 4) n");
  }
  const Context ctx_ = Context::Background();
};

// Replacements and reorders of one set of templates, in every order.
TEST_F(TemplatesPinnedPoolTest, LockOrderSweep) {
  ZELNOR_ASSERT_OK(SeedPool());
  std::vector<OperationsDatabase> w;
  for (int i = 0; i < 16; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    w.emplace_back(*s, false);
  }
  // A permutation of the full pool: no id is missing or added, so each replacement and reorder is
  // about the same five templates and differs in the order alone.
  auto shuffled = [](std::mt19937_64& rng) {
    std::vector<int64_t> ids = {100, 101, 102, 103, 104};
    std::shuffle(ids.begin(), ids.end(), rng);
    return ids;
  };
  auto replace = [](const OperationsDatabase& h, const Context& ctx, std::vector<int64_t> ids) {
    std::vector<GalleryPinnedTemplatePO> pool(ids.size());
    // The position in the list becomes the sort index, so five ids give 0 to 4 in whatever order
    // they come. This is what lets the invariant hold after every replacement.
    for (size_t i = 0; i < ids.size(); ++i) {
      pool[i].TemplateID = ids[i];
      pool[i].SortIndex = static_cast<int64_t>(i);
      pool[i].CreatedBy = 2;
    }
    return ReplaceGalleryPinned(h, ctx, &pool);
  };
  testsupport::LockOrderGroup group;
  group.name = "publishing/templates (pinned pool)";
  group.ops = {
      {.name = "ReplaceGalleryPinned",
       .run = [&](int worker,
                  std::mt19937_64& rng) { return replace(w[worker], ctx_, shuffled(rng)); }},
      {.name = "ReorderGalleryPinned",
       .weight = 2,
       .run =
           [&](int worker, std::mt19937_64& rng) {
             // Reorders come twice as often as replacements. The result is reduced to its status,
             // since another worker may have changed the order again by the time it could be
             // compared.
             return SweepStatus(ReorderGalleryPinned(w[worker], ctx_, shuffled(rng)));
           }},
  };
  // Every writer keeps the same five templates: a reorder never meets a pool of another size.
  group.tolerated = [](const Error&) { return false; };
  group.invariants = [&](const Context& ctx) {
    std::vector<std::string> problems;
    std::vector<int64_t> positions;
    Status st = db_.Scan(ctx, &positions,
                         "SELECT sort_index FROM gallery_pinned_templates ORDER BY sort_index");
    if (!st) return std::vector<std::string>{st.error().Text()};
    // The sorted positions are compared as a whole, which catches a lost row, an extra one and a
    // doubled position alike: 0, 1, 1, 3, 4 has five rows and still fails.
    if (positions != std::vector<int64_t>{0, 1, 2, 3, 4}) {
      problems.push_back("the pool is not five rows at positions 0..4");
    }
    return problems;
  };
  group.forced = {
      {.a = {.name = "ReplaceGalleryPinned",
             .run = [&](const Context& ctx, const orm::Session& s) -> Status {
               // One side takes the ids downwards, the other upwards. If both locked rows in the
               // order of their arguments, each would end up waiting for a row the other one
               // holds, which is the deadlock this pair looks for.
               return replace(OperationsDatabase(s, false), ctx, {104, 103, 102, 101, 100});
             }},
       .b = {.name = "ReorderGalleryPinned",
             .run = [&](const Context& ctx, const orm::Session& s) -> Status {
               return SweepStatus(ReorderGalleryPinned(OperationsDatabase(s, false), ctx,
                                                       {100, 101, 102, 103, 104}));
             }},
       .reset = [&](const Context& ctx) -> Status {
         // Emptied first and then filled again: SeedPool inserts the same template ids, which
         // would otherwise come on top of the rows left by the run before.
         ZELNOR_RETURN_IF_ERROR(testsupport::EmptyTables(
             db_, ctx, std::vector<std::string>{"gallery_pinned_templates"}));
         return SeedPool();
       }},
  };
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// The writers of one template's likes, copies and counters, and its hard deletion.
class TemplatesEngagementLockTest : public testsupport::ModerationTest {};

// Mixes likes, recounts and copies of three templates and then sets the hard deletion against a
// like. What must survive every interleaving is that a template's like_count equals the number of
// its rows in template_likes.
TEST_F(TemplatesEngagementLockTest, LockOrderSweep) {
  // Templates 1..3, each liked by users 2 and 3 and copied once.
  auto seed = [&](const Context& ctx) -> Status {
    // like_count is 2 because the cross join writes a like of users 2 and 3 for each of the three
    // templates, six rows in all, so the invariant holds from the start. The likes and copies name
    // the templates as 1 to 3, so this works just when the numbering of templates begins at 1.
    ZELNOR_RETURN_IF_ERROR(db_.ExecScript(
        ctx,
        "INSERT INTO templates (name, user_id, status, is_published, publicly_visible, "
        "like_count, created_at, updated_at) SELECT 't' || g, 1, 'approved', true, true, 2, "
        "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z' FROM generate_series(1, 3) g;"
        "INSERT INTO template_likes (user_id, template_id, created_at) SELECT u, t, "
        "'2024-01-01T00:00:00Z' FROM generate_series(2, 3) u, generate_series(1, 3) t;"
        "INSERT INTO template_remixes (project_id, thread_id, template_id, user_id, created_at) "
        "SELECT 'p' || t, 't' || t, t, 4, '2024-01-01T00:00:00Z' FROM generate_series(1, 3) t"));
    return Ok();
  };
  ZELNOR_ASSERT_OK(seed(ctx_));
  std::vector<Database> w;
  for (int i = 0; i < 16; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    w.emplace_back(*s, false);
  }
  testsupport::LockOrderGroup group;
  group.name = "publishing/templates (likes, copies, counters)";
  group.ops = {
      {.name = "ToggleCreatorTemplateLike",
       .weight = 3,
       .run =
           [&](int worker, std::mt19937_64& rng) {
             // Users 2 to 4 and templates 1 to 3 give nine pairs for sixteen workers. Users 2 and
             // 3 have likes at the start, user 4 has none, so toggles in both directions occur
             // from the beginning.
             return SweepStatus(ToggleCreatorTemplateLike(w[worker], ctx_, 2 + int64_t(rng() % 3),
                                                          1 + int64_t(rng() % 3)));
           }},
      {.name = "RecalculateTemplateLikeCount",
       .run =
           [&](int worker, std::mt19937_64& rng) {
             // Derives the counter from the likes while other workers are changing them. A count
             // taken before a toggle but written after it would leave the counter off by one,
             // which the invariant would show.
             return RecalculateTemplateLikeCount(w[worker], ctx_, 1 + int64_t(rng() % 3));
           }},
      {.name = "RecordTemplateCopy",
       .run =
           [&](int worker, std::mt19937_64& rng) {
             // Fifty project ids under one thread make repeats frequent. The template is drawn
             // separately, so the same copy is recorded again or claimed for another template, and
             // the latter is a conflict. The prefix q keeps clear of the seeded copies p1 to p3.
             TemplateRemixPO po{.ProjectID = "q" + std::to_string(rng() % 50),
                                .ThreadID = "t",
                                .TemplateID = 1 + int64_t(rng() % 3),
                                .UserID = 5};
             Status st = RecordTemplateCopy(w[worker], ctx_, po, true);
             // One project and thread copied from another template: the identity conflict.
             if (!st && st.error().Text().starts_with("template copy identity conflict"))
               return Ok();
             return st;
           }},
  };
  // When the deletion of the forced pair comes first, template 1 no longer exists for the toggle,
  // which may then report that the record was not found. That is a valid outcome of the race.
  group.tolerated = [](const Error& e) { return e.Is(orm::ErrRecordNotFound); };
  // Counts the templates whose stored counter differs from their actual likes. A like added
  // without its increment, for example, leaves three likes beside a counter of 2, and the template
  // is counted as off.
  group.invariants = [&](const Context& ctx) {
    std::vector<std::string> problems;
    int64_t off = 0;
    Result<bool> r =
        db_.ScanRow(ctx, &off,
                    "SELECT count(*) FROM templates t WHERE like_count <> (SELECT count(*) FROM "
                    "template_likes l WHERE l.template_id = t.id)");
    if (!r) return std::vector<std::string>{r.error().Text()};
    if (off != 0) problems.push_back(std::to_string(off) + " like counters off their likes");
    return problems;
  };
  // The hard deletion against the like toggle of the same template: both lock the template row
  // and its like rows.
  group.forced = {
      {.a = {.name = "HardDeleteTemplate",
             .run = [&](const Context& ctx, const orm::Session& s) -> Status {
               // Both sides of the pair act on template 1, and user 2 has a like there from the
               // seed, so the toggle goes for one of the like rows that the deletion has to remove
               // too.
               return HardDeleteTemplate(Database(s, false), ctx, 1);
             }},
       .b = {.name = "ToggleCreatorTemplateLike",
             .run = [&](const Context& ctx, const orm::Session& s) -> Status {
               return SweepStatus(ToggleCreatorTemplateLike(Database(s, false), ctx, 2, 1));
             }},
       .reset = [&](const Context& ctx) -> Status {
         // The deletion has taken template 1 away, so a fresh start needs all three tables emptied
         // and seeded again. Leftover likes or copies would collide with the seeded ones.
         ZELNOR_RETURN_IF_ERROR(testsupport::EmptyTables(
             db_, ctx,
             std::vector<std::string>{"template_likes", "template_remixes", "templates"}));
         return seed(ctx);
       }},
  };
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

}  // namespace
}  // namespace zelnor::database
