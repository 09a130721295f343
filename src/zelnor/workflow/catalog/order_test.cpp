/*
 * Runs the reorder against a real database and checks the stored order, revisions, update times
 * and audit rows, as well as the statements sent. The fixture seeds groups whose sort_order
 * already equals their position, so an expected change comes from the move itself. Single-threaded
 * cases cover validation, renumbering, group membership, stale revisions and rollback; others set
 * the reorder against administrative and owner writes, in sequence, released together or paused at
 * chosen statements. Tests that loop over whole scenarios empty the catalogue first, because
 * leftover public apps would join the group under test.
 */
#include "zelnor/workflow/catalog/order.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/workflow/catalog/admin_testing.h"
#include "zelnor/workflow/catalog/errors.h"
#include "zelnor/workflow/catalog/versions.h"

namespace zelnor::workflow {
namespace {

using testsupport::WorkflowAppAuditPO;
using testsupport::WorkflowAppPO;
using testsupport::WorkflowAppVersionPO;

class OrderTest : public testsupport::AdminCatalogTest {
 protected:
  // n published public apps numbered 0..n-1 in sort_order; returns their ids in that order.
  std::vector<int64_t> SeedGroup(const std::string& prefix, int n, bool pinned = false) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      const int64_t id = SeedPublished(7, prefix + std::to_string(i));
      // Starting at 0, 1, 2 ... means an app outside the moved span already has its final number
      // and must stay unwritten.
      SetApp(id, {{"sort_order", int64_t{i}}, {"is_pinned", pinned}});
      ids.push_back(id);
    }
    return ids;
  }
  // Empties the catalogue: every published public app is one group.
  void ResetCatalogue() {
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_, "TRUNCATE workflow_apps, workflow_app_versions, workflow_app_audit_logs"));
    statements_.Clear();
  }
  // The ids of the given apps ordered as the catalogue orders them.
  std::vector<int64_t> Order(const std::vector<int64_t>& ids) {
    std::vector<int64_t> out;
    Result<orm::ResultSet> rs = db_.Query(
        ctx_, "SELECT id FROM workflow_apps WHERE ? ORDER BY sort_order, updated_at DESC, id DESC",
        database::IDIn(db_, "id", ids));
    ZELNOR_EXPECT_OK(rs);
    // A failed query is a non-fatal failure above, so the loop tests rs before using it and the
    // caller gets an empty list.
    for (size_t i = 0; rs && i < rs->size(); ++i) out.push_back(rs->At(i, 0).int_value());
    return out;
  }
  std::vector<int64_t> SortOrders(const std::vector<int64_t>& ids) {
    std::vector<int64_t> out;
    // Values come back in the order of the ids passed in, not in catalogue order; the expectations
    // below depend on that.
    for (int64_t id : ids) out.push_back(ReadApp(id).SortOrder);
    return out;
  }
  Status Move(int64_t app, int64_t target, const std::string& placement) {
    WorkflowAppReorderOption o;
    o.OperatorID = kOperator;
    o.AppID = app;
    o.TargetAppID = target;
    // Both revisions are read just before the call, so this helper cannot produce a stale request.
    // Tests about stale or shared revisions build their options themselves.
    o.ExpectedRevision = ReadApp(app).AdminRevision;
    o.TargetExpectedRevision = ReadApp(target).AdminRevision;
    o.Placement = placement;
    // Cleared after the two reads above, so the recorded statements belong to the reorder alone.
    statements_.Clear();
    return ReorderPublishedWorkflowApp(*store_, ctx_, o);
  }
};

