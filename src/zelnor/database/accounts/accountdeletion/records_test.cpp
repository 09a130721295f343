/*
 * Checks the stored JSON format of the deletion inventory, the map-like behaviour and sort order
 * of its rows, and the table behind the fences. Most tests compare the code with a plain model
 * that gets the same input: a std::map for a row, std::stable_sort over JSON texts for row order,
 * std::sort for text order. Expected JSON is spelled out where key order, omitted keys or null
 * against [] matter, because stored inventories have to stay readable. Only the fixture at the end
 * needs a database; the other tests work on values in memory and share no state.
 */
#include "zelnor/database/accounts/accountdeletion/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"

namespace zelnor::database {
namespace {

TEST(AccountDeletionRecordsTest, Declared) {
  const orm::Schema& schema = AccountDeletionFencePO::OrmSchema();
  // A wrong declaration is reported by the schema object itself, so it shows here without a
  // database.
  EXPECT_TRUE(schema.error().IsNil()) << schema.error().Text();
  EXPECT_EQ(schema.table(), "account_deletion_fences");
}

// Turns a test literal into a Time and keeps the offset it was written with. A bad literal records
// a failure and yields the zero time, so the calling test runs on; GoogleTest's fatal assertions
// can't be used in a function that returns a value.
Time inventoryTestTime(std::string_view text) {
  Result<Time> t = Time::ParseRFC3339(text);
  ZELNOR_EXPECT_OK(t) << text;
  return t.value_or(Time());
}

// Encodes, decodes and encodes again, then compares the two texts. The inventory has no
// operator==, and the bytes are what has to stay the same for a stored format.
TEST(AccountDeletionInventoryJSONTest, EncodeDecodeEncodeKeepsTheBytes) {
  AccountDeletionInventory inv;
  inv.ProfileVersion = std::string(kAccountDeletionProfileVersion);
  inv.Identity.GlobalUID = "g-1";
  // A double can't hold this id: it would round to 9007199254740992. A codec step that passed
  // integers through floating point would therefore change the text.
  inv.Identity.ProductUserIDs = {9007199254740993};  // 2^53 + 1
  inv.Users = {{9007199254740993, "g-1", "ext", inventoryTestTime("2024-01-02T03:04:05.5+05:30")}};
  // The three workspaces cover the three states of Members: absent here, present but empty in the
  // closed one, and filled in the last. Null and [] must stay distinct through decoding.
  AccountDeletionWorkspace owned{
      "w1",         "pub-1", 9007199254740993, inventoryTestTime("2024-01-02T03:04:05Z"), true,
      std::nullopt, ""};
  AccountDeletionWorkspace closed{"w2",  "",
                                  7,     inventoryTestTime("2024-01-02T03:04:05Z"),
                                  false, std::vector<WorkspaceMemberPO>{},
                                  "op-1"};
  // The member row carries a fraction and a negative offset, so both have to survive inside the
  // nested list as well as in the top-level times.
  AccountDeletionWorkspace member{
      "w3",
      "",
      7,
      inventoryTestTime("2024-01-02T03:04:05Z"),
      false,
      std::vector<WorkspaceMemberPO>{{"w3", 9007199254740993, "member",
                                      inventoryTestTime("2024-01-02T03:04:05.123-02:00"),
                                      inventoryTestTime("2024-01-02T03:04:05Z")}},
      ""};
  inv.Workspaces = {owned, closed, member};
  inv.ThreadHandoffs = {{"w9",
                         "pub-9",
                         inventoryTestTime("2024-01-02T03:04:05Z"),
                         {7, "g-7", "", inventoryTestTime("2024-01-02T03:04:05Z")}}};
  (*inv.Rows)["threads"] = {{{"thread_id", json::Value::String("t1")},
                             {"user_id", json::Value::NumberLiteral("9223372036854775807")},
                             {"deleted", json::Value::Null()},
                             {"locator_only", json::Value::Bool(true)}}};

  Result<std::string> first = json::Marshal(inv);
  ZELNOR_ASSERT_OK(first);
  AccountDeletionInventory decoded;
  Status st = json::Unmarshal(*first, &decoded, json::kStrictExact);
  ZELNOR_ASSERT_OK(st);
  Result<std::string> second = json::Marshal(decoded);
  ZELNOR_ASSERT_OK(second);
  // Equal texts alone would not reveal a field that both encodings drop or write wrongly in the
  // same way, so the checks below look at decoded values and at pieces of the first text.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(decoded.Users[0].ID, 9007199254740993);
  EXPECT_EQ(decoded.Users[0].CreatedAt.Offset(), 5 * 3600 + 1800);  // its own offset kept
  EXPECT_EQ(DeletionLocatorInt64((*decoded.Rows)["threads"][0], "user_id"), INT64_MAX);
  EXPECT_NE(first->find(R"("product_user_ids":[9007199254740993])"), std::string::npos) << *first;
  EXPECT_NE(first->find(R"("created_at":"2024-01-02T03:04:05.5+05:30")"), std::string::npos);
  // The brace right after null shows that the empty closed_by_operation was left out, not written
  // as an empty string.
  EXPECT_NE(first->find(R"("owned":true,"members":null})"), std::string::npos) << *first;
  EXPECT_NE(first->find(R"("members":[],"closed_by_operation":"op-1")"), std::string::npos);
  // Member rows keep the key CreatedAt, unlike the created_at of the records around them. Both
  // spellings belong to the stored format.
  EXPECT_NE(first->find(R"("CreatedAt":"2024-01-02T03:04:05.123-02:00")"), std::string::npos);
}

// A fresh inventory has all its lists present and empty, yet thread_handoffs is omitted while the
// others appear as [] or {}. The whole text is compared, so key order is fixed too.
TEST(AccountDeletionInventoryJSONTest, EmptyListsAreKeptOrLeftOut) {
  AccountDeletionInventory inv;
  inv.ProfileVersion = std::string(kAccountDeletionProfileVersion);
  inv.Identity.GlobalUID = "g";
  Result<std::string> text = json::Marshal(inv);
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(
      *text,
      R"({"profile_version":"zelnor-admin-soft-delete-20261027-v2","identity":{"global_uid":"g"},)"
      R"("users":[],"workspaces":[],"rows":{},"unchecked":[]})");
}

// Runs each value kind through the copying reader, the view reader and the integer reader. The
// last works on the text form, so the number 42 and the text "42" give the same locator.
TEST(AccountDeletionRowTest, TextFormAndLocator) {
  const AccountDeletionRow row = {
      {"n", json::Value::Int(42)},
      {"s", json::Value::String("42")},
      {"neg", json::Value::String("-17")},
      {"abc", json::Value::String("abc")},
      {"t", json::Value::Bool(true)},
      {"f", json::Value::Bool(false)},
      {"null", json::Value::Null()},
      {"big", json::Value::NumberLiteral("99999999999999999999")},
      {"small", json::Value::String("-99999999999999999999")},
      {"min", json::Value::String("-9223372036854775808")},
  };
  struct Case {
    const char* column;
    std::string text;
    int64_t locator;
  };
  // Values outside the 64-bit range stop at the nearest bound: twenty nines give INT64_MAX, and
  // the same with a minus gives INT64_MIN. The "min" row is INT64_MIN exactly and needs no
  // clamping. Text that is no integer, "true" included, gives 0.
  const Case cases[] = {
      {"n", "42", 42},
      {"s", "42", 42},
      {"neg", "-17", -17},
      {"abc", "abc", 0},
      {"t", "true", 0},
      {"f", "false", 0},
      {"null", "", 0},
      {"absent", "", 0},
      {"big", "99999999999999999999", INT64_MAX},
      {"small", "-99999999999999999999", INT64_MIN},
      {"min", "-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeletionRowText(row, c.column), c.text) << c.column;
    EXPECT_EQ(DeletionRowTextView(row, c.column), c.text) << c.column;
    EXPECT_EQ(DeletionLocatorInt64(row, c.column), c.locator) << c.column;
  }
}

TEST(AccountDeletionRowTest, ProjectPlacement) {
  // Both ids are set and differ, so a case can tell which of the two a project was compared with.
  const AccountDeletionWorkspace w{"legacy", "pub", 1, Time(), false, std::nullopt, ""};
  struct Case {
    const char* name;
    AccountDeletionRow project;
    bool isPublic;
    std::string scope;
    bool belongs;
  };
  // The second case is the one to keep in mind: the project's legacy id equals the workspace's,
  // but its public id "pub-2" is not empty, so the scope is (true, "pub-2"). That differs from
  // "pub", and the legacy id is not tried as a fallback.
  const std::vector<Case> cases = {
      {"public id matches",
       {{"ostrande_workspace_id", json::Value::String("pub")},
        {"workspace_id", json::Value::String("other")}},
       true,
       "pub",
       true},
      {"public id set never matches through its legacy id",
       {{"ostrande_workspace_id", json::Value::String("pub-2")},
        {"workspace_id", json::Value::String("legacy")}},
       true,
       "pub-2",
       false},
      {"legacy id matches",
       {{"ostrande_workspace_id", json::Value::String("")},
        {"workspace_id", json::Value::String("legacy")}},
       false,
       "legacy",
       true},
      {"null public id, legacy id",
       {{"ostrande_workspace_id", json::Value::Null()},
        {"workspace_id", json::Value::String("legacy")}},
       false,
       "legacy",
       true},
      {"both empty", {{"ostrande_workspace_id", json::Value::String("")}}, false, "", false},
  };
  for (const Case& c : cases) {
    AccountDeletionProjectScope scope = AccountDeletionProjectScopeOf(c.project);
    EXPECT_EQ(scope.Public, c.isPublic) << c.name;
    EXPECT_EQ(scope.Scope, c.scope) << c.name;
    EXPECT_EQ(AccountDeletionProjectBelongsToWorkspace(c.project, w), c.belongs) << c.name;
  }
  // An empty reference never meets a workspace without a public id.
  const AccountDeletionWorkspace noPublic{"", "", 1, Time(), false, std::nullopt, ""};
  // The project's scope is (false, "") and the workspace's legacy id is also "". A bare comparison
  // would match them, so the empty reference has to be refused first.
  EXPECT_FALSE(AccountDeletionProjectBelongsToWorkspace({}, noPublic));
}

TEST(AccountDeletionRowTest, RowsSortByTheirJSONText) {
  std::vector<AccountDeletionRow> rows = {
      {{"id", json::Value::String("b")}},
      {{"id", json::Value::String("a")}, {"z", json::Value::Int(1)}},
      {{"id", json::Value::String("a")}},
      {{"a", json::Value::Int(10)}},
      {{"a", json::Value::Int(9)}},
  };
  DeletionSortRows(rows);
  std::vector<std::string> texts;
  for (const AccountDeletionRow& row : rows) texts.push_back(json::Marshal(row).value());
  // Byte order of the text, not numeric order: 10 comes before 9 because '1' is below '9'. The row
  // with "z" precedes the shorter one because, after "id":"a", its comma (0x2C) is below the
  // closing brace (0x7D).
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"a":10})", R"({"a":9})", R"({"id":"a","z":1})",
                                             R"({"id":"a"})", R"({"id":"b"})"}));
}

