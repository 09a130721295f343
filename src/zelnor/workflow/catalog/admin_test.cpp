/*
 * Runs the catalogue's back office against a live PostgreSQL database: operator actions, the audit
 * snapshots and history they leave, the lookup of unpublish reasons, and the administrative list.
 * A typical action test seeds apps and versions, notes the app's state, acts through the fixture
 * and then compares app, versions and audit rows with what was noted. A refusal has to leave all
 * of these as they were, while a success raises the revision by one and adds one audit row. The
 * fixture's statement recorder is shared state: tests clear it to count what one call sends, or
 * arm it to fail a chosen statement. Lock order and races are tested with further sessions and
 * threads, because one session cannot block itself.
 */
#include "zelnor/workflow/catalog/admin.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/catalog/admin_testing.h"
#include "zelnor/workflow/catalog/audit_internal.h"
#include "zelnor/workflow/catalog/errors.h"

namespace zelnor::workflow {
namespace {

using testsupport::WorkflowAppAuditPO;
using testsupport::WorkflowAppPO;
using testsupport::WorkflowAppVersionPO;

// Adds a reader of version statuses to the shared catalogue fixture, which supplies the database,
// context, clock, statement recorder and seeding helpers used throughout.
class AdminTest : public testsupport::AdminCatalogTest {
 protected:
  // Keeps the order in which Versions returns the rows. The expectations below read position n as
  // version number n, so {"superseded", "published"} means version 1 was replaced by version 2.
  std::vector<std::string> VersionStatuses(int64_t app_id) {
    std::vector<std::string> out;
    for (const WorkflowAppVersionPO& v : Versions(app_id)) out.push_back(v.Status);
    return out;
  }
};

// Returns a set, so comparisons ignore the order of the members, and a key written twice would
// look the same as one written once.
std::set<std::string> Keys(const json::Value& v) {
  std::set<std::string> out;
  for (const json::Member& m : v.Members()) out.insert(m.key);
  return out;
}

// Calls the snapshot function directly on a hand-built record, first with the optional fields
// unset and then with them filled, to show which keys may be absent and which stay.
TEST_F(AdminTest, TheAuditSnapshotHoldsTheRecordKeysAndTheTags) {
  WorkflowAppPO app;
  app.ID = 4;
  app.Slug = "s";
  app.OwnerUserID = 3;
  app.CreditCostCent = 12;
  // Both of these are set, yet "workspace_id" is missing from the first expected key set. The
  // second half shows that the key takes its value from OstrandeWorkspaceID.
  app.LegacyWorkspaceID = "legacy";
  app.WorkspaceID = "effective";
  // The spaces inside the array are deliberate: the text search below expects the tags without
  // them, so the snapshot has to write the JSON anew and not copy the stored text.
  app.TagsJSON = orm::Json(R"([ "a", "b" ])");
  app.CreatedAt = Time::FromUnixMicro(1700000000123456);
  app.UpdatedAt = app.CreatedAt;
  Result<std::string> bare = workflowAppAuditSnapshot(app);
  ZELNOR_ASSERT_OK(bare);
  const json::Value v = Snapshot(orm::Json(*bare));
  // Twenty keys that stay even when the field holds an empty or zero value; title and like_count,
  // for instance, are not set above. Unset optional fields, such as the published version, leave
  // no key at all.
  const std::set<std::string> want = {"id",
                                      "slug",
                                      "title",
                                      "description",
                                      "owner_user_id",
                                      "visibility",
                                      "status",
                                      "output_type",
                                      "access_tier",
                                      "like_count",
                                      "use_count",
                                      "admin_revision",
                                      "is_pinned",
                                      "homepage_visible",
                                      "canvas_visible",
                                      "mobile_visible",
                                      "sort_order",
                                      "created_at",
                                      "updated_at",
                                      "tags"};
  EXPECT_EQ(Keys(v), want);
  // 1700000000 seconds after the epoch is 22:13:20 UTC on 14 November 2023, and the remaining
  // 123456 microseconds must survive as six decimals.
  EXPECT_EQ(v.Find("created_at")->AsString(), "2023-11-14T22:13:20.123456Z");
  EXPECT_NE(bare->find(R"("tags":["a","b"])"), std::string::npos) << *bare;

  // Fills the five optional app fields; with the four ownership keys of the takeover the snapshot
  // grows from 20 to 29 keys.
  app.LegacyTemplateID = 8;
  app.CoverResourceID = "cover";
  app.OstrandeWorkspaceID = "ws-9";
  app.PublishedVersionID = 5;
  app.DeletedAt = app.CreatedAt;
  // A null tags column differs from an unset optional field: the key stays in the snapshot and
  // holds null.
  app.TagsJSON = orm::Json();
  // The project owner 1 and the canvas owner 2 differ so that a snapshot that swapped them would
  // fail the check on the canvas owner.
  const workflowAppTakeoverOwnership own{"p", "c", 1, 2};
  Result<std::string> full = workflowAppAuditSnapshot(app, &own);
  ZELNOR_ASSERT_OK(full);
  const json::Value f = Snapshot(orm::Json(*full));
  std::set<std::string> all = want;
  all.insert({"legacy_template_id", "cover_resource_id", "workspace_id", "published_version_id",
              "deleted_at", "source_project_id", "source_canvas_id", "source_project_owner_user_id",
              "source_canvas_owner_user_id"});
  EXPECT_EQ(Keys(f), all);
  EXPECT_EQ(f.Find("workspace_id")->AsString(), "ws-9");
  EXPECT_TRUE(f.Find("tags")->IsNull());
  EXPECT_EQ(f.Find("source_canvas_owner_user_id")->NumberText(), "2");

  // Tags that do not parse make the whole snapshot fail, so no audit text with broken JSON is
  // produced.
  app.TagsJSON = orm::Json("[not json");
  EXPECT_FALSE(workflowAppAuditSnapshot(app).has_value());
}

// Covers the checks shared by the six actions, in the order they are made: the operator id, the
// app row, the revision and then the action's name.
TEST_F(AdminTest, RefusalsBeforeTheActionChangeNothing) {
  const int64_t id = SeedPublished(7, "pre");
  const int64_t priv = SeedApp(7, "pre-private");
  const int64_t gone = SeedPublished(7, "pre-deleted");
  // The deletion time is all that sets this app apart from a normal published one, so it alone
  // must cause the refusal.
  SetApp(gone, {{"deleted_at", clock_.Now()}});
  struct Case {
    const char* name;
    int64_t app;
    int64_t operator_id;
    // Added to the app's current revision to form the operator's expected one; 0 is a match, -1 is
    // stale and 1 is ahead of the row.
    int64_t revision_delta;
    const char* action;
    std::string want_text;  // empty: want_sentinel
    Error want_sentinel;
    // Whether the call may reach the database; a bad operator id has to be refused before the
    // first statement.
    bool sends;
  };
  // Each row breaks one rule and keeps the others, so the error names the check under test.
  // "Unpublish" with a capital is unknown because action names are compared with case.
  const Case cases[] = {
      {"operator 0", id, 0, 0, "restore", "operator is required", {}, false},
      {"negative operator", id, -4, 0, "edit", "operator is required", {}, false},
      {"private app", priv, kOperator, 0, "unpublish", "", orm::ErrRecordNotFound, true},
      {"deleted app", gone, kOperator, 0, "unpublish", "", orm::ErrRecordNotFound, true},
      {"missing app", 999999, kOperator, 0, "unpublish", "", orm::ErrRecordNotFound, true},
      {"stale revision", id, kOperator, -1, "unpublish", "", ErrWorkflowAppConflict, true},
      {"future revision", id, kOperator, 1, "unpublish", "", ErrWorkflowAppConflict, true},
      {"unknown action", id, kOperator, 0, "Unpublish", "invalid admin action", {}, true},
      {"empty action", id, kOperator, 0, "", "invalid admin action", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Shape(ReadApp(id));
    // Reads the revision of the app acted on, so the private and deleted apps are not refused for
    // a stale one. App 999999 has no row to read and borrows the revision of the first app.
    const int64_t revision = ReadApp(c.app == 999999 ? id : c.app).AdminRevision + c.revision_delta;
    // Cleared after the reads above, so the count checked below belongs to the action alone.
    statements_.Clear();
    // The reason is filled in so that unpublish cannot fail for lack of one and hide the check
    // under test.
    Result<WorkflowAppPO> got = AdminOperateWorkflowApp(
        *store_, ctx_, c.app, {c.operator_id, revision}, c.action, 0, "why", {});
    ASSERT_FALSE(got.has_value());
    if (c.want_text.empty()) {
      EXPECT_TRUE(got.error().Is(c.want_sentinel)) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want_text);
    }
    EXPECT_EQ(statements_.Sent() > 0, c.sends);
    EXPECT_EQ(Shape(ReadApp(id)), before);
  }
  // Counts the whole table, which also covers the private, deleted and missing apps that the
  // comparison in the loop does not look at.
  EXPECT_EQ(Count("workflow_app_audit_logs"), 0);
}

// Runs the metadata rules of "edit", each on a freshly seeded app, and checks that a refused edit
// writes nothing and that an accepted one stores exactly the given values.
TEST_F(AdminTest, EditRules) {
  // A deleted app keeps its slug: the edit below that asks for "held-slug" must fail although no
  // live app uses it.
  const int64_t deleted_holder = SeedPublished(8, "held-slug");
  SetApp(deleted_holder, {{"deleted_at", clock_.Now()}});
  struct Case {
    const char* name;
    bool archived;
    orm::ColumnMap metadata;
    std::string want;  // empty: success
  };
  // The accepted counts sit on the limits themselves, 0 and 1000000000, and the refused ones just
  // outside, -1 and 1000000001. The type matters too: 3.0 and "5" are refused although their
  // values would fit. With both counts wrong, like_count is reported even though use_count is
  // given first, so the checks have an order of their own. One unknown key refuses the whole edit,
  // including the valid title beside it.
  const Case cases[] = {
      {"no metadata", false, {}, "no metadata changes"},
      {"unknown key",
       false,
       {{"title", "t"}, {"owner_user_id", int64_t{5}}},
       "unsupported metadata field"},
      {"status is not editable", false, {{"status", "archived"}}, "unsupported metadata field"},
      {"float like count",
       false,
       {{"like_count", 3.0}},
       "like_count must be between 0 and 1000000000"},
      {"negative like count",
       false,
       {{"like_count", int64_t{-1}}},
       "like_count must be between 0 and 1000000000"},
      {"like count above the ceiling",
       false,
       {{"like_count", int64_t{1000000001}}},
       "like_count must be between 0 and 1000000000"},
      {"text use count", false, {{"use_count", "5"}}, "use_count must be between 0 and 1000000000"},
      {"like count checked before use count",
       false,
       {{"use_count", int64_t{-1}}, {"like_count", int64_t{-1}}},
       "like_count must be between 0 and 1000000000"},
      {"slug of a deleted app", false, {{"slug", "held-slug"}}, "slug is already in use"},
      {"pin an archived app", true, {{"is_pinned", true}}, "only published apps may be pinned"},
      {"unpin an archived app", true, {{"is_pinned", false}}, ""},
      {"counts at the ceiling",
       false,
       {{"like_count", int64_t{1000000000}}, {"use_count", int64_t{0}}},
       ""},
      {"own slug and listing flags",
       false,
       {{"slug", "edit-keep"}, {"homepage_visible", false}, {"sort_order", int64_t{3}}},
       ""},
      {"title, tags and pin",
       false,
       {{"title", "New"}, {"tags", orm::Json(R"(["x"])")}, {"is_pinned", true}},
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "own slug" case seeds its app as "edit-keep" and then sets that same slug, so the
    // uniqueness check must not count the app itself. The other cases get numbered slugs, since
    // two apps may not share one.
    const std::string slug =
        std::string(c.name).starts_with("own slug") ? "edit-keep" : "edit-" + std::to_string(++n);
    const int64_t id = SeedPublished(7, slug);
    // Archiving happens before the state is noted, so it is part of the starting point and not a
    // change to be explained.
    if (c.archived) SetApp(id, {{"status", "archived"}});
    const WorkflowAppPO before = ReadApp(id);
    // Moves the clock past the seeding time; without this, the check on UpdatedAt could pass on a
    // row the edit had not stamped.
    clock_.Advance(std::chrono::seconds(1));
    // Version 77 is passed to show that "edit" ignores it: no error comes of it and the audit row
    // below has no version. The padded reason must be stored trimmed.
    Result<WorkflowAppPO> got = Act(id, "edit", 77, "  tidy  ", c.metadata);
    if (!c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_EQ(Shape(ReadApp(id)), Shape(before));
      EXPECT_TRUE(Audits(id).empty());
      continue;
    }
    ZELNOR_ASSERT_OK(got);
    const WorkflowAppPO after = ReadApp(id);
    // The returned app has to be the row as stored after the edit, not the copy read before it.
    EXPECT_EQ(Shape(*got), Shape(after));
    EXPECT_EQ(after.AdminRevision, before.AdminRevision + 1);
    EXPECT_EQ(after.UpdatedAt, clock_.StoredNow());
    // Reads back each edited column under its own name, so a value written to the wrong column or
    // changed on the way shows up. The names come from the table above and have passed the edit's
    // list of allowed fields by now.
    for (const auto& [key, value] : c.metadata.items()) {
      Result<orm::ResultSet> rs =
          db_.Query(ctx_, "SELECT " + key + " FROM workflow_apps WHERE id = ?", id);
      ZELNOR_ASSERT_OK(rs);
      const orm::Value& stored = rs->At(0, 0);
      if (value.value().kind() == orm::Value::Kind::kJson) {
        EXPECT_EQ(stored.text(), value.value().text()) << key;
      } else {
        EXPECT_EQ(stored.DebugString(), value.value().DebugString()) << key;
      }
    }
    const std::vector<WorkflowAppAuditPO> audits = Audits(id);
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_FALSE(audits[0].VersionID.has_value());
    EXPECT_EQ(audits[0].Action, "edit");
    EXPECT_EQ(audits[0].Reason, "tidy");
    EXPECT_EQ(audits[0].OperatorID, kOperator);
    // The two snapshots must lie on either side of the change: an app at revision 0 has 0 in the
    // first and 1 in the second.
    EXPECT_EQ(Snapshot(audits[0].BeforeJSON).Find("admin_revision")->NumberText(),
              std::to_string(before.AdminRevision));
    EXPECT_EQ(Snapshot(audits[0].AfterJSON).Find("admin_revision")->NumberText(),
              std::to_string(after.AdminRevision));
  }
}

// Covers approval and rejection: which version may be reviewed, what happens to the versions and
// the app, and which version the audit row names.
TEST_F(AdminTest, Review) {
  struct Case {
    const char* name;
    const char* action;
    std::vector<std::string> versions;  // statuses of versions 1..n; version 1 is published
    int reviewed;                       // 1-based version number; 0: a version of another app
    bool archived;
    const char* reason;
    std::string want;                // "conflict", "not found", a text, or empty for success
    std::vector<std::string> after;  // version statuses after success
  };
  // The refused rows each miss one condition. Version 2 of three is pending but not the newest;
  // the rejected one is the newest but no longer pending. The published version is rejected with a
  // reason given, so its status and not a blank reason causes the conflict.
  const Case cases[] = {
      {"approve the newest pending",
       "approve",
       {"published", "pending_review"},
       2,
       false,
       "",
       "",
       {"superseded", "published"}},
      {"approve a pending version that is not the newest",
       "approve",
       {"published", "pending_review", "pending_review"},
       2,
       false,
       "",
       "conflict",
       {}},
      {"approve a rejected version",
       "approve",
       {"published", "rejected"},
       2,
       false,
       "",
       "conflict",
       {}},
      {"approve on an archived app",
       "approve",
       {"published", "pending_review"},
       2,
       true,
       "",
       "conflict",
       {}},
      {"approve a version of another app",
       "approve",
       {"published", "pending_review"},
       0,
       false,
       "",
       "not found",
       {}},
      {"reject with a blank reason",
       "reject",
       {"published", "pending_review"},
       2,
       false,
       "   ",
       "rejection reason is required",
       {}},
      {"reject the newest pending",
       "reject",
       {"published", "pending_review"},
       2,
       false,
       "  blurry  ",
       "",
       {"published", "rejected"}},
      {"reject the published version", "reject", {"published"}, 1, false, "no", "conflict", {}},
  };
  const int64_t other = SeedPublished(7, "review-other");
  // This version is pending and the newest of its own app, so the one thing that can refuse it is
  // that it belongs to a different app.
  const int64_t other_pending = AddVersion(other, "pending_review");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = SeedPublished(7, "review-" + std::to_string(++n));
    // Starts at 1 because seeding a published app has already made version 1; the first status in
    // the table just records that.
    for (size_t i = 1; i < c.versions.size(); ++i) AddVersion(id, c.versions[i]);
    if (c.archived) SetApp(id, {{"status", "archived"}});
    const std::vector<WorkflowAppVersionPO> versions = Versions(id);
    // Turns the 1-based version number into a row id, so number 2 is the element at index 1; 0
    // picks the other app's version.
    const int64_t reviewed = c.reviewed == 0 ? other_pending : versions[c.reviewed - 1].ID;
    const WorkflowAppPO before = ReadApp(id);
    clock_.Advance(std::chrono::seconds(1));
    Result<WorkflowAppPO> got = Act(id, c.action, reviewed, c.reason);
    if (!c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      if (c.want == "conflict") {
        EXPECT_TRUE(got.error().Is(ErrWorkflowAppConflict)) << got.error().Text();
      } else if (c.want == "not found") {
        EXPECT_TRUE(got.error().Is(orm::ErrRecordNotFound)) << got.error().Text();
      } else {
        EXPECT_EQ(got.error().Text(), c.want);
      }
      // After a refusal the statuses must still be those the case began with, which is why the
      // table leaves the last column empty there.
      EXPECT_EQ(VersionStatuses(id), c.versions);
      EXPECT_EQ(Shape(ReadApp(id)), Shape(before));
      EXPECT_TRUE(Audits(id).empty());
      continue;
    }
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(VersionStatuses(id), c.after);
    const WorkflowAppPO after = ReadApp(id);
    const WorkflowAppVersionPO v = Versions(id)[c.reviewed - 1];
    EXPECT_EQ(after.AdminRevision, before.AdminRevision + 1);
    // Approval moves the app to the reviewed version and stamps that version with the present
    // time; it needs no reason and leaves the review reason empty.
    if (std::string(c.action) == "approve") {
      EXPECT_EQ(after.PublishedVersionID, reviewed);
      EXPECT_EQ(after.Status, "published");
      EXPECT_EQ(v.PublishedAt, clock_.StoredNow());
      EXPECT_EQ(v.ReviewReason, "");
    } else {
      // Rejection touches the version but not what the public sees: the app goes on showing its
      // earlier published version.
      EXPECT_EQ(after.PublishedVersionID, before.PublishedVersionID);
      EXPECT_EQ(after.Status, before.Status);
      EXPECT_EQ(v.ReviewReason, "blurry");
    }
    const std::vector<WorkflowAppAuditPO> audits = Audits(id);
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].VersionID, reviewed);
    EXPECT_EQ(audits[0].Action, c.action);
  }
}

