// Record declarations: a record lists its fields once, in order, with their JSON keys and flags,
// and that declaration drives encoding, strict and lenient decoding and JSON Schema derivation.
//
//   struct Project {
//     std::string ProjectID;
//     std::optional<std::string> Description;
//     std::vector<std::string> Tags;
//     static const json::Record<Project>& JsonRecord();
//   };
//
//   const json::Record<Project>& Project::JsonRecord() {
//     static const auto r = json::Record<Project>("Project")
//                               .Field("project_id", &Project::ProjectID)
//                               .Field("description", &Project::Description)  // absent -> null
//                               .Field("tags", &Project::Tags, json::kOmitEmpty);
//     return r;
//   }
//
//   Result<std::string> text = json::Marshal(project);
//   Status st = json::Unmarshal(text, &project, json::kStrict);
//
// Encoding: keys in field order; a kOmitEmpty field is left out when its value is empty (empty
// string, zero, false, empty list or map, absent optional); every other field is always written, an
// absent optional as null. An embedded record contributes its fields in place. Fields that exist
// only in process are simply not declared. Maps (std::map<std::string, T>) are written with sorted
// keys.
//
// Lists and maps: a std::vector or std::map field is always a value, written [] or {} when empty. A
// list or map that may be absent, written null (Go's nil slice or map), is declared as a nullable
// list: std::optional<std::vector<T>> or std::optional<std::map<std::string, T>>. Absent is null,
// present and empty is [] or {}, and both decode back as they were written. For kOmitEmpty a
// nullable list counts as empty when it is absent or has no element (both are left out), and it is
// not an optional field: it stays a required key that admits null.
//
// Decoding follows Go's encoding/json: a key matches a field exactly, or else (when fold_keys)
// under Unicode case folding; null leaves a plain field unchanged and resets an optional; unknown
// keys are ignored or refused; repeated keys are a reader policy (ReadOptions::duplicates). A
// record that decodes itself from its own bytes (Go's UnmarshalJSON: a strict reader, a size cap)
// gets them from DecodeState::SourceOf when the decoding started from text (Unmarshal), wherever it
// is nested.
//
// Schema derivation (DeriveSchema<R>()) builds an editable schema document (a json::Value that
// Schema::Compile takes): an object with one property per field in field order, named by its key,
// the field's declared description as "description"; every field required except kOmitEmpty ones;
// optionals and lists admit null as well ("type":["string","null"]); "additionalProperties" is
// {"not":{}}. Strings and times are "string", integers "integer", doubles "number", booleans
// "boolean", vectors arrays of their items, maps objects of their values, records their own derived
// object; raw JSON (RawJSON, Value) is the empty schema {}, or the bare {"type":"object"} when
// SchemaOptions::raw_json_as_object is set. A codec may describe its type itself with
// `static Value JsonSchema(const SchemaOptions&)`; a codec without one derives as {}.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/time.h"

