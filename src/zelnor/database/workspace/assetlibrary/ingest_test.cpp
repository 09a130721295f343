/*
 * Tests the ingest queue by seeding versions in PostgreSQL, calling the queue's operations and
 * reading the columns back with plain SQL. The claim's time is passed by hand, so leases run out
 * by adding to a fixed t, with no waiting. Sent statements are recorded, which lets a test count
 * them, fail a chosen one or explain one. Whole-table dumps taken before and after a call show
 * that it wrote nothing.
 */
#include "zelnor/database/workspace/assetlibrary/ingest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/plan_check.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/workspace/assetlibrary/assetlibrary_testing.h"

namespace zelnor::database {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Versions queued through this fixture carry no public workspace of their own; they get ws1
// through project pA, so a result that shows ws1 proves the owner was resolved. Naming a project
// that was not added makes the resolution fail.
class AssetLibraryIngestTest : public testsupport::AssetLibraryTest {
 protected:
  void SetUp() override {
    AssetLibraryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddWorkspace("legacy-1", "ws1");
    AddProject("pA", 7, "", "ws1");
  }

  // A queued version due at due.
  void Queue(const std::string& resource, Time due, const std::string& project = "pA") {
    AddVersion(resource, "v1", project, "");
    Exec(
        "UPDATE resource_versions_v2 SET asset_library_state = 'pending', "
        "asset_library_next_at = ? WHERE resource_id = ?",
        due, resource);
  }

  // Returns the resource ids in the order the claim handed them out. A failed claim is recorded as
  // a test failure and gives an empty list, so a test that expects an error calls
  // ClaimAssetLibraryIngest itself.
  std::vector<std::string> Claim(Time now, Duration lease, int limit) {
    Result<std::vector<AssetLibraryIngestPO>> got =
        ClaimAssetLibraryIngest(db, ctx_, now, lease, limit);
    ZELNOR_EXPECT_OK(got) << (got ? "" : got.error().Text());
    std::vector<std::string> ids;
    if (got) {
      for (const AssetLibraryIngestPO& v : *got) ids.push_back(v.Version.ResourceID);
    }
    return ids;
  }

  // One string for the whole table, each row as JSON in key order, so two equal dumps mean that no
  // column of any row changed.
  std::string Dump() {
    return One<std::string>(
        "SELECT string_agg(row_to_json(r)::text, E'\\n' ORDER BY resource_id, version_id) FROM "
        "resource_versions_v2 r");
  }
};

TEST_F(AssetLibraryIngestTest, ClaimIsAVisibilityTimeout) {
  const Time t = clock_.StoredNow();
  // r1 is added first but r2 is due two seconds earlier, so r2 in first place shows the sort by
  // due time.
  Queue("r1", t.Add(-seconds(3)));
  Queue("r2", t.Add(-seconds(5)));
  Queue("r3", t.Add(seconds(5)));  // not due yet
  const Duration lease = minutes(2);
  Result<std::vector<AssetLibraryIngestPO>> got = ClaimAssetLibraryIngest(db, ctx_, t, lease, 10);
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Version.ResourceID, "r2");  // the earliest due first
  EXPECT_EQ((*got)[0].Version.WorkspaceID, "ws1");
  EXPECT_EQ((*got)[0].NextAt, t.Add(lease));
  EXPECT_EQ((*got)[0].Version.AssetLibraryState, "pending");
  EXPECT_EQ(
      One<int64_t>("SELECT count(*) FROM resource_versions_v2 WHERE asset_library_next_at = ?",
                   t.Add(lease)),
      2);
  // At t+119 s r1 and r2 are still hidden, while r3 has been due since t+5 s. Claiming it moves it
  // to t+239 s, which keeps it out of the next claim.
  EXPECT_EQ(Claim(t.Add(lease).Add(-seconds(1)), lease, 10), std::vector<std::string>{"r3"});
  // Exactly at t+120 s the lease is over, as due means at or before now. r1 and r2 share one due
  // time, so their order is open and the ids are sorted before comparing.
  std::vector<std::string> again = Claim(t.Add(lease), lease, 10);
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<std::string>{"r1", "r2"}));
  // The claim never touches updated_at.
  EXPECT_EQ(One<int64_t>("SELECT count(*) FROM resource_versions_v2 WHERE updated_at <> ?", t), 0);
}

