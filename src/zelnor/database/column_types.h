// The column types that keep JSON in a jsonb column.
//
// JSONColumn<Policy>: one JSON document read by a policy, which says what SQL NULL reads as (the
// empty value or the absent one), what blank text ("" or white space only) reads as (the decoder's
// error or the empty value), which value kinds are read (bytes only, or text, bytes and JSON alike,
// another kind failing with the policy's error), and what the document must be: an object (read
// with a repeated key keeping its last value; any other JSON kind fails with "json: cannot
// unmarshal <kind> into Go value of type <name>"; the JSON null reads as the absent value, or the
// empty one where the type has none), or any value the JSON decoder reads into the held type. The
// destination is left untouched on failure. Writing: an object as compact JSON with keys in
// ascending byte order and "<", ">", "&" written as \u003c, \u003e, \u0026; any other value as the
// JSON encoder writes it; an absent value as the policy's text, or NULL.
//
// The types built on it here: JSONObject (an object; NULL reads as an empty present object, the
// stored "null" as the absent one; bytes only, text failing with "type assertion to []byte
// failed"; absent writes "{}") and SocialPublisherJSONMap (an object with string keys, the column
// type of the social publishing records and of the notification and support-ticket documents: NULL,
// blank text and the JSON null read as the empty map; text, bytes or JSON read alike, another kind
// failing with "unsupported JSON scan type %T", the Go type name of the value's kind).
//
// StringSlice, a list of strings: reading, NULL gives an empty, present list; the stored text
// "null" gives an absent list; a null element reads as ""; any other JSON of the wrong shape fails
// with the decoder's error; the value must arrive as bytes (as jsonb columns do), text failing with
// "type assertion to []byte failed". Writing: an absent list writes "[]"; otherwise compact JSON
// with "<", ">", "&" written as \u003c, \u003e, \u0026.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

// ---- JSON columns with a read policy

// What SQL NULL reads as: the empty value (present, without members or items) or the absent one.
enum class JSONNullReads { kEmpty, kAbsent };
// What blank text ("" or white space only) reads as: the decoder's error or the empty value.
enum class JSONBlankReads { kDecoderError, kEmpty };
// What the stored document must be: an object, or any value the JSON decoder reads into the type.
enum class JSONShape { kObject, kAnyValue };
// Which value kinds are read: bytes only, or text, bytes and JSON alike.
enum class JSONStorage { kBytes, kTextBytesOrJson };

// The member that holds a column's value, named as its callers know it: `fields` or `items`.
template <class T>
struct JSONFields {
  T fields;
  T& Held() { return fields; }
  const T& Held() const { return fields; }
};
template <class T>
struct JSONItems {
  T items;
  T& Held() { return items; }
  const T& Held() const { return items; }
};

// The defaults of a read policy. A policy derives from it and states its Holder (JSONFields or
// JSONItems of the held type: an std::optional of it has an absent value), the members it changes
// and `static Error WrongKind(orm::Value::Kind)`, the error of a value of a kind it does not read.
// A JSONShape::kAnyValue policy may name `Decoded`, the type the decoder reads into (the held type
// by default); a kObject policy holds std::map<std::string, json::Value> and names kTypeName.
struct JSONReadPolicy {
  static constexpr JSONNullReads kNull = JSONNullReads::kEmpty;
  static constexpr JSONBlankReads kBlank = JSONBlankReads::kDecoderError;
  static constexpr JSONShape kShape = JSONShape::kObject;
  static constexpr JSONStorage kStorage = JSONStorage::kTextBytesOrJson;
  // kObject: the Go type named when the document is another JSON kind, and whether that error calls
  // a boolean "boolean" (the reader's kind names) rather than the decoder's "bool".
  static constexpr std::string_view kTypeName = "";
  static constexpr bool kReaderKindNames = false;
  // The JSON text an absent value writes; nullptr writes NULL.
  static constexpr const char* kAbsentWrites = "{}";
};