// Whatever the values (numbers that are prefixes of others, text to escape, other kinds, other
// column names), rows end in the order of their JSON texts.
TEST(AccountDeletionRowTest, RowsSortAsTheirTextsWhateverTheValues) {
  using V = json::Value;
  // What follows a value decides between prefixes. In created_at, 12 is followed by a comma, which
  // is below '3', so 12 sorts before 123; as the last column it is followed by '}', which is above
  // '3', so 123 comes first. Likewise "a b" sorts before "a", since a space is below the closing
  // quote. A sort that compares values instead of their encoded text gets such pairs wrong.
  const std::vector<V> values = {
      V::Int(12),
      V::Int(123),
      V::Int(-1),
      V::NumberLiteral("1.5"),
      V::String("a"),
      V::String("ab"),
      V::String("a\""),
      V::String("a<b"),
      V::String("a b"),
      V::String("\xc3\xa9"),
      V::String("a\n"),
      V::String(""),
      V::String("12"),
      V::Bool(true),
      V::Bool(false),
      V::Null(),
      V::String("a}"),
      V::String("a,"),
      V::String("\x7f"),
      V::String("a\\"),
      // Long shared runs, and texts that end at eight bytes and just past them.
      V::String("2026-12-19T16:59:52.1Z"),
      V::String("2026-12-19T16:59:52.12Z"),
      V::String("2026-12-19T16:59:52Z"),
      V::String("abcde"),
      V::String("abcdef"),
      V::String("abcdefghijklmn"),
  };
  // Rows with the same columns, the same with columns that hold one value in every row around
  // them, then rows with others among them.
  std::vector<AccountDeletionRow> same;
  std::vector<AccountDeletionRow> constants;
  std::vector<AccountDeletionRow> mixed;
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); ++j) {
      same.push_back({{"created_at", values[i]}, {"id", values[j]}});
      constants.push_back({{"a", V::String("k")},
                           {"created_at", values[i]},
                           {"f", V::Int(1)},
                           {"id", values[j]},
                           {"z", V::Null()}});
    }
    // Picks a partner from elsewhere in the list: index 0 gets 3, index 1 gets 10. With 26 values,
    // which share no factor with 7, each value is a partner exactly once and never its own. Adding
    // values can change that.
    const V& next = values[(i * 7 + 3) % values.size()];
    mixed.push_back({{"created_at", values[i]}, {"id", next}});
    mixed.push_back({{"created_at", values[i]}});
    mixed.push_back({{"created_at", next}, {"id", values[i]}});
    mixed.push_back({{"created_at", values[i]}, {"id", next}, {"locator_only", V::Bool(true)}});
    mixed.push_back({{"a", values[i]}, {"created_at", next}});
  }
  std::reverse(same.begin(), same.end());
  std::reverse(constants.begin(), constants.end());
  for (std::vector<AccountDeletionRow>* rows : {&same, &constants, &mixed}) {
    // The expected texts are taken before the sort, since DeletionSortRows reorders the rows in
    // place.
    std::vector<std::string> want;
    for (const AccountDeletionRow& row : *rows) want.push_back(json::Marshal(row).value());
    std::stable_sort(want.begin(), want.end());
    DeletionSortRows(*rows);
    std::vector<std::string> got;
    for (const AccountDeletionRow& row : *rows) got.push_back(json::Marshal(row).value());
    EXPECT_EQ(got, want) << (rows == &same        ? "same columns"
                             : rows == &constants ? "same columns, some of one value"
                                                  : "mixed columns");
  }
}

