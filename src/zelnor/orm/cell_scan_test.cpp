// Mapping rows that stay in the driver's result: every column type into every field type, NULL,
// and text a field cannot take, each read in place and compared with the values made of the same
// result (the form every other caller of ResultSet sees).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/session.h"

namespace zelnor::orm {
namespace {

// A field of every built-in column type, each on a column of its own name.
struct CellRecord {
  // Plain fields have fixed starting values, so an expected record sets only the fields its SELECT
  // delivers and the rest compare equal as long as the mapping leaves them alone.
  std::string Str;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint32_t U32 = 0;
  double F64 = 0;
  float F32 = 0;
  bool B = false;
  Time T;
  Json J;
  Bytes Raw;
  // The optionals tell NULL from a zero value, which the plain fields above cannot do.
  std::optional<std::string> OptStr;
  std::optional<int64_t> OptI64;
  std::optional<Time> OptT;
  std::optional<bool> OptB;
  std::optional<Json> OptJ;

  // Compares every field, so a mapping that writes to a column nobody selected fails a case just
  // as a wrong value does.
  friend bool operator==(const CellRecord&, const CellRecord&) = default;

  static const Schema& OrmSchema() {
    // Built on the first call and shared from then on. The column names here are the aliases the
    // tests' SELECT lists must use, since a record's fields are found by column name, not by
    // position.
    static const Schema schema = Declare<CellRecord>()
                                     .Field("Str", &CellRecord::Str, ColumnName("str"))
                                     .Field("I16", &CellRecord::I16, ColumnName("i16"))
                                     .Field("I32", &CellRecord::I32, ColumnName("i32"))
                                     .Field("I64", &CellRecord::I64, ColumnName("i64"))
                                     .Field("U32", &CellRecord::U32, ColumnName("u32"))
                                     .Field("F64", &CellRecord::F64, ColumnName("f64"))
                                     .Field("F32", &CellRecord::F32, ColumnName("f32"))
                                     .Field("B", &CellRecord::B, ColumnName("b"))
                                     .Field("T", &CellRecord::T, ColumnName("t"))
                                     .Field("J", &CellRecord::J, ColumnName("j"))
                                     .Field("Raw", &CellRecord::Raw, ColumnName("raw"))
                                     .Field("OptStr", &CellRecord::OptStr, ColumnName("opt_str"))
                                     .Field("OptI64", &CellRecord::OptI64, ColumnName("opt_i64"))
                                     .Field("OptT", &CellRecord::OptT, ColumnName("opt_t"))
                                     .Field("OptB", &CellRecord::OptB, ColumnName("opt_b"))
                                     .Field("OptJ", &CellRecord::OptJ, ColumnName("opt_j"))
                                     .Build();
    return schema;
  }
};

class CellScanTest : public testsupport::PostgresSessionTest {
 protected:
  const Context ctx_ = Context::Background();

