/*
 * Runs the folder and collection operations against a PostgreSQL database and checks the stored
 * rows, the schema and the behaviour under a finished context. The inherited fixture supplies the
 * database, the context, a clock that the tests move by hand and a record of the statements sent.
 * Tests write through the library functions and read back either through them or with plain SQL,
 * so a wrong row count shows up even when a read by key looks right.
 */
#include "zelnor/database/workspace/assetlibrary/library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/workspace/assetlibrary/assetlibrary_testing.h"

namespace zelnor::database {
namespace {

using std::chrono::seconds;

// Adds nothing to its base and just gives these tests a suite name of their own.
class AssetLibraryFoldersTest : public testsupport::AssetLibraryTest {};

TEST_F(AssetLibraryFoldersTest, TablesAndIndexesAsDeclared) {
  // The index names are looked up one at a time under a trace, so a failure names the index that
  // is absent.
  for (const char* index : {"uq_asset_library_folders", "uq_asset_library_collections",
                            "idx_asset_library_collections_kind", "uq_asset_library_migrations"}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(
        One<int64_t>("SELECT count(*) FROM pg_indexes WHERE indexname = ?", std::string(index)), 1);
  }
  // The full definition is compared because the enqueue's conflict clause names these same four
  // columns. It also shows that the index is unique and has no WHERE part, which that clause could
  // not match without repeating the condition.
  EXPECT_EQ(One<std::string>("SELECT indexdef FROM pg_indexes WHERE indexname = "
                             "'uq_asset_library_migrations'"),
            "CREATE UNIQUE INDEX uq_asset_library_migrations ON public.asset_library_migrations "
            "USING btree (kind, local_workspace_id, user_id, project_id)");
  EXPECT_EQ(One<int64_t>("SELECT character_maximum_length FROM information_schema.columns WHERE "
                         "table_name = 'asset_library_folders' AND column_name = 'folder_key'"),
            191);
  // Running it again changes nothing.
  ZELNOR_EXPECT_OK(EnsureAssetLibraryTables(db, ctx_));
}

TEST_F(AssetLibraryFoldersTest, FolderUpsertKeepsCreatedAt) {
  AssetLibraryFolderPO f;
  f.OstrandeWorkspaceID = "ws1";
  f.UserID = 7;
  f.FolderKey = "k";
  f.DirectoryID = "dir-1";
  f.AccessContext = "ctx-1";
  ZELNOR_ASSERT_OK(UpsertAssetLibraryFolder(db, ctx_, &f));
  const Time first = clock_.StoredNow();
  EXPECT_EQ(f.CreatedAt, first);
  // Time has to move between the two upserts; at the same instant an overwritten created_at would
  // look the same as a kept one.
  clock_.Advance(seconds(30));
  AssetLibraryFolderPO again = f;
  // Clears the id copied from the first row, so that the clash under test is on workspace, user
  // and folder key and not on the primary key.
  again.ID = 0;
  again.DirectoryID = "dir-2";
  again.AccessContext = "ctx-2";
  ZELNOR_ASSERT_OK(UpsertAssetLibraryFolder(db, ctx_, &again));

  Result<std::optional<AssetLibraryFolderPO>> got = GetAssetLibraryFolder(db, ctx_, "ws1", 7, "k");
  // Two levels are checked: the outer value says that the read succeeded, the inner one that a row
  // was found. The double dereferences below need both.
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->DirectoryID, "dir-2");
  EXPECT_EQ((*got)->AccessContext, "ctx-2");
  EXPECT_EQ((*got)->CreatedAt, first);
  EXPECT_EQ((*got)->UpdatedAt, clock_.StoredNow());
  // One row in the table shows that the second upsert updated the first row and did not insert
  // beside it.
  EXPECT_EQ(One<int64_t>("SELECT count(*) FROM asset_library_folders"), 1);