// Texts sort byte by byte whatever they hold: long shared runs, zero bytes, ends at and around
// eight bytes, repeats.
TEST(AccountDeletionRowTest, TextsSortByteByByte) {
  // Built by count, because a string made from the literal "\0" would end at the zero byte and be
  // empty.
  const std::string zero(1, '\0');
  // Joining each piece with each other piece gives 144 texts, with repeats, since "" + "a" equals
  // "a" + "". The "\xff" texts must come last: bytes compare as unsigned.
  std::vector<std::string> pieces = {
      "",          "a",          "abcdefg",           "abcdefgh",
      "abcdefghi", "thread-000", "thread-0001234567", "\xff",
      zero,        "a" + zero,   "abcdefgh" + zero,   "abcdefgh" + zero + "x"};
  std::vector<std::string> storage;
  for (const std::string& a : pieces) {
    for (const std::string& b : pieces) storage.push_back(a + b);
  }
  // The views are taken only once storage is complete. Had it grown afterwards, the strings would
  // have moved and the views would dangle.
  std::vector<std::string_view> got(storage.rbegin(), storage.rend());
  std::vector<std::string_view> want = got;
  std::sort(want.begin(), want.end());
  DeletionSortTexts(got);
  EXPECT_EQ(got, want);
  std::vector<std::string_view> none;
  DeletionSortTexts(none);
  EXPECT_TRUE(none.empty());
}