// The app is put back to draft with no published version, while version 1 keeps the status
// "published". Approval then finds no earlier published version on the app to supersede, so both
// versions end up as published.
TEST_F(AdminTest, ApprovePublishesADraftApp) {
  const int64_t id = SeedPublished(7, "draft-approve");
  const int64_t pending = AddVersion(id, "pending_review");
  SetApp(id, {{"status", "draft"}, {"published_version_id", nullptr}});
  Result<WorkflowAppPO> got = Act(id, "approve", pending);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->Status, "published");
  EXPECT_EQ(got->PublishedVersionID, pending);
  EXPECT_EQ(VersionStatuses(id), (std::vector<std::string>{"published", "published"}));
}

TEST_F(AdminTest, UnpublishRestoreAndTheirReasons) {
  const int64_t id = SeedPublished(7, "cycle");
  const int64_t other = SeedPublished(7, "cycle-other");
  // Pinned at first so that the check on IsPinned proves something: unpublishing must clear the
  // pin, and a later restore must not bring it back.
  SetApp(id, {{"is_pinned", true}});
  const int64_t published = *ReadApp(id).PublishedVersionID;
  // A failed lookup is reported and becomes an empty map, since ASSERT macros cannot be used in a
  // lambda that returns a value.
  auto reasons = [&](std::vector<int64_t> ids) {
    Result<std::map<int64_t, std::string>> r = GetWorkflowAppUnpublishReasons(*store_, ctx_, ids);
    ZELNOR_EXPECT_OK(r);
    return r ? *r : std::map<int64_t, std::string>{};
  };

  // The steps run in order on one app, each starting from the status the previous one left; moving
  // or removing one changes what the next should expect.
  struct Step {
    const char* name;
    const char* action;
    const char* reason;
    std::string want;  // "conflict", a text, or empty
    const char* status_after;
  };
  const Step steps[] = {
      {"restore a published app", "restore", "", "conflict", "published"},
      {"unpublish without a reason", "unpublish", " \t ", "unpublish reason is required",
       "published"},
      {"unpublish", "unpublish", "  first  ", "", "archived"},
      {"unpublish an archived app", "unpublish", "again", "conflict", "archived"},
      {"restore", "restore", "", "", "published"},
      {"unpublish a second time", "unpublish", "second", "", "archived"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Result<WorkflowAppPO> got = Act(id, s.action, 0, s.reason);
    if (s.want == "conflict") {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrWorkflowAppConflict)) << got.error().Text();
    } else if (!s.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), s.want);
    } else {
      ZELNOR_ASSERT_OK(got);
      EXPECT_FALSE(got->IsPinned);
      // The archived app keeps its published version id, and restore relies on this to know which
      // version to show again.
      EXPECT_EQ(got->PublishedVersionID, published);
      EXPECT_EQ(Audits(id).back().VersionID, published);
    }
    EXPECT_EQ(ReadApp(id).Status, s.status_after);
    // Checked here while the app is archived for the first time. The reason is trimmed to "first",
    // and the other app has no entry because it was not unpublished.
    if (std::string(s.name) == "unpublish") {
      EXPECT_EQ(reasons({id, other}), (std::map<int64_t, std::string>{{id, "first"}}));
    }
  }
  // After two unpublish actions the newest reason wins, and an id without an app is left out of
  // the map without an error.
  EXPECT_EQ(reasons({id, other, 424242}), (std::map<int64_t, std::string>{{id, "second"}}));
  // Three of the six steps succeed, two unpublish actions and one restore, and the refused ones
  // leave no row.
  EXPECT_EQ(Audits(id).size(), 3u);

  // A restore whose published version row is not published, or gone, is refused.
  SetVersion(published, {{"status", "superseded"}});
  // The app is archived by now, so restore passes the status check and is stopped by its version:
  // a conflict for the superseded row, not found once the row is gone.
  Result<WorkflowAppPO> got = Act(id, "restore");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrWorkflowAppConflict)) << got.error().Text();
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM workflow_app_versions WHERE id = ?", published));
  got = Act(id, "restore");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(orm::ErrRecordNotFound)) << got.error().Text();
  EXPECT_EQ(ReadApp(id).Status, "archived");

  // An empty id list is answered with an empty map and without a statement.
  statements_.Clear();
  Result<std::map<int64_t, std::string>> none = GetWorkflowAppUnpublishReasons(*store_, ctx_, {});
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(AdminTest, TakeoverGivesTheSourceToTheOperator) {
  SeedProject("p-take", 7);
  SeedCanvas("c-take", "p-take", 7);
  const int64_t id = SeedPublished(7, "take", "p-take", "c-take");
  // The pending version is newer than the published one, and the takeover must use and record this
  // one, whatever its review status.
  const int64_t newest = AddVersion(id, "pending_review");
  clock_.Advance(std::chrono::seconds(5));
  Result<WorkflowAppPO> got = Act(id, "takeover", 0, " mine ");
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->OwnerUserID, kOperator);
  // Locks in order: the app, the project, the canvas.
  std::vector<std::string> locked;
  // Keeps the locking statements in the order they were sent. Table names are matched quoted or
  // bare, and the space after a bare name stops a longer name with the same beginning from
  // matching.
  for (const std::string& sql : statements_.Sql()) {
    if (sql.find("FOR UPDATE") == std::string::npos) continue;
    for (const char* table : {"workflow_apps", "projects", "canvases"}) {
      if (sql.find(std::string("FROM \"") + table + "\"") != std::string::npos ||
          sql.find(std::string("FROM ") + table + " ") != std::string::npos) {
        locked.push_back(table);
      }
    }
  }
  EXPECT_EQ(locked, (std::vector<std::string>{"workflow_apps", "projects", "canvases"}));
  Result<orm::ResultSet> owners =
      db_.Query(ctx_,
                "SELECT p.user_id, p.updated_at, c.user_id FROM projects p, canvases c WHERE "
                "p.project_id = ? AND c.id = ?",
                "p-take", "c-take");
  ZELNOR_ASSERT_OK(owners);
  EXPECT_EQ(owners->At(0, 0).int_value(), kOperator);
  EXPECT_EQ(owners->At(0, 2).int_value(), kOperator);
  const std::vector<WorkflowAppAuditPO> audits = Audits(id);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].VersionID, newest);
  EXPECT_EQ(audits[0].Reason, "mine");
  const json::Value before = Snapshot(audits[0].BeforeJSON);
  const json::Value after = Snapshot(audits[0].AfterJSON);
  // Pairs each snapshot with the owner it must show: user 7 before and the operator after, for
  // app, project and canvas alike. The cast gives both pairs the same type, which the braced list
  // needs.
  for (const auto& [snap, owner] : {std::pair{&before, 7}, std::pair{&after, int(kOperator)}}) {
    EXPECT_EQ(snap->Find("source_project_id")->AsString(), "p-take");
    EXPECT_EQ(snap->Find("source_canvas_id")->AsString(), "c-take");
    EXPECT_EQ(snap->Find("source_project_owner_user_id")->NumberText(), std::to_string(owner));
    EXPECT_EQ(snap->Find("source_canvas_owner_user_id")->NumberText(), std::to_string(owner));
    EXPECT_EQ(snap->Find("owner_user_id")->NumberText(), std::to_string(owner));
  }
}

