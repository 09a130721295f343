/*
 * Converts JSON columns between stored values and C++ containers. ReadObject parses an object into
 * a member map and WriteObject turns one back into text, while StringSlice does both for a list of
 * strings. Reading shares one set of parser options, and type mismatches become errors worded like
 * those of Go's encoding/json.
 */
#include "zelnor/database/column_types.h"

#include <string_view>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"

namespace zelnor::database {
namespace {

constexpr std::string_view kNotBytes = "type assertion to []byte failed";

// The reader as the standard decoder behaves: a repeated key keeps its last value.
json::ReadOptions DecoderOptions() {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  return options;
}

// Booleans are named "bool" here in place of the reader's own kind name; the other kinds keep
// theirs.
Error UnmarshalTypeError(json::Kind got, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into Go value of type %s",
                got == json::Kind::kBool ? std::string_view("bool") : json::KindName(got), type);
}

json::WriteOptions EncoderOptions() {
  json::WriteOptions options;
  options.escape_html = true;
  // Sorted keys give equal objects the same text, whatever order their members came in.
  options.sort_keys = true;
  options.indent = 0;
  return options;
}

}  // namespace

namespace json_column_internal {

// Byte storage accepts bytes alone; the other storage also takes text and JSON. Any further kind,
// null included, gives false.
bool Reads(orm::Value::Kind kind, JSONStorage storage) {
  if (storage == JSONStorage::kBytes) return kind == orm::Value::Kind::kBytes;
  return kind == orm::Value::Kind::kText || kind == orm::Value::Kind::kBytes ||
         kind == orm::Value::Kind::kJson;
}

bool Blank(std::string_view text) { return TrimSpace(text).empty(); }

// Tells three outcomes apart: JSON null gives an empty optional, {} gives a present but empty map,
// and anything that is not an object is an error. The flag affects only the wording of that error,
// choosing between the reader's kind names and those of UnmarshalTypeError.
Result<std::optional<Members>> ReadObject(std::string_view text, std::string_view type_name,
                                          bool reader_kind_names) {
  ZELNOR_ASSIGN_OR_RETURN(json::Value doc, json::Parse(text, DecoderOptions()));
  if (doc.IsNull()) return std::optional<Members>();
  if (!doc.IsObject()) {
    if (reader_kind_names) {
      return Fail(Errorf("json: cannot unmarshal %s into Go value of type %s",
                         json::KindName(doc.kind()), type_name));
    }
    return Fail(UnmarshalTypeError(doc.kind(), type_name));
  }
  Members m;
  for (json::Member& member : doc.MutableMembers()) {
    m[std::move(member.key)] = std::move(member.value);
  }
  return std::optional<Members>(std::move(m));
}

std::string WriteObject(const Members& members) {
  std::vector<json::Member> out;
  out.reserve(members.size());
  for (const auto& [key, v] : members) out.push_back(json::Member{key, v});
  return json::Write(json::Value::Object(std::move(out)), EncoderOptions());
}

}  // namespace json_column_internal

Error UnsupportedJSONScanType(orm::Value::Kind kind) {
  return Errorf("unsupported JSON scan type %s", orm::GoTypeName(kind));
}

// Ignores the kind: the text is the same fixed one that StringSlice::Scan gives for a value that
// is not bytes.
Error JSONObjectReads::WrongKind(orm::Value::Kind) { return Error::New(std::string(kNotBytes)); }

Status StringSlice::Scan(const orm::Value& value) {
  if (value.IsNull()) {
    // A database NULL becomes a present, empty list, whereas the JSON text null further down
    // leaves no list at all.
    items.emplace();
    return Ok();
  }
  if (value.kind() != orm::Value::Kind::kBytes) return Error::New(std::string(kNotBytes));
  Result<json::Value> doc = json::Parse(value.text(), DecoderOptions());
  if (!doc) return Fail(doc.error());
  if (doc->IsNull()) {
    items.reset();
    return Ok();
  }
  if (!doc->IsArray()) return UnmarshalTypeError(doc->kind(), "database.StringSlice");
  // The list is collected aside and moved in at the end, so ["a",3] fails at the 3 and leaves the
  // old items untouched. ["a",null] gives "a" and an empty string.
  std::vector<std::string> out;
  out.reserve(doc->Items().size());
  for (const json::Value& item : doc->Items()) {
    if (item.IsNull()) {  // null leaves the element empty
      out.emplace_back();
      continue;
    }
    if (!item.IsString()) return UnmarshalTypeError(item.kind(), "string");
    out.push_back(item.AsString());
  }
  items = std::move(out);
  return Ok();
}

// A missing list and an empty one both encode as [], so a JSON null that was scanned is written
// back as an empty array.
std::string StringSlice::Encode() const {
  std::string out = "[";
  if (items) {
    for (size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out.push_back(',');
      json::AppendString(out, (*items)[i], /*escape_html=*/true);
    }
  }
  out.push_back(']');
  return out;
}

orm::Value StringSlice::Value() const { return orm::Value::Json(Encode()); }

}  // namespace zelnor::database
