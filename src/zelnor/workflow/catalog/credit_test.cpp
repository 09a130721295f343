/*
 * Checks the credit cost backfill against a real database: which apps are listed, which costs are
 * written and when a candidate counts as stale. Most cases seed a published app, read its
 * candidate as the job would, change something and then run the fill on the old candidate. The
 * concurrent cases use sessions of their own, and a pause before a chosen statement fixes which
 * side holds the app row first. Candidate clears the statement record, so later counts start after
 * it.
 */
#include "zelnor/workflow/catalog/credit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/catalog/admin_testing.h"

namespace zelnor::workflow {
namespace {

using database::WorkflowAppPO;
using database::WorkflowAppVersionPO;
using testsupport::AdminCatalogTest;

// Adds to the admin fixture a reader for one app's candidate, readers for the stored costs and a
// wait for a blocked session.
class CreditBackfillTest : public AdminCatalogTest {
 protected:
  // The app's candidate as the job reads it.
  WorkflowAppCreditCandidate Candidate(int64_t app_id) {
    // Asks for one app above app_id - 1: for app 5 that is the first candidate with an id above 4.
    // If app 5 is out of scope, a later app may come back, so the id is checked below.
    Result<std::vector<WorkflowAppCreditCandidate>> page =
        ListPublicWorkflowAppCreditCandidates(*store_, ctx_, app_id - 1, 1);
    ZELNOR_EXPECT_OK(page) << (page ? "" : page.error().Text());
    statements_.Clear();
    if (!page || page->empty() || page->front().App->ID != app_id) {
      ADD_FAILURE() << "app " << app_id << " is no candidate";
      return {};
    }
    return page->front();
  }
  std::optional<int64_t> AppCost(int64_t id) { return ReadApp(id).CreditCostCent; }
  std::optional<int64_t> VersionCost(int64_t id) {
    WorkflowAppVersionPO v;
    ZELNOR_EXPECT_OK(db_.Model<WorkflowAppVersionPO>().Where("id = ?", id).First(ctx_, &v));
    return v.CreditCostCent;
  }
  // Sessions waiting on a lock in this database.
  bool LockWaiterSeen(const orm::Session& s) {
    // Polls up to 600 times with 50 ms between tries, about 30 seconds, and returns as soon as a
    // waiter shows. The session passed in must not be one of those that may block.
    for (int i = 0; i < 600; ++i) {
      int64_t n = 0;
      // Counts every session of this database that waits on a lock, so the caller has to make sure
      // that nothing but the session it means can be waiting.
      Result<bool> found = s.ScanRow(ctx_, &n,
                                     "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                     "current_database() AND wait_event_type = 'Lock'");
      if (found && *found && n > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(CreditBackfillTest, PagingParameters) {
  for (int i = 0; i < 3; ++i) SeedPublished(7, "page-" + std::to_string(i));
  struct Case {
    int64_t after;
    int64_t limit;
    int64_t want;  // -1: refused
  };
  // The last case relies on the three seeded apps having the ids 1 to 3, so nothing lies above 3.
  // Limits 100 and 101 stand on either side of the upper bound.
  for (const Case& c : std::vector<Case>{
           {-1, 10, -1}, {0, 0, -1}, {0, 101, -1}, {0, 100, 3}, {0, 1, 1}, {3, 100, 0}}) {
    statements_.Clear();
    Result<std::vector<WorkflowAppCreditCandidate>> page =
        ListPublicWorkflowAppCreditCandidates(*store_, ctx_, c.after, c.limit);
    if (c.want < 0) {
      ASSERT_FALSE(page.has_value()) << c.after << "/" << c.limit;
      EXPECT_EQ(page.error().Text(), "回填分页参数无效");
      EXPECT_EQ(statements_.Sent(), 0u);
    } else {
      ZELNOR_ASSERT_OK(page);
      EXPECT_EQ(static_cast<int64_t>(page->size()), c.want) << c.after << "/" << c.limit;
    }
  }
}

TEST_F(CreditBackfillTest, CandidatesAreHomepageAppsWithTheirPublishedVersionInKeysetPages) {
  const int64_t a = SeedPublished(7, "a");
  const int64_t off_home = SeedPublished(7, "off-home");
  SetApp(off_home, {{"homepage_visible", false}});
  const int64_t b = SeedPublished(7, "b");
  // The newer version must neither remove b from the list nor take the place of its published
  // version.
  AddVersion(b, "pending_review");  // newer, not the published one
  const int64_t superseded = SeedPublished(7, "superseded");
  // The app row still says published and points to this version, so it is the condition on the
  // version's own status that has to drop the app.
  SetVersion(Versions(superseded)[0].ID, {{"status", "superseded"}});
  SeedApp(7, "private");
  const int64_t c = SeedPublished(7, "c");

  std::vector<int64_t> seen;
  // Three candidates at two per page give the pages {a, b}, {c} and an empty one. The empty page
  // ends the loop after one statement, as there are no versions to read.
  int64_t after = 0;
  for (;;) {
    statements_.Clear();
    Result<std::vector<WorkflowAppCreditCandidate>> page =
        ListPublicWorkflowAppCreditCandidates(*store_, ctx_, after, 2);
    ZELNOR_ASSERT_OK(page);
    if (page->empty()) {
      EXPECT_EQ(statements_.Sent(), 1u);
      break;
    }
    EXPECT_EQ(statements_.Sent(), 2u) << "apps, then their versions in one statement";
    for (const WorkflowAppCreditCandidate& cand : *page) {
      seen.push_back(cand.App->ID);
      ASSERT_EQ(cand.Versions.size(), 1u);
      EXPECT_EQ(cand.Versions[0].ID, *cand.App->PublishedVersionID);
    }
    after = page->back().App->ID;
  }
  // Equality with the whole list proves the id order and that no app is repeated or missed between
  // pages.
  EXPECT_EQ(seen, (std::vector<int64_t>{a, b, c}));
}

TEST_F(CreditBackfillTest, CostsOutsideTheSafeRangeAreRefusedWhole) {
  struct Case {
    int64_t cost;
    bool ok;
  };
  int i = 0;
  // The bounds are tried from both sides: 2^53 - 1 and 0 are written, 2^53 and -1 are refused.
  for (const Case& c : std::vector<Case>{
           {9007199254740991, true}, {0, true}, {9007199254740992, false}, {-1, false}}) {
    // Each case gets a fresh app, because a cost stored by an earlier case would keep the next one
    // from being written or checked.
    const int64_t app = SeedPublished(7, "range-" + std::to_string(i++));
    const int64_t version = Versions(app)[0].ID;
    Result<bool> r =
        BackfillWorkflowAppCreditCost(*store_, ctx_, Candidate(app), {{version, c.cost}});
    if (c.ok) {
      ZELNOR_ASSERT_OK(r) << c.cost << ": " << r.error().Text();
      EXPECT_TRUE(*r);
      EXPECT_EQ(VersionCost(version), c.cost);
      EXPECT_EQ(AppCost(app), c.cost);
    } else {
      ASSERT_FALSE(r.has_value()) << c.cost;
      EXPECT_EQ(r.error().Text(), "回填积分超出安全范围");
      EXPECT_EQ(VersionCost(version), std::nullopt);
      EXPECT_EQ(AppCost(app), std::nullopt);
    }
  }
}

TEST_F(CreditBackfillTest, StaleCandidatesAreSkippedWithoutWriting) {
  struct Case {
    const char* name;
    std::function<void(int64_t app)> change;
  };
  const std::vector<Case> cases = {
      {"an admin edit",
       [&](int64_t app) {
         // The title is not compared by the fill, so it is the app's raised revision that makes
         // this candidate stale.
         ZELNOR_ASSERT_OK(Act(app, "edit", 0, "", {{"title", "Edited"}}));
       }},
      {"left the home page",
       [&](int64_t app) {
         // This change and the deletion below take the app out of the homepage scope, so the fill
         // does not find the row at all.
         SetApp(app, {{"homepage_visible", false}});
       }},
      {"deleted",
       [&](int64_t app) {
         SetApp(app, {{"deleted_at", clock_.Now()}});
       }},
      {"snapshot changed",
       [&](int64_t app) {
         // Status and ids stay the same here; the difference lies in the snapshot text alone.
         SetVersion(Versions(app)[0].ID, {{"snapshot_json", orm::Json(R"({"nodes":[1]})")}});
       }},
      {"cost set meanwhile",
       [&](int64_t app) {
         // The candidate holds null and the row now holds 5, so the fill stops and the offered 300
         // is not written.
         SetVersion(Versions(app)[0].ID, {{"credit_cost_cent", int64_t{5}}});
       }},
  };
  int i = 0;
  for (const Case& c : cases) {
    const int64_t app = SeedPublished(7, "stale-" + std::to_string(i++));
    const int64_t version = Versions(app)[0].ID;
    const WorkflowAppCreditCandidate cand = Candidate(app);
    c.change(app);
    // Read after the change, because the last case itself sets a cost; the fill must leave the
    // value as the change left it.
    const std::optional<int64_t> version_cost = VersionCost(version);
    Result<bool> r = BackfillWorkflowAppCreditCost(*store_, ctx_, cand, {{version, 300}});
    ZELNOR_ASSERT_OK(r) << c.name << ": " << r.error().Text();
    EXPECT_FALSE(*r) << c.name;
    EXPECT_EQ(VersionCost(version), version_cost) << c.name;
    EXPECT_EQ(AppCost(app), std::nullopt) << c.name;
  }
}

TEST_F(CreditBackfillTest, AStoredVersionCostIsKeptAndReachesTheApp) {
  const int64_t app = SeedPublished(7, "kept");
  const int64_t version = Versions(app)[0].ID;
  // Set before the candidate is read, so the candidate carries 40 and is current. The offered 99
  // is ignored and the app receives the stored 40.
  SetVersion(version, {{"credit_cost_cent", int64_t{40}}});
  Result<bool> r = BackfillWorkflowAppCreditCost(*store_, ctx_, Candidate(app), {{version, 99}});
  ZELNOR_ASSERT_OK(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(VersionCost(version), 40);
  EXPECT_EQ(AppCost(app), 40);
}

TEST_F(CreditBackfillTest, APublishedVersionBelowANewerOneLeavesTheAppUnset) {
  const int64_t app = SeedPublished(7, "newer");
  const int64_t version = Versions(app)[0].ID;
  const int64_t pending = AddVersion(app, "pending_review");
  // A cost is offered for the pending version as well, to show that the fill looks up the
  // published id alone and leaves the other null.
  Result<bool> r = BackfillWorkflowAppCreditCost(*store_, ctx_, Candidate(app),
                                                 {{version, 120}, {pending, 130}});
  ZELNOR_ASSERT_OK(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(VersionCost(version), 120);
  EXPECT_EQ(VersionCost(pending), std::nullopt);
  EXPECT_EQ(AppCost(app), std::nullopt);
}

TEST_F(CreditBackfillTest, CandidatesWithoutAppOrVersions) {
  const int64_t app = SeedPublished(7, "incomplete");
  WorkflowAppCreditCandidate no_app = Candidate(app);
  no_app.App.reset();
  WorkflowAppCreditCandidate no_versions = Candidate(app);
  no_versions.Versions.clear();
  WorkflowAppCreditCandidate blank = Candidate(app);
  // This candidate still has an app and a version, so it passes the completeness check and reaches
  // the check on the id, which answers false instead of an error.
  blank.App->ID = 0;
  for (const WorkflowAppCreditCandidate* c : {&no_app, &no_versions}) {
    Result<bool> r = BackfillWorkflowAppCreditCost(*store_, ctx_, *c, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "回填缺少 App 或版本");
  }
  Result<bool> r = BackfillWorkflowAppCreditCost(*store_, ctx_, blank, {});
  ZELNOR_ASSERT_OK(r);
  EXPECT_FALSE(*r);
  // The last Candidate call cleared the record, so this covers all three fills: none of them sent
  // a statement.
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(CreditBackfillTest, EightConnectionsFillOneCandidateOnce) {
  const int64_t app = SeedPublished(7, "eight");
  const int64_t version = Versions(app)[0].ID;
  // Read once and shared, so all eight fills start from the same state, in which the version has
  // no cost.
  const WorkflowAppCreditCandidate cand = Candidate(app);
  std::vector<Store> stores;
  for (int i = 0; i < 8; ++i) {
    // Each thread needs its own connection; otherwise the fills would not compete for the row
    // locks.
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    stores.emplace_back(*s);
  }
  std::atomic<int> applied{0}, skipped{0}, failed{0};
  testsupport::RunAtOnce(8, [&](int i) {
    // The offered costs differ, 100 to 107, so a second writer would not go unnoticed behind an
    // equal value.
    Result<bool> r = BackfillWorkflowAppCreditCost(stores[i], ctx_, cand, {{version, 100 + i}});
    if (!r) {
      ++failed;
    } else if (*r) {
      ++applied;
    } else {
      ++skipped;
    }
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(applied.load(), 1);
  // The winner holds the app row until it commits. The others then find a cost where their
  // candidate has null, and skip.
  EXPECT_EQ(skipped.load(), 7);
  const std::optional<int64_t> cost = VersionCost(version);
  ASSERT_TRUE(cost.has_value());
  // Which thread wins is not fixed, so the test asks only that app and version hold the same cost.
  EXPECT_EQ(AppCost(app), cost);
}

// Lock order: the app row, then the version row. A backfill holding the app row keeps an admin
// action waiting until it commits; an admin action holding it first makes the backfill stale.
TEST_F(CreditBackfillTest, AnAdminActionAndABackfillQueueOnTheAppRow) {
  const int64_t app = SeedPublished(7, "order");
  const int64_t version = Versions(app)[0].ID;
  const WorkflowAppCreditCandidate cand = Candidate(app);
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  {
    // The fill's third SELECT is the one that locks the version row, after the app lock and the
    // read of the newest version. Held there, it owns the app row but not yet the version row.
    testsupport::StatementPause at_version_lock(testsupport::NthStatement("SELECT", 3));
    orm::Session paused = PausedSession(at_version_lock);
    Result<bool> filled;
    std::thread backfill([&] {
      filled = BackfillWorkflowAppCreditCost(Store(paused), ctx_, cand, {{version, 70}});
    });
    ASSERT_TRUE(at_version_lock.WaitReached());
    Result<WorkflowAppPO> edited;
    // Read before the admin thread starts. The fill does not change the revision, so the edit
    // still matches once it gets the lock.
    const WorkflowAppAdminGuard guard{kOperator, ReadApp(app).AdminRevision};
    std::thread admin([&] {
      edited = AdminOperateWorkflowApp(Store(*other), ctx_, app, guard, "edit", 0, "",
                                       {{"title", "Later"}});
    });
    // Shows that the admin action is really blocked and not merely slow; db_ takes part in neither
    // transaction.
    EXPECT_TRUE(LockWaiterSeen(db_));
    // Must come before the joins: the fill waits for this release and the admin action waits for
    // the fill's lock.
    at_version_lock.Release();
    backfill.join();
    admin.join();
    ZELNOR_ASSERT_OK(filled);
    EXPECT_TRUE(*filled);
    ZELNOR_ASSERT_OK(edited);
    EXPECT_EQ(AppCost(app), 70);
  }
  {
    const int64_t second = SeedPublished(7, "order-2");
    const int64_t second_version = Versions(second)[0].ID;
    const WorkflowAppCreditCandidate stale = Candidate(second);
    // The admin action locks the app row before its first UPDATE, so at this pause it holds the
    // lock but has not yet changed the row.
    testsupport::StatementPause at_update(testsupport::NthStatement("UPDATE", 1));
    orm::Session paused = PausedSession(at_update);
    Result<WorkflowAppPO> edited;
    const WorkflowAppAdminGuard guard{kOperator, ReadApp(second).AdminRevision};
    std::thread admin([&] {
      edited = AdminOperateWorkflowApp(Store(paused), ctx_, second, guard, "edit", 0, "",
                                       {{"title", "First"}});
    });
    ASSERT_TRUE(at_update.WaitReached());
    Result<bool> filled;
    std::thread backfill([&] {
      filled = BackfillWorkflowAppCreditCost(Store(*other), ctx_, stale, {{second_version, 70}});
    });
    EXPECT_TRUE(LockWaiterSeen(db_));
    at_update.Release();
    admin.join();
    backfill.join();
    ZELNOR_ASSERT_OK(edited);
    ZELNOR_ASSERT_OK(filled);
    // Once the edit commits, the fill gets the lock and sees a revision other than the
    // candidate's.
    EXPECT_FALSE(*filled);
    EXPECT_EQ(VersionCost(second_version), std::nullopt);
  }
}

TEST_F(CreditBackfillTest, ADoneContextSendsNoStatement) {
  const int64_t app = SeedPublished(7, "done");
  const WorkflowAppCreditCandidate cand = Candidate(app);
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline lies one millisecond in the past, so this context is over before the first call.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  struct Op {
    const char* name;
    // Returns a plain Error, so operations with different result types fit in one table.
    std::function<Error(const Context&)> call;
  };
  const std::vector<Op> ops = {
      {"list",
       [&](const Context& c) {
         return testsupport::ErrorOf(ListPublicWorkflowAppCreditCandidates(*store_, c, 0, 10));
       }},
      {"backfill",
       [&](const Context& c) {
         return testsupport::ErrorOf(BackfillWorkflowAppCreditCost(*store_, c, cand, {}));
       }},
  };
  for (const Context* c : {&cancelled, &expired}) {
    for (const Op& op : ops) {
      statements_.Clear();
      const Error e = op.call(*c);
      // Each context must come back with its own error, so cancellation and an expired deadline
      // stay distinguishable.
      EXPECT_TRUE(e.Is(c->Err())) << op.name << ": " << e.Text();
      EXPECT_EQ(statements_.Sent(), 0u) << op.name;
    }
  }
}

}  // namespace
}  // namespace zelnor::workflow