TEST_F(OrderTest, InvalidRequestsSendNothing) {
  struct Case {
    const char* name;
    WorkflowAppReorderOption option;
  };
  // The values follow the field order of WorkflowAppReorderOption: operator, app, target, the two
  // revisions, placement, filter. Each row breaks one rule and satisfies the others, so no other
  // check can hide a missing one.
  const Case cases[] = {
      {"operator 0", {0, 1, 2, 0, 0, "before", {}}},
      {"app 0", {1, 0, 2, 0, 0, "before", {}}},
      {"target 0", {1, 1, 0, 0, 0, "after", {}}},
      {"app is the target", {1, 2, 2, 0, 0, "after", {}}},
      {"negative revision", {1, 1, 2, -1, 0, "after", {}}},
      {"negative target revision", {1, 1, 2, 0, -1, "after", {}}},
      {"placement in another case", {1, 1, 2, 0, 0, "Before", {}}},
      {"no placement", {1, 1, 2, 0, 0, "", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Status st = ReorderPublishedWorkflowApp(*store_, ctx_, c.option);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "invalid app reorder request");
    // Zero includes BEGIN: validation has to come before the transaction is opened.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(OrderTest, MovesInAGroupOfFive) {
  struct Case {
    const char* name;
    int from, to;
    const char* placement;
    std::vector<int> order;  // the new order as original positions
    int changed;             // apps renumbered (and audited)
  };
  // The number changed is the span from the app's old position to its new one. Moving position 1
  // after position 3 renumbers the apps at 1, 2 and 3, while 0 and 4 keep their values; a move
  // from end to end touches all five.
  const Case cases[] = {
      {"first after the last", 0, 4, "after", {1, 2, 3, 4, 0}, 5},
      {"last before the first", 4, 0, "before", {4, 0, 1, 2, 3}, 5},
      {"second after the fourth", 1, 3, "after", {0, 2, 3, 1, 4}, 3},
      {"fourth before the second", 3, 1, "before", {0, 3, 1, 2, 4}, 3},
      {"before the next: nothing", 2, 3, "before", {0, 1, 2, 3, 4}, 0},
      {"after the previous: nothing", 2, 1, "after", {0, 1, 2, 3, 4}, 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCatalogue();
    const std::vector<int64_t> ids = SeedGroup("five-" + std::to_string(++round) + "-", 5);
    std::vector<WorkflowAppPO> before;
    for (int64_t id : ids) before.push_back(ReadApp(id));
    const int64_t audits = Count("workflow_app_audit_logs");
    // Moves the clock past the seeding time, so a rewritten updated_at can be told from an
    // untouched one.
    clock_.Advance(std::chrono::seconds(3));
    Status st = Move(ids[c.from], ids[c.to], c.placement);
    ZELNOR_ASSERT_OK(st);
    // Translates old positions into ids: {0, 2, 3, 1, 4} means that the app seeded at 1 now stands
    // fourth.
    std::vector<int64_t> want;
    for (int i : c.order) want.push_back(ids[i]);
    EXPECT_EQ(Order(ids), want);
    EXPECT_EQ(SortOrders(want), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(Count("workflow_app_audit_logs"), audits + c.changed);
    // A move that changes nothing still opens the transaction and does the locking read, so the
    // check bars writes rather than all statements.
    if (c.changed == 0) {
      for (const std::string& sql : statements_.Sql()) {
        EXPECT_FALSE(sql.starts_with("UPDATE") || sql.starts_with("INSERT")) << sql;
      }
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      const WorkflowAppPO after = ReadApp(ids[i]);
      // An app that kept its number must also keep its revision and time. Otherwise a client
      // holding that revision would get a conflict over an app that did not move.
      if (after.SortOrder == before[i].SortOrder) {
        EXPECT_EQ(after.AdminRevision, before[i].AdminRevision);
        EXPECT_EQ(after.UpdatedAt, before[i].UpdatedAt);
        continue;
      }
      EXPECT_EQ(after.AdminRevision, before[i].AdminRevision + 1);
      EXPECT_EQ(after.UpdatedAt, clock_.StoredNow());
      const std::vector<WorkflowAppAuditPO> rows = Audits(ids[i]);
      // Exactly one row is right because the reset at the top of the round also truncated the
      // audit table.
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].Action, "reorder");
      EXPECT_EQ(rows[0].Reason, "调整已发布应用排序");
      EXPECT_EQ(rows[0].OperatorID, kOperator);
      EXPECT_EQ(rows[0].VersionID, after.PublishedVersionID);
      EXPECT_EQ(Snapshot(rows[0].BeforeJSON).Find("sort_order")->NumberText(),
                std::to_string(before[i].SortOrder));
      EXPECT_EQ(Snapshot(rows[0].AfterJSON).Find("sort_order")->NumberText(),
                std::to_string(after.SortOrder));
      EXPECT_EQ(Snapshot(rows[0].AfterJSON).Find("admin_revision")->NumberText(),
                std::to_string(after.AdminRevision));
    }
  }
}

TEST_F(OrderTest, GapsAndTiesAreRenumbered) {
  const std::vector<int64_t> ids = SeedGroup("gaps-", 4);
  // Stored: 10, 10, 30, 7 with distinct update times: the catalogue order is ids 3, then the tie
  // by newest update (1 before 0), then 2.
  SetApp(ids[0], {{"sort_order", int64_t{10}}, {"updated_at", clock_.Now()}});
  // The second of the tied apps gets the later update time, so it sorts ahead of the first
  // although both store 10.
  clock_.Advance(std::chrono::seconds(1));
  SetApp(ids[1], {{"sort_order", int64_t{10}}, {"updated_at", clock_.Now()}});
  SetApp(ids[2], {{"sort_order", int64_t{30}}});
  SetApp(ids[3], {{"sort_order", int64_t{7}}});
  ASSERT_EQ(Order(ids), (std::vector<int64_t>{ids[3], ids[1], ids[0], ids[2]}));
  // The catalogue order is 3, 1, 0, 2, so the moved app goes from index 3 to index 2, giving 3, 1,
  // 2, 0. The stored values in that order are 7, 10, 30, 10; none equals its new position, so all
  // four apps are written and audited.
  ZELNOR_ASSERT_OK(Move(ids[2], ids[0], "before"));
  EXPECT_EQ(Order(ids), (std::vector<int64_t>{ids[3], ids[1], ids[2], ids[0]}));
  EXPECT_EQ(SortOrders({ids[3], ids[1], ids[2], ids[0]}), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(Count("workflow_app_audit_logs"), 4);
}

// Membership depends on the app, its published version and the caller's filter, while the pinned
// flag splits the members into two groups. The steps build on one another: later expectations
// start from the sort_order values that earlier moves left.
TEST_F(OrderTest, GroupsAndMembership) {
  const std::vector<int64_t> pinned = SeedGroup("pin-", 2, true);
  const std::vector<int64_t> regular = SeedGroup("reg-", 3);
  const int64_t hidden_version = SeedPublished(7, "hidden-version");
  SetApp(hidden_version, {{"sort_order", int64_t{1}}});
  // The app row itself stays public and published; its version's status alone takes it out of the
  // catalogue.
  SetVersion(*ReadApp(hidden_version).PublishedVersionID, {{"status", "superseded"}});
  const int64_t priv = SeedApp(7, "private");

  // Both apps are members and their revisions are current, so the request passes the conflict
  // check and fails on the group check.
  Status st = Move(pinned[0], regular[0], "before");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "pinned and regular apps must be reordered separately");

  // Covers a superseded version, an app outside the public catalogue and an id that was not
  // seeded. The moved app's revision 0 is current, so the conflict comes from the target.
  for (int64_t outsider : {hidden_version, priv, int64_t{987654}}) {
    SCOPED_TRACE(outsider);
    WorkflowAppReorderOption o{kOperator, regular[0], outsider, 0, 0, "after", {}};
    st = ReorderPublishedWorkflowApp(*store_, ctx_, o);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrWorkflowAppConflict)) << st.error().Text();
  }
  // Pinned apps move among themselves; the regular group and the hidden app keep their values.
  ZELNOR_ASSERT_OK(Move(pinned[0], pinned[1], "after"));
  EXPECT_EQ(SortOrders(pinned), (std::vector<int64_t>{1, 0}));
  ZELNOR_ASSERT_OK(Move(regular[2], regular[0], "before"));
  // The third app takes position 0 and pushes the other two to 1 and 2; the list shows the values
  // by seeded app, hence {1, 2, 0}.
  EXPECT_EQ(SortOrders(regular), (std::vector<int64_t>{1, 2, 0}));
  // The hidden app shares the value 1 with a visible one. Duplicates with apps outside the locked
  // set are left alone.
  EXPECT_EQ(ReadApp(hidden_version).SortOrder, 1);

  // The version filter hides an app: it is no target and keeps its value.
  WorkflowAppReorderOption o{kOperator,
                             regular[0],
                             regular[1],
                             ReadApp(regular[0]).AdminRevision,
                             ReadApp(regular[1]).AdminRevision,
                             "after",
                             {}};
  const int64_t hidden_by_filter = *ReadApp(regular[2]).PublishedVersionID;
  o.VersionFilter = [&](const WorkflowAppVersionPO& v) { return v.ID != hidden_by_filter; };
  ZELNOR_ASSERT_OK(ReorderPublishedWorkflowApp(*store_, ctx_, o));
  // Before this move the values were 1, 2, 0. With the third app filtered out, the group is the
  // first two, and moving the first after the second gives the second 0 and the first 1. The first
  // already had 1, and the hidden app keeps its 0, so two apps now hold 0.
  EXPECT_EQ(SortOrders(regular), (std::vector<int64_t>{1, 0, 0}));
  // The new value is built, with its copy of the filter, before it is assigned, so reading
  // o.VersionFilter on the right is sound. Both revisions are current, which leaves the filter as
  // the reason for the conflict.
  o = {kOperator,
       regular[0],
       regular[2],
       ReadApp(regular[0]).AdminRevision,
       ReadApp(regular[2]).AdminRevision,
       "after",
       o.VersionFilter};
  st = ReorderPublishedWorkflowApp(*store_, ctx_, o);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrWorkflowAppConflict)) << st.error().Text();
}