  // Another user or key is another row; absent reads and deletes are quiet.
  Result<std::optional<AssetLibraryFolderPO>> none = GetAssetLibraryFolder(db, ctx_, "ws1", 8, "k");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // The first delete matches no row and still has to succeed. The second removes user 7's row,
  // which the count of zero confirms.
  ZELNOR_EXPECT_OK(DeleteAssetLibraryFolder(db, ctx_, "ws1", 8, "k"));
  ZELNOR_EXPECT_OK(DeleteAssetLibraryFolder(db, ctx_, "ws1", 7, "k"));
  EXPECT_EQ(One<int64_t>("SELECT count(*) FROM asset_library_folders"), 0);
}

TEST_F(AssetLibraryFoldersTest, CollectionUpsertOverwritesNamedColumnsOnly) {
  AssetLibraryCollectionPO c;
  c.OstrandeWorkspaceID = "ws1";
  c.UserID = 7;
  c.Kind = "avatar";
  c.DirectoryID = "dir-1";
  c.AccessContext = "a";
  c.Name = "first";
  c.AvatarID = "av1";
  ZELNOR_ASSERT_OK(UpsertAssetLibraryCollection(db, ctx_, &c));
  const Time first = clock_.StoredNow();
  clock_.Advance(seconds(5));
  AssetLibraryCollectionPO next = c;
  // As with the folder, the id is cleared so that the conflict arises on workspace, user and
  // directory id.
  next.ID = 0;
  next.Kind = "custom";
  next.AccessContext = "b";
  next.Name = "second";
  // An empty avatar id must replace "av1": the upsert writes the column whatever its value and
  // does not treat empty as "leave unchanged".
  next.AvatarID = "";
  ZELNOR_ASSERT_OK(UpsertAssetLibraryCollection(db, ctx_, &next));
  Result<std::optional<AssetLibraryCollectionPO>> got =
      GetAssetLibraryCollection(db, ctx_, "ws1", 7, "dir-1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Kind, "custom");
  EXPECT_EQ((*got)->AccessContext, "b");
  EXPECT_EQ((*got)->Name, "second");
  EXPECT_EQ((*got)->AvatarID, "");
  EXPECT_EQ((*got)->CreatedAt, first);
  EXPECT_EQ((*got)->UpdatedAt, clock_.StoredNow());
  ZELNOR_EXPECT_OK(DeleteAssetLibraryCollection(db, ctx_, "ws1", 7, "dir-1"));
  // The repeated delete finds nothing and must still report success.
  ZELNOR_EXPECT_OK(DeleteAssetLibraryCollection(db, ctx_, "ws1", 7, "dir-1"));
  got = GetAssetLibraryCollection(db, ctx_, "ws1", 7, "dir-1");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST_F(AssetLibraryFoldersTest, CollectionListPages) {
  std::vector<int64_t> ids;  // ascending
  for (int i = 0; i < 6; ++i) {
    AssetLibraryCollectionPO c;
    c.OstrandeWorkspaceID = "ws1";
    c.UserID = 7;
    // Kinds alternate: rows 0, 2 and 4 are "avatar" and rows 1, 3 and 5 are "custom".
    c.Kind = i % 2 == 0 ? "avatar" : "custom";
    c.DirectoryID = "dir-" + std::to_string(i);
    ZELNOR_ASSERT_OK(UpsertAssetLibraryCollection(db, ctx_, &c));
    // Relies on the upsert leaving the new row's id in c; the expected pages below are built from
    // these ids.
    ids.push_back(c.ID);
  }
  // User 8's row in the same workspace is inserted last. A list that lost its user filter would
  // put it at the top and fail the newest-first case.
  AssetLibraryCollectionPO other;
  other.OstrandeWorkspaceID = "ws1";
  other.UserID = 8;
  other.DirectoryID = "dir-x";
  ZELNOR_ASSERT_OK(UpsertAssetLibraryCollection(db, ctx_, &other));

  struct Case {
    const char* name;
    std::string kind;
    int64_t after;
    int limit;
    std::vector<int64_t> want;
  };
  // The second case passes ids[3], the last id of the first page, and expects to go on at ids[2],
  // so it covers both the order and the strict comparison. A negative after_id adds no bound,
  // which is why -5 still starts at the newest "custom" row, ids[5].
  const std::vector<Case> cases = {
      {"newest first", "", 0, 3, {ids[5], ids[4], ids[3]}},
      {"next page", "", ids[3], 3, {ids[2], ids[1], ids[0]}},
      {"kind", "avatar", 0, -1, {ids[4], ids[2], ids[0]}},
      {"negative after starts at the top", "custom", -5, 1, {ids[5]}},
      {"negative limit lists all", "", 0, -1, {ids[5], ids[4], ids[3], ids[2], ids[1], ids[0]}},
      {"zero limit lists none", "", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<AssetLibraryCollectionPO>> page =
        ListAssetLibraryCollections(db, ctx_, "ws1", 7, c.kind, c.after, c.limit);
    ZELNOR_ASSERT_OK(page);
    std::vector<int64_t> got;
    for (const AssetLibraryCollectionPO& p : *page) got.push_back(p.ID);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(AssetLibraryFoldersTest, ADoneContextSendsNoStatement) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // A deadline one millisecond in the past has already expired, so the test needs no sleep.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  // These two helpers bring results and statuses down to a plain Error, empty on success, so that
  // operations with different return types fit into one table.
  auto err = [](const auto& r) { return r.has_value() ? Error() : r.error(); };
  auto st = [](const Status& s) { return s.ok() ? Error() : s.error(); };
  AssetLibraryFolderPO f;
  AssetLibraryCollectionPO c;
  // The list call asks for 5 rows because a zero limit would return success before the context is
  // looked at. The upserts get rows with empty texts, which have to pass the text checks for the
  // context's error to come back.
  const std::vector<std::pair<const char*, std::function<Error(const Context&)>>> ops = {
      {"ensure", [&](const Context& x) { return st(EnsureAssetLibraryTables(db, x)); }},
      {"get folder",
       [&](const Context& x) { return err(GetAssetLibraryFolder(db, x, "w", 1, "k")); }},
      {"upsert folder", [&](const Context& x) { return st(UpsertAssetLibraryFolder(db, x, &f)); }},
      {"delete folder",
       [&](const Context& x) { return st(DeleteAssetLibraryFolder(db, x, "w", 1, "k")); }},
      {"upsert collection",
       [&](const Context& x) { return st(UpsertAssetLibraryCollection(db, x, &c)); }},
      {"get collection",
       [&](const Context& x) { return err(GetAssetLibraryCollection(db, x, "w", 1, "d")); }},
      {"list collections",
       [&](const Context& x) { return err(ListAssetLibraryCollections(db, x, "w", 1, "", 0, 5)); }},
      {"delete collection",
       [&](const Context& x) { return st(DeleteAssetLibraryCollection(db, x, "w", 1, "d")); }},
  };
  // Eight operations under two contexts make sixteen runs.
  for (const auto& [name, call] : ops) {
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      // Cleared before the call, so that the count below belongs to this run alone.
      statements_.Clear();
      Error e = call(ctx);
      EXPECT_TRUE(e.Is(want)) << (e.IsNil() ? "no error" : e.Text());
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

}  // namespace
}  // namespace zelnor::database
