/*
 * Runs the storage address lookups and uploads against a Postgres session with two seeded
 * resources, one in the legacy table and one in a fake resource store. Most tests use two handles
 * on the same database, one reading through the store and one reading the legacy table, so a wrong
 * route shows up as a wrong id. Recorded store calls and counted statements prove when nothing was
 * sent. The test of ObjectStorageKey needs no database.
 */
#include "zelnor/database/workspace/resources/storage_paths.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/resourcestore/fake_resource_store_testing.h"
#include "tests/support/status_matchers.h"
#include "zelnor/common/projectupload/projectupload.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/resources/records.h"
#include "zelnor/database/workspace/resources/resources.h"
#include "zelnor/database/workspace/resources/storage_paths_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Seeds l1 in the legacy table and v1 in the fake store. They share thread, project and user, so
// those restrictions cannot tell them apart; only the address and the route can.
class StoragePathTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE((db_.AutoMigrate<ResourcePO>(ctx_).ok()));
    ZELNOR_ASSERT_OK(testsupport::FakeResourceStore::CreateTables(ctx_, db_));
    // The legacy table has one address column, path.
    ResourcePO legacy;
    legacy.ResourceID = "l1";
    legacy.ThreadID = "t1";
    legacy.ProjectID = "p1";
    legacy.UserID = 1;
    // The address looks like an object key but sits in path, so without a proxy both NAS and OSS
    // lookups can find it.
    legacy.Path = "media/key.png";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &legacy));
    // The tag becomes the prefix of each recorded call, as in "v2 GetResourcesByStoragePaths ...".
    store_ = testsupport::NewFakeResourceStore(db_, {.tag = "v2"});
    proxied_ = Database(db_, false);
    proxied_.SetVersionWriter(store_);
    proxied_.SetReadProxy(store_);
    // This handle has a writer but no read proxy, which is what sends its lookups to the legacy
    // table.
    writeOnly_ = Database(db_, false);
    writeOnly_.SetVersionWriter(store_);
    ResourcePO v;
    v.ResourceID = "v1";
    v.ThreadID = "t1";
    v.ProjectID = "p1";
    v.UserID = 1;
    v.Path = "/nas/v1.png";
    v.OSSKey = "media/v1.png";
    // Written through the store, so v1 never becomes visible to writeOnly_ lookups.
    ZELNOR_ASSERT_OK(CreateResource(proxied_, ctx_, v));
    // Drops the call made by seeding, so that a test sees only its own calls.
    store_->ClearCalls();
  }

  const Context ctx_ = Context::Background();
  std::shared_ptr<testsupport::FakeResourceStore> store_;
  Database proxied_;
  Database writeOnly_;
};

// Folds id, miss and error into one string, so a table row can state any outcome as plain text.
std::string IDOrError(const Result<ResourcePO>& r) {
  if (!r) return r.error().Is(orm::ErrRecordNotFound) ? "<not found>" : r.error().Text();
  return r->ResourceID;
}

