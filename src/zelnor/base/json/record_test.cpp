/*
 * Checks how C++ structs are turned into JSON, read back and described as schemas. A struct lists
 * its members once in a static JsonRecord(), and Marshal, Unmarshal, ToValue, FromValue and
 * DeriveSchema all work from that list. Expectations compare whole output strings and whole error
 * texts, so key order, number spelling and wording are pinned along with the values. One local
 * type supplies its own Codec to observe which source bytes a decoder can see.
 */
#include "zelnor/base/json/record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/schema.h"

namespace zelnor::json {
namespace {

// Serves both as a record of its own and as an embedded part of other structs, where its keys
// appear directly in the parent object with no nested object around them.
struct Audit {
  std::string CreatedBy;
  int64_t Revision = 0;
  static const Record<Audit>& JsonRecord() {
    // The function-local static is built once, on the first call, so the returned reference stays
    // valid for the callers that keep it.
    static const auto r = Record<Audit>("Audit")
                              .Field("created_by", &Audit::CreatedBy, kOmitEmpty)
                              .Field("revision", &Audit::Revision);
    return r;
  }
};

struct Item {
  std::string ID;
  std::string Name;
  // Without kOmitEmpty an absent optional is written as null. Limit carries the flag, so when it
  // is absent its key disappears instead.
  std::optional<std::string> Description;
  std::optional<int32_t> Limit;
  std::vector<std::string> Tags;
  std::map<std::string, int> Counts;
  bool Archived = false;
  double Score = 0;
  uint8_t Small = 0;
  Audit Meta;
  // Holds JSON text rather than a decoded value. Empty bytes count as empty, so kOmitEmpty drops
  // the key.
  RawJSON Payload;
  std::string InProcessOnly;  // not declared: never encoded or decoded

