// How C++ field types map to database values.
//
// ColumnType<T> is the trait behind every record field, statement argument and scan target:
//
//   template <> struct orm::ColumnType<MyType> {
//     static constexpr SqlKind kKind = SqlKind::kJson;      // column type family for DDL
//     static Value Bind(const MyType& v);                   // the value written
//     static Status Scan(Value v, MyType* out);             // the value read (NULL included)
//     static bool IsZero(const MyType& v);                  // "holds its zero value"
//   };
//
// Built in: std::string, the integer types, double, float, bool, zelnor::Time (microseconds), Bytes
// (bytea), Json (raw JSON text in jsonb) and std::optional<T> of any of them (nullopt is NULL).
// NULL read into a non-optional type gives its zero value. Zero values write as values (0, '',
// false, the zero time), except that empty Bytes and Json write as NULL (a NOT NULL bytes column of
// a record gets empty bytes).
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/value.h"

namespace zelnor::orm {

// Raw bytes of a bytea column.
using Bytes = std::vector<uint8_t>;

// A JSON document held as its raw text (as stored: PostgreSQL re-renders jsonb, so compare
// semantically). Empty means absent and writes NULL.
struct Json {
  std::string text;
  Json() = default;
  explicit Json(std::string t) : text(std::move(t)) {}
  bool empty() const { return text.empty(); }
  friend bool operator==(const Json&, const Json&) = default;
};

template <class T>
struct ColumnType;  // specialise for custom column types

// True when T has a usable ColumnType.
template <class T>
concept Column = requires(const T& v, T* out, Value val) {
  { ColumnType<T>::kKind } -> std::convertible_to<SqlKind>;
  { ColumnType<T>::Bind(v) } -> std::same_as<Value>;
  { ColumnType<T>::Scan(std::move(val), out) } -> std::same_as<Status>;
  { ColumnType<T>::IsZero(v) } -> std::same_as<bool>;
};

namespace column_internal {
Status ScanInt(Value v, int64_t* out, int64_t min, int64_t max);
Status ScanUint(Value v, uint64_t* out);
Status ScanDouble(Value v, double* out);
Status ScanBool(Value v, bool* out);
Status ScanString(Value v, std::string* out);
Status ScanBytes(Value v, Bytes* out);
Status ScanJson(Value v, Json* out);
Status ScanTime(Value v, Time* out);
Value BindTime(const Time& t);
Value BindUint(uint64_t u);
}  // namespace column_internal

template <>
struct ColumnType<std::string> {
  static constexpr SqlKind kKind = SqlKind::kText;
  static Value Bind(const std::string& v) { return Value::Text(v); }
  static Status Scan(Value v, std::string* out) {
    return column_internal::ScanString(std::move(v), out);
  }
  static bool IsZero(const std::string& v) { return v.empty(); }
};

template <class I>
  requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, bool>)
struct ColumnType<I> {
  static constexpr SqlKind kKind = sizeof(I) <= 2   ? SqlKind::kInt16
                                   : sizeof(I) == 4 ? SqlKind::kInt32
                                                    : SqlKind::kInt64;
  static Value Bind(I v) { return Value::Int(v); }
  static Status Scan(Value v, I* out) {
    int64_t i = 0;
    Status st = column_internal::ScanInt(std::move(v), &i, std::numeric_limits<I>::min(),
                                         std::numeric_limits<I>::max());
    if (st.ok()) *out = static_cast<I>(i);
    return st;
  }
  static bool IsZero(I v) { return v == 0; }
};

template <class U>
  requires(std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
struct ColumnType<U> {
  static constexpr SqlKind kKind = sizeof(U) <= 2 ? SqlKind::kInt32 : SqlKind::kInt64;
  static Value Bind(U v) { return column_internal::BindUint(v); }
  static Status Scan(Value v, U* out) {
    uint64_t u = 0;
    Status st = column_internal::ScanUint(std::move(v), &u);
    if (!st) return Fail(st.error());
    if (u > std::numeric_limits<U>::max()) {
      return Errorf("orm: value %d out of range for the field's type", u);
    }
    *out = static_cast<U>(u);
    return Ok();
  }
  static bool IsZero(U v) { return v == 0; }
};

template <>
struct ColumnType<bool> {
  static constexpr SqlKind kKind = SqlKind::kBool;
  static Value Bind(bool v) { return Value::Bool(v); }
  static Status Scan(Value v, bool* out) { return column_internal::ScanBool(std::move(v), out); }
  static bool IsZero(bool v) { return !v; }
};

template <>
struct ColumnType<double> {
  static constexpr SqlKind kKind = SqlKind::kFloat64;
  static Value Bind(double v) { return Value::Float(v); }
  static Status Scan(Value v, double* out) {
    return column_internal::ScanDouble(std::move(v), out);
  }
  static bool IsZero(double v) { return v == 0; }
};

template <>
struct ColumnType<float> {
  static constexpr SqlKind kKind = SqlKind::kFloat32;
  static Value Bind(float v) { return Value::Float(v); }
  static Status Scan(Value v, float* out) {
    double d = 0;
    Status st = column_internal::ScanDouble(std::move(v), &d);
    if (st.ok()) *out = static_cast<float>(d);
    return st;
  }
  static bool IsZero(float v) { return v == 0; }
};

template <>
struct ColumnType<Time> {
  static constexpr SqlKind kKind = SqlKind::kTime;
  static Value Bind(const Time& v) { return column_internal::BindTime(v); }
  static Status Scan(Value v, Time* out) { return column_internal::ScanTime(std::move(v), out); }
  static bool IsZero(const Time& v) { return v.IsZero(); }
};

template <>
struct ColumnType<Bytes> {
  static constexpr SqlKind kKind = SqlKind::kBytes;
  static Value Bind(const Bytes& v) {
    if (v.empty()) return Value::Null();
    return Value::Bytes(std::string(v.begin(), v.end()));
  }
  static Status Scan(Value v, Bytes* out) { return column_internal::ScanBytes(std::move(v), out); }
  static bool IsZero(const Bytes& v) { return v.empty(); }
};

template <>
struct ColumnType<Json> {
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const Json& v) { return v.empty() ? Value::Null() : Value::Json(v.text); }
  static Status Scan(Value v, Json* out) { return column_internal::ScanJson(std::move(v), out); }
  static bool IsZero(const Json& v) { return v.empty(); }
};

