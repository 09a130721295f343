/*
 * Exercises the parse batch operations against the fixture's database: creation and lookup, the
 * stale query, the map updates and the bulk failing of items. Rows go in through the create calls,
 * save one raw insert that needs a NULL status, and are read back through the lookup and list
 * calls or compared as whole-table dumps. Times are compared exactly, so the tests rely on the
 * fixture's clock standing still until they advance it. Where the number of statements matters,
 * the counter is cleared right before the call, because set-up sends statements too.
 */
#include "zelnor/database/operations/management/parse_batches.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/operations/management/management_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class ManagementParseBatchTest : public testsupport::ManagementTest {
 protected:
  // A zero created time leaves the stamping to the create call, and an absent start stays absent,
  // which the stale query treats as its own case. Operator 1 is the default because the lookups in
  // these tests ask as operator 1.
  void StoreBatch(const std::string& id, const std::string& status, Time created,
                  std::optional<Time> started = std::nullopt, int64_t operator_id = 1) {
    ManagementParseBatchPO b;
    b.BatchID = id;
    b.OperatorID = operator_id;
    b.Status = status;
    b.CreatedAt = created;
    b.StartedAt = started;
    Status st = CreateManagementParseBatch(ops_, ctx_, &b);
    ZELNOR_ASSERT_OK(st);
  }

  // Sets neither an id nor times, so the insert supplies them; a test that needs a given creation
  // time or message changes the item before storing it.
  ManagementParseItemPO Item(const std::string& batch, int64_t index, const std::string& status) {
    ManagementParseItemPO item;
    item.BatchID = batch;
    item.ItemIndex = index;
    item.Status = status;
    item.Input = "input " + std::to_string(index);
    return item;
  }

  // A failed listing is recorded as a test failure and yields an empty vector, so the value is not
  // read from an error.
  std::vector<ManagementParseItemPO> Items(const std::string& batch) {
    auto items = ListManagementParseItemsByBatch(ops_, ctx_, batch);
    ZELNOR_EXPECT_OK(items);
    return items.value_or(std::vector<ManagementParseItemPO>{});
  }
};

TEST_F(ManagementParseBatchTest, CreateBatchAndItems) {
  // An hour back, so a kept creation time cannot pass for a freshly stamped one.
  const Time earlier = clock_.StoredNow().Add(-hours(1));
  StoreBatch("kept", "queued", earlier);
  StoreBatch("stamped", "queued", Time());
  auto kept = GetManagementParseBatchForOperator(ops_, ctx_, 1, "kept");
  ZELNOR_ASSERT_OK(kept);
  EXPECT_TRUE(kept->CreatedAt.Equal(earlier));
  auto stamped = GetManagementParseBatchForOperator(ops_, ctx_, 1, "stamped");
  ZELNOR_ASSERT_OK(stamped);
  EXPECT_TRUE(stamped->CreatedAt.Equal(clock_.StoredNow()));
  // Another operator's batch is not found, like a missing one.
  for (auto [op, id] : {std::pair{int64_t{2}, "kept"}, std::pair{int64_t{1}, "missing"}}) {
    // The first pair has a real id under the wrong operator, the second the right operator with an
    // unknown id. Both must give the same error, so a caller cannot learn that another operator's
    // batch exists.
    auto r = GetManagementParseBatchForOperator(ops_, ctx_, op, id);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
  }
  // A repeated id is the unique violation.
  ManagementParseBatchPO again;
  // Only the id is set: batch_id alone is the primary key, so no other field has to match for the
  // conflict.
  again.BatchID = "kept";
  Status dup = CreateManagementParseBatch(ops_, ctx_, &again);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(orm::IsUniqueViolation(dup.error())) << dup.error().Text();

  // Items: one statement; one creation time for those without, one update time for all.
  std::vector<ManagementParseItemPO> items = {Item("kept", 2, "queued"), Item("kept", 1, "queued"),
                                              Item("kept", 1, "queued")};
  // This is the item with index 2, stored first but listed last, so it comes back as stored[2].
  // The two others share index 1, which the table allows.
  items[0].CreatedAt = earlier;
  clock_.Advance(minutes(5));
  // Drops the statements of the set-up from the count, so the expected 1 covers the three-row
  // insert alone.
  statements_.Clear();
  ZELNOR_ASSERT_OK(CreateManagementParseItems(ops_, ctx_, &items));
  EXPECT_EQ(statements_.Sent(), 1u);
  std::vector<ManagementParseItemPO> stored = Items("kept");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].ItemIndex, 1);
  EXPECT_EQ(stored[1].ItemIndex, 1);
  EXPECT_LT(stored[0].ID, stored[1].ID);  // equal index: id order
  EXPECT_EQ(stored[2].ItemIndex, 2);
  EXPECT_TRUE(stored[2].CreatedAt.Equal(earlier));
  for (const ManagementParseItemPO& item : stored) {
    EXPECT_TRUE(item.UpdatedAt.Equal(clock_.StoredNow()));
    if (item.ItemIndex == 1) {
      EXPECT_TRUE(item.CreatedAt.Equal(clock_.StoredNow()));
    }
  }
  // A failing row stores none of the call's items.
  std::vector<ManagementParseItemPO> bad = {Item("kept", 3, "queued"), Item("kept", 4, "queued")};
  // The length 8 is given explicitly, as a plain literal would end at the NUL after three
  // characters. The first item is valid, so a partial insert would raise the count below to 4.
  bad[1].Input = std::string("nul\0byte", 8);
  EXPECT_FALSE(CreateManagementParseItems(ops_, ctx_, &bad).ok());
  EXPECT_EQ(Items("kept").size(), 3u);
}