TEST_F(OrderTest, StaleRevisionsWriteNothing) {
  const std::vector<int64_t> ids = SeedGroup("stale-", 3);
  // Round 0 spoils the moved app's revision and round 1 the target's. Seeded apps are at revision
  // 0, so an expected 3 is stale while the other value still matches.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    WorkflowAppReorderOption o{kOperator, ids[0], ids[2], 0, 0, "after", {}};
    (which == 0 ? o.ExpectedRevision : o.TargetExpectedRevision) = 3;
    statements_.Clear();
    Status st = ReorderPublishedWorkflowApp(*store_, ctx_, o);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrWorkflowAppConflict)) << st.error().Text();
    EXPECT_EQ(SortOrders(ids), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(Count("workflow_app_audit_logs"), 0);
  }
}

// The fault comes as late as possible, after all updates and two audit batches have succeeded, so
// the rollback has the most to undo.
TEST_F(OrderTest, AFailedThirdAuditBatchUndoesTheReorder) {
  // 250 apps: the first moved after the last renumbers all 250; audit rows go in 100, 100, 50.
  Result<int64_t> seeded = db_.Exec(
      ctx_,
      "INSERT INTO workflow_apps (slug, title, owner_user_id, visibility, status, output_type, "
      "sort_order, created_at, updated_at) SELECT 'batch-' || g, 't', 7, 'public', 'published', "
      "'image', g, now(), now() FROM generate_series(0, 249) g");
  ZELNOR_ASSERT_OK(seeded);
  // Apps and versions refer to each other, so the order is fixed: apps first, then versions that
  // need the app ids, then the link back to the published version. Without that link the join
  // finds no published version and the catalogue is empty.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO workflow_app_versions (app_id, version, source_project_id, "
               "source_canvas_id, snapshot_json, interface_schema, status, created_by, "
               "created_at) SELECT id, 1, 'p', 'c', '{}', '{}', 'published', 7, now() FROM "
               "workflow_apps"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE workflow_apps a SET published_version_id = v.id FROM "
                            "workflow_app_versions v WHERE v.app_id = a.id"));
  Result<orm::ResultSet> ends =
      db_.Query(ctx_, "SELECT MIN(id), MAX(id) FROM workflow_apps WHERE slug LIKE 'batch-%'");
  ZELNOR_ASSERT_OK(ends);
  const int64_t first = ends->At(0, 0).int_value();
  const int64_t last = ends->At(0, 1).int_value();
  // Folds the fields a reorder could disturb, for all apps in id order, into one text, so a single
  // comparison before and after covers the whole table.
  Result<orm::ResultSet> state_before =
      db_.Query(ctx_,
                "SELECT string_agg(id || ':' || sort_order || ':' || admin_revision || ':' || "
                "status || ':' || updated_at, ',' ORDER BY id) FROM workflow_apps");
  ZELNOR_ASSERT_OK(state_before);

  // BEGIN, the locked read, the records of the moved apps, 250 updates, the batched insert's
  // savepoint, then the audit batches: the third batch is statement 257.
  const Error injected = Error::New("injected");
  statements_.Clear();
  // The count is 1 for BEGIN, 1 for the locked read, 1 for the records and 250 updates, which
  // makes 253. The savepoint is 254 and the audit batches are 255, 256 and 257. An extra statement
  // in the reorder shifts this number.
  statements_.FailAt(257, injected);
  WorkflowAppReorderOption o{kOperator, first, last, 0, 0, "after", {}};
  Status st = ReorderPublishedWorkflowApp(*store_, ctx_, o);
  // Disarms the fault so that the checks and the second reorder run normally.
  statements_.FailAt(0, Error());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(injected)) << st.error().Text();
  int inserts = 0;
  for (const auto& s : statements_.Statements()) {
    if (s.sql.find("INSERT INTO") != std::string::npos) {
      ++inserts;
      // Confirms that the fault hit the third audit batch and not some other statement, should the
      // count above ever drift.
      if (inserts == 3) {
        EXPECT_TRUE(s.refused);
      }
    }
  }
  EXPECT_EQ(inserts, 3);
  Result<orm::ResultSet> state_after =
      db_.Query(ctx_,
                "SELECT string_agg(id || ':' || sort_order || ':' || admin_revision || ':' || "
                "status || ':' || updated_at, ',' ORDER BY id) FROM workflow_apps");
  ZELNOR_ASSERT_OK(state_after);
  EXPECT_EQ(state_after->At(0, 0).text(), state_before->At(0, 0).text());
  EXPECT_EQ(Count("workflow_app_audit_logs"), 0);

  // Without the fault: 250 renumbered apps, 250 audit rows in three statements.
  statements_.Clear();
  // The same request, still expecting revision 0, succeeds: the rolled-back attempt left the
  // revisions unchanged.
  ZELNOR_ASSERT_OK(ReorderPublishedWorkflowApp(*store_, ctx_, o));
  EXPECT_EQ(Count("workflow_app_audit_logs"), 250);
  // The first app takes the last position, 249, and the former last app moves down from 249 to
  // 248.
  EXPECT_EQ(ReadApp(first).SortOrder, 249);
  EXPECT_EQ(ReadApp(last).SortOrder, 248);
}

