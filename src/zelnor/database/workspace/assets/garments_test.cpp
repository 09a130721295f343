/*
 * Runs the garment operations against a PostgreSQL session, with a clock the tests can move and a
 * record of the statements sent. The fixture creates the table before each test and then clears
 * that record, so the counts cover only what the test itself does. The tests look at three things:
 * the set-up of the table, the life of a garment from creation through deletion and restoring, and
 * calls made with a context that is already done.
 */
#include "zelnor/database/workspace/assets/garments.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"

namespace zelnor::database {
namespace {

class GarmentStoreTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or a fatal failure in the base set-up only returns from that function, so it has to
    // be checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    db = Database(db_, false);
    Status st = EnsureGarmentAssetTable(db);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }

  // The offset at, in seconds from the clock's present time, gives each row its own creation time,
  // so the list order is fixed without moving the clock. The status is checked with an EXPECT
  // because a fatal assertion cannot be used in a function that returns a value.
  GarmentAssetPO Create(const std::string& id, const std::string& status, int at) {
    GarmentAssetPO g;
    g.GarmentID = id;
    g.Name = "garment " + id;
    g.Slot = "top";
    g.Status = status;
    g.ImageKey = "img/" + id;
    g.ResourceID = "res-" + id;
    g.CreatedAt = clock_.Now().Add(std::chrono::seconds(at));
    Status st = CreateGarmentAsset(db, ctx_, &g);
    ZELNOR_EXPECT_OK(st);
    return g;
  }

  std::vector<std::string> Listed(bool include_disabled) {
    Result<std::vector<GarmentAssetPO>> rows = ListGarmentAssets(db, ctx_, include_disabled);
    ZELNOR_EXPECT_OK(rows);
    std::vector<std::string> ids;
    // A failed list has already been reported above; the fallback vector keeps the loop from
    // reading a value that is not there.
    for (const GarmentAssetPO& g : rows.value_or(std::vector<GarmentAssetPO>{})) {
      ids.push_back(g.GarmentID);
    }
    return ids;
  }

  const Context ctx_ = Context::Background();
  Database db;
};

// The table under test is the one the fixture made, so the index check covers the creating path
// and the later call the path for an existing table.
TEST_F(GarmentStoreTest, SetupCreatesOnceAndNeverAlters) {
  Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "garment_assets");
  ZELNOR_ASSERT_OK(indexes);
  std::vector<std::string> names;
  for (const orm::IndexInfo& i : *indexes) {
    if (!i.primary) names.push_back(i.name);
  }
  // The comparison depends on order: the names must come back sorted as written here.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "idx_garment_assets_deleted_at", "idx_garment_assets_resource_id",
                       "idx_garment_assets_slot", "idx_garment_assets_status"}));

  // An existing table that lacks a column of the record is left as it is.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ALTER TABLE garment_assets DROP COLUMN thumbnail_key"));
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureGarmentAssetTable(db));
  EXPECT_EQ(statements_.Sent(), 1u);  // the table probe
  Result<bool> has = db_.HasColumn(ctx_, "garment_assets", "thumbnail_key");
  ZELNOR_ASSERT_OK(has);
  EXPECT_FALSE(*has);
}