  static const Record<Item>& JsonRecord() {
    // The order of these calls sets the order of the output, not the order of the members: Meta is
    // declared after Small, yet its keys come out between "limit" and "tags" because Embed is
    // called there.
    static const auto r = Record<Item>("Item")
                              .Field("id", &Item::ID)
                              .Field("name", &Item::Name, kOmitEmpty)
                              .Field("description", &Item::Description)
                              .Field("limit", &Item::Limit, kOmitEmpty)
                              .Embed(&Item::Meta)
                              .Field("tags", &Item::Tags, kOmitEmpty)
                              .Field("counts", &Item::Counts, kOmitEmpty)
                              .Field("archived", &Item::Archived, kOmitEmpty)
                              .Field("score", &Item::Score)
                              .Field("small", &Item::Small, kOmitEmpty)
                              .Field("payload", &Item::Payload, kOmitEmpty);
    return r;
  }
};

TEST(Record, EncodesInFieldOrderWithOmissionRules) {
  Item item;
  item.ID = "i<1>";
  EXPECT_EQ(Marshal(item).value(),
            R"({"id":"i\u003c1\u003e","description":null,"revision":0,"score":0})");

  item.Name = "n";
  item.Description = "d";
  item.Limit = 0;  // present optional: written even when zero
  item.Tags = {"a", "b"};
  // Inserted as z, a but expected as a, z: std::map iterates in key order, which keeps the output
  // stable.
  item.Counts = {{"z", 1}, {"a", 2}};
  item.Archived = true;
  // Go's encoder switches from plain digits to an exponent at 1e21, so this value sits on the
  // boundary and is expected as 1e+21.
  item.Score = 1e21;
  item.Small = 7;
  item.Meta.CreatedBy = "u";
  item.Meta.Revision = 3;
  // Raw text is compacted on output but not normalised: the spaces go and "<" is escaped, while b
  // stays ahead of a and 2.50 keeps its trailing zero.
  item.Payload.bytes = "{ \"b\" : [1, 2.50] , \"a\":\"<\" }";
  item.InProcessOnly = "secret";
  EXPECT_EQ(Marshal(item).value(),
            R"({"id":"i\u003c1\u003e","name":"n","description":"d","limit":0,"created_by":"u",)"
            R"("revision":3,"tags":["a","b"],"counts":{"a":2,"z":1},"archived":true,"score":1e+21,)"
            R"("small":7,"payload":{"b":[1,2.50],"a":"\u003c"}})");

  WriteOptions no_html;
  no_html.escape_html = false;
  EXPECT_EQ(Marshal(Audit{"<&>", 1}, no_html).value(), R"({"created_by":"<&>","revision":1})");
}

TEST(Record, IndentedLikeMarshalIndent) {
  WriteOptions indented;
  indented.indent = 2;
  Item item;
  item.ID = "x";
  item.Tags = {"t"};
  // Each level adds two spaces, so "t", inside an array inside the object, is indented by four.
  // There is no newline after the closing brace.
  EXPECT_EQ(Marshal(item, indented).value(),
            "{\n  \"id\": \"x\",\n  \"description\": null,\n  \"revision\": 0,\n  \"tags\": [\n"
            "    \"t\"\n  ],\n  \"score\": 0\n}");
}

TEST(Record, FailsOnUnsupportedValues) {
  Item item;
  // JSON has no spelling for NaN, so the whole call fails rather than writing a substitute.
  item.Score = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Marshal(item).has_value());
  // Restores a valid score, so that the next failure can come only from the malformed payload.
  item.Score = 0;
  item.Payload.bytes = "{not json";
  EXPECT_FALSE(Marshal(item).has_value());
}

TEST(Record, DecodesLenientlyLikeGo) {
  Item item;
  // The item is filled beforehand to show that decoding updates in place: a key absent from the
  // input leaves its member alone, while an explicit null clears an optional.
  item.Name = "kept";
  item.Description = "reset";
  item.InProcessOnly = "stays";
  Status st = Unmarshal(
      R"({"ID":"x","description":null,"unknown":{"deep":[1]},"tags":["a",null],"Revision":9,)"
      R"("payload":{"k": [1.0, "s"]},"small":255,"counts":{"b":2}})",
      &item);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(item.ID, "x");  // matched under case folding
  EXPECT_EQ(item.Name, "kept");
  EXPECT_FALSE(item.Description.has_value());
  // A null element becomes an empty string; it is neither dropped nor an error, so the list still
  // has two entries.
  EXPECT_EQ(item.Tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(item.Meta.Revision, 9);  // embedded field
  // Decoding compacts raw text too: the spaces are gone, but 1.0 is not shortened to 1.
  EXPECT_EQ(item.Payload.bytes, R"({"k":[1.0,"s"]})");
  EXPECT_EQ(item.Small, 255);
  EXPECT_EQ(item.Counts.at("b"), 2);
  EXPECT_EQ(item.InProcessOnly, "stays");
}

TEST(Record, DecodeErrors) {
  struct Case {
    std::string input;
    DecodeOptions options;
    std::string want;
  };
  // kStrict refuses undeclared keys, and kStrictExact also stops case folding, so "ID" no longer
  // finds "id". A number is quoted in the error when the target is an integer that cannot take it,
  // but not when the target is a string. Integers are judged by spelling as well as value: 1e2 is
  // 100 and would fit in uint8, yet the exponent is refused. The embedded revision is reported
  // under Item, not Audit.
  const Case cases[] = {
      {R"({"id":"x","extra":1})", kStrict, R"(json: unknown field "extra")"},
      {R"({"ID":"x"})", kStrictExact, R"(json: unknown field "ID")"},
      {R"({"id":5})", kLenient,
       "json: cannot unmarshal number into Go struct field Item.id of type string"},
      {R"({"small":256})", kLenient,
       "json: cannot unmarshal number 256 into Go struct field Item.small of type uint8"},
      {R"({"limit":1.5})", kLenient,
       "json: cannot unmarshal number 1.5 into Go struct field Item.limit of type int32"},
      {R"({"small":1e2})", kLenient,
       "json: cannot unmarshal number 1e2 into Go struct field Item.small of type uint8"},
      {R"({"limit":-0.0})", kLenient,
       "json: cannot unmarshal number -0.0 into Go struct field Item.limit of type int32"},
      {R"({"archived":"yes"})", kLenient,
       "json: cannot unmarshal string into Go struct field Item.archived of type bool"},
      {R"({"revision":true})", kLenient,
       "json: cannot unmarshal bool into Go struct field Item.revision of type int64"},
      {R"({"tags":{}})", kLenient,
       "json: cannot unmarshal object into Go struct field Item.tags of type []string"},
      {R"([1])", kLenient, "json: cannot unmarshal array into Go value of type Item"},
  };
  for (const auto& c : cases) {
    // A fresh item for each case keeps values decoded earlier from affecting the next one.
    Item item;
    Status st = Unmarshal(c.input, &item, c.options);
    ASSERT_FALSE(st.ok()) << c.input;
    EXPECT_EQ(st.error().Text(), c.want) << c.input;
  }
}

TEST(Record, ExactMatchIsPreferredOverFolding) {
  struct Two {
    std::string Lower, Upper;
    static const Record<Two>& JsonRecord() {
      static const auto r = Record<Two>("Two").Field("key", &Two::Lower).Field("KEY", &Two::Upper);
      return r;
    }
  };
  Two t;
  // "KEY" and "key" each find their exact field, giving Upper "u" and Lower "l". "Key" matches
  // neither exactly, so it folds to the first declared field and overwrites "l" with "f".
  ZELNOR_ASSERT_OK(Unmarshal(R"({"KEY":"u","key":"l","Key":"f"})", &t));
  EXPECT_EQ(t.Upper, "u");
  EXPECT_EQ(t.Lower, "f");  // the folded match goes to the first declared field
}

TEST(Record, OuterFieldWinsOverEmbedded) {
  struct Outer {
    Audit Base;
    int64_t Revision = 0;
    static const Record<Outer>& JsonRecord() {
      // Both Audit and Outer declare "revision". Embed is called first, so the outer field wins by
      // its depth and not by call order.
      static const auto r =
          Record<Outer>("Outer").Embed(&Outer::Base).Field("revision", &Outer::Revision);
      return r;
    }
  };
  Outer o;
  o.Base.Revision = 1;
  o.Revision = 2;
  o.Base.CreatedBy = "c";
  // The key appears once, with the outer 2. The embedded 1 is hidden from decoding as well: the 5
  // below lands in the outer member and Base keeps its 1.
  EXPECT_EQ(Marshal(o).value(), R"({"created_by":"c","revision":2})");
  ZELNOR_ASSERT_OK(Unmarshal(R"({"revision":5})", &o));
  EXPECT_EQ(o.Revision, 5);
  EXPECT_EQ(o.Base.Revision, 1);
}

TEST(Record, RoundTripThroughValue) {
  Item item;
  item.ID = "v";
  item.Tags = {"x"};
  auto v = ToValue(item);
  ZELNOR_ASSERT_OK(v);
  ASSERT_NE(v->Find("tags"), nullptr);
  Item back;
  // Under kStrict an undeclared key would be refused, so this also checks that ToValue produces no
  // keys beyond the record's own.
  ZELNOR_ASSERT_OK(FromValue(*v, &back, kStrict));
  EXPECT_EQ(back.ID, "v");
  EXPECT_EQ(back.Tags, item.Tags);
}

TEST(Record, Times) {
  struct Stamp {
    Time At;
    std::optional<Time> Expires;
    static const Record<Stamp>& JsonRecord() {
      static const auto r = Record<Stamp>("Stamp")
                                .Field("at", &Stamp::At)
                                .Field("expires", &Stamp::Expires, kOmitEmpty);
      return r;
    }
  };
  Stamp s;
  // The 120000000 nanoseconds print as .12 with trailing zeros cut, and the zero offset prints as
  // Z.
  s.At = Time::Date(2026, 12, 16, 3, 4, 5, 120000000, 0);
  EXPECT_EQ(Marshal(s).value(), R"({"at":"2026-12-16T03:04:05.12Z"})");
  // The last argument is the offset in seconds, so 3600 gives +01:00. With zero nanoseconds the
  // fraction is left out altogether.
  s.At = Time::Date(2026, 1, 2, 3, 4, 5, 0, 3600);
  // For an optional time kOmitEmpty looks at presence, not value: a default Time is still written,
  // as the first instant of year 1.
  s.Expires = Time();
  EXPECT_EQ(Marshal(s).value(),
            R"({"at":"2026-01-02T03:04:05+01:00","expires":"0001-01-01T00:00:00Z"})");
  Stamp back;
  ZELNOR_ASSERT_OK(Unmarshal(R"({"at":"2026-12-16T03:04:05.000000001Z"})", &back));
  EXPECT_EQ(back.At.Nanosecond(), 1);
  EXPECT_FALSE(Unmarshal(R"({"at":5})", &back).ok());
  EXPECT_FALSE(Unmarshal(R"({"at":"yesterday"})", &back).ok());
}

TEST(Record, NullableListsKeepNullApartFromEmpty) {
  struct Lists {
    std::optional<std::vector<std::string>> L;
    std::optional<std::map<std::string, int>> M;
    // Here kOmitEmpty drops a present but empty list as well as an absent one, so "o":[] does not
    // survive the round trip. An optional number such as Item's limit differs: a present zero is
    // written.
    std::optional<std::vector<std::string>> O;
    // A plain vector cannot record null, so both null and a missing key come back as [].
    std::vector<std::string> P;
    static const Record<Lists>& JsonRecord() {
      static const auto r = Record<Lists>("Lists")
                                .Field("l", &Lists::L)
                                .Field("m", &Lists::M)
                                .Field("o", &Lists::O, kOmitEmpty)
                                .Field("p", &Lists::P);
      return r;
    }
  };
  EXPECT_FALSE(
      Lists::JsonRecord().fields()[0]->optional);  // a list that admits null, still required
  // Each input decoded into a fresh record and encoded again (outputs as Go gives them for nil and
  // empty slices and maps).
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"{}", R"({"l":null,"m":null,"p":[]})"},
      {R"({"l":null,"m":null,"o":null,"p":null})", R"({"l":null,"m":null,"p":[]})"},
      {R"({"l":[],"m":{},"o":[],"p":[]})", R"({"l":[],"m":{},"p":[]})"},
      {R"({"l":["a"],"m":{"k":1},"o":["b"]})", R"({"l":["a"],"m":{"k":1},"o":["b"],"p":[]})"},
  };
  for (const auto& c : cases) {
    Lists v;
    ZELNOR_ASSERT_OK(Unmarshal(c.in, &v)) << c.in;
    EXPECT_EQ(Marshal(v).value(), c.out) << c.in;
  }
  // null over a present list makes it absent again.
  Lists v;
  v.L = std::vector<std::string>{"x"};
  ZELNOR_ASSERT_OK(Unmarshal(R"({"l":null})", &v));
  EXPECT_FALSE(v.L.has_value());
  // Wrapping a list in std::optional adds no pointer mark to its Go name, because a Go slice can
  // itself be nil. An optional Time, by contrast, is reported as *time.Time.
  EXPECT_EQ(Codec<std::optional<std::vector<int64_t>>>::GoType(), "[]int64");
  EXPECT_EQ(Unmarshal(R"({"l":{}})", &v).error().Text(),
            "json: cannot unmarshal object into Go struct field Lists.l of type []string");
}