// A row reads, writes and encodes as the map of column name to value it stands for, whatever
// order its columns come in.
TEST(AccountDeletionRowTest, BehavesAsTheMapOfItsColumns) {
  using Map = std::map<std::string, json::Value>;
  struct Step {
    const char* name;
    void (*apply)(AccountDeletionRow&, Map&);
  };
  // The steps build on each other, applied to one row and one map, so their order matters:
  // inserting an existing "a" needs the step before it, and "erase" removes the "b" that the wrong
  // hint added. They end with a, m and z.
  const Step steps[] = {
      {"assign a new column",
       [](AccountDeletionRow& r, Map& m) {
         r["m"] = json::Value::Int(1);
         m["m"] = json::Value::Int(1);
       }},
      {"insert before the first",
       [](AccountDeletionRow& r, Map& m) {
         EXPECT_TRUE(r.insert({"a", json::Value::String("x")}).second);
         m.insert({"a", json::Value::String("x")});
       }},
      {"insert an existing column keeps its value",
       [](AccountDeletionRow& r, Map& m) {
         EXPECT_FALSE(r.insert({"a", json::Value::String("y")}).second);
         m.insert({"a", json::Value::String("y")});
       }},
      {"append with a hint at the end",
       [](AccountDeletionRow& r, Map& m) {
         r.emplace_hint(r.end(), "z", json::Value::Bool(true));
         m.emplace_hint(m.end(), "z", json::Value::Bool(true));
       }},
      {"a wrong hint still keeps the order",
       [](AccountDeletionRow& r, Map& m) {
         // The last column is "z" by now, so appending "b" at the hint would break the sorted
         // order that lookups rely on. The hint may only save work, never decide the place.
         r.emplace_hint(r.end(), "b", json::Value::Null());
         m.emplace_hint(m.end(), "b", json::Value::Null());
       }},
      {"overwrite",
       [](AccountDeletionRow& r, Map& m) {
         r["m"] = json::Value::String("two");
         m["m"] = json::Value::String("two");
       }},
      {"erase",
       [](AccountDeletionRow& r, Map& m) {
         EXPECT_EQ(r.erase("b"), 1u);
         EXPECT_EQ(r.erase("absent"), 0u);
         m.erase("b");
       }},
  };
  AccountDeletionRow row;
  Map map;
  for (const Step& step : steps) {
    step.apply(row, map);
    // Compared after each step, so a failure names the operation that broke the match.
    EXPECT_EQ(json::Marshal(row).value(), json::Marshal(map).value()) << step.name;
    ASSERT_EQ(row.size(), map.size()) << step.name;
    for (const auto& [name, value] : map) {
      ASSERT_TRUE(row.contains(name)) << step.name << ": " << name;
      EXPECT_EQ(row.at(name), value) << step.name << ": " << name;
    }
  }
  EXPECT_TRUE(row.find("absent") == row.end());
  EXPECT_THROW(row.at("absent"), std::out_of_range);

  // A copy keeps its names when the row it came from gains more (its own names then move), and
  // rows named from a shared list gain names of their own the same way.
  const std::string before = json::Marshal(row).value();
  AccountDeletionRow copy = row;
  for (const char* name : {"a_long_column_name_of_its_own", "y", "another_long_column_name"}) {
    row[name] = json::Value::Int(1);
    map[name] = json::Value::Int(1);
  }
  // Enough names that the row's own buffer grows more than once.
  for (int i = 0; i < 12; ++i) {
    // This string dies at the end of each turn while the row's columns hold only views of names.
    // The row has to keep its own copy, and re-point the earlier views when that buffer moves.
    const std::string name = "column_name_number_" + std::to_string(i) + "_of_the_row";
    row[name] = json::Value::Int(i);
    map[name] = json::Value::Int(i);
  }
  EXPECT_EQ(json::Marshal(row).value(), json::Marshal(map).value());
  EXPECT_EQ(json::Marshal(copy).value(), before);
  // Assignment this time, not construction: the copy must end up viewing names it owns, so that
  // later changes to row leave it alone.
  copy = row;
  row.erase("a_long_column_name_of_its_own");
  row["a_long_column_name_of_its_own"] = json::Value::Int(2);
  EXPECT_EQ(copy.at("a_long_column_name_of_its_own"), json::Value::Int(1));
  EXPECT_EQ(row.at("a_long_column_name_of_its_own"), json::Value::Int(2));
  const std::vector<std::string> names = {"created_at", "ostrande_workspace_id"};
  const std::vector<std::string>& shared = AccountDeletionRow::SharedNames(names);
  // The same address, not just equal contents: rows made from one list recognise each other by
  // comparing that pointer.
  EXPECT_EQ(&shared, &AccountDeletionRow::SharedNames(names));
  EXPECT_EQ(shared, names);
  AccountDeletionRow read;
  // The list must outlive the row, which keeps a pointer to it and views into it, and must be in
  // byte order, because appendShared adds columns without sorting them.
  read.startShared(shared);
  read.appendShared(0, json::Value::String("t"));
  read.appendShared(1, json::Value::String("pub"));
  AccountDeletionRow other;
  other.startShared(shared);
  other.appendShared(0, json::Value::Null());
  other.appendShared(1, json::Value::Null());
  EXPECT_TRUE(read.SameColumns(other));
  other.erase("created_at");
  EXPECT_FALSE(read.SameColumns(other));
  // After the erase, other no longer counts as made from the shared list, and this name is held by
  // the row itself. SameColumns must then fall back to comparing the names, and they are equal
  // again.
  other["created_at"] = json::Value::Null();
  EXPECT_TRUE(read.SameColumns(other));
  other["m"] = json::Value::Null();
  EXPECT_FALSE(read.SameColumns(other));
  AccountDeletionRow located = read;
  located["locator_only"] = json::Value::Bool(true);
  // The inserted pair's name is a view into row's buffer, so located has to copy the name to be
  // independent of row.
  located.insert(*row.find("another_long_column_name"));
  EXPECT_EQ(json::Marshal(read).value(), R"({"created_at":"t","ostrande_workspace_id":"pub"})");
  EXPECT_EQ(json::Marshal(AccountDeletionRow(located)).value(),
            R"({"another_long_column_name":1,"created_at":"t","locator_only":true,)"
            R"("ostrande_workspace_id":"pub"})");
  // Copying a row does not duplicate shared names: after two insertions, this column still points
  // at the characters of the shared list.
  EXPECT_EQ(located.find("created_at")->first.data(), shared[0].data());

  // Of repeated names a list keeps the first, decoding the last, as a map's do.
  const AccountDeletionRow listed = {
      {"b", json::Value::Int(1)}, {"a", json::Value::Int(2)}, {"b", json::Value::Int(3)}};
  EXPECT_EQ(json::Marshal(listed).value(), R"({"a":2,"b":1})");
  AccountDeletionRow decoded;
  ZELNOR_ASSERT_OK(json::Unmarshal(R"({"b":1,"a":null,"b":"3"})", &decoded));
  EXPECT_EQ(json::Marshal(decoded).value(), R"({"a":null,"b":"3"})");
  // Equality looks at names and values only, so a decoded row equals one built from literals
  // wherever their names are stored.
  EXPECT_EQ(decoded,
            (AccountDeletionRow{{"a", json::Value::Null()}, {"b", json::Value::String("3")}}));
}

class AccountDeletionRecordsOnDatabaseTest : public testsupport::PostgresSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_F(AccountDeletionRecordsOnDatabaseTest, FenceTableHasItsWorkspaceIndexAndDefault) {
  // Creates the table from the declared schema; the index check and the insert below depend on it.
  Status st = db_.AutoMigrate<AccountDeletionFencePO>(ctx_);
  ZELNOR_ASSERT_OK(st);
  Result<bool> index =
      db_.HasIndex(ctx_, "account_deletion_fences", "idx_account_deletion_fences_workspace");
  ZELNOR_ASSERT_OK(index);
  EXPECT_TRUE(*index);
  // Written as plain SQL without workspace_id, so the value read back comes from the table and not
  // from a field the record type filled in.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "INSERT INTO account_deletion_fences (key, operation_id, created_at) "
                            "VALUES ('k', 'op', now())"));
  AccountDeletionFencePO got;
  ZELNOR_ASSERT_OK(db_.Model<AccountDeletionFencePO>().First(ctx_, &got));
  EXPECT_EQ(got.WorkspaceID, "");
}

}  // namespace
}  // namespace zelnor::database