TEST_F(StoragePathTest, UnsupportedFieldsAndEmptyAddressesSendNothing) {
  struct Case {
    std::string field;
    std::vector<std::string> paths;
    std::string want;
  };
  // The first rows vary case, blanks and characters that %q must escape. The row with an empty
  // field and no paths expects the field error, which pins the field check ahead of the address
  // check. The last three rows use valid fields with zero usable addresses or more than one.
  const std::vector<Case> cases = {
      {"NAS_PATH", {"/nas/v1.png"}, R"(unsupported resource path field "NAS_PATH")"},
      {"Oss_Key", {"x"}, R"(unsupported resource path field "Oss_Key")"},
      {"nas_path ", {"x"}, R"(unsupported resource path field "nas_path ")"},
      {"a\t\"b\"\\", {"x"}, R"(unsupported resource path field "a\t\"b\"\\")"},
      {"", {}, R"(unsupported resource path field "")"},
      {"nas_path", {""}, "<not found>"},
      {"oss_key", {}, "<not found>"},
      {"nas_path", {"a", "b"}, "<not found>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    for (const Database* d : {&writeOnly_, &proxied_}) {
      statements_.Clear();
      LegacyResourceFilter f;
      f.Paths = c.paths;
      EXPECT_EQ(IDOrError(getResourceByStoragePath(*d, ctx_, c.field, f)), c.want);
      // Only the bad fields are tried on the list lookup. With a valid field the address "x" would
      // be a real search and would send a statement.
      if (c.want != "<not found>") {
        Result<std::vector<ResourcePO>> list =
            getResourcesByStoragePaths(*d, ctx_, c.field, "p1", {"x"});
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().Text(), c.want);
      }
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  for (const Database* d : {&writeOnly_, &proxied_}) {
    statements_.Clear();
    EXPECT_EQ(IDOrError(GetResourceByNASPath(*d, ctx_, "")), "<not found>");
    EXPECT_EQ(IDOrError(GetResourceByThreadIDAndOSSKey(*d, ctx_, "t1", "")), "<not found>");
    Result<std::vector<ResourcePO>> none =
        GetResourcesByProjectIDAndNASPaths(*d, ctx_, "p1", {"", ""});
    ZELNOR_ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // Checked once at the end, because the store's calls are not cleared between cases.
  EXPECT_TRUE(store_->Calls().empty());
}

TEST_F(StoragePathTest, LookupsRouteLikeEveryRead) {
  struct Case {
    const char* name;
    std::function<Result<ResourcePO>(const Database&)> read;
    std::string legacy, proxied;
  };
  // Each row gives the expected id without and with the proxy. No row expects the same id from
  // both, and a proxy miss stays a miss: "media/key.png" gives l1 on the legacy table and nothing
  // through the proxy.
  const std::vector<Case> cases = {
      {"OSS key matches path on the legacy table",
       [&](const Database& d) { return GetResourceByOSSKey(d, ctx_, "media/key.png"); }, "l1",
       "<not found>"},
      {"OSS key through the proxy",
       [&](const Database& d) { return GetResourceByOSSKey(d, ctx_, "media/v1.png"); },
       "<not found>", "v1"},
      {"NAS path", [&](const Database& d) { return GetResourceByNASPath(d, ctx_, "/nas/v1.png"); },
       "<not found>", "v1"},
      {"thread restriction",
       [&](const Database& d) {
         return GetResourceByThreadIDAndNASPath(d, ctx_, "t2", "/nas/v1.png");
       },
       "<not found>", "<not found>"},
      {"project and OSS key",
       [&](const Database& d) {
         return GetResourceByProjectIDAndOSSKey(d, ctx_, "p1", "media/key.png");
       },
       "l1", "<not found>"},
      {"project and NAS path",
       [&](const Database& d) {
         return GetResourceByProjectIDAndNASPath(d, ctx_, "p1", "/nas/v1.png");
       },
       "<not found>", "v1"},
      {"user and NAS path",
       [&](const Database& d) {
         // A NAS lookup finds an address shaped like an object key, since the legacy search
         // ignores which field was asked for.
         return GetResourceByUserIDAndNASPath(d, ctx_, 1, "media/key.png");
       },
       "l1", "<not found>"},
      {"other user and OSS key",
       [&](const Database& d) { return GetResourceByUserIDAndOSSKey(d, ctx_, 2, "media/v1.png"); },
       "<not found>", "<not found>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IDOrError(c.read(writeOnly_)), c.legacy);
    EXPECT_EQ(IDOrError(c.read(proxied_)), c.proxied);
  }
}

TEST_F(StoragePathTest, ListLookupsDropEmptyAndRepeatedAddresses) {
  Result<std::vector<ResourcePO>> got = GetResourcesByProjectIDAndNASPaths(
      proxied_, ctx_, "p1", {"", "/nas/v1.png", "B", "/nas/v1.png"});
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  // The recorded call shows what reached the store: the blank and the repeat are gone and
  // first-seen order is kept. "B" was searched for but matches nothing, hence one result from two
  // addresses.
  EXPECT_EQ(store_->Calls(),
            std::vector<std::string>{"v2 GetResourcesByStoragePaths nas_path /nas/v1.png,B"});
  got = GetResourcesByProjectIDAndOSSKeys(writeOnly_, ctx_, "p1", {"media/key.png", ""});
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  // The Legacy mark confirms that the record came from the old table.
  EXPECT_TRUE((*got)[0].Legacy);
  // The project is always part of the filter, also when empty.
  got = GetResourcesByProjectIDAndOSSKeys(writeOnly_, ctx_, "", {"media/key.png"});
  ZELNOR_ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
}

TEST(ObjectStorageKeyTest, KeyOrTrimmedPath) {
  struct Case {
    std::string oss, path, want;
  };
  // The first row shows a usable key winning over the path, the fourth a key of blanks counting as
  // empty. A path of slashes alone ends as an empty string, not as "/".
  const std::vector<Case> cases = {
      {"  media/a.png  ", "/nas/x", "media/a.png"},
      {"/abs/key", " //one/two/ ", "one/two"},
      {"", "/nas/x.png", "nas/x.png"},
      {"   ", "x", "x"},
      {"", "", ""},
      {"", "///", ""},
  };
  for (const Case& c : cases) {
    ResourcePO r;
    r.OSSKey = c.oss;
    r.Path = c.path;
    EXPECT_EQ(ObjectStorageKey(r), c.want) << c.oss << " | " << c.path;
  }
}

TEST_F(StoragePathTest, UploadsTakeTheContextIDAndFallBackOnAUniqueViolation) {
  // The fixed id makes every upload with this context ask for "up-1"; ctx_ carries none, so
  // uploads with it get generated ids.
  const Context c = common::projectupload::WithResourceID(ctx_, "up-1");
  using Upload =
      Result<ResourcePO> (*)(const Database&, const Context&, const std::string&, int64_t,
                             const std::string&, const std::string&, const std::string&);
  Result<ResourcePO> first = UserUploadVideo(proxied_, c, "t5", 9, "/nas/u.mp4", "u", "p5");
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(first->ResourceID, "up-1");
  EXPECT_EQ(first->ResourceType, "video");
  EXPECT_EQ(first->ResourceFrom, "user_upload");
  EXPECT_EQ(first->UserID, 9);
  EXPECT_EQ(first->ProjectID, "p5");
  // The same id and path again: the stored resource, no error.
  Result<ResourcePO> again = UserUploadImage(proxied_, c, "t5", 9, "/nas/u.mp4", "u", "p5");
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(again->ResourceID, "up-1");
  // The image upload returned the stored video, so the second write changed nothing.
  EXPECT_EQ(again->ResourceType, "video");

  const struct {
    Upload upload;
    const char* type;
  } kinds[] = {{UserUploadImage, "image"},
               {UserUploadAudio, "audio"},
               {UserUploadVideo, "video"},
               {UserUploadFile, "file"}};
  // Each kind gets its own path in the thread; a shared path would hit the unique constraint and
  // return the first kind for all of them.
  for (const auto& k : kinds) {
    Result<ResourcePO> r =
        k.upload(proxied_, ctx_, "t6", 1, std::string("/nas/") + k.type, "n", "p");
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->ResourceType, k.type);
    EXPECT_EQ(r->ResourceID.size(), 36u);
  }

  // A write that fails for another reason keeps its error even though the path exists.
  const Error full = Errorf("disk full");
  // The path is already stored in t5, so falling back on just any error would turn this failure
  // into a success and the test would catch it.
  store_->FailOperation("WriteVersion", full);
  Result<ResourcePO> failed = UserUploadVideo(proxied_, c, "t5", 9, "/nas/u.mp4", "u", "p5");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(full));
  // An empty error removes the injected failure.
  store_->FailOperation("WriteVersion", Error());

  // With neither writer nor proxy set, the upload fails at the write, and that error must come
  // through unchanged.
  Database none(db_, false);
  Result<ResourcePO> unconfigured = UserUploadFile(none, ctx_, "t5", 9, "/nas/z", "z", "p5");
  ASSERT_FALSE(unconfigured);
  EXPECT_TRUE(unconfigured.error().Is(ErrResourceVersionWriterNotConfigured));
}

// ctx_ holds no upload id, so the eight uploads bring different ids and collide on thread and
// path. One write wins and the other seven must return its resource.
TEST_F(StoragePathTest, ConcurrentUploadsOfOnePathShareOneResource) {
  constexpr int kUploads = 8;
  // Every slot starts as a failure, so an upload that never stored its result would fail the check
  // below.
  std::vector<Result<ResourcePO>> results(kUploads, Fail(Errorf("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own slot, so no lock is needed, and the results are read after all threads have joined.
    threads.emplace_back([&, i] {
      results[i] = UserUploadImage(proxied_, ctx_, "race", 4, "/nas/race.png", "race", "p7");
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> ids;
  for (const Result<ResourcePO>& r : results) {
    ZELNOR_ASSERT_OK(r);
    ids.insert(r->ResourceID);
  }
  EXPECT_EQ(ids.size(), 1u);
  // Equal ids alone would not show that the losing writes left nothing behind, so the stored rows
  // are counted directly, past the lookup code.
  Result<int64_t> rows = db_.Model<ResourceVersionV2Descriptor>()
                             .Where("thread_id = ? AND nas_path = ?", "race", "/nas/race.png")
                             .Count(ctx_);
  ZELNOR_ASSERT_OK(rows);
  EXPECT_EQ(*rows, 1);
}

}  // namespace
}  // namespace zelnor::database