TEST_F(AdminTest, TakeoverWithoutALiveSourceChangesNothing) {
  struct Case {
    const char* name;
    bool project_deleted;
    bool canvas;
  };
  // The first case has a canvas but a deleted project; the second has a live project but no
  // canvas. Each therefore fails at a different one of the two source reads.
  const Case cases[] = {{"deleted project", true, true}, {"missing canvas", false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = "p-gone-" + std::to_string(++n);
    SeedProject(p, 7, "ws-1", c.project_deleted);
    if (c.canvas) SeedCanvas("c-" + p, p, 7);
    // The version names its canvas even when none was seeded, which is what makes the canvas
    // missing.
    const int64_t id = SeedPublished(7, "gone-" + p, p, "c-" + p);
    const auto before = Shape(ReadApp(id));
    Result<WorkflowAppPO> got = Act(id, "takeover");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(orm::ErrRecordNotFound)) << got.error().Text();
    EXPECT_EQ(Shape(ReadApp(id)), before);
    EXPECT_TRUE(Audits(id).empty());
    // The canvas is looked up after the project row is locked, so a failure there comes late;
    // owner 7 shows that the project was not left half transferred.
    Result<orm::ResultSet> owner =
        db_.Query(ctx_, "SELECT user_id FROM projects WHERE project_id = ?", p);
    ZELNOR_ASSERT_OK(owner);
    EXPECT_EQ(owner->At(0, 0).int_value(), 7);
  }
}

