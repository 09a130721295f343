/*
 * Moves data between C++ records and JSON, and derives a JSON Schema from the same field list.
 * RecordCore::Add builds that list once; Encode, Decode and Schema then walk it or look keys up in
 * it, handing each value to the codec of its field's type. Decoding threads one DecodeState
 * through the nested calls, and its record name and key path must be current when an error is
 * built, because the text is made on the spot. A failed call gives back an error but does not undo
 * output or fields already written.
 */
#include "zelnor/base/json/record.h"

#include <algorithm>

#include "zelnor/base/strings.h"

namespace zelnor::json {

namespace {
// Go's names for JSON kinds in decode errors.
std::string_view GoKindName(std::string_view kind) { return kind == "boolean" ? "bool" : kind; }
}  // namespace

// Shared starting point for one-type schemas, such as {"type":"string"}.
Value detail::TypeSchema(std::string_view type) {
  Value s = Value::Object();
  s.Append("type", Value::String(std::string(type)));
  return s;
}

// Works on its own copy of the schema and edits "type" in place where it can. A "type" that is
// neither a string nor an array is left as it is.
Value AdmitNull(Value schema) {
  if (!schema.IsObject() || schema.size() == 0) return schema;  // true / {} admit null already
  Value* type = schema.Find("type");
  // With no "type" to widen, null has to become an alternative: {"enum":["a"]} turns into
  // {"anyOf":[{"enum":["a"]},{"type":"null"}]}.
  if (type == nullptr) {
    Value any = Value::Object();
    Value branches = Value::Array();
    branches.Push(std::move(schema));
    branches.Push(detail::TypeSchema("null"));
    any.Append("anyOf", std::move(branches));
    return any;
  }
  if (type->IsString()) {
    if (type->AsString() == "null") return schema;
    // The new array is finished before *type is overwritten, since it takes the old name from
    // there.
    Value types = Value::Array();
    types.Push(Value::String(type->AsString()));
    types.Push(Value::String("null"));
    *type = std::move(types);
  } else if (type->IsArray()) {
    // Looking for "null" first keeps repeated calls from adding it twice: ["string","null"] comes
    // back unchanged.
    for (const Value& t : type->Items()) {
      if (t.IsString() && t.AsString() == "null") return schema;
    }
    type->MutableItems().push_back(Value::String("null"));
  }
  return schema;
}

Value detail::RecordCore::Schema(const SchemaOptions& o) const {
  Value properties = Value::Object();
  Value required = Value::Array();
  for (const auto& f : fields_) {
    Value p = f->Schema(o);
    if (!f->description.empty()) {
      // A description needs an object to sit in, so a schema that is not an object, such as true,
      // is replaced by {}.
      if (!p.IsObject()) p = Value::Object();
      p.Set("description", Value::String(f->description));
    }
    properties.Set(f->key, std::move(p));
    // An optional field without kOmitEmpty is still required here, matching Encode, which writes
    // it as null.
    if ((f->flags & kOmitEmpty) == 0) required.Push(Value::String(f->key));
  }
  Value s = Value::Object();
  s.Append("type", Value::String("object"));
  s.Append("properties", std::move(properties));
  if (required.size() > 0) s.Append("required", std::move(required));
  // {} accepts any value, so its negation accepts none, and a key outside "properties" fails
  // validation.
  Value nothing = Value::Object();
  nothing.Append("not", Value::Object());
  s.Append("additionalProperties", std::move(nothing));
  return s;
}

// The path runs from the root while record names the innermost record. If Outer's field "in" holds
// an Inner whose string "n" is given true, the text ends "bool into Go struct field Inner.in.n of
// type string".
Error DecodeState::TypeError(std::string_view json_kind, std::string_view go_type) const {
  json_kind = GoKindName(json_kind);
  if (path.empty()) {
    return Errorf("json: cannot unmarshal %s into Go value of type %s", json_kind, go_type);
  }
  std::string field;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) field.push_back('.');
    field.append(path[i]);
  }
  return Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", json_kind,
                record, field, go_type);
}

