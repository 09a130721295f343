/*
 * Tests the listings, the single read, the sync mark, the tombstone and the ingest columns against
 * PostgreSQL, whose catalogs some checks read directly. The fixture registers the workspaces and
 * projects that ownership resolution depends on, and its random rows come with the set of keys
 * from which the expected pages are derived. Paging tests feed the last row of a page back as the
 * next cursor until an empty page, then compare what they gathered with that set. The statement
 * recorder is cleared before a count is taken, so a count of zero shows that an operation answered
 * without the database.
 */
#include "zelnor/database/workspace/assetlibrary/versions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/workspace/assetlibrary/assetlibrary_testing.h"

namespace zelnor::database {
namespace {

using std::chrono::seconds;
using Key = std::tuple<std::string, std::string, std::string>;  // project, resource, version

// The projects resolve to a workspace by one of two routes, and the expected ids depend on it: pA
// and pC name the public id ws1 themselves, while pB names just legacy-2, which the workspace row
// maps to ws2.
class LibraryVersionsTest : public testsupport::AssetLibraryTest {
 protected:
  void SetUp() override {
    AssetLibraryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddWorkspace("legacy-1", "ws1");
    AddWorkspace("legacy-2", "ws2");
    AddProject("pA", 7, "", "ws1");
    AddProject("pB", 7, "legacy-2", "");
    AddProject("pC", 7, "", "ws1");
  }

  // Random versions over the projects, each eligible or not; returns the eligible keys.
  std::set<Key> Seed(int n, const std::vector<std::string>& projects) {
    std::mt19937 rng(42);
    std::set<Key> eligible;
    std::set<std::pair<std::string, std::string>> used;
    for (int i = 0; i < n; ++i) {
      std::string r = "r" + std::to_string(rng() % 200);
      std::string v = "v" + std::to_string(rng() % 9);
      // The updates below find a row by resource and version alone, so a pair may exist once
      // across all projects. A repeated pair is dropped before its project and kind are drawn,
      // which makes n an upper bound and not the row count: 200 resource ids by 9 version ids
      // allow at most 1800 rows.
      if (!used.insert({r, v}).second) continue;
      const std::string& p = projects[rng() % projects.size()];
      const int kind = static_cast<int>(rng() % 6);
      // Kind decides one trait per row: 1 is synced, 2 is queued, 3 comes from an upload, 4 is
      // deleted, 5 is a video and 0 is a plain ready image. Type and origin do not disqualify a
      // row, so 0, 3 and 5 stay eligible.
      AddVersion(r, v, p, "", "", kind == 5 ? "video" : "image", kind == 4 ? "deleted" : "ready",
                 kind == 3 ? "upload" : "");
      if (kind == 1)
        Exec(
            "UPDATE resource_versions_v2 SET asset_library_synced_at = now() WHERE "
            "resource_id = ? AND version_id = ?",
            r, v);
      if (kind == 2)
        Exec(
            "UPDATE resource_versions_v2 SET asset_library_state = 'pending' WHERE "
            "resource_id = ? AND version_id = ?",
            r, v);
      if (kind == 0 || kind == 3 || kind == 5) eligible.insert({p, r, v});
    }
    return eligible;
  }