TEST_F(ManagementParseBatchTest, StaleBatchesAtTheBoundary) {
  const Time stale = clock_.StoredNow().Add(-minutes(30));
  // Created exactly at the cutoff, which still counts as stale; the next batch is one second later
  // and must be left out.
  StoreBatch("q-at", "queued", stale);
  StoreBatch("q-after", "queued", stale.Add(seconds(1)));
  StoreBatch("r-started-before", "running", stale.Add(-minutes(10)), stale.Add(-seconds(1)));
  // Created 20 minutes before the cutoff but started one second after it: the start time decides
  // for a running batch, so this one is not stale.
  StoreBatch("r-started-after", "running", stale.Add(-minutes(20)), stale.Add(seconds(1)));
  StoreBatch("r-no-start", "running", stale.Add(-minutes(5)));
  // Older than all the others, so only its status keeps it out.
  StoreBatch("done", "success", stale.Add(-hours(1)));
  auto batches = ListStaleManagementParseBatches(ops_, ctx_, stale, 0);
  ZELNOR_ASSERT_OK(batches);
  std::vector<std::string> ids;
  for (const auto& b : *batches) ids.push_back(b.BatchID);
  // Sorted by creation: 10 minutes before the cutoff, 5 minutes before, then at it. Sorting by
  // start time would put r-no-start first, since r-started-before began only one second before the
  // cutoff.
  EXPECT_EQ(ids, (std::vector<std::string>{"r-started-before", "r-no-start", "q-at"}));
  batches = ListStaleManagementParseBatches(ops_, ctx_, stale, 1);
  ZELNOR_ASSERT_OK(batches);
  EXPECT_EQ(batches->size(), 1u);
}