// While the takeover is paused before its canvas read, the server shows the row-share locks of
// its locked reads of workflow_apps and projects, and none on canvases yet.
TEST_F(AdminTest, TakeoverLocksAppThenProjectThenCanvas) {
  SeedProject("p-lock", 7);
  SeedCanvas("c-lock", "p-lock", 7);
  const int64_t id = SeedPublished(7, "lock", "p-lock", "c-lock");
  // Stops at the first locking read of canvases, the point where the app and project locks must
  // already be held.
  testsupport::StatementPause before_canvas([](std::string_view sql) {
    return sql.find("canvases") != std::string_view::npos &&
           sql.find("FOR UPDATE") != std::string_view::npos;
  });
  // The takeover needs a session of its own, because this test queries the server through db_
  // while that transaction stands still.
  const orm::Session own = PausedSession(before_canvas);
  Error err;
  std::thread worker([&] {
    err = testsupport::ErrorOf(
        AdminOperateWorkflowApp(Store(own), ctx_, id, {kOperator, 0}, "takeover", 0, "", {}));
  });
  ASSERT_TRUE(before_canvas.WaitReached());
  // In PostgreSQL a SELECT with FOR UPDATE takes RowShareLock on its table, while a plain read
  // takes a weaker mode, so this mode picks out the locked reads. The test's own backend and other
  // databases are filtered out.
  Result<orm::ResultSet> locks = db_.Query(
      ctx_,
      "SELECT c.relname FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE l.mode = "
      "'RowShareLock' AND l.pid <> pg_backend_pid() AND c.relname IN ('workflow_apps', "
      "'projects', 'canvases') AND l.database = (SELECT oid FROM pg_database WHERE datname = "
      "current_database()) ORDER BY c.relname");
  // The worker is released and joined before any result is judged, since err may be read only once
  // the thread that writes it has ended.
  before_canvas.Release();
  worker.join();
  EXPECT_TRUE(err.IsNil()) << err.Text();
  ZELNOR_ASSERT_OK(locks);
  std::vector<std::string> held;
  for (size_t i = 0; i < locks->size(); ++i) held.push_back(locks->At(i, 0).text());
  // The names are sorted by the query, so their order says nothing about locking; the proof is
  // that canvases is absent while the other two are present.
  EXPECT_EQ(held, (std::vector<std::string>{"projects", "workflow_apps"}));
}