TEST_F(GarmentStoreTest, ListGetUpdateAndSoftDelete) {
  Create("old", "active", 0);
  Create("new", "active", 5);
  Create("off", "disabled", 3);
  Create("gone", "active", 9);
  ZELNOR_ASSERT_OK(SoftDeleteGarmentAsset(db, ctx_, "gone"));

  struct Case {
    bool include_disabled;
    std::vector<std::string> want;
  };
  // Creation offsets are new 5, off 3 and old 0, hence that order. The deleted garment has offset
  // 9 and would head both lists if the deleted_at condition were lost.
  for (const Case& c : {Case{false, {"new", "old"}}, Case{true, {"new", "off", "old"}}}) {
    EXPECT_EQ(Listed(c.include_disabled), c.want) << c.include_disabled;
  }

  Result<std::optional<GarmentAssetPO>> got = GetGarmentAssetByID(db, ctx_, "gone");
  // Two layers are checked: the outer one says the query worked, the inner one whether a garment
  // was found.
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());  // the row exists, soft-deleted
  got = GetGarmentAssetByID(db, ctx_, "missing");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());

  // Unknown ids change nothing and are no error.
  GarmentAssetPO ghost;
  ghost.GarmentID = "missing";
  ZELNOR_EXPECT_OK(UpdateGarmentAsset(db, ctx_, &ghost));
  ZELNOR_EXPECT_OK(SoftDeleteGarmentAsset(db, ctx_, "missing"));
  EXPECT_EQ(Listed(true), (std::vector<std::string>{"new", "off", "old"}));

  // The update writes status and deleted_at from the record: it restores a deleted garment.
  clock_.Advance(std::chrono::seconds(60));
  // DeletedAt stays unset in this record, and that is what brings the garment back. The clock
  // moved 60 seconds beforehand, so the UpdatedAt check below cannot pass on the time left by the
  // deletion.
  GarmentAssetPO back;
  back.GarmentID = "gone";
  back.Name = "back";
  back.Slot = "shoes";
  back.Status = "active";
  back.ImageKey = "img/back";
  back.ThumbnailKey = "thumb/back";
  back.ResourceID = "res-back";
  ZELNOR_ASSERT_OK(UpdateGarmentAsset(db, ctx_, &back));
  got = GetGarmentAssetByID(db, ctx_, "gone");
  ASSERT_TRUE(got.has_value() && got->has_value());
  const GarmentAssetPO& g = **got;
  EXPECT_EQ(g.Name, "back");
  EXPECT_EQ(g.Slot, "shoes");
  EXPECT_EQ(g.ThumbnailKey, std::optional<std::string>("thumb/back"));
  EXPECT_EQ(g.ResourceID, "res-back");
  EXPECT_FALSE(g.DeletedAt.has_value());
  EXPECT_TRUE(g.UpdatedAt.Equal(clock_.StoredNow()));

  ZELNOR_ASSERT_OK(SoftDeleteGarmentAsset(db, ctx_, "old"));
  // Queries the table directly, since GetGarmentAssetByID would hide the deleted row. The lambda
  // joins the status and the rows into one Result.
  Result<std::vector<GarmentAssetPO>> raw = [&] {
    std::vector<GarmentAssetPO> rows;
    Status st = db_.Model<GarmentAssetPO>().Where("garment_id = 'old'").Find(ctx_, &rows);
    return st.ok() ? Result<std::vector<GarmentAssetPO>>(rows) : Fail(st.error());
  }();
  ASSERT_TRUE(raw.has_value() && raw->size() == 1);
  EXPECT_EQ((*raw)[0].Status, "deleted");
  ASSERT_TRUE((*raw)[0].DeletedAt.has_value());
  // Equal times show that the deletion read the clock once for both columns.
  EXPECT_TRUE((*raw)[0].DeletedAt->Equal((*raw)[0].UpdatedAt));
}

TEST_F(GarmentStoreTest, ADoneContextSendsNoStatement) {
  Create("g", "active", 0);
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline lies one millisecond in the past, so the context has expired from the start and
  // the test needs no waiting.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  // Both helpers reduce an outcome to an Error, nil on success, so operations with different
  // return types fit one table and an unexpected success shows up as "no error".
  auto err = [](const auto& r) { return r.has_value() ? Error() : r.error(); };
  auto st = [](const Status& s) { return s.ok() ? Error() : s.error(); };
  const std::vector<std::pair<const char*, std::function<Error(const Context&)>>> ops = {
      {"create",
       [&](const Context& c) {
         // This id is in no row, so a create that got through would add "h" to the final list.
         GarmentAssetPO g;
         g.GarmentID = "h";
         return st(CreateGarmentAsset(db, c, &g));
       }},
      {"update",
       [&](const Context& c) {
         GarmentAssetPO g;
         g.GarmentID = "g";
         return st(UpdateGarmentAsset(db, c, &g));
       }},
      {"get", [&](const Context& c) { return err(GetGarmentAssetByID(db, c, "g")); }},
      {"list", [&](const Context& c) { return err(ListGarmentAssets(db, c, true)); }},
      {"delete", [&](const Context& c) { return st(SoftDeleteGarmentAsset(db, c, "g")); }},
  };
  for (const auto& [name, call] : ops) {
    // Five operations with two contexts each make ten calls, and each must report the reason of
    // its own context.
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      // Cleared before each call so that a statement sent by one operation is not counted against
      // the next.
      statements_.Clear();
      Error e = call(ctx);
      EXPECT_TRUE(e.Is(want)) << (e.IsNil() ? "no error" : e.Text());
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  // Listed uses ctx_, which cancelling the derived context leaves usable. A create that got
  // through would add "h" here, and a delete would remove "g".
  EXPECT_EQ(Listed(true), (std::vector<std::string>{"g"}));
}

}  // namespace
}  // namespace zelnor::database