TEST_F(AssetLibraryIngestTest, ClaimLimits) {
  const Time t = clock_.StoredNow();
  for (int i = 0; i < 5; ++i) Queue("r" + std::to_string(i), t.Add(-seconds(10 - i)));
  const std::string before = Dump();
  statements_.Clear();
  EXPECT_TRUE(Claim(t, minutes(1), 0).empty());
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_EQ(Dump(), before);
  // The limit takes the two earliest, due at t-10 s and t-9 s, and moves them to t plus a minute;
  // the unlimited claim at the same t then finds just the other three.
  EXPECT_EQ(Claim(t, minutes(1), 2), (std::vector<std::string>{"r0", "r1"}));
  EXPECT_EQ(Claim(t, minutes(1), -1), (std::vector<std::string>{"r2", "r3", "r4"}));
}

TEST_F(AssetLibraryIngestTest, AFaultAtTheSecondUpdateRollsTheClaimBack) {
  const Time t = clock_.StoredNow();
  Queue("r1", t.Add(-seconds(2)));
  Queue("r2", t.Add(-seconds(1)));
  const std::string before = Dump();
  const Error fault = Errorf("injected");
  statements_.Clear();
  statements_.FailAt(4, fault);  // BEGIN, SELECT ... FOR UPDATE SKIP LOCKED, UPDATE r1, UPDATE r2
  Result<std::vector<AssetLibraryIngestPO>> got =
      ClaimAssetLibraryIngest(db, ctx_, t, minutes(1), 5);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(fault));
  std::vector<std::string> sql = statements_.Sql();
  ASSERT_GE(sql.size(), 4u);
  EXPECT_EQ(sql[0], "BEGIN");
  EXPECT_NE(sql[1].find("FOR UPDATE SKIP LOCKED"), std::string::npos) << sql[1];
  EXPECT_EQ(sql.back(), "ROLLBACK");
  // r1 had been updated before the fault, so an equal dump shows that its update was undone as
  // well.
  EXPECT_EQ(Dump(), before);
}

TEST_F(AssetLibraryIngestTest, AResolutionFailureAfterTheClaimKeepsTheClaim) {
  const Time t = clock_.StoredNow();
  Queue("r1", t, "missing-project");
  const Duration lease = minutes(1);
  Result<std::vector<AssetLibraryIngestPO>> got = ClaimAssetLibraryIngest(db, ctx_, t, lease, 5);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(workspaceownership::ErrProjectMissing));
  // The claim was committed before the error, so r1 stays hidden up to t+59 s. At t+60 s it is
  // claimed again and resolved afresh, now that its project exists.
  EXPECT_TRUE(Claim(t.Add(lease).Add(-seconds(1)), lease, 5).empty());
  AddProject("missing-project", 7, "", "ws1");
  EXPECT_EQ(Claim(t.Add(lease), lease, 5), std::vector<std::string>{"r1"});
}