namespace zelnor::json {

enum FieldFlag : uint32_t {
  kOmitEmpty = 1u << 0,
};

struct DecodeOptions {
  bool refuse_unknown = false;  // fail on keys no field declares: `json: unknown field "x"`
  bool fold_keys = true;        // after an exact match, match keys under case folding (Go's rule)
};

// Go's json.Unmarshal: unknown keys ignored, keys folded.
inline constexpr DecodeOptions kLenient{false, true};
// Unknown keys refused (Go's DisallowUnknownFields), keys folded.
inline constexpr DecodeOptions kStrict{true, true};
// Unknown keys refused and keys matched exactly.
inline constexpr DecodeOptions kStrictExact{true, false};

// Any JSON value carried through unchanged (Go's json.RawMessage). Empty bytes encode as null.
struct RawJSON {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// The state of one decode: options and the path of keys, for error texts.
struct DecodeState {
  DecodeOptions options;
  std::string_view record;             // the innermost record's name
  std::vector<std::string_view> path;  // JSON keys from the root
  std::string_view source;  // the text being decoded (Unmarshal); empty when decoding a Value
  // The bytes of v exactly as written in source, when the decoding started from text and v came
  // from the reader unchanged; nullopt otherwise.
  std::optional<std::string_view> SourceOf(const Value& v) const;
  Error TypeError(std::string_view json_kind, std::string_view go_type) const;
  Error NumberError(std::string_view literal, std::string_view go_type) const;
};

// Codec<T>: how one field type encodes and decodes.
//   static Status Encode(std::string& out, const T& v, const WriteOptions& o);
//   static Status Decode(const Value& v, T& out, DecodeState& st);   // v is never null here
//   static bool IsEmpty(const T& v);
//   static std::string GoType();
template <class T, class Enable = void>
struct Codec;

template <class T>
concept HasJsonRecord = requires { T::JsonRecord(); };

template <class T>
concept Encodable = requires(std::string& out, const T& v, const WriteOptions& o) {
  { Codec<T>::Encode(out, v, o) } -> std::same_as<Status>;
};

namespace detail {
template <class T>
constexpr bool IsOptionalTypeImpl(const std::optional<T>*) {
  return true;
}
constexpr bool IsOptionalTypeImpl(const void*) { return false; }
}  // namespace detail

template <class T>
constexpr bool IsOptionalType() {
  return detail::IsOptionalTypeImpl(static_cast<const T*>(nullptr));
}

template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsList<std::map<std::string, T>> = true;

// std::optional of a vector or map: a list or map that may be absent (null).
template <class T>
inline constexpr bool kIsNullableList = false;
template <class T>
inline constexpr bool kIsNullableList<std::optional<T>> = kIsList<T>;

struct SchemaOptions {
  bool raw_json_as_object = false;  // RawJSON and Value fields as {"type":"object"} instead of {}
};

// The derived schema of one type (see the header comment).
template <class T>
Value SchemaFor(const SchemaOptions& options = {});

// The derived schema of a record type.
template <class R>
  requires HasJsonRecord<R>
Value DeriveSchema(const SchemaOptions& options = {}) {
  return SchemaFor<R>(options);
}

// `schema` with null admitted: a string "type" becomes [type, "null"], a schema without "type"
// that is not the empty schema becomes {"anyOf":[schema,{"type":"null"}]}; a schema that already
// admits null is returned as it is.
Value AdmitNull(Value schema);

// ---- the record declaration ---------------------------------------------------------------------

namespace detail {
struct FieldBase {
  std::string key;
  uint32_t flags = 0;
  std::string description;
  bool optional = false;  // admits null / may be absent
  int depth = 0;          // 0 for the record's own fields, +1 per embedding
  virtual ~FieldBase() = default;
  virtual Status Encode(const void* record, std::string& out, const WriteOptions& o) const = 0;
  virtual bool IsEmpty(const void* record) const = 0;
  virtual Status Decode(void* record, const Value& v, DecodeState& st) const = 0;
  virtual std::string GoType() const = 0;
  virtual Value Schema(const SchemaOptions& o) const = 0;
};

template <class R, class F>
struct MemberField final : FieldBase {
  F R::*member;
  Status Encode(const void* record, std::string& out, const WriteOptions& o) const override {
    return Codec<F>::Encode(out, static_cast<const R*>(record)->*member, o);
  }
  bool IsEmpty(const void* record) const override {
    return Codec<F>::IsEmpty(static_cast<const R*>(record)->*member);
  }
  Status Decode(void* record, const Value& v, DecodeState& st) const override;
  std::string GoType() const override { return Codec<F>::GoType(); }
  Value Schema(const SchemaOptions& o) const override { return SchemaFor<F>(o); }
};

// A field of an embedded record, reached through the outer record's member.
template <class R, class E>
struct EmbeddedField final : FieldBase {
  E R::*member;
  std::shared_ptr<const FieldBase> inner;
  Status Encode(const void* record, std::string& out, const WriteOptions& o) const override {
    return inner->Encode(&(static_cast<const R*>(record)->*member), out, o);
  }
  bool IsEmpty(const void* record) const override {
    return inner->IsEmpty(&(static_cast<const R*>(record)->*member));
  }
  Status Decode(void* record, const Value& v, DecodeState& st) const override {
    return inner->Decode(&(static_cast<R*>(record)->*member), v, st);
  }
  std::string GoType() const override { return inner->GoType(); }
  Value Schema(const SchemaOptions& o) const override { return inner->Schema(o); }
};

// Type-erased core shared by every Record<R>.
class RecordCore {
 public:
  explicit RecordCore(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  const std::vector<std::shared_ptr<const FieldBase>>& fields() const { return fields_; }

  Status Encode(const void* record, std::string& out, const WriteOptions& o) const;
  Status Decode(const Value& v, void* record, DecodeState& st) const;
  const FieldBase* Match(std::string_view key, bool fold) const;
  // The derived object schema of the record.
  Value Schema(const SchemaOptions& o) const;

 protected:
  void Add(std::shared_ptr<const FieldBase> field);
  std::string name_;
  std::vector<std::shared_ptr<const FieldBase>> fields_;
};
}  // namespace detail

template <class R>
class Record : public detail::RecordCore {
 public:
  explicit Record(std::string name) : RecordCore(std::move(name)) {}

