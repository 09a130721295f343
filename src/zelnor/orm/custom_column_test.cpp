// A custom column type through ColumnType: a list of strings kept as a JSON array in a jsonb
// column, read only from bytes (as the shared JSON column types of the stores are).

#include <gtest/gtest.h>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/session.h"

namespace zelnor::orm {
namespace {

// An absent list and an empty one are different values here: the defaulted comparison goes through
// the optional, so a Tags without items never equals one holding an empty vector.
struct Tags {
  std::optional<std::vector<std::string>> items;
  friend bool operator==(const Tags&, const Tags&) = default;
};

}  // namespace

// The specialization has to stand in the namespace of the primary template, so the unnamed
// namespace is closed around it, and it must come before Tagged, whose schema uses it.
template <>
struct ColumnType<Tags> {
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const Tags& t) {
    // An absent list and an empty one both give "[]", so the difference is lost on writing; {"x",
    // "y"} gives ["x","y"].
    std::string out = "[";
    if (t.items) {
      for (size_t i = 0; i < t.items->size(); ++i)
        out += (i > 0 ? ",\"" : "\"") + (*t.items)[i] + "\"";
    }
    return Value::Json(out + "]");
  }
  static Status Scan(Value v, Tags* out) {
    // SQL NULL becomes a present empty list, while the JSON text null below becomes an absent one.
    if (v.IsNull()) {
      out->items.emplace();
      return Ok();
    }
    if (v.kind() != Value::Kind::kBytes) return Errorf("type assertion to []byte failed");
    if (v.text() == "null") {
      out->items.reset();
      return Ok();
    }
    std::vector<std::string> items;
    const std::string& s = v.text();
    // Each pass takes the text between two quotes. For ["x","y"], i is 1 and end is 3, which
    // yields x, and the next i is 5. "[]" has no quote, so the list stays empty but present.
    for (size_t i = s.find('"'); i != std::string::npos;) {
      size_t end = s.find('"', i + 1);
      items.push_back(s.substr(i + 1, end - i - 1));
      i = s.find('"', end + 1);
    }
    out->items = std::move(items);
    return Ok();
  }
  // Only an absent list counts as zero; a present empty one does not.
  static bool IsZero(const Tags& t) { return !t.items.has_value(); }
};

namespace {

struct Tagged {
  int64_t ID = 0;
  Tags Labels;
  static const Schema& OrmSchema() {
    static const Schema schema = Declare<Tagged>("tagged")
                                     .Field("ID", &Tagged::ID)
                                     .PrimaryKey()
                                     .AutoIncrement()
                                     .Field("Labels", &Tagged::Labels)
                                     .Build();
    return schema;
  }
};

class CustomColumnTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, CustomColumnTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(CustomColumnTest, WritesAndReadsThroughTheTrait) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Tagged>(ctx_));
  Tagged a;
  a.Labels.items = std::vector<std::string>{"x", "y"};
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &a));
  Tagged none;  // absent list: written as []
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &none));
  // Bind never produces NULL, so this row is inserted with plain SQL.
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO tagged (labels) VALUES (NULL)"));

  std::vector<Tagged> rows;
  // Ordering by the auto-increment key makes the row indexes below follow the order of insertion.
  Status st = db_.Model<Tagged>().Order("id").Find(ctx_, &rows);
  ZELNOR_ASSERT_OK(st);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Labels.items, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(rows[1].Labels.items, std::vector<std::string>{});
  EXPECT_EQ(rows[2].Labels.items,
            std::vector<std::string>{});  // NULL reads as a present empty list

  // Updates through a column map bind the trait's value.
  Tags changed;
  changed.items = std::vector<std::string>{"z"};
  ASSERT_TRUE(db_.Model<Tagged>().WhereKey(a).Updates(ctx_, {{"labels", changed}}));
  Tagged out;
  ZELNOR_ASSERT_OK(db_.Model<Tagged>().WhereKey(a).First(ctx_, &out));
  EXPECT_EQ(out.Labels, changed);
}

TEST_P(CustomColumnTest, TextIsNotBytes) {
  Tags t;
  // The cast makes the result a text value, which Scan refuses before it parses anything, although
  // the content is a valid array.
  Result<bool> r = db_.ScanRow(ctx_, &t, "SELECT CAST(? AS text)", "[\"a\"]");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("type assertion to []byte failed"), std::string::npos)
      << r.error().Text();
}

}  // namespace
}  // namespace zelnor::orm