// The view points into source, so it lasts no longer than the text being decoded.
std::optional<std::string_view> DecodeState::SourceOf(const Value& v) const {
  if (source.empty() || v.SourceOffset() == Value::kNoSource) return std::nullopt;
  auto bytes = SourceBytes(source, v);
  if (!bytes) return std::nullopt;
  return *bytes;
}

Error DecodeState::NumberError(std::string_view literal, std::string_view go_type) const {
  return TypeError("number " + std::string(literal), go_type);
}

namespace detail {

namespace {
// Go decodes into an integer only a literal written as an integer: "1.0" and "1e2" are refused.
bool IsIntegerLiteral(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}
}  // namespace

// Keeps keys unique, which Match and Schema rely on. An outer field (depth 0) beats an embedded
// one (depth 1) whichever was declared first.
void RecordCore::Add(std::shared_ptr<const FieldBase> field) {
  auto same = std::find_if(fields_.begin(), fields_.end(),
                           [&](const auto& f) { return f->key == field->key; });
  if (same == fields_.end()) {
    fields_.push_back(std::move(field));
    return;
  }
  // The shallower field wins; at equal depth the first declaration stays.
  if (field->depth < (*same)->depth) {
    // The winner goes to the end instead of taking the old slot, so output order follows its own
    // declaration.
    fields_.erase(same);
    fields_.push_back(std::move(field));
  }
}

// Exact matches get a full pass first: with fields "ID" and "id", the key "id" finds the second
// even when folding is on. The pointer stays owned by fields_.
const FieldBase* RecordCore::Match(std::string_view key, bool fold) const {
  for (const auto& f : fields_) {
    if (f->key == key) return f.get();
  }
  if (fold) {
    for (const auto& f : fields_) {
      if (EqualFold(f->key, key)) return f.get();
    }
  }
  return nullptr;
}

Status RecordCore::Encode(const void* record, std::string& out, const WriteOptions& o) const {
  out.push_back('{');
  // Tracks fields actually written, not the index, so an omitted first field leaves no leading
  // comma.
  bool first = true;
  for (const auto& f : fields_) {
    if ((f->flags & kOmitEmpty) != 0 && f->IsEmpty(record)) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, f->key, o.escape_html);
    out.push_back(':');
    Status s = f->Encode(record, out, o);
    if (!s) return Fail(s.error());
  }
  out.push_back('}');
  return Ok();
}

// Members are applied in input order, and those decoded before a failure stay in the record.
Status RecordCore::Decode(const Value& v, void* record, DecodeState& st) const {
  if (!v.IsObject()) return st.TypeError(KindName(v.kind()), name_);
  const std::string_view outer = st.record;
  st.record = name_;
  for (const Member& m : v.Members()) {
    const FieldBase* f = Match(m.key, st.options.fold_keys);
    if (f == nullptr) {
      if (st.options.refuse_unknown) {
        // st outlives this call, so each exit after the switch restores the caller's record name.
        st.record = outer;
        return Errorf("json: unknown field %q", m.key);
      }
      continue;
    }
    // Pushes the declared key, so errors show "project_id" even if the input spelled it
    // "PROJECT_ID".
    st.path.push_back(f->key);
    Status s = f->Decode(record, m.value, st);
    st.path.pop_back();
    if (!s) {
      st.record = outer;
      return s;
    }
  }
  st.record = outer;
  return Ok();
}

// The limits come from the field's type, which makes the caller's narrowing cast lossless: 127
// fits an int8, 128 is refused. On failure out is untouched.
Status DecodeSigned(const Value& v, int64_t& out, int64_t min, int64_t max,
                    std::string_view go_type, DecodeState& st) {
  if (!v.IsNumber()) return st.TypeError(KindName(v.kind()), go_type);
  auto n = v.ToInt64();
  if (!IsIntegerLiteral(v.NumberText()) || !n || *n < min || *n > max)
    return st.NumberError(v.NumberText(), go_type);
  out = *n;
  return Ok();
}

Status DecodeUnsigned(const Value& v, uint64_t& out, uint64_t max, std::string_view go_type,
                      DecodeState& st) {
  if (!v.IsNumber()) return st.TypeError(KindName(v.kind()), go_type);
  auto n = v.ToUint64();
  if (!IsIntegerLiteral(v.NumberText()) || !n || *n > max)
    return st.NumberError(v.NumberText(), go_type);
  out = *n;
  return Ok();
}

}  // namespace detail