// A reorder and an administrative action on the moved app, both planned on the same revision, in
// each order: whichever commits second fails with the conflict.
TEST_F(OrderTest, AReorderAndAnAdminActionPlannedOnOneRevision) {
  for (bool reorder_first : {true, false}) {
    SCOPED_TRACE(reorder_first ? "reorder first" : "action first");
    ResetCatalogue();
    const std::vector<int64_t> ids = SeedGroup(reorder_first ? "ra-" : "ar-", 4);
    // Read once before either writer runs, so both act on the same view of the app even though
    // they run one after the other.
    const int64_t revision = ReadApp(ids[0]).AdminRevision;
    const WorkflowAppReorderOption o{
        kOperator, ids[0], ids[3], revision, ReadApp(ids[3]).AdminRevision, "after", {}};
    auto reorder = [&] {
      return testsupport::ErrorOf(ReorderPublishedWorkflowApp(*store_, ctx_, o));
    };
    auto act = [&] {
      return testsupport::ErrorOf(AdminOperateWorkflowApp(
          *store_, ctx_, ids[0], {kOperator, revision}, "unpublish", 0, "gone", {}));
    };
    const Error first = reorder_first ? reorder() : act();
    const Error second = reorder_first ? act() : reorder();
    EXPECT_TRUE(first.IsNil()) << first.Text();
    // After a reorder, the moved app's revision is one higher than the action expects. After the
    // action, the reorder reports the same conflict whether it no longer finds the app or finds
    // another revision.
    EXPECT_TRUE(second.Is(ErrWorkflowAppConflict)) << second.Text();
  }
}