// A version whose owner does not resolve is left out of its batch; the batch-mates are handed out
// and it stays pending, due again after the lease, alone.
TEST_F(AssetLibraryIngestTest, AnUnresolvableVersionDoesNotHoldBackItsBatch) {
  const Time t = clock_.StoredNow();
  Queue("r1", t);
  Queue("r2", t, "missing-project");
  Queue("r3", t);
  const Duration lease = minutes(1);
  std::set<std::string> handed;
  // Nothing is finished between rounds, so at t plus i minutes all three versions are due again,
  // exactly one lease after the last claim. r2 thus shares each batch with two versions that
  // resolve, and no round returns its error.
  for (int i = 0; i <= 4; ++i) {
    SCOPED_TRACE(i);
    const Time now = t.Add(minutes(i));
    Result<std::vector<AssetLibraryIngestPO>> got =
        ClaimAssetLibraryIngest(db, ctx_, now, lease, 10);
    ZELNOR_ASSERT_OK(got);
    for (const AssetLibraryIngestPO& v : *got) {
      handed.insert(v.Version.ResourceID);
      EXPECT_EQ(v.Version.WorkspaceID, "ws1");
    }
    EXPECT_EQ(One<std::string>("SELECT asset_library_state FROM resource_versions_v2 WHERE "
                               "resource_id = 'r2'"),
              "pending");
    EXPECT_EQ(One<int64_t>("SELECT count(*) FROM resource_versions_v2 WHERE resource_id = 'r2' "
                           "AND asset_library_next_at = ?",
                           now.Add(lease)),
              1);
  }
  EXPECT_EQ(handed, (std::set<std::string>{"r1", "r3"}));
}

// 10^5 versions of which 100 are queued: the claim's read walks the queued ones through the
// index that the ingest set-up builds, not the table.
TEST_F(AssetLibraryIngestTest, TheClaimReadsOnlyQueuedVersions) {
  const Time t = clock_.StoredNow();
  // g % 1000 = 0 picks 1000, 2000 and so on up to 100000, which makes the 100 pending rows; the
  // other 99,900 are done and have a null due time. The rows name ws1 directly and have no
  // project.
  Exec(
      "INSERT INTO resource_versions_v2 (resource_id, version_id, project_id, "
      "ostrande_workspace_id, workspace_id, thread_id, resource_type, status, name, media_type, "
      "created_at, updated_at, asset_library_state, asset_library_next_at) "
      "SELECT 'bulk' || g, 'v1', '', 'ws1', '', '', 'image', 'ready', 'n', 'image/png', ?, ?, "
      "CASE WHEN g % 1000 = 0 THEN 'pending' ELSE 'done' END, "
      "CASE WHEN g % 1000 = 0 THEN ?::timestamptz END FROM generate_series(1, 100000) g",
      t, t, t);
  // Gives the planner current statistics, without which it might not know how rare pending rows
  // are and could choose another plan.
  Exec("ANALYZE resource_versions_v2");
  statements_.Clear();
  EXPECT_EQ(Claim(t, minutes(1), 10).size(), 10u);
  int explained = 0;
  for (const testsupport::StatementRecorder::Statement& st : statements_.Statements()) {
    if (!st.sql.starts_with("SELECT") || st.sql.find("FOR UPDATE") == std::string::npos) continue;
    ZELNOR_ASSERT_OK_AND_ASSIGN(testsupport::PlanReads reads,
                                testsupport::ExplainStatement(ctx_, db_, st));
    // 2000 is well above the 100 queued rows and far below the 100,000 in the table, so a full
    // scan breaks the bound.
    EXPECT_LE(reads.most_read, 2000) << reads.text;
    ++explained;
  }
  // Without this count the test would pass with nothing explained if the statement's text no
  // longer matched the filter.
  EXPECT_EQ(explained, 1);
}