TEST(Record, TimeErrorsAreGos) {
  struct Stamp {
    Time At;
    std::optional<Time> Expires;
    static const Record<Stamp>& JsonRecord() {
      static const auto r =
          Record<Stamp>("Stamp").Field("at", &Stamp::At).Field("expires", &Stamp::Expires);
      return r;
    }
  };
  // Only the strict RFC 3339 form decodes.
  const struct {
    std::string_view in;
    // Time failures carry neither the "json:" prefix nor the field name that other type mismatches
    // have; the text is passed through as the time parser gives it.
    std::string_view error;
  } refused[] = {
      {R"({"at":"2024-01-02T3:04:05Z"})",
       R"(parsing time "2024-01-02T3:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "3" as "15")"},
      {R"({"at":"2024-01-02T03:04:05,5Z"})",
       R"(parsing time "2024-01-02T03:04:05,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")"},
      {R"({"expires":"2024-01-02T03:04:05+24:00"})",
       R"(parsing time "2024-01-02T03:04:05+24:00": timezone hour out of range)"},
      {R"({"at":true})", "Time.UnmarshalJSON: input is not a JSON string"},
  };
  for (const auto& c : refused) {
    Stamp s;
    Status st = Unmarshal(c.in, &s);
    ASSERT_FALSE(st.ok()) << c.in;
    EXPECT_EQ(st.error().Text(), c.error) << c.in;
  }
  Stamp ok;
  ZELNOR_ASSERT_OK(Unmarshal(R"({"at":"2024-01-02T03:04:05.5-07:30","expires":null})", &ok));
  // The sign covers the minutes too: -07:30 is -(25200 + 1800) = -27000 seconds.
  EXPECT_EQ(ok.At.Offset(), -(7 * 3600 + 30 * 60));

  // Encoding errors are wrapped as Go's encoder wraps a MarshalJSON error.
  const Time far = Time::Date(10000, 1, 1, 0, 0, 0, 0, 0);
  Stamp s;
  s.At = far;
  EXPECT_EQ(Marshal(s).error().Text(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
            "range [0,9999]");
  // Puts a valid year back in At, so that the following errors can come only from Expires.
  s.At = Time();
  s.Expires = Time::Date(-1, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(
      Marshal(s).error().Text(),
      "json: error calling MarshalJSON for type *time.Time: Time.MarshalJSON: year outside of "
      "range [0,9999]");
  // Exactly 24 hours is the first offset refused, since the hour part may be at most 23.
  s.Expires = Time::Date(2024, 1, 1, 0, 0, 0, 0, -24 * 3600);
  EXPECT_EQ(Marshal(s).error().Text(),
            "json: error calling MarshalJSON for type *time.Time: Time.MarshalJSON: timezone hour "
            "outside of range [0,23]");
  // One second less, 86399, is 23:59:59. It is accepted, and the odd seconds are lost because the
  // output has room only for +23:59.
  s.Expires = Time::Date(2024, 1, 1, 0, 0, 0, 0, 24 * 3600 - 1);
  EXPECT_EQ(Marshal(s).value(),
            R"({"at":"0001-01-01T00:00:00Z","expires":"2024-01-01T00:00:00+23:59"})");
}

// A value that records the bytes it was decoded from, as a record that reads itself strictly does.
struct Exact {
  std::string bytes;
};

}  // namespace

// An explicit specialization has to be declared in a namespace that encloses the template and
// before its first use, which is why the unnamed namespace is closed here and reopened before Doc.
template <>
struct Codec<Exact> {
  // Writes a fixed null, which is enough because Doc is only ever decoded.
  static Status Encode(std::string& out, const Exact&, const WriteOptions&) {
    out.append("null");
    return Ok();
  }
  static Status Decode(const Value& v, Exact& out, DecodeState& st) {
    auto bytes = st.SourceOf(v);
    out.bytes = bytes ? std::string(*bytes) : "<none>";
    return Ok();
  }
  static bool IsEmpty(const Exact&) { return false; }
  static std::string GoType() { return "Exact"; }
};

namespace {

TEST(Record, NestedValuesSeeTheirSourceBytes) {
  struct Doc {
    Exact A;
    std::vector<Exact> List;
    std::optional<std::map<std::string, Exact>> Map;
    static const Record<Doc>& JsonRecord() {
      static const auto r =
          Record<Doc>("Doc").Field("a", &Doc::A).Field("list", &Doc::List).Field("map", &Doc::Map);
      return r;
    }
  };
  // The text holds what a parsed value would lose: a repeated key, uneven spacing, the trailing
  // zero in 2.50 and an escaped letter.
  const std::string text =
      R"({"a": {"x": 1, "x": 2} , "list": [ [1, 2.50] , "\u0041"], "map": {"k": { }}})";
  Doc d;
  ZELNOR_ASSERT_OK(Unmarshal(text, &d));
  // The source runs from the value's first byte to its last. Inner spaces and both "x" members
  // stay; the space before the comma does not.
  EXPECT_EQ(d.A.bytes, R"({"x": 1, "x": 2})");
  ASSERT_EQ(d.List.size(), 2u);
  EXPECT_EQ(d.List[0].bytes, "[1, 2.50]");
  EXPECT_EQ(d.List[1].bytes, R"("\u0041")");
  EXPECT_EQ(d.Map->at("k").bytes, "{ }");

  // Decoded from a parsed value there is no source.
  auto v = Parse(text, ReadOptions{Duplicates::kLastWins});
  ASSERT_TRUE(v);
  Doc from_value;
  // FromValue is given only the parsed tree, so SourceOf finds nothing and the codec stores its
  // marker.
  ZELNOR_ASSERT_OK(FromValue(*v, &from_value));
  EXPECT_EQ(from_value.A.bytes, "<none>");
}

}  // namespace

namespace {

struct SchemaChild {
  std::string Name;
  static const Record<SchemaChild>& JsonRecord() {
    static const auto r = Record<SchemaChild>("SchemaChild").Field("name", &SchemaChild::Name);
    return r;
  }
};

struct SchemaSample {
  std::string ID;
  std::optional<std::string> Title;
  int32_t Page = 0;
  std::vector<std::string> Tags;
  std::optional<std::vector<int64_t>> Ids;
  std::map<std::string, bool> Flags;
  double Score = 0;
  Time At;
  RawJSON Payload;
  std::optional<SchemaChild> Child;
  static const Record<SchemaSample>& JsonRecord() {
    // The flags argument is spelled out as 0 for "id" because the description comes after it.
    static const auto r = Record<SchemaSample>("SchemaSample")
                              .Field("id", &SchemaSample::ID, 0, "The identifier")
                              .Field("title", &SchemaSample::Title, kOmitEmpty)
                              .Field("page", &SchemaSample::Page, kOmitEmpty)
                              .Field("tags", &SchemaSample::Tags)
                              .Field("ids", &SchemaSample::Ids)
                              .Field("flags", &SchemaSample::Flags)
                              .Field("score", &SchemaSample::Score)
                              .Field("at", &SchemaSample::At)
                              .Field("payload", &SchemaSample::Payload)
                              .Field("child", &SchemaSample::Child, kOmitEmpty);
    return r;
  }
};

}  // namespace

TEST(Record, DerivesSchemaInFieldOrder) {
  const std::string object_child =
      R"({"type":["object","null"],"properties":{"name":{"type":"string"}},)"
      R"("required":["name"],"additionalProperties":{"not":{}}})";
  // Three rules show here. kOmitEmpty takes a field out of "required", as for title, page and
  // child. Optionals and lists admit null, even the plain vector tags, but the plain map flags
  // does not. And {"not":{}} matches nothing, so it forbids extra members.
  const std::string expected =
      R"({"type":"object","properties":{)"
      R"("id":{"type":"string","description":"The identifier"},)"
      R"("title":{"type":["string","null"]},"page":{"type":"integer"},)"
      R"("tags":{"type":["array","null"],"items":{"type":"string"}},)"
      R"("ids":{"type":["array","null"],"items":{"type":"integer"}},)"
      R"("flags":{"type":"object","additionalProperties":{"type":"boolean"}},)"
      R"("score":{"type":"number"},"at":{"type":"string"},"payload":{PAYLOAD},)"
      R"("child":)" +
      object_child +
      R"(},)"
      R"("required":["id","tags","ids","flags","score","at","payload"],)"
      R"("additionalProperties":{"not":{}}})";
  // Key sorting is off so that the comparison sees the order in which the schema was derived.
  auto render = [](const Value& v) { return Write(v, {.escape_html = false, .sort_keys = false}); };
  std::string plain = expected;
  // The placeholder is 9 characters including its braces, so the whole sub-schema is swapped; the
  // count must change if the placeholder does.
  plain.replace(plain.find("{PAYLOAD}"), 9, "{}");
  EXPECT_EQ(render(DeriveSchema<SchemaSample>()), plain);
  std::string as_object = expected;
  as_object.replace(as_object.find("{PAYLOAD}"), 9, R"({"type":"object"})");
  EXPECT_EQ(render(DeriveSchema<SchemaSample>({.raw_json_as_object = true})), as_object);

  // The document compiles and judges as derived: extra members and missing required ones refuse,
  // null is admitted where declared.
  auto schema = Schema::Compile(DeriveSchema<SchemaSample>());
  ZELNOR_ASSERT_OK(schema);
  auto valid = Parse(R"({"id":"a","title":null,"tags":null,"ids":[1],"flags":{},"score":1.5,)"
                     R"("at":"2026-01-01T00:00:00Z","payload":[1],"child":null})");
  EXPECT_TRUE(schema->IsValid(*valid));
  auto extra = Parse(
      R"({"id":"a","tags":[],"ids":null,"flags":{},"score":1,"at":"x","payload":1,"more":1})");
  // Apart from "more" this document would pass: "at" needs only to be a string, so "x" is enough,
  // and payload takes any value.
  EXPECT_FALSE(schema->IsValid(*extra));
  auto missing = Parse(R"({"tags":[],"ids":null,"flags":{},"score":1,"at":"x","payload":1})");
  // Only the required "id" is absent here.
  EXPECT_FALSE(schema->IsValid(*missing));
}

TEST(Record, AdmitNullKeepsSchemasThatAdmitIt) {
  auto render = [](Value v) {
    return Write(AdmitNull(std::move(v)), {.escape_html = false, .sort_keys = false});
  };
  // An empty schema already accepts everything, null included, so nothing is added.
  EXPECT_EQ(render(*Parse("{}")), "{}");
  EXPECT_EQ(render(*Parse(R"({"type":"null"})")), R"({"type":"null"})");
  EXPECT_EQ(render(*Parse(R"({"type":["string","null"]})")), R"({"type":["string","null"]})");
  EXPECT_EQ(render(*Parse(R"({"type":["string"]})")), R"({"type":["string","null"]})");
  // With no "type" to extend, null is admitted through an anyOf branch. Adding a type beside the
  // enum would not help, as null would still have to be among its values.
  EXPECT_EQ(render(*Parse(R"({"enum":[1]})")), R"({"anyOf":[{"enum":[1]},{"type":"null"}]})");
}

}  // namespace zelnor::json