// Two operators send an edit for revision 0 at the same time. The lock on the app row puts them in
// line: the first raises the revision to 1, and the second then finds 1 where it expected 0 and
// gets the conflict.
TEST_F(AdminTest, TwoOperatorsOnOneRevisionMakeOneChange) {
  const int64_t id = SeedPublished(7, "race");
  // One slot for each thread, sized in advance, so the threads write to separate elements and need
  // no lock.
  std::vector<Error> errors(2);
  testsupport::RunAtOnce(2, [&](int i) {
    // Each thread opens its own session, because two actions on one session could not compete for
    // the row.
    Result<orm::Session> own = OpenSession();
    if (!own) {
      errors[i] = own.error();
      return;
    }
    orm::ColumnMap meta;
    meta.Set("title", "by " + std::to_string(i));
    errors[i] = testsupport::ErrorOf(
        AdminOperateWorkflowApp(Store(*own), ctx_, id, {kOperator + i, 0}, "edit", 0, "", meta));
  });
  int ok = 0;
  for (const Error& e : errors) {
    if (e.IsNil()) {
      ++ok;
    } else {
      EXPECT_TRUE(e.Is(ErrWorkflowAppConflict)) << e.Text();
    }
  }
  // Which of the two wins is left open; the test asks just that one does, with one audit row and
  // one step of the revision.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Audits(id).size(), 1u);
  EXPECT_EQ(ReadApp(id).AdminRevision, 1);
}