// The same three writers released together, on their own connections: a reorder and an
// administrative action planned on one revision of the moved app, and an owner update of another
// app of the group. One of the first two conflicts, the owner update succeeds, nothing deadlocks.
TEST_F(OrderTest, AReorderAnAdminActionAndAnOwnerUpdateAtOnce) {
  // Which writer wins depends on timing, so several rounds give different interleavings a chance.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ResetCatalogue();
    const std::vector<int64_t> ids = SeedGroup("once-" + std::to_string(round) + "-", 4);
    const WorkflowAppReorderOption o{kOperator, ids[0], ids[3], 0, 0, "after", {}};
    std::vector<Error> errors(3);
    testsupport::RunAtOnce(3, [&](int i) {
      // A session per thread gives each writer its own transaction. Each thread writes only its
      // own slot of errors, so the vector needs no lock.
      Result<orm::Session> own = OpenSession();
      if (!own) {
        errors[i] = own.error();
        return;
      }
      const Store store(*own);
      if (i == 0) {
        errors[i] = testsupport::ErrorOf(ReorderPublishedWorkflowApp(store, ctx_, o));
      } else if (i == 1) {
        errors[i] = testsupport::ErrorOf(AdminOperateWorkflowApp(
            store, ctx_, ids[0], {kOperator, 0}, "unpublish", 0, "gone", {}));
      } else {
        WorkflowAppPO patch = NewApp(7, "ignored", "public", "");
        patch.OstrandeWorkspaceID.reset();
        WorkflowAppVersionPO v = NewVersion(7);
        errors[i] =
            testsupport::ErrorOf(UpdateWorkflowAppWithVersion(store, ctx_, 7, ids[1], &patch, &v));
      }
    });
    EXPECT_TRUE(errors[2].IsNil()) << errors[2].Text();
    // The two values must differ: exactly one of the reorder and the action succeeds. Both
    // succeeding would mean a lost check, both failing a needless conflict.
    EXPECT_NE(errors[0].IsNil(), errors[1].IsNil())
        << errors[0].Text() << " / " << errors[1].Text();
    for (int i : {0, 1}) {
      if (!errors[i].IsNil()) {
        // The loser must fail with the conflict; a deadlock reported by the database would fail
        // here.
        EXPECT_TRUE(errors[i].Is(ErrWorkflowAppConflict)) << errors[i].Text();
      }
    }
  }
}