  std::set<Key> KeysOf(const std::vector<LibraryResourceVersionPO>& rows) {
    std::set<Key> keys;
    for (const LibraryResourceVersionPO& v : rows)
      keys.insert({v.ProjectID, v.ResourceID, v.VersionID});
    return keys;
  }
};

TEST_F(LibraryVersionsTest, EnsureIngestColumnsIsOneStatement) {
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureAssetLibraryIngestColumns(db, ctx_));
  // The columns in one statement; the claim's index, built by the fixture's set-up, is found valid
  // and left as it is.
  ASSERT_EQ(statements_.Sent(), 2u);
  EXPECT_TRUE(statements_.Sql()[0].starts_with("ALTER TABLE resource_versions_v2"));
  // The catalog prints the stored definition, so CONCURRENTLY and IF NOT EXISTS are gone and the
  // casts are PostgreSQL's own. The appended indisvalid becomes the text true; a concurrent build
  // that failed would leave the index present but end this string in false.
  EXPECT_EQ(
      One<std::string>("SELECT pg_get_indexdef(i.indexrelid) || ':' || i.indisvalid FROM "
                       "pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE c.relname = "
                       "'idx_resource_versions_v2_asset_library_due'"),
      "CREATE INDEX idx_resource_versions_v2_asset_library_due ON public.resource_versions_v2 "
      "USING btree (asset_library_state, asset_library_next_at) WHERE "
      "((asset_library_state)::text = 'pending'::text):true");
  // COALESCE is needed because concatenating a NULL default would make the whole string NULL and
  // hide the type and nullability from the comparison.
  EXPECT_EQ(One<std::string>("SELECT data_type || ':' || is_nullable || ':' || "
                             "COALESCE(column_default, '') FROM information_schema.columns WHERE "
                             "table_name = 'resource_versions_v2' AND column_name = "
                             "'asset_library_attempts'"),
            "smallint:NO:0");
  EXPECT_EQ(One<int64_t>("SELECT character_maximum_length FROM information_schema.columns WHERE "
                         "table_name = 'resource_versions_v2' AND column_name = "
                         "'asset_library_canonical'"),
            255);
}

TEST_F(LibraryVersionsTest, ProjectPagesCoverEveryEligibleRowOnce) {
  std::set<Key> all = Seed(1200, {"pA"});
  std::set<Key> want;
  for (const Key& k : all) want.insert(k);
  // Only "image"/"video" of any origin count here; the project list ignores type and origin.
  std::vector<Key> seen;
  std::string after_r, after_v;
  // The bound keeps a cursor that does not advance from looping forever: 100 pages of 37 hold 3700
  // rows, more than the 1200 that Seed can add, so a correct listing reaches the empty page first.
  for (int pages = 0; pages < 100; ++pages) {
    Result<std::vector<LibraryResourceVersionPO>> page =
        ListProjectResourceVersionsForLibrary(db, ctx_, "pA", after_r, after_v, 37);
    ZELNOR_ASSERT_OK(page);
    if (page->empty()) break;
    for (const LibraryResourceVersionPO& v : *page) {
      seen.push_back({v.ProjectID, v.ResourceID, v.VersionID});
      EXPECT_EQ(v.WorkspaceID, "ws1");
    }
    // The next page starts strictly after this pair. Both parts are needed, since one resource may
    // have up to nine versions and a page can end between two of them.
    after_r = page->back().ResourceID;
    after_v = page->back().VersionID;
  }
  EXPECT_EQ(std::set<Key>(seen.begin(), seen.end()), want);
  EXPECT_EQ(seen.size(), want.size());
  // Limits outside 1..500 fall back to 200 and are not clamped, so 501 gives 200 rows and not 500.
  for (int limit : {0, -1, 501}) {
    SCOPED_TRACE(limit);
    Result<std::vector<LibraryResourceVersionPO>> page =
        ListProjectResourceVersionsForLibrary(db, ctx_, "pA", "", "", limit);
    ZELNOR_ASSERT_OK(page);
    EXPECT_EQ(page->size(), std::min<size_t>(200, want.size()));
  }
  // With 200 or fewer eligible rows the minimum above would be the full count, and the fallback
  // limit would go untested.
  ASSERT_GT(want.size(), 200u);
  // Only the version cursor set: the pair cursor with an empty resource id in front.
  AddVersion("", "a", "pA", "");
  // Of the two rows with an empty resource id, the cursor ("", "m") passes over a and stops before
  // z. The seeded ids start with r and sort after the empty string, so the page is z plus all of
  // want; that total has to stay within the limit of 500 if the seed size is changed.
  AddVersion("", "z", "pA", "");
  Result<std::vector<LibraryResourceVersionPO>> page =
      ListProjectResourceVersionsForLibrary(db, ctx_, "pA", "", "m", 500);
  ZELNOR_ASSERT_OK(page);
  ASSERT_FALSE(page->empty());
  EXPECT_EQ(page->front().ResourceID, "");
  EXPECT_EQ(page->front().VersionID, "z");
  EXPECT_EQ(page->size(), want.size() + 1);
  // A blank project id lists nothing and sends nothing.
  statements_.Clear();
  page = ListProjectResourceVersionsForLibrary(db, ctx_, "", "", "", 10);
  ZELNOR_ASSERT_OK(page);
  EXPECT_TRUE(page->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(LibraryVersionsTest, UnsyncedPagesOverSeveralProjects) {
  // Project pC shares ws1 with pA but is not asked for, so its rows would expose a listing that
  // selects by workspace instead of by project.
  std::set<Key> all = Seed(500, {"pA", "pB", "pC"});
  std::set<Key> want;
  for (const Key& k : all) {
    if (std::get<0>(k) != "pC") want.insert(k);
  }
  // Origins: NULL and "upload" are listed, built-in garments are not.
  AddVersion("g1", "v1", "pA", "", "", "image", "ready", "system_garment");
  std::vector<Key> seen;
  std::string ap, ar, av;
  for (int pages = 0; pages < 100; ++pages) {
    Result<std::vector<LibraryResourceVersionPO>> page = ListAssetLibraryUnsyncedResources(
        db, ctx_, {"pA", "pB", ""}, {"image", "video"}, ap, ar, av, 41);
    ZELNOR_ASSERT_OK(page);
    if (page->empty()) break;
    for (const LibraryResourceVersionPO& v : *page) {
      seen.push_back({v.ProjectID, v.ResourceID, v.VersionID});
      EXPECT_EQ(v.WorkspaceID, v.ProjectID == "pA" ? "ws1" : "ws2");
    }
    ap = page->back().ProjectID;
    ar = page->back().ResourceID;
    av = page->back().VersionID;
  }
  EXPECT_EQ(std::set<Key>(seen.begin(), seen.end()), want);
  EXPECT_EQ(seen.size(), want.size());

  struct Case {
    const char* name;
    std::vector<std::string> projects, types;
    int limit;
    size_t at_most;
  };
  for (const Case& c :
       {Case{"no projects", {}, {"image"}, 10, 0}, Case{"no types", {"pA"}, {}, 10, 0},
        Case{"zero limit", {"pA", "pB"}, {"image", "video"}, 0, 200},
        Case{"negative limit", {"pA", "pB"}, {"image", "video"}, -1, 200},
        Case{"past the cap", {"pA", "pB"}, {"image", "video"}, 501, 200}}) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Result<std::vector<LibraryResourceVersionPO>> page =
        ListAssetLibraryUnsyncedResources(db, ctx_, c.projects, c.types, "", "", "", c.limit);
    ZELNOR_ASSERT_OK(page);
    EXPECT_EQ(page->size(), std::min(c.at_most, want.size()));
    if (c.at_most == 0) {
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  // The garment is the first candidate after this cursor, since v1 sorts after the empty version
  // and g1 before the seeded r ids. If the origin filter let it through, it would be on this page.
  Result<std::vector<LibraryResourceVersionPO>> garments =
      ListAssetLibraryUnsyncedResources(db, ctx_, {"pA"}, {"image"}, "pA", "g1", "", 500);
  ZELNOR_ASSERT_OK(garments);
  for (const LibraryResourceVersionPO& v : *garments) EXPECT_NE(v.ResourceID, "g1");
}

TEST_F(LibraryVersionsTest, ResolutionFailureReturnsNoRows) {
  // r1 resolves to ws1 without trouble, yet the call must not return it: the bad r2 on the same
  // page fails the whole read.
  AddVersion("r1", "v1", "pA", "");
  AddVersion("r2", "v1", "pA", "ws2");  // conflicts with its project's workspace
  Result<std::vector<LibraryResourceVersionPO>> page =
      ListProjectResourceVersionsForLibrary(db, ctx_, "pA", "", "", 10);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().Is(workspaceownership::ErrConflict));
  AddVersion("r3", "v1", "gone", "");
  Result<std::optional<LibraryResourceVersionPO>> one =
      GetLibraryResourceVersion(db, ctx_, "r3", "v1");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Text(), "resource project ownership row is missing");
}

TEST_F(LibraryVersionsTest, GetAndMarkSynced) {
  AddVersion("r1", "v1", "pB", "", "", "image", "deleted");
  Result<std::optional<LibraryResourceVersionPO>> got =
      GetLibraryResourceVersion(db, ctx_, "r1", "v1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Status, "deleted");
  EXPECT_EQ((*got)->WorkspaceID, "ws2");
  EXPECT_FALSE((*got)->ResourceFrom.has_value());
  EXPECT_FALSE((*got)->AssetLibrarySyncedAt.has_value());
  // Moving the clock first means that a timestamp written earlier from it cannot pass the two
  // checks below.
  clock_.Advance(seconds(9));
  ZELNOR_ASSERT_OK(MarkAssetLibraryResourceSynced(db, ctx_, "r1", "v1"));
  got = GetLibraryResourceVersion(db, ctx_, "r1", "v1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->AssetLibrarySyncedAt, clock_.StoredNow());
  EXPECT_EQ((*got)->UpdatedAt, clock_.StoredNow());
  ZELNOR_EXPECT_OK(MarkAssetLibraryResourceSynced(db, ctx_, "nope", "v1"));
  got = GetLibraryResourceVersion(db, ctx_, "nope", "v1");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST_F(LibraryVersionsTest, Tombstones) {
  struct Case {
    const char* name;
    std::string project, thread, public_id, legacy, status;
    bool want;
  };
  const std::vector<Case> cases = {
      {"public id", "", "", "ws1", "", "ready", true},
      {"legacy id mapped to the workspace", "", "", "", "legacy-1", "ready", true},
      {"legacy id mapped elsewhere", "", "", "", "legacy-2", "ready", false},
      {"public id of another workspace", "", "", "ws2", "", "ready", false},
      {"project-owned", "pA", "", "ws1", "", "ready", false},
      {"thread-owned", "", "t1", "ws1", "", "ready", false},
      {"already deleted", "", "", "ws1", "", "deleted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM resource_versions_v2");
    AddVersion("r1", "v1", c.project, c.public_id, c.legacy, "image", c.status);
    // v2 would itself qualify for the tombstone and shares r1, so it exposes an update that leaves
    // out the version id.
    AddVersion("r1", "v2", "", "ws1");  // a neighbour that must not change
    // Cases without a thread store an empty string here, and the first two still expect true, so
    // an empty thread id counts as no thread.
    Exec("UPDATE resource_versions_v2 SET thread_id = ? WHERE version_id = 'v1'", c.thread);
    // After this second no earlier reading of the clock equals now, which makes the updated_at
    // check say whether this tombstone wrote the row.
    clock_.Advance(seconds(1));
    Result<bool> done = TombstoneWorkspaceResourceVersion(db, ctx_, "ws1", "r1", "v1");
    ZELNOR_ASSERT_OK(done);
    EXPECT_EQ(*done, c.want);
    EXPECT_EQ(One<std::string>("SELECT status FROM resource_versions_v2 WHERE version_id = 'v1'"),
              c.want ? "deleted" : c.status);
    EXPECT_EQ(One<bool>("SELECT updated_at = ? FROM resource_versions_v2 WHERE version_id = 'v1'",
                        clock_.StoredNow()),
              c.want);
    EXPECT_EQ(One<std::string>("SELECT status FROM resource_versions_v2 WHERE version_id = 'v2'"),
              "ready");
    // A second tombstone reports false.
    done = TombstoneWorkspaceResourceVersion(db, ctx_, "ws1", "r1", "v1");
    ZELNOR_ASSERT_OK(done);
    EXPECT_FALSE(*done);
  }
  statements_.Clear();
  Result<bool> empty = TombstoneWorkspaceResourceVersion(db, ctx_, "", "r1", "v1");
  ZELNOR_ASSERT_OK(empty);
  EXPECT_FALSE(*empty);
  // The leading space makes the id malformed, which is an error and not a false. The count below
  // covers the empty id as well, as nothing clears it in between.
  Result<bool> bad = TombstoneWorkspaceResourceVersion(db, ctx_, " bad", "r1", "v1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(workspaceownership::ErrWorkspaceSelectionInvalid));
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(LibraryVersionsTest, ADoneContextSendsNoStatement) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  // Both helpers reduce success to the nil Error, so results of different types fit one table and
  // an operation that ignored its context fails with the text "no error".
  auto err = [](const auto& r) { return r.has_value() ? Error() : r.error(); };
  auto st = [](const Status& s) { return s.ok() ? Error() : s.error(); };
  const std::vector<std::pair<const char*, std::function<Error(const Context&)>>> ops = {
      {"ensure", [&](const Context& c) { return st(EnsureAssetLibraryIngestColumns(db, c)); }},
      {"project page",
       [&](const Context& c) {
         return err(ListProjectResourceVersionsForLibrary(db, c, "pA", "", "", 5));
       }},
      {"get", [&](const Context& c) { return err(GetLibraryResourceVersion(db, c, "r", "v")); }},
      {"unsynced",
       [&](const Context& c) {
         return err(ListAssetLibraryUnsyncedResources(db, c, {"pA"}, {"image"}, "", "", "", 5));
       }},
      {"mark",
       [&](const Context& c) { return st(MarkAssetLibraryResourceSynced(db, c, "r", "v")); }},
      {"tombstone",
       [&](const Context& c) {
         return err(TombstoneWorkspaceResourceVersion(db, c, "ws1", "r", "v"));
       }},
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