TEST_F(ManagementParseBatchTest, MapUpdatesAreChecked) {
  StoreBatch("b", "queued", clock_.StoredNow());
  std::vector<ManagementParseItemPO> items = {Item("b", 0, "queued")};
  ZELNOR_ASSERT_OK(CreateManagementParseItems(ops_, ctx_, &items));
  // Empty maps send nothing.
  statements_.Clear();
  orm::ColumnMap empty;
  ZELNOR_EXPECT_OK(UpdateManagementParseBatch(ops_, ctx_, "b", &empty));
  ZELNOR_EXPECT_OK(UpdateManagementParseBatch(ops_, ctx_, "b", nullptr));
  ZELNOR_EXPECT_OK(UpdateManagementParseItem(ops_, ctx_, "b", 0, &empty));
  ZELNOR_EXPECT_OK(UpdateManagementParseItem(ops_, ctx_, "b", 0, nullptr));
  EXPECT_EQ(statements_.Sent(), 0u);
  // Undeclared names and keys are refused before any statement; nothing is written.
  const auto batches = Dump("management_parse_batches", "batch_id");
  // Both dumps are taken before the refused updates and compared after the loop, so a write by any
  // of the cases shows up.
  const auto stored_items = Dump("management_parse_items", "id");
  struct Case {
    const char* name;
    bool item;
    orm::ColumnMap map;
  };
  // The first case mixes a valid status with an undeclared name: one bad name must refuse the
  // whole map, not just its own entry.
  const Case cases[] = {
      {"batch: undeclared", false, {{"status", "running"}, {"status; DROP TABLE x", "1"}}},
      {"batch: key", false, {{"batch_id", "other"}}},
      {"item: undeclared", true, {{"nope", "1"}}},
      {"item: key", true, {{"id", 9}}},
      // The row's address, owner and creation time are the store's, not the caller's.
      {"batch: owner", false, {{"operator_id", int64_t{2}}}},
      {"batch: creation time", false, {{"created_at", clock_.StoredNow().Add(-hours(5))}}},
      {"item: batch", true, {{"batch_id", "theirs"}}},
      {"item: index", true, {{"item_index", 7}}},
      {"item: address", true, {{"batch_id", "theirs"}, {"item_index", 7}}},
      {"item: creation time", true, {{"created_at", clock_.StoredNow().Add(-hours(5))}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    // A copy, because the cases are const and the item update takes a map it may write to.
    orm::ColumnMap map = c.map;
    Status st = c.item ? UpdateManagementParseItem(ops_, ctx_, "b", 0, &map)
                       : UpdateManagementParseBatch(ops_, ctx_, "b", &map);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(orm::ErrInvalidColumn)) << st.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  EXPECT_EQ(Dump("management_parse_batches", "batch_id"), batches);
  EXPECT_EQ(Dump("management_parse_items", "id"), stored_items);
  // A batch update writes only the map; an item update always stamps updated_at.
  clock_.Advance(minutes(3));
  orm::ColumnMap running{{"status", "running"}, {"started_at", clock_.StoredNow()}};
  ZELNOR_ASSERT_OK(UpdateManagementParseBatch(ops_, ctx_, "b", &running));
  EXPECT_EQ(GetManagementParseBatchForOperator(ops_, ctx_, 1, "b")->Status, "running");
  // The caller's updated_at, nine hours back, must lose to the current time.
  orm::ColumnMap item{{"prompt", "p"}, {"updated_at", clock_.StoredNow().Add(-hours(9))}};
  ZELNOR_ASSERT_OK(UpdateManagementParseItem(ops_, ctx_, "b", 0, &item));
  ManagementParseItemPO after = Items("b")[0];
  EXPECT_EQ(after.Prompt, "p");
  EXPECT_TRUE(after.UpdatedAt.Equal(clock_.StoredNow()));
  // Missing rows: no error.
  ZELNOR_EXPECT_OK(UpdateManagementParseBatch(ops_, ctx_, "missing", &running));
}

TEST_F(ManagementParseBatchTest, FailNonTerminalItems) {
  StoreBatch("b", "running", clock_.StoredNow());
  // Indexes 0 to 2 are still open, 3 to 5 are finished, and the item of "other" shows that the
  // call stays within one batch.
  std::vector<ManagementParseItemPO> items = {Item("b", 0, "queued"),    Item("b", 1, "running"),
                                              Item("b", 2, ""),          Item("b", 3, "success"),
                                              Item("b", 4, "failed"),    Item("b", 5, "timeout"),
                                              Item("other", 0, "queued")};
  items[4].ErrorMessage = "earlier";
  ZELNOR_ASSERT_OK(CreateManagementParseItems(ops_, ctx_, &items));
  // Leaves status out, so the column is NULL, unlike item 2, whose status is an empty string; a
  // plain comparison with '' would miss this row.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "INSERT INTO management_parse_items (batch_id, item_index) VALUES ('b', 6)"));
  // Seven minutes ahead of the clock, so an updated_at taken from the current time instead of the
  // argument would be noticed.
  const Time finished = clock_.StoredNow().Add(minutes(7));
  ZELNOR_ASSERT_OK(FailNonTerminalManagementParseItems(ops_, ctx_, "b", finished, "stale"));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"failed", "stale"},   {"failed", "stale"}, {"failed", "stale"}, {"success", ""},
      {"failed", "earlier"}, {"timeout", ""},     {"failed", "stale"}};
  std::vector<ManagementParseItemPO> stored = Items("b");
  ASSERT_EQ(stored.size(), want.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].Status, want[i].first);
    EXPECT_EQ(stored[i].ErrorMessage, want[i].second);
    // The message "stale" marks the rows this call failed. Item 4 is also "failed" but keeps its
    // earlier message and has no finish time.
    EXPECT_EQ(stored[i].FinishedAt.has_value(), want[i].second == "stale");
    if (want[i].second == "stale") {
      EXPECT_TRUE(stored[i].UpdatedAt.Equal(finished));
    }
  }
  EXPECT_EQ(Items("other")[0].Status, "queued");
  EXPECT_EQ(GetManagementParseBatchForOperator(ops_, ctx_, 1, "b")->Status, "running");
}

}  // namespace
}  // namespace zelnor::database