TEST_F(AdminTest, AFailedAuditInsertUndoesTheAction) {
  SeedProject("p-fault", 7);
  SeedCanvas("c-fault", "p-fault", 7);
  const int64_t id = SeedPublished(7, "fault", "p-fault", "c-fault");
  const int64_t pending = AddVersion(id, "pending_review");
  // The three actions can share one app because each attempt is undone, so the next starts from
  // the same state.
  for (const char* action : {"unpublish", "approve", "takeover"}) {
    SCOPED_TRACE(action);
    const auto before = Shape(ReadApp(id));
    const std::vector<std::string> statuses = VersionStatuses(id);
    const Error injected = Error::New("injected");
    // The revision is read once for all attempts of an action: a failed attempt must roll back its
    // increase, or the next would end in a conflict instead of the injected error.
    const WorkflowAppAdminGuard guard{kOperator, ReadApp(id).AdminRevision};
    // Fails the action at each statement in turn until the refused one is the audit insert.
    int position = 0;
    // The position of the audit insert differs by action and is searched for. If it were the sixth
    // statement, attempts 1 to 6 would fail in turn and the sixth would set position to 6. The
    // bound of 20 ends the search if the insert is not reached, and position stays 0.
    for (int at = 1; at < 20 && position == 0; ++at) {
      statements_.Clear();
      statements_.FailAt(at, injected);
      // Version and reason are passed to all three actions, so approve has its version and
      // unpublish its reason; takeover does not need them.
      Result<WorkflowAppPO> got =
          AdminOperateWorkflowApp(*store_, ctx_, id, guard, action, pending, "r", {});
      // Switches the failure off before anything else is sent, so the reads that check the result
      // cannot be refused.
      statements_.FailAt(0, Error());
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(injected)) << got.error().Text();
      for (const auto& s : statements_.Statements()) {
        if (s.refused && s.sql.find("INSERT INTO") != std::string::npos &&
            s.sql.find("workflow_app_audit_logs") != std::string::npos) {
          position = at;
        }
      }
    }
    // Guards against an empty proof: without it the test would pass even if the audit insert had
    // not been the refused statement.
    EXPECT_GT(position, 0);
    EXPECT_EQ(Shape(ReadApp(id)), before);
    EXPECT_EQ(VersionStatuses(id), statuses);
    EXPECT_TRUE(Audits(id).empty());
    // Matters for the takeover, which changes the project as well as the app; its owner must be 7
    // again after the rollback.
    Result<orm::ResultSet> owner =
        db_.Query(ctx_, "SELECT user_id FROM projects WHERE project_id = ?", "p-fault");
    ZELNOR_ASSERT_OK(owner);
    EXPECT_EQ(owner->At(0, 0).int_value(), 7);
  }
}

TEST_F(AdminTest, AuditHistoryIsNewestFirst) {
  const int64_t id = SeedPublished(7, "history");
  const int64_t other = SeedPublished(7, "history-other");
  // Each edit writes its own title, so the title in an audit row's after snapshot tells which edit
  // the row belongs to.
  for (int i = 0; i < 3; ++i) {
    orm::ColumnMap meta;
    meta.Set("title", "t" + std::to_string(i));
    ZELNOR_ASSERT_OK(Act(id, "edit", 0, "", meta));
  }
  // Gives a second app an audit row, which must not show up in the first app's history or raise
  // its total above 3.
  ZELNOR_ASSERT_OK(Act(other, "unpublish", 0, "x"));
  struct Case {
    int64_t offset, limit;
    std::vector<std::string> titles;
  };
  // Newest first means t2, t1, t0. A limit of 0 sets no limit; offset 2 skips t2 and t1 and leaves
  // t0; offset 5 lies past the end and gives an empty page, still with a total of 3.
  const Case cases[] = {
      {0, 0, {"t2", "t1", "t0"}}, {0, 2, {"t2", "t1"}}, {2, 10, {"t0"}}, {5, 1, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset * 100 + c.limit);
    Result<WorkflowAppAuditLogList> got =
        ListWorkflowAppAuditLogs(*store_, ctx_, id, c.offset, c.limit);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(got->Total, 3);
    std::vector<std::string> titles;
    for (const WorkflowAppAuditPO& a : got->Logs) {
      titles.push_back(Snapshot(a.AfterJSON).Find("title")->AsString());
    }
    EXPECT_EQ(titles, c.titles);
  }
  // An app id without a history is answered with an empty list, not with an error.
  Result<WorkflowAppAuditLogList> none = ListWorkflowAppAuditLogs(*store_, ctx_, 424242, 0, 10);
  ZELNOR_ASSERT_OK(none);
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(none->Logs.empty());
}

// With the deletion guard on, the account being deleted is the operator's and not the app owner's,
// which shows that the guard looks at who acts.
TEST_F(AdminTest, TheDeletionGuardRefusesAFencedOperator) {
  SeedProject("p-1", 7);
  const int64_t id = SeedPublished(7, "guarded");
  GuardOn();
  // The fence names the operator's user id and leaves the other lists empty, so the refusal can
  // come from that id alone.
  ZELNOR_ASSERT_OK(database::InstallAccountDeletionFences(
      guarded_, ctx_, "op", std::vector<int64_t>{kOperator}, {}, {}, {}));
  const auto before = Shape(ReadApp(id));
  Result<WorkflowAppPO> got = Act(id, "unpublish", 0, "why");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(database::ErrAccountDeleting)) << got.error().Text();
  EXPECT_EQ(Shape(ReadApp(id)), before);
  EXPECT_TRUE(Audits(id).empty());
}