// The reorder holds every catalogue row it read while an owner update of one of the apps waits,
// and an owner update that holds its app row makes the reorder wait: neither deadlocks, and both
// finish.
TEST_F(OrderTest, AnOwnerUpdateMeanwhileWaitsOrIsWaitedFor) {
  for (bool reorder_first : {true, false}) {
    SCOPED_TRACE(reorder_first ? "reorder first" : "update first");
    ResetCatalogue();
    const std::vector<int64_t> ids = SeedGroup(reorder_first ? "ou-r-" : "ou-u-", 4);
    // Matches statements that begin with UPDATE. The reorder's locking SELECT merely ends in FOR
    // UPDATE and does not match, so when the first writer stops here as the reorder, it already
    // holds its row locks.
    auto after_locks = [](std::string_view sql) { return sql.starts_with("UPDATE"); };
    testsupport::StatementPause first_pause(after_locks);
    testsupport::StatementPause second_pause(
        [](std::string_view sql) { return sql.find("FOR UPDATE") != std::string_view::npos; });
    const orm::Session first_session = PausedSession(first_pause);
    const orm::Session second_session = PausedSession(second_pause);
    // The owner updates the second app, which this move shifts from 1 to 0, so both writers need
    // the same row.
    const WorkflowAppReorderOption o{kOperator, ids[0], ids[3], 0, 0, "after", {}};
    auto reorder = [&](const orm::Session& s) {
      return testsupport::ErrorOf(ReorderPublishedWorkflowApp(Store(s), ctx_, o));
    };
    auto update = [&](const orm::Session& s) {
      WorkflowAppPO patch = NewApp(7, "ignored", "public", "");
      patch.OstrandeWorkspaceID.reset();
      WorkflowAppVersionPO v = NewVersion(7);
      return testsupport::ErrorOf(
          UpdateWorkflowAppWithVersion(Store(s), ctx_, 7, ids[1], &patch, &v));
    };
    Error first_error, second_error;
    std::thread first(
        [&] { first_error = reorder_first ? reorder(first_session) : update(first_session); });
    ASSERT_TRUE(first_pause.WaitReached());
    std::thread second(
        [&] { second_error = reorder_first ? update(second_session) : reorder(second_session); });
    // The second writer is known to be at its locking read while the first is still paused with
    // its transaction open.
    ASSERT_TRUE(second_pause.WaitReached());
    // The second is released first, so it can run into the locks the first still holds; releasing
    // the first then lets it commit and free them.
    second_pause.Release();
    first_pause.Release();
    first.join();
    second.join();
    EXPECT_TRUE(first_error.IsNil()) << first_error.Text();
    // The reorder compares revisions for the moved app and the target only. The owner's change to
    // a third app therefore delays it but causes no conflict.
    EXPECT_TRUE(second_error.IsNil()) << second_error.Text();
  }
}

