/*
 * Checks how JSON columns and string lists turn stored values into C++ values and back. The first
 * tests work in memory, passing orm::Value objects to Scan and comparing the result of Encode or
 * Value. The fixture tests then go through a database session, once for PostgreSQL and once for
 * SQLite: one writes and rereads whole records, the other reads the same stored text through six
 * column types and compares the outcomes. Failure cases start from a column that already holds
 * data, so a Scan that changed its destination before failing would show.
 */
#include "zelnor/database/column_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/strconv.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// A bad literal is reported but does not stop the test, because gtest's fatal assertions cannot be
// used in a function that returns a value. The caller then gets a default value.
json::Value J(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  ZELNOR_EXPECT_OK(v) << text;
  return v ? *v : json::Value();
}

// JSONObject and StringSlice read only the bytes kind, so stored documents are wrapped here. The
// same text in a Text or Json value is refused.
orm::Value Bytes(std::string s) { return orm::Value::Bytes(std::move(s)); }

TEST(JSONObjectTest, ScanNullGivesAnEmptyPresentMap) {
  JSONObject o;
  ZELNOR_ASSERT_OK(o.Scan(orm::Value::Null()));
  ASSERT_FALSE(o.IsAbsent());
  EXPECT_TRUE(o.fields->empty());
  EXPECT_EQ(o.Encode(), "{}");
}

// The object starts with a member, so the absent result must come from Scan and not from the
// initial state. Absent and empty both write "{}", so the difference is lost once the value is
// stored.
TEST(JSONObjectTest, ScanTextNullGivesAnAbsentMap) {
  JSONObject o(std::map<std::string, json::Value>{{"k", J("1")}});
  ZELNOR_ASSERT_OK(o.Scan(Bytes("null")));
  EXPECT_TRUE(o.IsAbsent());
  EXPECT_EQ(o.Encode(), "{}");
  EXPECT_EQ(o.Value(), orm::Value::Json("{}"));
}

TEST(JSONObjectTest, ScanObject) {
  JSONObject o;
  // The key "a" comes twice with different kinds, first an object and then 3, so the check on its
  // value shows replacement and not merging. 2.50 must keep its trailing zero when written again.
  ZELNOR_ASSERT_OK(o.Scan(Bytes(R"({"b": [1, 2.50, "x"], "a": {"z": null, "y": true}, "a": 3})")));
  ASSERT_FALSE(o.IsAbsent());
  ASSERT_EQ(o.fields->size(), 2u);
  EXPECT_EQ(o.fields->at("a"), J("3"));  // a repeated key keeps its last value
  EXPECT_EQ(o.Encode(), R"({"a":3,"b":[1,2.50,"x"]})");
}