// ---- the admin list

class AdminListTest : public AdminTest {
 protected:
  // Returns the slugs in list order, so callers check filter and sorting in one comparison. The
  // total is written only when the call succeeds; a caller's starting value of -1 therefore shows
  // a failure.
  std::vector<std::string> Slugs(const ListAdminWorkflowAppsOption& option,
                                 int64_t* total = nullptr) {
    Result<WorkflowAppAdminList> got = ListAdminWorkflowApps(*store_, ctx_, option);
    ZELNOR_EXPECT_OK(got) << (got ? "" : got.error().Text());
    std::vector<std::string> out;
    if (!got) return out;
    for (const WorkflowAppAdminRecord& r : got->Records) out.push_back(r.App.Slug);
    if (total != nullptr) *total = got->Total;
    return out;
  }
};

TEST_F(AdminListTest, StatesFiltersAndOrders) {
  // The address is stored in mixed case to test both sides: the filter must ignore case, and the
  // list must return the address as stored.
  SeedUser(7, "Owner@Example.com");
  // published: "pub-a" (pinned), "pub-b" (sort 1), "pub-c" (sort 0); "pub-b" has a newer pending
  // version; "rej" has a rejected newest version; "arch" is archived; "priv" is private.
  const int64_t a = SeedPublished(7, "pub-a", "p-a");
  const int64_t b = SeedPublished(8, "pub-b", "p-b");
  const int64_t c = SeedPublished(7, "pub-c", "p-c");
  // The sort order 5 would put this app behind the other published ones, so its first place in the
  // results is due to the pin.
  SetApp(a,
         {{"is_pinned", true}, {"sort_order", int64_t{5}}, {"tags", orm::Json(R"(["Portrait"])")}});
  SetApp(b, {{"sort_order", int64_t{1}}, {"title", "Sunset Maker"}, {"homepage_visible", false}});
  SetApp(c, {{"output_type", "video"}, {"sort_order", int64_t{0}}});
  const int64_t b_pending = AddVersion(b, "pending_review");
  const int64_t rej = SeedPublished(7, "rej");
  AddVersion(rej, "rejected");
  SetApp(rej, {{"sort_order", int64_t{2}}});
  const int64_t arch = SeedPublished(7, "arch");
  SetApp(arch, {{"status", "archived"}, {"sort_order", int64_t{3}}});
  // An archived app whose newest version is pending: it must be listed as unpublished and stay out
  // of the pending list.
  const int64_t arch_pending = SeedPublished(7, "arch-pending");
  AddVersion(arch_pending, "pending_review");
  SetApp(arch_pending, {{"status", "archived"}, {"sort_order", int64_t{4}}});
  SeedApp(7, "priv");
  // A draft app whose single version is pending and dated an hour back, so it comes before pub-b
  // when pending submissions are sorted by age, although its sort order is the highest.
  const int64_t early_pending = SeedPublished(7, "early");
  SetVersion(
      Versions(early_pending)[0].ID,
      {{"status", "pending_review"}, {"created_at", clock_.Now().Add(-std::chrono::hours(1))}});
  SetApp(early_pending,
         {{"status", "draft"}, {"published_version_id", nullptr}, {"sort_order", int64_t{6}}});

  struct Case {
    const char* name;
    std::function<void(ListAdminWorkflowAppsOption&)> set;
    std::vector<std::string> want;
  };
  // Unpinned apps follow sort_order: pub-c 0, pub-b 1, rej 2, arch 3, arch-pending 4, early 6. The
  // app rej is also in the published list, because its earlier version is still public.
  // "Published" with a capital is not a known state and so sets no condition; the private app is
  // missing even then.
  const Case cases[] = {
      {"published, pinned first",
       [](auto& o) { o.State = "published"; },
       {"pub-a", "pub-c", "pub-b", "rej"}},
      {"pending, oldest submission first",
       [](auto& o) { o.State = "pending"; },
       {"early", "pub-b"}},
      {"rejected", [](auto& o) { o.State = "rejected"; }, {"rej"}},
      {"unpublished", [](auto& o) { o.State = "unpublished"; }, {"arch", "arch-pending"}},
      {"no state: every public app with its newest version",
       [](auto& o) { o.State = "Published"; },
       {"pub-a", "pub-c", "pub-b", "rej", "arch", "arch-pending", "early"}},
      {"keyword in the title, any case", [](auto& o) { o.Keyword = "SUNSET"; }, {"pub-b"}},
      {"keyword in the tags", [](auto& o) { o.Keyword = "portrait"; }, {"pub-a"}},
      {"keyword as the exact slug", [](auto& o) { o.Keyword = "rej"; }, {"rej"}},
      {"keyword wildcards are the characters themselves",
       [](auto& o) {
         // If "_" worked as a wildcard it would match the "-" in the titles that the next keyword
         // case finds.
         o.Keyword = "pub_";
         o.State = "published";
       },
       {}},
      {"keyword",
       [](auto& o) {
         // Finds pub-a and pub-c by title. Its slug does not help pub-b, since a slug has to match
         // as a whole and its title was changed above.
         o.Keyword = "PUB-";
         o.State = "published";
       },
       {"pub-a", "pub-c"}},
      {"owner id", [](auto& o) { o.OwnerID = 8; }, {"pub-b"}},
      {"owner e-mail, any case",
       [](auto& o) {
         o.OwnerEmail = "OWNER@example.COM";
         o.State = "published";
       },
       {"pub-a", "pub-c", "rej"}},
      {"owner e-mail of nobody", [](auto& o) { o.OwnerEmail = "x@y"; }, {}},
      {"project of the listed version", [](auto& o) { o.ProjectID = "p-b"; }, {"pub-b"}},
      {"output type", [](auto& o) { o.OutputType = "video"; }, {"pub-c"}},
      {"pinned only", [](auto& o) { o.PinnedOnly = true; }, {"pub-a"}},
      {"homepage hidden", [](auto& o) { o.HomepageVisible = false; }, {"pub-b"}},
      {"canvas visible",
       [](auto& o) {
         o.CanvasVisible = true;
         o.State = "rejected";
       },
       {"rej"}},
      {"mobile hidden", [](auto& o) { o.MobileVisible = false; }, {}},
      {"version filter on the listed version",
       [&](auto& o) {
         o.State = "pending";
         // Without the filter the pending list would be early and pub-b; the filter is handed the
         // listed version, so the id of pub-b's pending version leaves that app alone.
         o.VersionFilter = [&](const WorkflowAppVersionPO& v) { return v.ID == b_pending; };
       },
       {"pub-b"}},
      {"paging",
       [](auto& o) {
         o.State = "published";
         // Of the order pub-a, pub-c, pub-b, rej, offset 1 skips the first and limit 2 keeps the
         // next two.
         o.Offset = 1;
         o.Limit = 2;
       },
       {"pub-c", "pub-b"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ListAdminWorkflowAppsOption option;
    k.set(option);
    int64_t total = -1;
    EXPECT_EQ(Slugs(option, &total), k.want);
    // Without a limit the total equals the number of rows returned; the paged case returns two
    // rows but must still report all 4 matches.
    if (option.Limit == 0) {
      EXPECT_EQ(total, static_cast<int64_t>(k.want.size()));
    } else {
      EXPECT_EQ(total, 4);
    }
  }

  ListAdminWorkflowAppsOption published;
  published.State = "published";
  statements_.Clear();
  Result<WorkflowAppAdminList> got = ListAdminWorkflowApps(*store_, ctx_, published);
  ZELNOR_ASSERT_OK(got);
  // Four records are listed here, so a query for each record would push the count above four; apps
  // and owners have to be fetched in batches.
  EXPECT_EQ(statements_.Sent(), 4u);  // count, versions, apps, owners
  std::map<std::string, std::pair<std::string, int64_t>> seen;
  for (const WorkflowAppAdminRecord& r : got->Records) {
    seen[r.App.Slug] = {r.OwnerEmail, r.Version.ID};
    EXPECT_EQ(r.Version.AppID, r.App.ID);
  }
  EXPECT_EQ(seen["pub-a"].first, "Owner@Example.com");
  EXPECT_EQ(seen["pub-b"].first, "");  // user 8 has no row
  // The published state pairs pub-b with its published version although a newer one is pending;
  // the list without a state, checked next, pairs it with the pending one.
  EXPECT_EQ(seen["pub-b"].second, *ReadApp(b).PublishedVersionID);

  ListAdminWorkflowAppsOption any;
  got = ListAdminWorkflowApps(*store_, ctx_, any);
  ZELNOR_ASSERT_OK(got);
  for (const WorkflowAppAdminRecord& r : got->Records) {
    if (r.App.ID == b) {
      EXPECT_EQ(r.Version.ID, b_pending);
    }
  }
}

TEST_F(AdminListTest, AVersionFilterFailureEndsTheList) {
  SeedPublished(7, "filter-fail");
  // Fails the very first statement. With a version filter set, that is the query for the versions,
  // as the expected text shows, because a C++ function cannot be part of a count made by the
  // database.
  statements_.FailAt(1, Error::New("injected"));
  ListAdminWorkflowAppsOption option;
  option.VersionFilter = [](const WorkflowAppVersionPO&) { return true; };
  Result<WorkflowAppAdminList> got = ListAdminWorkflowApps(*store_, ctx_, option);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "query workflow app list versions: injected");
}

// Ids no app can have are refused, or answer nothing, before any statement.
TEST_F(AdminTest, IdsBelowOneSendNothing) {
  // Tries zero and a negative id, the two kinds of value below the first valid id.
  for (int64_t id : {int64_t{0}, int64_t{-3}}) {
    SCOPED_TRACE(id);
    statements_.Clear();
    Result<WorkflowAppPO> acted =
        AdminOperateWorkflowApp(*store_, ctx_, id, {kOperator, 0}, "unpublish", 0, "r", {});
    ASSERT_FALSE(acted.has_value());
    EXPECT_TRUE(acted.error().Is(orm::ErrRecordNotFound)) << acted.error().Text();
    // The history answers an impossible id with an empty list, whereas the action above reports
    // not found; callers of the two must expect different results.
    Result<WorkflowAppAuditLogList> logs = ListWorkflowAppAuditLogs(*store_, ctx_, id, 0, 10);
    ZELNOR_ASSERT_OK(logs);
    EXPECT_EQ(logs->Total, 0);
    EXPECT_TRUE(logs->Logs.empty());
    // Holds 0 and -1, then -3 and -4, so no valid id is left to look up and the statement can be
    // skipped altogether.
    const std::vector<int64_t> ids = {id, id - 1};
    Result<std::map<int64_t, std::string>> reasons =
        GetWorkflowAppUnpublishReasons(*store_, ctx_, ids);
    ZELNOR_ASSERT_OK(reasons);
    EXPECT_TRUE(reasons->empty());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// Hands each of the four entry points a context that is already done and expects that no statement
// is sent.
TEST_F(AdminTest, DoneContextsSendNothing) {
  const int64_t id = SeedPublished(7, "done");
  // Holds a real id, because an empty list sends nothing in any case and would prove nothing about
  // the context.
  const std::vector<int64_t> ids = {id};
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"AdminOperateWorkflowApp",
           [&](const Context& c) {
             // The app, revision and reason are all valid, so the done context is the one thing
             // that can stop the call. The lambda must pass on its own c; using ctx_ would run the
             // action for real.
             return testsupport::ErrorOf(
                 AdminOperateWorkflowApp(*store_, c, id, {kOperator, 0}, "unpublish", 0, "r", {}));
           }},
          {"ListAdminWorkflowApps",
           [&](const Context& c) {
             return testsupport::ErrorOf(ListAdminWorkflowApps(*store_, c, {}));
           }},
          {"ListWorkflowAppAuditLogs",
           [&](const Context& c) {
             return testsupport::ErrorOf(ListWorkflowAppAuditLogs(*store_, c, id, 0, 10));
           }},
          {"GetWorkflowAppUnpublishReasons",
           [&](const Context& c) {
             return testsupport::ErrorOf(GetWorkflowAppUnpublishReasons(*store_, c, ids));
           }},
      });
}

}  // namespace
}  // namespace zelnor::workflow