TEST_F(AssetLibraryIngestTest, ConcurrentClaimsAreDisjoint) {
  const Time t = clock_.StoredNow();
  constexpr int kVersions = 400;
  for (int i = 0; i < kVersions; ++i)
    Queue("r" + std::to_string(1000 + i), t.Add(-seconds(i % 50)));
  std::mutex mu;
  std::vector<std::string> all;
  auto worker = [&] {
    Result<orm::Session> session = OpenSession();
    ZELNOR_ASSERT_OK(session);
    Database mine(*session, false);
    for (;;) {
      // The claims share one t and a ten-minute lease, so a claimed version cannot come due again
      // and the loop must end. 400 versions at 7 a time need at least 58 claims.
      Result<std::vector<AssetLibraryIngestPO>> got =
          ClaimAssetLibraryIngest(mine, ctx_, t, minutes(10), 7);
      ZELNOR_ASSERT_OK(got);
      // An empty claim may also mean that the last due rows are locked by other workers; this
      // worker can stop, since those workers hand them out.
      if (got->empty()) return;
      std::lock_guard lock(mu);
      for (const AssetLibraryIngestPO& v : *got) all.push_back(v.Version.ResourceID);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker);
  for (std::thread& th : threads) th.join();
  // The total shows that no version was lost, the set size that none was handed out twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(kVersions));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<size_t>(kVersions));
}

TEST_F(AssetLibraryIngestTest, FinishRetryFail) {
  const Time t = clock_.StoredNow();
  Queue("r1", t);
  Exec(
      "UPDATE resource_versions_v2 SET asset_library_canonical = 'c-old', asset_library_attempts = "
      "2");
  // Moves the clock away from t, so that a synced time taken from it differs from updated_at,
  // which must stay at t.
  clock_.Advance(seconds(30));
  struct Case {
    const char* name;
    std::function<Status()> write;
    std::string state, canonical;
    int attempts;
    std::optional<Time> next;
    bool synced;
  };
  const Time later = t.Add(minutes(3));
  // The cases run in order on one row and build on each other: attempts go 2, 3, 4 and then 0 with
  // the first finish, and c-old survives until the last case replaces it. A case moved or inserted
  // can change what later ones should expect.
  const std::vector<Case> cases = {
      {"retry keeps state and attempts",
       [&] { return RetryAssetLibraryIngest(db, ctx_, "r1", "v1", later); }, "pending", "c-old", 2,
       later, false},
      {"fail without give-up",
       [&] {
         return FailAssetLibraryIngest(db, ctx_, "r1", "v1", 3, later.Add(seconds(1)), false);
       },
       "pending", "c-old", 3, later.Add(seconds(1)), false},
      {"fail with give-up ignores next",
       [&] { return FailAssetLibraryIngest(db, ctx_, "r1", "v1", 4, later, true); }, "failed",
       "c-old", 4, std::nullopt, false},
      {"finish failed: not synced",
       [&] { return FinishAssetLibraryIngest(db, ctx_, "r1", "v1", "failed", ""); }, "failed",
       "c-old", 0, std::nullopt, false},
      {"finish linked with an empty key keeps it",
       [&] { return FinishAssetLibraryIngest(db, ctx_, "r1", "v1", "linked", ""); }, "linked",
       "c-old", 0, std::nullopt, true},
      {"finish done with a key",
       [&] { return FinishAssetLibraryIngest(db, ctx_, "r1", "v1", "done", "c-new"); }, "done",
       "c-new", 0, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared each time, so a synced time found after the write was put there by this case and not
    // by an earlier one.
    Exec("UPDATE resource_versions_v2 SET asset_library_synced_at = NULL");
    ZELNOR_ASSERT_OK(c.write());
    EXPECT_EQ(One<std::string>("SELECT asset_library_state FROM resource_versions_v2"), c.state);
    EXPECT_EQ(One<std::string>("SELECT asset_library_canonical FROM resource_versions_v2"),
              c.canonical);
    EXPECT_EQ(One<int64_t>("SELECT asset_library_attempts FROM resource_versions_v2"), c.attempts);
    EXPECT_EQ(One<std::optional<Time>>("SELECT asset_library_next_at FROM resource_versions_v2"),
              c.next);
    EXPECT_EQ(One<std::optional<Time>>("SELECT asset_library_synced_at FROM resource_versions_v2"),
              c.synced ? std::optional<Time>(clock_.StoredNow()) : std::nullopt);
    EXPECT_EQ(One<Time>("SELECT updated_at FROM resource_versions_v2"), t);
  }
  const std::string before = Dump();
  ZELNOR_EXPECT_OK(FinishAssetLibraryIngest(db, ctx_, "none", "v1", "done", "c"));
  ZELNOR_EXPECT_OK(RetryAssetLibraryIngest(db, ctx_, "none", "v1", later));
  ZELNOR_EXPECT_OK(FailAssetLibraryIngest(db, ctx_, "none", "v1", 1, later, true));
  EXPECT_EQ(Dump(), before);
}

TEST_F(AssetLibraryIngestTest, BodyIsTheEarliestDoneVersion) {
  const Time t = clock_.StoredNow();
  for (const char* r : {"linked-oldest", "done-deleted", "done-newer", "pending"}) Queue(r, t);
  Exec(
      "UPDATE resource_versions_v2 SET asset_library_canonical = 'c1', created_at = ? WHERE "
      "resource_id = 'linked-oldest'",
      t.Add(-minutes(10)));
  Exec(
      "UPDATE resource_versions_v2 SET asset_library_canonical = 'c1', created_at = ?, "
      "status = 'deleted' WHERE resource_id = 'done-deleted'",
      t.Add(-minutes(5)));
  Exec(
      "UPDATE resource_versions_v2 SET asset_library_canonical = 'c1' WHERE resource_id IN "
      "('done-newer', 'pending')");
  // The empty key keeps the c1 stored above. The linked version is ten minutes old but not done,
  // and the pending one is not done either; of the two done ones the deleted version, five minutes
  // old, comes first.
  ZELNOR_ASSERT_OK(FinishAssetLibraryIngest(db, ctx_, "linked-oldest", "v1", "linked", ""));
  ZELNOR_ASSERT_OK(FinishAssetLibraryIngest(db, ctx_, "done-deleted", "v1", "done", ""));
  ZELNOR_ASSERT_OK(FinishAssetLibraryIngest(db, ctx_, "done-newer", "v1", "done", ""));
  Result<std::optional<AssetLibraryIngestPO>> body = FindAssetLibraryBody(db, ctx_, "c1");
  ASSERT_TRUE(body.has_value() && body->has_value());
  EXPECT_EQ((*body)->Version.ResourceID, "done-deleted");
  EXPECT_EQ((*body)->Version.WorkspaceID, "ws1");
  for (const char* key : {"c2", ""}) {
    SCOPED_TRACE(key);
    body = FindAssetLibraryBody(db, ctx_, key);
    ASSERT_TRUE(body.has_value());
    EXPECT_FALSE(body->has_value());
  }
}

TEST_F(AssetLibraryIngestTest, ADoneContextSendsNoStatement) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  // Both helpers reduce a result to its error, nil on success, so the loop can treat calls of
  // different types alike.
  auto err = [](const auto& r) { return r.has_value() ? Error() : r.error(); };
  auto st = [](const Status& s) { return s.ok() ? Error() : s.error(); };
  const Time now = clock_.StoredNow();
  // The arguments avoid the early returns: a limit of 0 or a blank key would answer without a look
  // at the context, and the wanted error would not come.
  const std::vector<std::pair<const char*, std::function<Error(const Context&)>>> ops = {
      {"claim",
       [&](const Context& c) { return err(ClaimAssetLibraryIngest(db, c, now, minutes(1), 5)); }},
      {"finish",
       [&](const Context& c) {
         return st(FinishAssetLibraryIngest(db, c, "r", "v", "done", "k"));
       }},
      {"retry",
       [&](const Context& c) { return st(RetryAssetLibraryIngest(db, c, "r", "v", now)); }},
      {"fail",
       [&](const Context& c) {
         return st(FailAssetLibraryIngest(db, c, "r", "v", 1, now, false));
       }},
      {"body", [&](const Context& c) { return err(FindAssetLibraryBody(db, c, "k")); }},
  };
  for (const auto& [name, call] : ops) {
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      statements_.Clear();
      Error e = call(ctx);
      EXPECT_TRUE(e.Is(want)) << (e.IsNil() ? "no error" : e.Text());
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

}  // namespace
}  // namespace zelnor::database