TEST(JSONObjectTest, ScanFailures) {
  struct Case {
    orm::Value value;
    std::string want;
  };
  // The kind is checked before the text is looked at, so even a valid "{}" or "null" fails when it
  // arrives as Text or Json. Empty bytes pass that check and fail in the decoder, since JSONObject
  // keeps the default blank policy.
  const Case cases[] = {
      {orm::Value::Text("{}"), "type assertion to []byte failed"},
      {orm::Value::Text("null"), "type assertion to []byte failed"},
      {orm::Value::Int(1), "type assertion to []byte failed"},
      {orm::Value::Json("{}"), "type assertion to []byte failed"},
      {Bytes("[1]"), "json: cannot unmarshal array into Go value of type database.JSONObject"},
      {Bytes("\"s\""), "json: cannot unmarshal string into Go value of type database.JSONObject"},
      {Bytes("true"), "json: cannot unmarshal bool into Go value of type database.JSONObject"},
      {Bytes("{"), "unexpected end of JSON input"},
      {Bytes(""), "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    // A new object is built for each case, so one failure cannot hide a change made by another.
    JSONObject o(std::map<std::string, json::Value>{{"keep", J("1")}});
    Status st = o.Scan(c.value);
    ASSERT_FALSE(st.ok()) << c.value.DebugString();
    EXPECT_EQ(st.error().Text(), c.want) << c.value.DebugString();
    ASSERT_FALSE(o.IsAbsent());  // left as it was
    EXPECT_EQ(o.fields->count("keep"), 1u);
  }
}

TEST(JSONObjectTest, ValueSortsKeysAndEscapesHtml) {
  // The expected order follows byte values: "B" is 0x42, "a" 0x61, "b" 0x62, and the two-byte key
  // starts with 0xC3. The nested object is sorted too, x before y, and the non-ASCII key is
  // written as raw bytes, not as an escape.
  JSONObject o(std::map<std::string, json::Value>{
      {"b", J("1")},
      {"a", J(R"({"y": "<tag> & co", "x": [true, null]})")},
      {"\xc3\xa9", J("\"e\"")},
      {"B", J("1e2")},
  });
  EXPECT_EQ(o.Encode(),
            "{\"B\":1e2,\"a\":{\"x\":[true,null],\"y\":\"\\u003ctag\\u003e \\u0026 "
            "co\"},\"b\":1,\"\xc3\xa9\":\"e\"}");
  EXPECT_EQ(JSONObject().Encode(), "{}");
  EXPECT_EQ(JSONObject(std::map<std::string, json::Value>{}).Encode(), "{}");
}

TEST(StringSliceTest, ScanRules) {
  StringSlice s;
  // A default StringSlice is absent, so finding a present list afterwards shows that NULL was read
  // as an empty one.
  ZELNOR_ASSERT_OK(s.Scan(orm::Value::Null()));
  ASSERT_FALSE(s.IsAbsent());
  EXPECT_TRUE(s.items->empty());

  ZELNOR_ASSERT_OK(s.Scan(Bytes(R"(["a", "<b>", null, "\u00e9"])")));
  EXPECT_EQ(*s.items, (std::vector<std::string>{"a", "<b>", "", "\xc3\xa9"}));

  // The slice still holds four items from the scan before, so this also shows that old items are
  // dropped.
  ZELNOR_ASSERT_OK(s.Scan(Bytes("null")));
  EXPECT_TRUE(s.IsAbsent());

  struct Case {
    orm::Value value;
    std::string want;
  };
  // For [1] the error names string, the element type, while an object in place of the list names
  // StringSlice itself. The cut-off array fails after a complete first element, and that element
  // must not reach the destination.
  const Case cases[] = {
      {orm::Value::Text("[]"), "type assertion to []byte failed"},
      {Bytes(R"({"a":"b"})"),
       "json: cannot unmarshal object into Go value of type database.StringSlice"},
      {Bytes("[1]"), "json: cannot unmarshal number into Go value of type string"},
      {Bytes("[\"a\","), "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    StringSlice kept(std::vector<std::string>{"keep"});
    Status st = kept.Scan(c.value);
    ASSERT_FALSE(st.ok()) << c.value.DebugString();
    EXPECT_EQ(st.error().Text(), c.want);
    // Comparing the optional with a plain vector also fails if the list became absent.
    EXPECT_EQ(kept.items, std::vector<std::string>{"keep"});
  }
}

TEST(StringSliceTest, ValueRules) {
  EXPECT_EQ(StringSlice().Encode(), "[]");
  EXPECT_EQ(StringSlice(std::vector<std::string>{}).Encode(), "[]");
  EXPECT_EQ(StringSlice(std::vector<std::string>{"b", "a", "<&>", "q\"\n"}).Encode(),
            R"(["b","a","\u003c\u0026\u003e","q\"\n"])");
  EXPECT_EQ(StringSlice(std::vector<std::string>{"x"}).Value(), orm::Value::Json(R"(["x"])"));
}

// A record with both column types in nullable jsonb columns.
struct JsonColumns {
  int64_t ID = 0;
  JSONObject Params;
  StringSlice Tags;
  static const orm::Schema& OrmSchema() {
    // The fields ID, Params and Tags become the columns id, params and tags, which the raw SQL
    // below relies on.
    static const orm::Schema schema = orm::Declare<JsonColumns>("json_columns")
                                          .Field("ID", &JsonColumns::ID, orm::PrimaryKey)
                                          .Field("Params", &JsonColumns::Params)
                                          .Field("Tags", &JsonColumns::Tags)
                                          .Build();
    return schema;
  }
};

class JsonColumnRoundTripTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, JsonColumnRoundTripTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(JsonColumnRoundTripTest, RoundTrips) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<JsonColumns>(ctx_));
  if (postgres()) {
    Result<std::vector<orm::ColumnInfo>> cols = db_.Columns(ctx_, "json_columns");
    ZELNOR_ASSERT_OK(cols);
    for (const orm::ColumnInfo& c : *cols) {
      // The id column is an integer key, so only the other two are expected to be jsonb.
      if (c.name != "id") {
        EXPECT_EQ(c.data_type, "jsonb") << c.name;
      }
    }
  }

  JsonColumns full;
  full.ID = 1;
  full.Params = JSONObject(std::map<std::string, json::Value>{
      {"z", J(R"({"n": 1.50, "s": "<x>"})")}, {"a", J("[1, \"two\", false]")}});
  full.Tags = StringSlice(std::vector<std::string>{"b", "a", "<c>"});
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &full));

  JsonColumns absent;  // absent values are stored as {} and []
  absent.ID = 2;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &absent));

  // Rows 3 and 4 need raw SQL because the column types cannot produce them: an absent value is
  // written as {} or [], so Create stores neither SQL NULL nor the JSON null.
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO json_columns (id, params, tags) VALUES (3, NULL, NULL)"));
  ASSERT_TRUE(
      db_.Exec(ctx_, "INSERT INTO json_columns (id, params, tags) VALUES (4, 'null', 'null')"));

  std::vector<JsonColumns> rows;
  // Ordering by id makes rows[i] the record with id i + 1, which the checks below depend on.
  Status st = db_.Model<JsonColumns>().Order("id").Find(ctx_, &rows);
  ZELNOR_ASSERT_OK(st);
  ASSERT_EQ(rows.size(), 4u);

  // 1: values come back equal (the database may re-render the text; the parsed values match).
  ASSERT_FALSE(rows[0].Params.IsAbsent());
  // Encode sorts the keys on both sides, so the key order chosen by jsonb does not matter. Number
  // spelling does: 1.50 must come back with its trailing zero, which jsonb keeps.
  EXPECT_EQ(rows[0].Params.Encode(), full.Params.Encode());
  EXPECT_EQ(rows[0].Tags, full.Tags);

  // 2: written as {} and [] -> present and empty.
  ASSERT_FALSE(rows[1].Params.IsAbsent());
  EXPECT_TRUE(rows[1].Params.fields->empty());
  ASSERT_FALSE(rows[1].Tags.IsAbsent());
  EXPECT_TRUE(rows[1].Tags.items->empty());

  // 3: SQL NULL -> present and empty.
  ASSERT_FALSE(rows[2].Params.IsAbsent());
  EXPECT_TRUE(rows[2].Params.fields->empty());
  ASSERT_FALSE(rows[2].Tags.IsAbsent());
  EXPECT_TRUE(rows[2].Tags.items->empty());

  // 4: JSON null -> absent, written back as {} and [].
  EXPECT_TRUE(rows[3].Params.IsAbsent());
  EXPECT_TRUE(rows[3].Tags.IsAbsent());
  // Reading and saving an unchanged record is therefore not neutral: the stored JSON null is
  // replaced by an empty document.
  ZELNOR_ASSERT_OK(db_.Save(ctx_, &rows[3]));
  // The columns are cast to text and read raw, since going through Scan would show only the
  // decoded values.
  Result<orm::ResultSet> raw =
      db_.Query(ctx_,
                "SELECT CAST(params AS text), CAST(tags AS text) FROM json_columns "
                "WHERE id = 4");
  ZELNOR_ASSERT_OK(raw);
  ASSERT_EQ(raw->size(), 1u);
  EXPECT_EQ(raw->At(0, 0).text(), "{}");
  EXPECT_EQ(raw->At(0, 1).text(), "[]");

  // Updates through a column map bind the encoded values.
  ZELNOR_ASSERT_OK(db_.Model<JsonColumns>()
                       .Where("id = ?", 2)
                       .Updates(ctx_, {{"tags", StringSlice(std::vector<std::string>{"q"})}}));
  JsonColumns two;
  ZELNOR_ASSERT_OK(db_.Model<JsonColumns>().Where("id = ?", 2).First(ctx_, &two));
  // Row 2 held [] until the update, so this value can only come from the column map.
  EXPECT_EQ(two.Tags, StringSlice(std::vector<std::string>{"q"}));

  // A text value (not bytes) is refused whatever it holds.
  JSONObject from_text;
  // Row 1 holds a valid object, so the kind of the value is the only cause of failure. The message
  // is searched for, not compared whole, which allows for text added around it.
  Result<bool> r = db_.ScanRow(ctx_, &from_text,
                               "SELECT CAST(params AS text) FROM json_columns "
                               "WHERE id = 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("type assertion to []byte failed"), std::string::npos);

  // A stored object read into a StringSlice fails with the decoder's error.
  if (postgres()) {
    StringSlice wrong;
    // Without the cast the jsonb value arrives as bytes, so it passes the kind check and fails on
    // its shape.
    Result<bool> w = db_.ScanRow(ctx_, &wrong, "SELECT params FROM json_columns WHERE id = 1");
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().Text().find("cannot unmarshal object"), std::string::npos)
        << w.error().Text();
  }
}