  template <class F>
  Record& Field(std::string key, F R::*member, uint32_t flags = 0, std::string description = {}) {
    auto f = std::make_shared<detail::MemberField<R, F>>();
    f->key = std::move(key);
    f->flags = flags;
    f->description = std::move(description);
    f->optional = IsOptionalType<F>() && !kIsNullableList<F>;
    f->member = member;
    Add(std::move(f));
    return *this;
  }

  // The fields of E's record, in place, at this position. A field of the outer record declared with
  // the same key wins over the embedded one.
  template <class E>
    requires HasJsonRecord<E>
  Record& Embed(E R::*member) {
    for (const auto& inner : E::JsonRecord().fields()) {
      auto f = std::make_shared<detail::EmbeddedField<R, E>>();
      f->key = inner->key;
      f->flags = inner->flags;
      f->description = inner->description;
      f->optional = inner->optional;
      f->depth = inner->depth + 1;
      f->member = member;
      f->inner = inner;
      Add(std::move(f));
    }
    return *this;
  }
};

// ---- entry points -------------------------------------------------------------------------------

// Go's json.Marshal (compact, HTML-safe by default); options.indent > 0 gives MarshalIndent's
// layout.
template <class T>
Result<std::string> Marshal(const T& v, const WriteOptions& options = {});
template <class T>
Status AppendMarshal(std::string& out, const T& v, const WriteOptions& options = {});

// Decodes an already parsed value into *out (fields not present keep their values).
template <class T>
Status FromValue(const Value& v, T* out, const DecodeOptions& options = kLenient);

// Parses text with `read` and decodes it into *out.
template <class T>
Status Unmarshal(std::string_view text, T* out, const DecodeOptions& options = kLenient,
                 const ReadOptions& read = {Duplicates::kLastWins});

// Encodes v and parses the result back into a Value (for building documents from records).
template <class T>
Result<Value> ToValue(const T& v);

// ---- codecs -------------------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static Status Encode(std::string& out, const std::string& v, const WriteOptions& o) {
    AppendString(out, v, o.escape_html);
    return Ok();
  }
  static Status Decode(const Value& v, std::string& out, DecodeState& st);
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static std::string GoType() { return "string"; }
};

template <>
struct Codec<bool> {
  static Status Encode(std::string& out, bool v, const WriteOptions&) {
    out.append(v ? "true" : "false");
    return Ok();
  }
  static Status Decode(const Value& v, bool& out, DecodeState& st);
  static bool IsEmpty(bool v) { return !v; }
  static std::string GoType() { return "bool"; }
};

namespace detail {
Status DecodeSigned(const Value& v, int64_t& out, int64_t min, int64_t max,
                    std::string_view go_type, DecodeState& st);
Status DecodeUnsigned(const Value& v, uint64_t& out, uint64_t max, std::string_view go_type,
                      DecodeState& st);
template <class I>
std::string IntGoType() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}
}  // namespace detail

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static Status Encode(std::string& out, I v, const WriteOptions&) {
    if constexpr (std::is_signed_v<I>) {
      AppendInt(out, static_cast<int64_t>(v));
    } else {
      AppendUint(out, static_cast<uint64_t>(v));
    }
    return Ok();
  }
  static Status Decode(const Value& v, I& out, DecodeState& st) {
    if constexpr (std::is_signed_v<I>) {
      int64_t x = 0;
      Status s = detail::DecodeSigned(v, x, std::numeric_limits<I>::min(),
                                      std::numeric_limits<I>::max(), GoType(), st);
      if (s.ok()) out = static_cast<I>(x);
      return s;
    } else {
      uint64_t x = 0;
      Status s = detail::DecodeUnsigned(v, x, std::numeric_limits<I>::max(), GoType(), st);
      if (s.ok()) out = static_cast<I>(x);
      return s;
    }
  }
  static bool IsEmpty(I v) { return v == 0; }
  static std::string GoType() { return detail::IntGoType<I>(); }
};

template <>
struct Codec<double> {
  static Status Encode(std::string& out, double v, const WriteOptions& o);
  static Status Decode(const Value& v, double& out, DecodeState& st);
  static bool IsEmpty(double v) { return v == 0; }
  static std::string GoType() { return "float64"; }
};

// Times as RFC 3339 with fractional seconds only when non-zero (Go's time.Time encoding). Encoding
// fails for a year outside 0-9999 or an offset of 24 hours or more ("json: error calling
// MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]"); decoding
// takes the strict RFC 3339 form only (two-digit hour, '.' before a fraction, offset hour below 24
// and minute below 60), as Go's time.Time does.
template <>
struct Codec<Time> {
  static Status Encode(std::string& out, const Time& v, const WriteOptions& o);
  static Status Decode(const Value& v, Time& out, DecodeState& st);
  static bool IsEmpty(const Time&) { return false; }
  static std::string GoType() { return "time.Time"; }
};