TEST_F(OrderTest, DoneContextsSendNothing) {
  const std::vector<int64_t> ids = SeedGroup("done-", 2);
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {{"ReorderPublishedWorkflowApp", [&](const Context& c) {
          // The request is valid, so validation cannot be what stops it; the finished context has
          // to.
          const WorkflowAppReorderOption o{kOperator, ids[0], ids[1], 0, 0, "after", {}};
          return testsupport::ErrorOf(ReorderPublishedWorkflowApp(*store_, c, o));
        }}});
}

// A group of 1,000,002 apps is beyond the positions 0..1,000,000.
TEST_F(OrderTest, TheSortOrderRangeCap) {
  // The secondary indexes of this throwaway database only slow the seed down.
  Result<orm::ResultSet> indexes = db_.Query(
      ctx_,
      "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND tablename IN "
      "('workflow_apps', 'workflow_app_versions') AND indexname NOT LIKE '%pkey'");
  ZELNOR_ASSERT_OK(indexes);
  // Primary key indexes are kept by the name pattern above. Names are quoted as identifiers
  // because DROP INDEX cannot take them as bound values.
  for (size_t i = 0; i < indexes->size(); ++i) {
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_, "DROP INDEX " + orm::Session::QuoteIdentifier(indexes->At(i, 0).text())));
  }
  // Apps and their published versions share ids, so each table is one pass of generate_series.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO workflow_app_versions (id, app_id, version, source_project_id, "
               "source_canvas_id, snapshot_json, interface_schema, status, created_by, "
               "created_at) SELECT g, g, 1, 'p', 'c', '{}', '{}', 'published', 7, now() FROM "
               "generate_series(1, 1000002) g"));
  // sort_order starts at 1 here, so no app is at its zero-based position and a reorder that got
  // past the cap would have to rewrite all of them.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO workflow_apps (id, slug, title, owner_user_id, visibility, "
               "status, output_type, sort_order, published_version_id, created_at, "
               "updated_at) SELECT g, 'cap-' || g, 't', 7, 'public', 'published', 'image', "
               "g, g, now(), now() FROM generate_series(1, 1000002) g"));
  Result<orm::ResultSet> ends = db_.Query(ctx_, "SELECT MIN(id), MAX(id) FROM workflow_apps");
  ZELNOR_ASSERT_OK(ends);
  // First after last is a real move, from 0 to 1,000,001. The range is checked after the test for
  // an unchanged position, so a move that changed nothing would succeed without reaching the cap.
  const WorkflowAppReorderOption o{
      kOperator, ends->At(0, 0).int_value(), ends->At(0, 1).int_value(), 0, 0, "after", {}};
  Status st = ReorderPublishedWorkflowApp(*store_, ctx_, o);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "app catalog exceeds the supported sort order range");
  Result<orm::ResultSet> changed =
      db_.Query(ctx_, "SELECT count(*) FROM workflow_apps WHERE admin_revision <> 0");
  ZELNOR_ASSERT_OK(changed);
  // Renumbering an app raises its revision, so a count of zero shows that the cap was applied
  // before any update.
  EXPECT_EQ(changed->At(0, 0).int_value(), 0);
}

}  // namespace
}  // namespace zelnor::workflow