// ---- JSONColumn: each read policy on each dialect

// An object; NULL reads as the empty object, blank text as the decoder's error.
struct ObjectReads : JSONReadPolicy {
  using Holder = JSONFields<std::optional<std::map<std::string, json::Value>>>;
  // This name appears in the shape errors of the object policies. The policies below inherit it
  // together with WrongKind.
  static constexpr std::string_view kTypeName = "test.Object";
  static Error WrongKind(orm::Value::Kind) { return Errorf("wrong kind"); }
};
// An object; NULL reads as the absent object, blank text as the empty one.
struct ObjectBlankEmptyReads : ObjectReads {
  // Reading NULL as absent compiles only because the inherited Holder keeps an std::optional;
  // JSONColumn::Scan asserts this.
  static constexpr JSONNullReads kNull = JSONNullReads::kAbsent;
  static constexpr JSONBlankReads kBlank = JSONBlankReads::kEmpty;
};
// Any value; NULL reads as the absent value, which writes NULL.
struct AnyValueReads : ObjectReads {
  using Holder = JSONItems<std::optional<json::Value>>;
  static constexpr JSONNullReads kNull = JSONNullReads::kAbsent;
  static constexpr JSONShape kShape = JSONShape::kAnyValue;
  // With nullptr, Value gives SQL NULL for an absent value, while Encode, which must return text,
  // gives "null".
  static constexpr const char* kAbsentWrites = nullptr;
};
// A list of numbers (no absent value); NULL and blank text read as the empty list.
struct NumberListReads : ObjectReads {
  using Holder = JSONItems<std::vector<double>>;
  // The held vector has no absent state, so kNull must stay at its default, and the inherited
  // absent text is never used.
  static constexpr JSONBlankReads kBlank = JSONBlankReads::kEmpty;
  static constexpr JSONShape kShape = JSONShape::kAnyValue;
};