namespace detail {
// Appends the JSON form of a time; go_type names the type in the error text.
Status EncodeTime(std::string& out, const Time& v, std::string_view go_type);
}  // namespace detail

template <>
struct Codec<Value> {
  static Status Encode(std::string& out, const Value& v, const WriteOptions& o);
  static Status Decode(const Value& v, Value& out, DecodeState& st);
  static bool IsEmpty(const Value& v);
  static std::string GoType() { return "interface {}"; }
};

template <>
struct Codec<RawJSON> {
  static Status Encode(std::string& out, const RawJSON& v, const WriteOptions& o);
  static Status Decode(const Value& v, RawJSON& out, DecodeState& st);
  static bool IsEmpty(const RawJSON& v) { return v.bytes.empty(); }
  static std::string GoType() { return "json.RawMessage"; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status Encode(std::string& out, const std::optional<T>& v, const WriteOptions& o) {
    if (!v) {
      out.append("null");
      return Ok();
    }
    return Codec<T>::Encode(out, *v, o);
  }
  static Status Decode(const Value& v, std::optional<T>& out, DecodeState& st) {
    T inner = out ? std::move(*out) : T{};
    Status s = Codec<T>::Decode(v, inner, st);
    if (s.ok()) out = std::move(inner);
    return s;
  }
  static bool IsEmpty(const std::optional<T>& v) {
    if constexpr (kIsList<T>) {
      return !v.has_value() || v->empty();  // a nullable list: Go's len(v) == 0
    } else {
      return !v.has_value();
    }
  }
  static std::string GoType() {
    if constexpr (kIsList<T>) {
      return Codec<T>::GoType();
    } else {
      return "*" + Codec<T>::GoType();
    }
  }
};

// An optional time is Go's *time.Time, which names itself so in an encoding error.
template <>
struct Codec<std::optional<Time>> {
  static Status Encode(std::string& out, const std::optional<Time>& v, const WriteOptions&) {
    if (!v) {
      out.append("null");
      return Ok();
    }
    return detail::EncodeTime(out, *v, GoType());
  }
  static Status Decode(const Value& v, std::optional<Time>& out, DecodeState& st) {
    Time inner = out.value_or(Time());
    Status s = Codec<Time>::Decode(v, inner, st);
    if (s.ok()) out = inner;
    return s;
  }
  static bool IsEmpty(const std::optional<Time>& v) { return !v.has_value(); }
  static std::string GoType() { return "*time.Time"; }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status Encode(std::string& out, const std::vector<T>& v, const WriteOptions& o) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      if constexpr (std::is_same_v<T, bool>) {
        Status s = Codec<bool>::Encode(out, static_cast<bool>(v[i]), o);
        if (!s) return Fail(s.error());
      } else {
        Status s = Codec<T>::Encode(out, v[i], o);
        if (!s) return Fail(s.error());
      }
    }
    out.push_back(']');
    return Ok();
  }
  static Status Decode(const Value& v, std::vector<T>& out, DecodeState& st) {
    if (!v.IsArray()) return st.TypeError(KindName(v.kind()), GoType());
    std::vector<T> items;
    items.reserve(v.Items().size());
    for (const Value& item : v.Items()) {
      T element{};
      if (!item.IsNull()) {
        Status s = Codec<T>::Decode(item, element, st);
        if (!s) return Fail(s.error());
      }
      items.push_back(std::move(element));
    }
    out = std::move(items);
    return Ok();
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static std::string GoType() { return "[]" + Codec<T>::GoType(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Status Encode(std::string& out, const std::map<std::string, T>& v, const WriteOptions& o) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {  // std::map orders keys by their bytes
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, key, o.escape_html);
      out.push_back(':');
      Status s = Codec<T>::Encode(out, value, o);
      if (!s) return Fail(s.error());
    }
    out.push_back('}');
    return Ok();
  }
  static Status Decode(const Value& v, std::map<std::string, T>& out, DecodeState& st) {
    if (!v.IsObject()) return st.TypeError(KindName(v.kind()), GoType());
    for (const Member& m : v.Members()) {
      T element{};
      if (!m.value.IsNull()) {
        Status s = Codec<T>::Decode(m.value, element, st);
        if (!s) return Fail(s.error());
      }
      out[m.key] = std::move(element);
    }
    return Ok();
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
  static std::string GoType() { return "map[string]" + Codec<T>::GoType(); }
};

template <class R>
  requires HasJsonRecord<R>
struct Codec<R> {
  static Status Encode(std::string& out, const R& v, const WriteOptions& o) {
    return R::JsonRecord().Encode(&v, out, o);
  }
  static Status Decode(const Value& v, R& out, DecodeState& st) {
    return R::JsonRecord().Decode(v, &out, st);
  }
  static bool IsEmpty(const R&) { return false; }
  static std::string GoType() { return R::JsonRecord().name(); }
};

// ---- template definitions -----------------------------------------------------------------------

template <class R, class F>
Status detail::MemberField<R, F>::Decode(void* record, const Value& v, DecodeState& st) const {
  F& target = static_cast<R*>(record)->*member;
  if (v.IsNull()) {
    // Go: null leaves a plain value unchanged; optionals, raw JSON and values take it.
    if constexpr (IsOptionalType<F>()) {
      target.reset();
    } else if constexpr (std::is_base_of_v<RawJSON, F>) {
      target.bytes = "null";
    } else if constexpr (std::is_same_v<F, Value>) {
      target = Value();
    }
    return Ok();
  }
  return Codec<F>::Decode(v, target, st);
}

namespace detail {
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsMap = false;
template <class T>
inline constexpr bool kIsMap<std::map<std::string, T>> = true;
template <class T>
struct OptionalInner {};
template <class T>
struct OptionalInner<std::optional<T>> {
  using type = T;
};
Value TypeSchema(std::string_view type);
}  // namespace detail

template <class T>
Value SchemaFor(const SchemaOptions& options) {
  if constexpr (IsOptionalType<T>()) {
    return AdmitNull(SchemaFor<typename detail::OptionalInner<T>::type>(options));
  } else if constexpr (detail::kIsVector<T>) {
    Value s = Value::Object();
    s.Append("type", Value::String("array"));
    s.Append("items", SchemaFor<typename T::value_type>(options));
    return AdmitNull(std::move(s));
  } else if constexpr (detail::kIsMap<T>) {
    Value s = Value::Object();
    s.Append("type", Value::String("object"));
    s.Append("additionalProperties", SchemaFor<typename T::mapped_type>(options));
    return s;
  } else if constexpr (HasJsonRecord<T>) {
    return T::JsonRecord().Schema(options);
  } else if constexpr (requires { Codec<T>::JsonSchema(options); }) {
    return Codec<T>::JsonSchema(options);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Time>) {
    return detail::TypeSchema("string");
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::TypeSchema("boolean");
  } else if constexpr (std::is_integral_v<T>) {
    return detail::TypeSchema("integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::TypeSchema("number");
  } else if constexpr (std::is_same_v<T, RawJSON> || std::is_same_v<T, Value>) {
    return options.raw_json_as_object ? detail::TypeSchema("object") : Value::Object();
  } else {
    return Value::Object();
  }
}

template <class T>
Status AppendMarshal(std::string& out, const T& v, const WriteOptions& options) {
  if (options.indent > 0) {
    std::string compact;
    WriteOptions flat = options;
    flat.indent = 0;
    Status s = Codec<T>::Encode(compact, v, flat);
    if (!s) return Fail(s.error());
    AppendIndentEncoded(out, compact, options.indent);
    return Ok();
  }
  return Codec<T>::Encode(out, v, options);
}

template <class T>
Result<std::string> Marshal(const T& v, const WriteOptions& options) {
  std::string out;
  Status s = AppendMarshal(out, v, options);
  if (!s) return Fail(s.error());
  return out;
}

template <class T>
Status FromValue(const Value& v, T* out, const DecodeOptions& options) {
  std::string go_type = Codec<T>::GoType();
  DecodeState st{options, go_type, {}};
  if (v.IsNull()) return Ok();
  return Codec<T>::Decode(v, *out, st);
}

template <class T>
Status Unmarshal(std::string_view text, T* out, const DecodeOptions& options,
                 const ReadOptions& read) {
  auto parsed = Parse(text, read);
  if (!parsed) return Fail(parsed.error());
  std::string go_type = Codec<T>::GoType();
  DecodeState st{options, go_type, {}, text};
  if (parsed->IsNull()) return Ok();
  return Codec<T>::Decode(*parsed, *out, st);
}

template <class T>
Result<Value> ToValue(const T& v) {
  std::string text;
  WriteOptions o;
  o.escape_html = false;
  Status s = Codec<T>::Encode(text, v, o);
  if (!s) return Fail(s.error());
  ReadOptions ro;
  ro.duplicates = Duplicates::kLastWins;
  return Parse(text, ro);
}

}  // namespace zelnor::json