  // The rows of sql, still in the driver's result.
  ResultSet Rows(const std::string& sql) {
    Result<ResultSet> rs = db_.Query(ctx_, sql);
    ZELNOR_EXPECT_OK(rs) << sql << ": " << (rs ? "" : rs.error().Text());
    // A failed query is reported above and yields an empty result, so a caller that asserts the
    // row count stops there instead of mapping a row that does not exist.
    return rs ? std::move(*rs) : ResultSet();
  }
};

// The outcome of a mapping: the record, or the error's text.
template <class P>
struct Mapped {
  // Value-initialized, so that two mappings start from equal objects and can be compared even
  // where a column was never written.
  P out{};
  std::string error;
};

template <class P>
Mapped<P> MapRow(ResultSet& rs) {
  Mapped<P> m;
  // Reads row 0, so the result must hold at least one row. An empty error text means success; on
  // failure, out keeps whatever the mapping had written by then.
  if (Status st = internal::ScanRow(rs, 0, &m.out); !st) m.error = st.error().Text();
  return m;
}

// Maps the first row twice: read in place from the driver's result, and from the values made of
// a copy of it. Both must agree, field by field or error text by error text.
template <class P>
Mapped<P> MapBothWays(ResultSet& rs, const std::string& name) {
  // Non-null cells mean the rows are still in the driver's form. Without this check both mappings
  // could run on made values and agree without ever reading in place.
  EXPECT_NE(rs.cells(), nullptr) << name << ": the rows left the driver's result";
  // Converted as a copy, so rs itself keeps its cells for the in-place mapping below.
  ResultSet made = rs;
  (void)made.At(0, 0);  // makes the values
  // The counterpart of the first check: the copy must have left the driver's form, or the same
  // path would be compared with itself.
  EXPECT_EQ(made.cells(), nullptr) << name;
  Mapped<P> in_place = MapRow<P>(rs);
  Mapped<P> from_values = MapRow<P>(made);
  EXPECT_EQ(in_place.error, from_values.error) << name;
  // Compared after an error too, so both ways must also leave the same fields behind when a row is
  // refused.
  EXPECT_TRUE(in_place.out == from_values.out) << name;
  return in_place;
}

Time At(int y, int mo, int d, int h, int mi, int s, int micros) {
  // Time::Date is given nanoseconds here: 678901 microseconds become 678901000.
  return Time::Date(y, mo, d, h, mi, s, micros * 1000, 0);
}

TEST_F(CellScanTest, EveryColumnTypeIntoItsField) {
  struct Case {
    std::string name;
    std::string select;  // one row with the columns to read
    CellRecord want;
  };
  CellRecord text;
  text.Str = "plain text longer than a short string's buffer";
  text.OptStr = "x";
  CellRecord ints;
  // Values at the edges of their types: the lowest int16, the highest int32 and one above the
  // lowest int64. 4000000000 is more than an int32 holds, so the query has to send it as a bigint
  // for the unsigned field.
  ints.I16 = -32768;
  ints.I32 = 2147483647;
  ints.I64 = -9223372036854775807LL;
  ints.U32 = 4000000000u;
  ints.OptI64 = 7;
  CellRecord floats;
  // 0.1 has no exact binary form, so equality holds only if the double comes back with every digit
  // it needs; 1.5 is exact even as a float.
  floats.F64 = 0.1;
  floats.F32 = 1.5f;
  CellRecord bools;
  bools.B = true;
  // A present false, which must not be confused with an absent value.
  bools.OptB = false;
  CellRecord times;
  // The query gives 04:04:05.678901 at +01, which is 03:04:05.678901 in UTC. The column without a
  // time zone, in the next line, is read as UTC unchanged.
  times.T = At(2026, 1, 2, 3, 4, 5, 678901);
  times.OptT = At(1999, 12, 31, 23, 59, 59, 0);
  CellRecord dates;
  // A date becomes midnight UTC of that day.
  dates.T = At(2026, 3, 4, 0, 0, 0, 0);
  dates.OptT = At(2026, 3, 4, 5, 6, 7, 0);
  CellRecord json;
  // jsonb prints a space after each colon and comma, while json keeps its input text; the expected
  // texts are written to suit both. The third one shows that JSON also lands in a plain string
  // field.
  json.J = Json(R"({"a": [1, 2]})");
  json.OptJ = Json(R"({"b": null})");
  json.Str = R"({"c": true})";
  CellRecord texts_as;
  // Here the types cross over: a bigint is written out as text, and texts are parsed as JSON, an
  // integer, a boolean and a time.
  texts_as.Str = "42";
  texts_as.J = Json("[1]");
  texts_as.I64 = 12;
  texts_as.B = true;
  texts_as.T = At(2026, 5, 6, 7, 8, 9, 0);
  CellRecord into_json;
  // JSON fields take these texts although neither is a JSON document. An infinite time is accepted
  // here as its text, while a time field refuses it, as the error cases further down show.
  into_json.J = Json("infinity");
  into_json.OptJ = Json("x");
  CellRecord others;
  // A numeric keeps its scale as text; going through a double would lose the trailing zero.
  others.Str = "12.50";
  // A time read into text comes out in UTC with a Z and without trailing zeros in the fraction.
  others.OptStr = "2026-01-02T03:04:05.5Z";
  // The query sends the float 3, which fits an integer field because it has no fraction.
  others.I64 = 3;
  const std::vector<Case> cases = {
      {"text and varchar",
       "SELECT 'plain text longer than a short string''s buffer'::text AS str, "
       "'x'::varchar(4) AS opt_str",
       text},
      {"smallint, integer and bigint",
       "SELECT (-32768)::int2 AS i16, 2147483647::int4 AS i32, "
       "(-9223372036854775807)::int8 AS i64, 4000000000::int8 AS u32, 7::int8 AS opt_i64",
       ints},
      {"real and double precision", "SELECT 0.1::float8 AS f64, 1.5::float4 AS f32", floats},
      {"boolean", "SELECT true AS b, false AS opt_b", bools},
      {"timestamptz and timestamp",
       "SELECT timestamptz '2026-01-02 04:04:05.678901+01' AS t, "
       "timestamp '1999-12-31 23:59:59' AS opt_t",
       times},
      {"date, and a time zone of seconds",
       "SELECT date '2026-03-04' AS t, timestamptz '2026-03-04 05:06:07+00' AS opt_t", dates},
      {"jsonb and json, and JSON into text",
       R"(SELECT '{"a": [1, 2]}'::jsonb AS j, '{"b": null}'::json AS opt_j, )"
       R"('{"c": true}'::jsonb AS str)",
       json},
      {"texts read as numbers, booleans, times and JSON",
       "SELECT 42::int8 AS str, '[1]'::text AS j, '12'::text AS i64, 'true'::text AS b, "
       "'2026-05-06T07:08:09Z'::text AS t",
       texts_as},
      {"numeric as text, a time into text, a float without a fraction into an integer",
       "SELECT 12.50::numeric AS str, timestamptz '2026-01-02 03:04:05.5+00' AS opt_str, "
       "3::float8 AS i64",
       others},
      {"an infinite time and plain text into JSON",
       "SELECT 'infinity'::timestamptz AS j, 'x'::text AS opt_j", into_json},
      {"every column NULL",
       "SELECT NULL::text AS str, NULL::int2 AS i16, NULL::int4 AS i32, NULL::int8 AS i64, "
       "NULL::int8 AS u32, NULL::float8 AS f64, NULL::float4 AS f32, NULL::bool AS b, "
       "NULL::timestamptz AS t, NULL::jsonb AS j, NULL::text AS opt_str, NULL::int8 AS opt_i64, "
       "NULL::timestamptz AS opt_t, NULL::bool AS opt_b, NULL::jsonb AS opt_j",
       CellRecord{}},
  };
  for (const Case& c : cases) {
    ResultSet rs = Rows(c.select);
    ASSERT_EQ(rs.size(), 1u) << c.name;
    Mapped<CellRecord> got = MapBothWays<CellRecord>(rs, c.name);
    EXPECT_EQ(got.error, "") << c.name;
    // Agreement between the two ways is not enough, since both could be wrong alike; this compares
    // with a value worked out by hand.
    EXPECT_TRUE(got.out == c.want) << c.name;
  }
}

TEST_F(CellScanTest, NullKeepsOptionalsAbsentAndFieldsAtZero) {
  ResultSet rs = Rows("SELECT NULL::text AS opt_str, NULL::timestamptz AS opt_t, 'a' AS str");
  CellRecord out;
  // The optionals start out filled, so the test can tell a NULL that clears a field from one that
  // merely leaves it alone.
  out.OptStr = "stale";
  out.OptT = At(2020, 1, 1, 0, 0, 0, 0);
  out.I64 = 9;  // not selected: left as it was
  ASSERT_TRUE(internal::ScanRow(rs, 0, &out));
  EXPECT_EQ(out.OptStr, std::nullopt);
  EXPECT_EQ(out.OptT, std::nullopt);
  EXPECT_EQ(out.Str, "a");
  EXPECT_EQ(out.I64, 9);
}

TEST_F(CellScanTest, TextAFieldCannotTakeIsRefusedWithTheSameErrors) {
  struct Case {
    std::string name;
    std::string select;
    std::string error;
  };
  // The texts are compared whole, so a change of wording in the mapping code must be made here as
  // well. Each error names the result's column. Some limits show in the values: 70000 is above a
  // smallint's 32767, and "yes" is refused as a boolean although "true" is accepted in the test
  // above. In the last case str is read, i32 fails, and the equally bad b goes unreported.
  const std::vector<Case> cases = {
      {"text into an integer", "SELECT 'abc'::text AS i64",
       R"(sql: Scan error on column "i64": orm: cannot scan text value "abc" into an integer)"},
      {"a bigint beyond a smallint", "SELECT 70000::int8 AS i16",
       R"(sql: Scan error on column "i16": orm: value 70000 out of range for the field's type)"},
      {"a negative bigint into an unsigned field", "SELECT (-1)::int8 AS u32",
       R"(sql: Scan error on column "u32": orm: value -1 out of range for the field's type)"},
      {"text into a boolean", "SELECT 'yes'::text AS b",
       R"(sql: Scan error on column "b": orm: cannot scan text value "yes" into a bool)"},
      {"text into a float", "SELECT 'x1'::text AS f64",
       R"(sql: Scan error on column "f64": orm: cannot scan text value "x1" into a float)"},
      {"text into a time", "SELECT 'not a time'::text AS t",
       R"(sql: Scan error on column "t": orm: cannot parse "not a time" as a time)"},
      {"an infinite timestamp into a time", "SELECT 'infinity'::timestamptz AS opt_t",
       R"(sql: Scan error on column "opt_t": orm: the time "infinity" has no finite value)"},
      {"a boolean into JSON", "SELECT true AS j",
       R"(sql: Scan error on column "j": orm: cannot scan bool value true into JSON)"},
      {"the first bad column of a row wins", "SELECT 'ok' AS str, 'z'::text AS i32, 'q' AS b",
       R"(sql: Scan error on column "i32": orm: cannot scan text value "z" into an integer)"},
  };
  for (const Case& c : cases) {
    ResultSet rs = Rows(c.select);
    ASSERT_EQ(rs.size(), 1u) << c.name;
    Mapped<CellRecord> got = MapBothWays<CellRecord>(rs, c.name);
    EXPECT_EQ(got.error, c.error) << c.name;
  }
}

TEST_F(CellScanTest, TuplesAndColumnTypesReadEveryRowInPlace) {
  using Row = std::tuple<std::string, int64_t, std::optional<Time>, Json, bool>;
  // The expressions carry no aliases because a tuple takes its columns by position. The CASE has
  // no ELSE, so odd rows give a NULL time.
  const std::string sql =
      "SELECT 'id-' || i, i * 10, CASE WHEN i % 2 = 0 THEN timestamptz '2026-01-01 00:00:00+00' + "
      "i * interval '1 second' END, ('{\"n\": ' || i || '}')::jsonb, i % 3 = 0 "
      "FROM generate_series(1, 300) AS i ORDER BY i";
  ResultSet rs = Rows(sql);
  ASSERT_NE(rs.cells(), nullptr);
  // Asking the copy for a row makes its values, as in MapBothWays, while rs stays in the driver's
  // form.
  ResultSet made = rs;
  (void)made.Row(0);
  std::vector<Row> in_place, from_values;
  ASSERT_TRUE(internal::ScanAll(rs, &in_place));
  ASSERT_TRUE(internal::ScanAll(made, &from_values));
  ASSERT_EQ(in_place.size(), 300u);
  EXPECT_EQ(in_place, from_values);
  // Index 1 is i = 2: ten times i is 20, an even i adds 2 seconds to midnight, and 2 % 3 is not 0,
  // hence false.
  EXPECT_EQ(in_place[1], (Row{"id-2", 20, At(2026, 1, 1, 0, 0, 2, 0), Json(R"({"n": 2})"), false}));
  // Index 0 is i = 1, an odd row, so its time is NULL.
  EXPECT_EQ(std::get<2>(in_place[0]), std::nullopt);

  // A column type takes the first column; the rows are still in the result after a mapping.
  std::vector<std::string> ids;
  ASSERT_TRUE(internal::ScanAll(rs, &ids));
  EXPECT_EQ(ids.back(), "id-300");
  // Index 299 is i = 300, whose second column is 3000. At comes last because it makes the values,
  // and the mappings above are meant to read in place.
  EXPECT_EQ(rs.At(299, 1), Value::Int(3000));
}

TEST_F(CellScanTest, ByteaIsDecodedInPlace) {
  // Both bytea output forms (set for one transaction), NULL and empty bytes.
  for (const std::string form : {"hex", "escape"}) {
    Status st = db_.Transaction(ctx_, [&](Session& tx) -> Status {
      // SET LOCAL lasts until the transaction ends, so the query has to run on tx to see the
      // setting, and the next round starts from the default again.
      if (Result<int64_t> set = tx.Exec(ctx_, "SET LOCAL bytea_output = '" + form + "'"); !set) {
        return Fail(set.error());
      }
      // The four bytes exercise both output forms. Hex prints them as \x00ff415c; escape prints 00
      // and ff as the octal \000 and \377, 41 as a plain A, and 5c, the backslash itself, doubled.
      Result<ResultSet> rs = tx.Query(ctx_, "SELECT '\\x00ff415c'::bytea AS raw, 'a' AS str");
      if (!rs) return Fail(rs.error());
      Mapped<CellRecord> got = MapBothWays<CellRecord>(*rs, form);
      EXPECT_EQ(got.error, "") << form;
      EXPECT_EQ(got.out.Raw, (Bytes{0x00, 0xff, 0x41, 0x5c})) << form;
      EXPECT_EQ(got.out.Str, "a") << form;
      return Ok();
    });
    ZELNOR_ASSERT_OK(st);
  }
  // Empty bytes go into a string field here, so the decoding is covered for a target other than
  // Bytes.
  ResultSet rs = Rows("SELECT NULL::bytea AS raw, ''::bytea AS str");
  Mapped<CellRecord> got = MapBothWays<CellRecord>(rs, "NULL and empty");
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(got.out.Raw.empty());
  EXPECT_EQ(got.out.Str, "");
}

TEST_F(CellScanTest, RecordsFoundThroughQueriesMatchTheirValues) {
  // The same rows through Find (read in place) and through Rows' values mapped by hand.
  ASSERT_TRUE(db_.Exec(ctx_,
                       "CREATE TABLE cells AS SELECT 'r' || i AS str, i::int4 AS i32, "
                       "CASE WHEN i % 5 = 0 THEN NULL ELSE i * 1.5 END::float8 AS f64, "
                       "timestamptz '2026-02-03 00:00:00+00' + i * interval '1 ms' AS t, "
                       "CASE WHEN i % 7 = 0 THEN NULL ELSE 'o' || i END AS opt_str "
                       "FROM generate_series(1, 100) AS i"));
  std::vector<CellRecord> found;
  // Scan fills the records by column name. Ordering by i32 puts the row with i = r + 1 at index r,
  // in this query and in the one below, which is what lets them be compared index by index.
  ASSERT_TRUE(db_.Scan(ctx_, &found, "SELECT * FROM cells ORDER BY i32"));
  ASSERT_EQ(found.size(), 100u);
  Result<ResultSet> rs = db_.Query(ctx_, "SELECT * FROM cells ORDER BY i32");
  ZELNOR_ASSERT_OK(rs);
  for (size_t r = 0; r < found.size(); ++r) {
    CellRecord want;
    // Columns are addressed by position, in the order the CREATE TABLE lists them: str, i32, f64,
    // t, opt_str.
    ASSERT_TRUE(ColumnType<std::string>::Scan(rs->At(r, 0), &want.Str));
    ASSERT_TRUE(ColumnType<int32_t>::Scan(rs->At(r, 1), &want.I32));
    ASSERT_TRUE(ColumnType<double>::Scan(rs->At(r, 2), &want.F64));
    ASSERT_TRUE(ColumnType<Time>::Scan(rs->At(r, 3), &want.T));
    ASSERT_TRUE(ColumnType<std::optional<std::string>>::Scan(rs->At(r, 4), &want.OptStr));
    EXPECT_TRUE(found[r] == want) << r;
  }
  // Index 6 is i = 7, where the table holds a NULL opt_str.
  EXPECT_EQ(found[6].OptStr, std::nullopt);
  // Index 4 is i = 5, whose f64 is NULL; a plain field reads that as 0.
  EXPECT_EQ(found[4].F64, 0);
  // Index 0 is i = 1, one millisecond after midnight, which is 1000 microseconds.
  EXPECT_EQ(found[0].T, At(2026, 2, 3, 0, 0, 0, 1000));
}

TEST_F(CellScanTest, ScanRowAtMapsEachRowIntoOneValueInTurn) {
  ResultSet rs = Rows(
      "SELECT i AS i64, 'r' || i AS str, CASE WHEN i = 2 THEN NULL ELSE 'o' || i END AS opt_str "
      "FROM generate_series(1, 3) AS i ORDER BY i");
  using Cells = std::tuple<int64_t, std::string, std::optional<std::string>>;
  const std::vector<Cells> want = {{1, "r1", "o1"}, {2, "r2", std::nullopt}, {3, "r3", "o3"}};
  ASSERT_EQ(rs.size(), want.size());
  // One record and one tuple serve all rows on purpose. After row 1 both hold "o1", and the NULL
  // in row 2 must clear it rather than let the old value show through.
  CellRecord record;
  Cells cells;
  for (size_t r = 0; r < rs.size(); ++r) {
    ASSERT_TRUE(ScanRowAt(rs, r, &record)) << r;
    ASSERT_TRUE(ScanRowAt(rs, r, &cells)) << r;
    // The record is repacked as a tuple, so that both targets are checked against the same
    // expected row.
    EXPECT_EQ(Cells(record.I64, record.Str, record.OptStr), want[r]) << r;
    EXPECT_EQ(cells, want[r]) << r;
  }
  EXPECT_NE(rs.cells(), nullptr) << "the rows stay in the driver's result";

  ResultSet bad = Rows("SELECT 'abc'::text AS i64");
  // A tuple element has no column name of its own, yet the error must still name i64, taken from
  // the result.
  std::tuple<int64_t> number;
  Status st = ScanRowAt(bad, 0, &number);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().Text(),
      R"(sql: Scan error on column "i64": orm: cannot scan text value "abc" into an integer)");
}

}  // namespace
}  // namespace zelnor::orm