template <class C>
struct JsonRead {
  int64_t ID = 0;
  C Doc;
  // Each column type gets its own static schema, but they share the table name, so one stored row
  // can be read through every type.
  static const orm::Schema& OrmSchema() {
    static const orm::Schema schema = orm::Declare<JsonRead>("json_reads")
                                          .Field("ID", &JsonRead::ID, orm::PrimaryKey)
                                          .Field("Doc", &JsonRead::Doc)
                                          .Build();
    return schema;
  }
};

// What a column read: "absent", the JSON text it writes (a number by its value), or
// "error: " and the error's text.
template <class C>
std::string ReadOutcome(const orm::Session& db, const Context& ctx, int64_t id) {
  std::vector<JsonRead<C>> rows;
  Status st = db.Scan(ctx, &rows, "SELECT id, doc FROM json_reads WHERE id = ?", id);
  if (!st) return "error: " + st.error().Text();
  if (rows.size() != 1) return "no row";
  const C& c = rows[0].Doc;
  // The test must be made at compile time, because IsAbsent exists only for columns that hold an
  // optional.
  if constexpr (C::kOptional) {
    if (c.IsAbsent()) return "absent";
  }
  std::string text = c.Encode();
  Result<json::Value> v = json::Parse(text);
  // Numbers are compared by value so that their spelling does not matter: a stored 1e2 is reported
  // as "number 100".
  if (v && v->IsNumber()) {
    Result<double> d = v->ToDouble();
    return d ? "number " + FormatFloat(*d, 'g', -1, 64) : text;
  }
  return text;
}

class JsonColumnPolicyTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, JsonColumnPolicyTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(JsonColumnPolicyTest, StoredTextReadsByPolicy) {
  // The doc column is text because jsonb would reject the blank strings at insertion.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "CREATE TABLE json_reads (id integer PRIMARY KEY, doc text)"));
  struct Case {
    std::string stored;  // an SQL literal
    // Outcomes in the order: ObjectReads, ObjectBlankEmptyReads, AnyValueReads, NumberListReads,
    // JSONObject, SocialPublisherJSONMap. "error: x" expects an error whose text holds x.
    std::vector<std::string> want;
  };
  const std::string kEnd = "error: unexpected end of JSON input";
  // The 'null' row shows the effect of the held type: columns with an optional report "absent",
  // while the number list and SocialPublisherJSONMap fall back to their empty value.
  const Case cases[] = {
      {"NULL", {"{}", "absent", "absent", "[]", "{}", "{}"}},
      {"''", {kEnd, "{}", "error: ", "[]", kEnd, "{}"}},
      {"'  '", {kEnd, "{}", "error: ", "[]", kEnd, "{}"}},
      {"'{}'", {"{}", "{}", "{}", "error: cannot unmarshal object", "{}", "{}"}},
      {"'[]'",
       {"error: json: cannot unmarshal array into Go value of type test.Object",
        "error: json: cannot unmarshal array into Go value of type test.Object", "[]", "[]",
        "error: json: cannot unmarshal array into Go value of type database.JSONObject",
        "error: json: cannot unmarshal array into Go value of type "
        "database.SocialPublisherJSONMap"}},
      {"'1e2'",
       {"error: cannot unmarshal number", "error: cannot unmarshal number", "number 100",
        "error: cannot unmarshal number", "error: cannot unmarshal number",
        "error: cannot unmarshal number"}},
      {"'null'", {"absent", "absent", "absent", "[]", "absent", "{}"}},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    ++id;
    // The stored field already is an SQL literal with its quotes, so it is joined into the
    // statement; binding it would turn NULL into a string.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "INSERT INTO json_reads (id, doc) VALUES (" +
                                        std::to_string(id) + ", " + c.stored + ")"));
    // The order must match the order of outcomes in Case::want, since the two are compared by
    // index.
    const std::string got[] = {
        ReadOutcome<JSONColumn<ObjectReads>>(db_, ctx_, id),
        ReadOutcome<JSONColumn<ObjectBlankEmptyReads>>(db_, ctx_, id),
        ReadOutcome<JSONColumn<AnyValueReads>>(db_, ctx_, id),
        ReadOutcome<JSONColumn<NumberListReads>>(db_, ctx_, id),
        ReadOutcome<JSONObject>(db_, ctx_, id),
        ReadOutcome<SocialPublisherJSONMap>(db_, ctx_, id),
    };
    // This has to be fatal, because the loop runs to the size of want and would otherwise read
    // past the end of got.
    ASSERT_EQ(c.want.size(), std::size(got));
    for (size_t i = 0; i < c.want.size(); ++i) {
      const std::string& want = c.want[i];
      if (want.starts_with("error: ")) {
        // substr(7) drops the "error: " prefix and the rest may stand anywhere in the message. An
        // expected "error: " alone leaves an empty string, which is always found, so any error
        // matches.
        EXPECT_TRUE(got[i].starts_with("error: ") &&
                    got[i].find(want.substr(7)) != std::string::npos)
            << c.stored << " policy " << i << ": " << got[i];
      } else {
        EXPECT_EQ(got[i], want) << c.stored << " policy " << i;
      }
    }
  }
}

TEST(JSONColumnTest, WritesAndZeroByPolicy) {
  using Any = JSONColumn<AnyValueReads>;
  EXPECT_TRUE(Any().Value().IsNull());
  EXPECT_TRUE(orm::ColumnType<Any>::IsZero(Any()));
  EXPECT_EQ(Any(J("1e2")).Value(), orm::Value::Json("1e2"));
  EXPECT_FALSE(orm::ColumnType<Any>::IsZero(Any(J("1e2"))));

  using Object = JSONColumn<ObjectReads>;
  // Unlike the policy above, an absent object here is stored as a JSON document and not as SQL
  // NULL.
  EXPECT_EQ(Object().Value(), orm::Value::Json("{}"));
  EXPECT_EQ(Object(std::map<std::string, json::Value>{{"b", J("1")}, {"a", J("\"<\"")}}).Encode(),
            R"({"a":"\u003c","b":1})");

  using Numbers = JSONColumn<NumberListReads>;
  // Empty braces pick the default constructor. With no absent state, the column counts as zero
  // when the list is empty.
  EXPECT_TRUE(orm::ColumnType<Numbers>::IsZero(Numbers{}));
  // The parentheses keep the preprocessor from splitting the macro argument at the comma inside
  // the braces.
  EXPECT_EQ((Numbers{1.5, 2}).Encode(), "[1.5,2]");
  EXPECT_FALSE(orm::ColumnType<Numbers>::IsZero(Numbers{1.5}));

  // A value of a kind the policy does not read fails with its error, the column left as it was.
  Object kept(std::map<std::string, json::Value>{{"keep", J("1")}});
  Status st = kept.Scan(orm::Value::Int(1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "wrong kind");
  EXPECT_EQ(kept.fields->count("keep"), 1u);
  // Text is a kind this policy reads, so this failure comes later, from the shape check on the
  // parsed array, and must leave the column alone as well.
  st = kept.Scan(orm::Value::Text("[1]"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(kept.fields->count("keep"), 1u);
}

}  // namespace
}  // namespace zelnor::database
