/*
 * Reads and rewrites the thread keys inside an element's JSON metadata text. Parse decodes them
 * into a struct, ignoring values of the wrong type. Build and MergePreservingSemantics share one
 * path: Document loads the old text, keys are set on that tree, and Encode serialises it. Working
 * on the tree, not on the struct, is what lets unrelated keys and exact number text survive.
 */
#include "zelnor/common/canvasmeta/canvasmeta.h"

#include <utility>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"

namespace zelnor::common::canvasmeta {

const json::Record<ThreadAnchor>& ThreadAnchor::JsonRecord() {
  // Heap-allocated and never deleted, so the reference stays valid even during static destruction.
  // Build writes its anchor by hand, so kOmitEmpty here does not drop a zero zoneAnchorX there.
  static const auto& r =
      *new auto(json::Record<ThreadAnchor>("ThreadAnchor")
                    .Field("x", &ThreadAnchor::X)
                    .Field("y", &ThreadAnchor::Y)
                    .Field("zoneAnchorX", &ThreadAnchor::ZoneAnchorX, json::kOmitEmpty));
  return r;
}

namespace {

constexpr std::string_view kThreadID = "threadId";
constexpr std::string_view kFirst = "isThreadFirstElement";
constexpr std::string_view kAnchor = "threadAnchor";
constexpr std::string_view kCoordinates[] = {"x", "y", "zoneAnchorX"};

// The metadata as an object; anything that is not one reads as an empty object. Numbers stay as
// their literal text.
json::Value Document(std::string_view metadata) {
  json::ReadOptions options;
  // Must match the duplicate rule in Parse, because the merge combines both readings of the same
  // text.
  options.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> v = json::Parse(metadata, options);
  if (!v || !v->IsObject()) return json::Value::Object();
  return std::move(*v);
}

double Coordinate(const json::Value& anchor, std::string_view key) {
  const json::Value* v = anchor.Find(key);
  if (v == nullptr || !v->IsNumber()) return 0;
  Result<double> d = v->ToDouble();
  return d ? *d : 0;
}

// The anchor object with all three coordinates, each the existing number (its text kept) or 0.
json::Value CopyAnchor(const json::Value& anchor) {
  json::Value out = json::Value::Object();
  for (std::string_view key : kCoordinates) {
    const json::Value* v = anchor.Find(key);
    // Example: {"x":1.50,"y":"2"} becomes x 1.50, y 0, zoneAnchorX 0. Keys outside the three are
    // dropped.
    out.Set(std::string(key), v != nullptr && v->IsNumber() ? *v : json::Value::Int(0));
  }
  return out;
}

std::string Encode(const json::Value& doc) {
  json::WriteOptions o;
  o.escape_html = true;
  o.sort_keys = true;
  return json::Write(doc, o);
}

}  // namespace

ElementSemantics Parse(std::string_view metadata) {
  ElementSemantics s;
  if (metadata.empty()) return s;
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> doc = json::Parse(metadata, options);
  if (!doc || !doc->IsObject()) return s;
  if (const json::Value* v = doc->Find(kThreadID); v != nullptr && v->IsString()) {
    s.ThreadID = v->AsString();
  }
  if (const json::Value* v = doc->Find(kFirst); v != nullptr && v->IsBool()) {
    s.IsThreadFirstElement = v->AsBool();
  }
  if (const json::Value* v = doc->Find(kAnchor); v != nullptr && v->IsObject()) {
    s.ThreadAnchor =
        ThreadAnchor{Coordinate(*v, "x"), Coordinate(*v, "y"), Coordinate(*v, "zoneAnchorX")};
  }
  return s;
}

std::string Build(std::string_view existing, const ElementSemantics& semantics) {
  json::Value doc = Document(existing);
  // An empty ID means "leave as is", so Build cannot clear a stored threadId.
  if (!semantics.ThreadID.empty())
    doc.Set(std::string(kThreadID), json::Value::String(semantics.ThreadID));
  doc.Set(std::string(kFirst), json::Value::Bool(semantics.IsThreadFirstElement));
  if (semantics.ThreadAnchor) {
    const ThreadAnchor& a = *semantics.ThreadAnchor;
    json::Value anchor = json::Value::Object();
    const std::pair<std::string_view, double> coordinates[] = {
        {"x", a.X}, {"y", a.Y}, {"zoneAnchorX", a.ZoneAnchorX}};
    for (const auto& [key, value] : coordinates) {
      Result<json::Value> number = json::Value::Double(value);
      // Leaving here also discards the keys already set on doc, so the write is all or nothing.
      if (!number) return std::string(existing);  // not encodable (NaN or infinite)
      anchor.Set(std::string(key), std::move(*number));
    }
    doc.Set(std::string(kAnchor), std::move(anchor));
  }
  return Encode(doc);
}

std::string MergePreservingSemantics(std::string_view existing,
                                     const std::map<std::string, json::Value>& incoming) {
  if (incoming.empty()) return std::string(existing);
  json::Value doc = Document(existing);
  // The semantics as the existing metadata holds them, read before the incoming keys land.
  const ElementSemantics before = Parse(existing);
  std::optional<json::Value> anchor;
  // Copied before the loop because an incoming threadAnchor would replace it. The copy comes from
  // the tree rather than from before.ThreadAnchor, whose doubles would turn 9007199254740993 into
  // 9007199254740992.
  if (const json::Value* v = doc.Find(kAnchor); v != nullptr && v->IsObject()) {
    anchor = CopyAnchor(*v);
  }
  // Each incoming value replaces the whole top-level value; nested objects are not merged. The
  // thread keys are overwritten here too, which is why the restoring steps must come after.
  for (const auto& [key, value] : incoming) doc.Set(key, value);
  if (!before.ThreadID.empty())
    doc.Set(std::string(kThreadID), json::Value::String(before.ThreadID));
  doc.Set(std::string(kFirst), json::Value::Bool(before.IsThreadFirstElement));
  if (anchor) doc.Set(std::string(kAnchor), std::move(*anchor));
  return Encode(doc);
}

}  // namespace zelnor::common::canvasmeta
