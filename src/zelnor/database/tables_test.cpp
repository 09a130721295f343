#include "zelnor/database/tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace zelnor::database {
namespace {

// A table name must be usable unquoted and must not be cut short by PostgreSQL, which keeps the
// first 63 bytes of an identifier.
bool IsPlainIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (!(name[0] >= 'a' && name[0] <= 'z')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

TEST(TableRegistryTest, EveryRecordAndTableIsNamedOnce) {
  std::set<std::string_view> records;
  std::set<std::string_view> tables;
  for (const RegisteredTable& t : TableRegistry()) {
    EXPECT_TRUE(records.insert(t.record).second) << "record listed twice: " << t.record;
    EXPECT_TRUE(tables.insert(t.table).second) << "table named twice: " << t.table;
    EXPECT_TRUE(IsPlainIdentifier(t.table)) << t.record << ": " << t.table;
    EXPECT_TRUE(t.record.ends_with("PO")) << t.record;
  }
}

TEST(TableRegistryTest, NamesStandAsListedWithoutPluralRules) {
  // The irregular names are not derived from the record names.
  EXPECT_EQ(TableOf<UserEditVideoCreatedPO>::kTable, "user_edit_video_created");
  EXPECT_EQ(TableOf<EditHistoryPO>::kTable, "storyboard_edit_history");
  EXPECT_EQ(TableOf<CanvasStoragePO>::kTable, "canvas_storage");
  EXPECT_EQ(TableOf<EditHistoryPO>::kRecord, "EditHistoryPO");
}

}  // namespace
}  // namespace zelnor::database