Status Codec<std::string>::Decode(const Value& v, std::string& out, DecodeState& st) {
  if (!v.IsString()) return st.TypeError(KindName(v.kind()), GoType());
  out = v.AsString();
  return Ok();
}

Status Codec<bool>::Decode(const Value& v, bool& out, DecodeState& st) {
  if (!v.IsBool()) return st.TypeError(KindName(v.kind()), GoType());
  out = v.AsBool();
  return Ok();
}

Status Codec<double>::Encode(std::string& out, double v, const WriteOptions&) {
  auto text = FormatDouble(v);
  if (!text) return Fail(text.error());
  out.append(*text);
  return Ok();
}

// Unlike the integer decoders, this has no check on the literal's form, so 1e2 is accepted.
Status Codec<double>::Decode(const Value& v, double& out, DecodeState& st) {
  if (!v.IsNumber()) return st.TypeError(KindName(v.kind()), GoType());
  auto d = v.ToDouble();
  if (!d) return st.NumberError(v.NumberText(), GoType());
  out = *d;
  return Ok();
}

// Both checks run before anything is appended. Offsets are in seconds, so 86399 passes and 86400
// fails.
Status detail::EncodeTime(std::string& out, const Time& v, std::string_view go_type) {
  // Not every time has an RFC 3339 form: the year must have four digits and the offset's hour two.
  std::string_view cause;
  if (v.Year() < 0 || v.Year() > 9999) {
    cause = "year outside of range [0,9999]";
  } else if (v.Offset() <= -24 * 3600 || v.Offset() >= 24 * 3600) {
    cause = "timezone hour outside of range [0,23]";
  }
  if (!cause.empty()) {
    return Errorf("json: error calling MarshalJSON for type %s: %w", go_type,
                  Error::New("Time.MarshalJSON: " + std::string(cause)));
  }
  out.push_back('"');
  out.append(v.FormatRFC3339Nano());
  out.push_back('"');
  return Ok();
}

Status Codec<Time>::Encode(std::string& out, const Time& v, const WriteOptions&) {
  return detail::EncodeTime(out, v, GoType());
}

// These errors carry no key path, as the state is not consulted.
Status Codec<Time>::Decode(const Value& v, Time& out, DecodeState&) {
  if (!v.IsString()) return Error::New("Time.UnmarshalJSON: input is not a JSON string");
  auto t = Time::ParseRFC3339Strict(v.AsString());
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

Status Codec<Value>::Encode(std::string& out, const Value& v, const WriteOptions& o) {
  // Nested values are written flat because AppendMarshal indents the whole compact text
  // afterwards.
  WriteOptions flat = o;
  flat.indent = 0;
  AppendValue(out, v, flat);
  return Ok();
}

Status Codec<Value>::Decode(const Value& v, Value& out, DecodeState&) {
  out = v;
  return Ok();
}

// Under kOmitEmpty an empty object, empty string or zero is still written.
bool Codec<Value>::IsEmpty(const Value& v) { return v.IsNull(); }

Status Codec<RawJSON>::Encode(std::string& out, const RawJSON& v, const WriteOptions& o) {
  if (v.bytes.empty()) {
    out.append("null");
    return Ok();
  }
  Status s = AppendCompactRaw(out, v.bytes, o.escape_html);
  if (!s) return Errorf("json: error calling MarshalJSON for type json.RawMessage: %w", s.error());
  return Ok();
}

// Rebuilds the text from the parsed value, so spacing is lost: {"b": 1, "a": 2} becomes
// {"b":1,"a":2}. Sorting and HTML escaping are off to keep member order and characters.
Status Codec<RawJSON>::Decode(const Value& v, RawJSON& out, DecodeState&) {
  WriteOptions o;
  o.escape_html = false;
  o.sort_keys = false;
  out.bytes.clear();
  AppendValue(out.bytes, v, o);
  return Ok();
}

}  // namespace zelnor::json