template <Column T>
struct ColumnType<std::optional<T>> {
  static constexpr SqlKind kKind = ColumnType<T>::kKind;
  static Value Bind(const std::optional<T>& v) {
    return v.has_value() ? ColumnType<T>::Bind(*v) : Value::Null();
  }
  static Status Scan(Value v, std::optional<T>* out) {
    if (v.IsNull()) {
      out->reset();
      return Ok();
    }
    T inner{};
    Status st = ColumnType<T>::Scan(std::move(v), &inner);
    if (st.ok()) *out = std::move(inner);
    return st;
  }
  static bool IsZero(const std::optional<T>& v) { return !v.has_value(); }
};

namespace column_internal {
// A cell through its Value, as every type reads the cells it does not read in place.
template <class T>
Status ScanCellValue(const Cell& cell, T* out) {
  Result<Value> v = CellValue(cell);
  if (!v) return Fail(v.error());
  return ColumnType<T>::Scan(std::move(*v), out);
}
// Text and JSON cells copied into *text, the text that out holds; other cells through their Value.
template <class T>
Status ScanTextCell(const Cell& cell, T* out, std::string* text) {
  if (cell.null) {
    text->clear();
    return Ok();
  }
  if (cell.type == CellType::kText || cell.type == CellType::kJson) {
    text->assign(cell.text);
    return Ok();
  }
  return ScanCellValue(cell, out);
}
}  // namespace column_internal

// Reads one result cell into a column type: the same outcome, error texts included, as
// ColumnType<T>::Scan(CellValue(cell)), with text and JSON read in place into string fields.
template <class T>
struct CellScan {
  static Status Scan(const Cell& cell, T* out) { return column_internal::ScanCellValue(cell, out); }
};

template <class I>
  requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, bool>)
struct CellScan<I> {
  static Status Scan(const Cell& cell, I* out) {
    if (!cell.null && cell.type == CellType::kInt) {
      int64_t i = 0;
      const char* end = cell.text.data() + cell.text.size();
      auto [p, ec] = std::from_chars(cell.text.data(), end, i);
      if (ec == std::errc() && p == end && i >= std::numeric_limits<I>::min() &&
          i <= std::numeric_limits<I>::max()) {
        *out = static_cast<I>(i);
        return Ok();
      }
    }
    return column_internal::ScanCellValue(cell, out);
  }
};

template <>
struct CellScan<bool> {
  static Status Scan(const Cell& cell, bool* out) {
    if (!cell.null && cell.type == CellType::kBool) {
      *out = !cell.text.empty() && cell.text[0] == 't';
      return Ok();
    }
    return column_internal::ScanCellValue(cell, out);
  }
};

template <>
struct CellScan<Time> {
  static Status Scan(const Cell& cell, Time* out) {
    if (int64_t micros = 0;
        !cell.null && cell.type == CellType::kTime && ReadPostgresTimestamp(cell.text, &micros)) {
      *out = Time::FromUnixMicro(micros);
      return Ok();
    }
    return column_internal::ScanCellValue(cell, out);
  }
};

// Hex bytea text decoded straight into the field; other forms through their Value.
template <>
struct CellScan<Bytes> {
  static Status Scan(const Cell& cell, Bytes* out) {
    if (!cell.null && cell.type == CellType::kBytea && IsHexBytea(cell.text)) {
      out->resize(HexByteaSize(cell.text));
      if (DecodeHexBytea(cell.text, out->data())) return Ok();
    }
    return column_internal::ScanCellValue(cell, out);
  }
};

template <>
struct CellScan<std::string> {
  static Status Scan(const Cell& cell, std::string* out) {
    return column_internal::ScanTextCell(cell, out, out);
  }
};

template <>
struct CellScan<Json> {
  static Status Scan(const Cell& cell, Json* out) {
    return column_internal::ScanTextCell(cell, out, &out->text);
  }
};

template <Column T>
struct CellScan<std::optional<T>> {
  static Status Scan(const Cell& cell, std::optional<T>* out) {
    if (cell.null) {
      out->reset();
      return Ok();
    }
    T inner{};
    Status st = CellScan<T>::Scan(cell, &inner);
    if (st.ok()) *out = std::move(inner);
    return st;
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace zelnor::orm
