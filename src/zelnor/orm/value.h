// Database values: one scalar as it travels between a statement and the server.
//
// A Value is what a column of a result row holds and what a statement parameter carries: NULL, a
// 64-bit integer, a double, a boolean, text, raw bytes, raw JSON text, or an instant in
// microseconds since the Unix epoch. The drivers produce them from result rows (PostgreSQL: by
// column type; bytea, json and jsonb arrive as bytes) and consume them as parameters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "zelnor/base/error.h"

namespace zelnor::orm {

// The SQL type family of a record field; it picks the column type in DDL and how a value read back
// is normalised before the field's ColumnType sees it.
enum class SqlKind : uint8_t {
  kText,     // text, or varchar(n) with a size
  kInt16,    // smallint
  kInt32,    // integer
  kInt64,    // bigint
  kFloat32,  // real
  kFloat64,  // double precision
  kBool,     // boolean
  kTime,     // timestamp with time zone (microseconds)
  kBytes,    // bytea
  kJson,     // jsonb
};

class Value {
 public:
  enum class Kind : uint8_t { kNull, kInt, kFloat, kBool, kText, kBytes, kJson, kTime };

  Value() = default;  // NULL
  static Value Null() { return Value(); }
  static Value Int(int64_t i) { return Value(Kind::kInt, i); }
  static Value Float(double d) {
    Value v(Kind::kFloat, 0);
    v.f_ = d;
    return v;
  }
  static Value Bool(bool b) { return Value(Kind::kBool, b ? 1 : 0); }
  static Value Text(std::string s) { return Value(Kind::kText, std::move(s)); }
  static Value Bytes(std::string b) { return Value(Kind::kBytes, std::move(b)); }
  // Raw JSON text, bound so that it fits json, jsonb and text columns alike.
  static Value Json(std::string j) { return Value(Kind::kJson, std::move(j)); }
  // An instant as microseconds since 1970-01-01T00:00:00Z (the zero time of records is
  // kZeroTimeMicros).
  static Value Timestamp(int64_t unix_micros) { return Value(Kind::kTime, unix_micros); }

  // 0001-01-01T00:00:00Z in microseconds since the Unix epoch.
  static constexpr int64_t kZeroTimeMicros = -62135596800LL * 1000000LL;

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }

  // Accessors of the matching kind; other kinds read as 0 / false / "".
  int64_t int_value() const { return kind_ == Kind::kInt || kind_ == Kind::kBool ? i_ : 0; }
  double float_value() const { return kind_ == Kind::kFloat ? f_ : 0; }
  bool bool_value() const { return kind_ == Kind::kBool && i_ != 0; }
  int64_t time_micros() const { return kind_ == Kind::kTime ? i_ : 0; }
  // The bytes of text, bytes and JSON values.
  const std::string& text() const { return s_; }
  std::string&& TakeText() && { return std::move(s_); }
  std::string TakeText() & { return std::move(s_); }

  // "NULL", "int", "float", "bool", "text", "bytes", "json", "time".
  std::string_view KindName() const;
  // A readable rendering for messages and logs (text quoted, bytes in hex).
  std::string DebugString() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Value(Kind k, int64_t i) : kind_(k), i_(i) {}
  Value(Kind k, std::string s) : kind_(k), s_(std::move(s)) {}

  Kind kind_ = Kind::kNull;
  union {
    int64_t i_ = 0;
    double f_;
  };
  std::string s_;
};

// ---- result cells -------------------------------------------------------------------------------

// How the text of a result cell becomes a Value, by its column's type (PostgreSQL's text output):
// booleans, integers, floats, bytea (hex or escape form), JSON (kept as bytes), times (timestamp,
// timestamptz, date) and everything else as text.
enum class CellType : uint8_t { kText, kBool, kInt, kFloat, kBytea, kJson, kTime };

// One cell of a result as the server sent it, read in place: NULL, or its text.
struct Cell {
  std::string_view text;
  CellType type = CellType::kText;
  bool null = false;
};

// The Value of a cell: NULL; an integer or a float when the whole text reads as one (else the
// text); a boolean; the bytes of bytea text; JSON as bytes; a time when the text reads as one
// (infinity and other forms stay text); text otherwise. Fails only on malformed bytea text.
Result<Value> CellValue(const Cell& cell);

// The Go type a scanned value of this kind has ("int64", "float64", "bool", "time.Time", "string",
// "[]uint8" for bytes and JSON, "<nil>" for NULL): the "%T" of the stores' scan errors.
std::string_view GoTypeName(Value::Kind kind);

// bytea's hex text ("\x" and pairs of hex digits; a last unpaired digit is ignored, as CellValue
// ignores it): whether text is in that form, and the bytes it holds.
inline bool IsHexBytea(std::string_view text) {
  return text.size() >= 2 && text[0] == '\\' && text[1] == 'x';
}
inline size_t HexByteaSize(std::string_view text) { return (text.size() - 2) / 2; }
// Whether every pair of the hex text reads as hex digits; text in any other form is true.
bool HexByteaDecodes(std::string_view text);
// Writes the HexByteaSize(text) bytes of hex text to out; false when a pair is not hex (out then
// holds garbage).
bool DecodeHexBytea(std::string_view text, unsigned char* out);

// ---- time text ----------------------------------------------------------------------------------

// "2006-01-02 15:04:05.000000+00" (PostgreSQL's ISO output at UTC, always six fraction digits;
// years before 1 get " BC").
std::string FormatTimestampPostgres(int64_t unix_micros);
// "2006-01-02 15:04:05.000000+00:00", the form stored in SQLite text columns (sorts as time).
std::string FormatTimestampSqlite(int64_t unix_micros);
// The form PostgreSQL writes at UTC, "2006-01-02 15:04:05[.ffffff][+hh]" or a date alone, read
// straight: true with *micros set; false for every other text, which ParseTimestamp reads (to the
// same instant where both read it).
bool ReadPostgresTimestamp(std::string_view text, int64_t* micros);
// Reads the time texts the databases produce and RFC 3339: "2006-01-02
// 15:04:05[.ffffff][+hh[:mm[:ss]]] [ BC]", 'T' in place of the blank, "Z", and a bare date. A text
// without offset is UTC. Fractions below a microsecond are truncated.
Result<int64_t> ParseTimestamp(std::string_view text);

}  // namespace zelnor::orm