namespace json_column_internal {

template <class T>
struct IsOptional : std::false_type {
  using Inner = T;
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};
// The element of a held list (a tag that no braced list holds for other types).
struct NotAList {};
template <class T>
struct ListElement {
  using Type = NotAList;
};
template <class T>
struct ListElement<std::vector<T>> {
  using Type = T;
};

template <class P>
struct DecodedOf {
  using Type = void;
};
template <class P>
  requires requires { typename P::Decoded; }
struct DecodedOf<P> {
  using Type = typename P::Decoded;
};

using Members = std::map<std::string, json::Value>;

bool Reads(orm::Value::Kind kind, JSONStorage storage);
bool Blank(std::string_view text);
// The object of a document: its members (a repeated key keeps its last value), nullopt for the
// JSON null, or the type error naming type_name.
Result<std::optional<Members>> ReadObject(std::string_view text, std::string_view type_name,
                                          bool reader_kind_names);
std::string WriteObject(const Members& members);

}  // namespace json_column_internal

template <class Policy>
struct JSONColumn : Policy::Holder {
  using Stored =
      std::remove_cvref_t<decltype(std::declval<const typename Policy::Holder&>().Held())>;
  static constexpr bool kOptional = json_column_internal::IsOptional<Stored>::value;
  using Present = typename json_column_internal::IsOptional<Stored>::Inner;

  JSONColumn() = default;
  explicit JSONColumn(Present v) { this->Held() = std::move(v); }
  JSONColumn(std::initializer_list<typename json_column_internal::ListElement<Present>::Type> v)
    requires(!std::is_same_v<typename json_column_internal::ListElement<Present>::Type,
                             json_column_internal::NotAList>)
  {
    this->Held() = Present(v);
  }

  bool IsAbsent() const
    requires kOptional
  {
    return !this->Held().has_value();
  }
  // Absent, or present without members or items.
  bool IsEmpty() const {
    if constexpr (kOptional) {
      return !this->Held().has_value() || this->Held()->empty();
    } else {
      return this->Held().empty();
    }
  }
  bool empty() const { return IsEmpty(); }

  // Reads a stored value into this column (left unchanged on error).
  Status Scan(const orm::Value& value) {
    if (value.IsNull()) {
      if constexpr (Policy::kNull == JSONNullReads::kAbsent) {
        static_assert(kOptional, "NULL reads as absent only where the type has an absent value");
        this->Held().reset();
      } else {
        this->Held() = EmptyValue();
      }
      return Ok();
    }
    if (!json_column_internal::Reads(value.kind(), Policy::kStorage)) {
      return Policy::WrongKind(value.kind());
    }
    ZELNOR_ASSIGN_OR_RETURN(this->Held(), Read(value.text()));
    return Ok();
  }
  // Decodes the JSON text of a column (as Scan reads stored text).
  static Result<JSONColumn> Parse(std::string_view text) {
    JSONColumn out;
    ZELNOR_ASSIGN_OR_RETURN(out.Held(), Read(text));
    return out;
  }
  // The JSON text to store (the policy's absent text, "null" where an absent value writes NULL).
  std::string Encode() const {
    if constexpr (kOptional) {
      if (!this->Held().has_value()) {
        if constexpr (Policy::kAbsentWrites == nullptr) {
          return "null";
        } else {
          return Policy::kAbsentWrites;
        }
      }
      return EncodePresent(*this->Held());
    } else {
      return EncodePresent(this->Held());
    }
  }
  // The value to store: NULL for an absent value whose policy writes NULL, else Encode's text.
  orm::Value Value() const {
    if constexpr (kOptional && Policy::kAbsentWrites == nullptr) {
      if (!this->Held().has_value()) return orm::Value::Null();
    }
    return orm::Value::Json(Encode());
  }
  orm::Value Bind() const { return Value(); }

  friend bool operator==(const JSONColumn& a, const JSONColumn& b) { return a.Held() == b.Held(); }

 private:
  static Stored EmptyValue() { return Stored(Present()); }

  static Result<Stored> Read(std::string_view text) {
    if constexpr (Policy::kBlank == JSONBlankReads::kEmpty) {
      if (json_column_internal::Blank(text)) return EmptyValue();
    }
    if constexpr (Policy::kShape == JSONShape::kObject) {
      static_assert(std::is_same_v<Present, json_column_internal::Members>);
      ZELNOR_ASSIGN_OR_RETURN(
          std::optional<json_column_internal::Members> members,
          json_column_internal::ReadObject(text, Policy::kTypeName, Policy::kReaderKindNames));
      if (!members) return Stored();  // the absent value, or the empty one
      return Stored(std::move(*members));
    } else {
      using Declared = typename json_column_internal::DecodedOf<Policy>::Type;
      using Decoded = std::conditional_t<std::is_void_v<Declared>, Stored, Declared>;
      Decoded decoded{};
      ZELNOR_RETURN_IF_ERROR(json::Unmarshal(text, &decoded));
      return Stored(std::move(decoded));
    }
  }

  static std::string EncodePresent(const Present& v) {
    if constexpr (Policy::kShape == JSONShape::kObject) {
      return json_column_internal::WriteObject(v);
    } else {
      Result<std::string> text = json::Marshal(v);
      return text ? std::move(*text) : std::string("null");
    }
  }
};

// The error of a JSON column read from a value of another kind: "unsupported JSON scan type %T",
// the placeholder naming the kind (int64, float64, bool, time.Time, <nil>).
Error UnsupportedJSONScanType(orm::Value::Kind kind);

struct JSONObjectReads : JSONReadPolicy {
  using Holder = JSONFields<std::optional<std::map<std::string, json::Value>>>;
  static constexpr JSONStorage kStorage = JSONStorage::kBytes;
  static constexpr std::string_view kTypeName = "database.JSONObject";
  static Error WrongKind(orm::Value::Kind kind);
};
// A JSON object: a map from keys to JSON values. nullopt is the absent map.
using JSONObject = JSONColumn<JSONObjectReads>;

struct SocialPublisherJSONMapReads : JSONReadPolicy {
  using Holder = JSONFields<std::map<std::string, json::Value>>;
  static constexpr JSONBlankReads kBlank = JSONBlankReads::kEmpty;
  static constexpr std::string_view kTypeName = "database.SocialPublisherJSONMap";
  static Error WrongKind(orm::Value::Kind kind) { return UnsupportedJSONScanType(kind); }
  static std::string GoType() { return "database.SocialPublisherJSONMap"; }
};
using SocialPublisherJSONMap = JSONColumn<SocialPublisherJSONMapReads>;

// A list of strings. nullopt is the absent list.
struct StringSlice {
  std::optional<std::vector<std::string>> items;

  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> v) : items(std::move(v)) {}
  bool IsAbsent() const { return !items.has_value(); }

  Status Scan(const orm::Value& value);
  orm::Value Value() const;
  std::string Encode() const;

  friend bool operator==(const StringSlice&, const StringSlice&) = default;
};

}  // namespace zelnor::database

namespace zelnor::orm {

// A JSONColumn is zero when absent, or, where it has no absent value, when empty.
template <class P>
struct ColumnType<database::JSONColumn<P>> {
  using C = database::JSONColumn<P>;
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const C& v) { return v.Value(); }
  static Status Scan(Value v, C* out) { return out->Scan(v); }
  static bool IsZero(const C& v) {
    if constexpr (C::kOptional) {
      return v.IsAbsent();
    } else {
      return v.empty();
    }
  }
};

template <>
struct ColumnType<database::StringSlice> {
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const database::StringSlice& v) { return v.Value(); }
  static Status Scan(Value v, database::StringSlice* out) { return out->Scan(v); }
  static bool IsZero(const database::StringSlice& v) { return v.IsAbsent(); }
};

}  // namespace zelnor::orm

namespace zelnor::json {

// In a record's JSON form a JSONColumn whose policy names its Go type is its held value as it is.
template <class P>
  requires requires { P::GoType(); }
struct Codec<database::JSONColumn<P>> {
  using C = database::JSONColumn<P>;
  using Held = typename C::Stored;
  static Status Encode(std::string& out, const C& v, const WriteOptions& o) {
    return Codec<Held>::Encode(out, v.Held(), o);
  }
  static Status Decode(const Value& v, C& out, DecodeState& st) {
    return Codec<Held>::Decode(v, out.Held(), st);
  }
  static bool IsEmpty(const C& v) { return v.IsEmpty(); }
  static std::string GoType() { return P::GoType(); }
};

// A StringSlice in a JSON record is Go's []string: absent is null, present a list of strings.
template <>
struct Codec<database::StringSlice> {
  using Items = std::optional<std::vector<std::string>>;
  static Status Encode(std::string& out, const database::StringSlice& v, const WriteOptions& o) {
    return Codec<Items>::Encode(out, v.items, o);
  }
  static Status Decode(const Value& v, database::StringSlice& out, DecodeState& st) {
    return Codec<Items>::Decode(v, out.items, st);
  }
  static bool IsEmpty(const database::StringSlice& v) { return Codec<Items>::IsEmpty(v.items); }
  static std::string GoType() { return "database.StringSlice"; }
};

}  // namespace zelnor::json
