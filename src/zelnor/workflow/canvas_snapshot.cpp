/*
 * Reads and writes canvas nodes, edges and whole snapshots as JSON without losing members the
 * records do not know. A read decodes the known members through the record's field table, then
 * copies the source bytes of the others into Extra. A write merges Extra and the known members
 * into one sorted map and renders that. Snapshots use their field table directly, and the Codec
 * specializations at the end lead each nested node or edge back to its source text and into the
 * same reader.
 */
#include "zelnor/workflow/canvas_snapshot.h"

#include <map>
#include <span>
#include <utility>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"

namespace zelnor::workflow {
namespace {

// Both key lists must match the Field lists in the JsonRecord functions below. A key missing here
// would be decoded into its field and kept in Extra as well.
constexpr std::string_view kCanvasNodeKeys[] = {"id",     "type",     "position", "width",
                                                "height", "parentId", "data"};
constexpr std::string_view kCanvasEdgeKeys[] = {"id",           "source", "target", "sourceHandle",
                                                "targetHandle", "type",   "data"};

// Compares exact bytes, unlike the record decoding, which folds case. So "ID" fills the ID field
// and, not being known here, also stays in Extra.
bool canvasIsKnownKey(std::span<const std::string_view> keys, std::string_view key) {
  for (std::string_view known : keys) {
    if (known == key) return true;
  }
  return false;
}

// The two reads of a node or edge (see ReadCanvasWorkflowNode); `text` is the whole input.
template <class R>
Status canvasRead(std::string_view text, std::span<const std::string_view> knownKeys, R* out) {
  json::ReadOptions read;
  read.duplicates = json::Duplicates::kLastWins;
  auto parsed = json::Parse(text, read);
  if (!parsed) return Fail(parsed.error());
  // Decoding into a separate record means that an error return leaves *out as it was, and that a
  // successful read carries over no old field.
  R fresh;
  // Returning here leaves Extra absent, whereas an object without unknown members ends with Extra
  // present and empty.
  if (parsed->IsNull()) {
    *out = std::move(fresh);
    return Ok();
  }
  const std::string name = R::JsonRecord().name();
  // The record name heads the field path in decode errors, as in CanvasWorkflowNode.id.
  json::DecodeState st{json::kLenient, name, {}, text};
  Status decoded = R::JsonRecord().Decode(*parsed, &fresh, st);
  if (!decoded) return Fail(decoded.error());
  // Only an object decodes as the record, so every member is at hand with its bytes as written.
  std::map<std::string, RawMessage> extra;
  for (const json::Member& m : parsed->Members()) {
    if (canvasIsKnownKey(knownKeys, m.key)) continue;
    auto bytes = json::SourceBytes(text, m.value);
    if (!bytes) return Fail(bytes.error());
    // The bytes are copied, so the record does not depend on the caller's text staying alive.
    // Assignment lets a later member with the same key replace an earlier one.
    extra[m.key] = RawMessage(std::string(*bytes));
  }
  fresh.Extra = std::move(extra);
  *out = std::move(fresh);
  return Ok();
}

// Extra merged with the known members to be written, sorted by key, appended to out.
template <class R>
Status canvasWrite(std::string& out, const R& record) {
  struct Entry {
    std::string_view bytes;
    bool encoded = false;  // written by the known member's codec: already compact and escaped
  };
  // Keys and entries are views into the record, its field table and the strings in known, all of
  // which outlive this map. Its byte order gives the order of the output.
  std::map<std::string_view, Entry> members;
  if (record.Extra) {
    // Kept members go in first so that the known members, assigned later, replace those with the
    // same key.
    for (const auto& [key, raw] : *record.Extra) members[key] = Entry{raw.bytes, false};
  }
  const auto& fields = R::JsonRecord().fields();
  // Sized once and not resized afterwards: entries point into these strings, and moving a short
  // string would leave its view dangling.
  std::vector<std::string> known(fields.size());
  json::WriteOptions options;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& field = *fields[i];
    // An omitted field does not remove a kept member of the same key, which is then written in its
    // place.
    if ((field.flags & json::kOmitEmpty) != 0 && field.IsEmpty(&record)) continue;
    Status s = field.Encode(&record, known[i], options);
    if (!s) continue;  // a value that has no JSON form (a non-finite number) is left out
    members[field.key] = Entry{known[i], true};
  }
  // Built aside so that a failing kept member leaves out unchanged, including text the caller had
  // already put there.
  std::string buffer;
  buffer.push_back('{');
  bool first = true;
  for (const auto& [key, entry] : members) {
    if (!first) buffer.push_back(',');
    first = false;
    json::AppendString(buffer, key);
    buffer.push_back(':');
    if (entry.encoded) {
      buffer.append(entry.bytes);
      continue;
    }
    Status s = json::Codec<json::RawJSON>::Encode(buffer, json::RawJSON{std::string(entry.bytes)},
                                                  options);
    if (!s) return Fail(s.error());
  }
  buffer.push_back('}');
  out.append(buffer);
  return Ok();
}

// The text a nested node or edge was read from, or its value rendered when there is none.
std::string canvasNestedText(const json::Value& v, const json::DecodeState& st) {
  // Source bytes are preferred because rendering the value again could lose spacing and number
  // spelling, such as 1.0, that Extra has to keep.
  if (auto bytes = st.SourceOf(v)) return std::string(*bytes);
  json::WriteOptions o;
  o.escape_html = false;
  o.sort_keys = false;
  return json::Write(v, o);
}

}  // namespace

const json::Record<CanvasWorkflowMeta>& CanvasWorkflowMeta::JsonRecord() {
  // The table is built on first use and deliberately not destroyed, so it stays usable while other
  // static objects are torn down.
  static const auto& r =
      *new auto(json::Record<CanvasWorkflowMeta>("CanvasWorkflowMeta")
                    .Field("exportedAt", &CanvasWorkflowMeta::ExportedAt, json::kOmitEmpty)
                    .Field("projectId", &CanvasWorkflowMeta::ProjectID, json::kOmitEmpty)
                    .Field("canvasId", &CanvasWorkflowMeta::CanvasID, json::kOmitEmpty)
                    .Field("version", &CanvasWorkflowMeta::Version, json::kOmitEmpty));
  return r;
}

const json::Record<CanvasPosition>& CanvasPosition::JsonRecord() {
  // Neither coordinate has kOmitEmpty, so a node at the origin is written with x and y of 0.
  static const auto& r = *new auto(json::Record<CanvasPosition>("CanvasPosition")
                                       .Field("x", &CanvasPosition::X)
                                       .Field("y", &CanvasPosition::Y));
  return r;
}

const json::Record<CanvasWorkflowNode>& CanvasWorkflowNode::JsonRecord() {
  // The order of fields has no effect on the output, as canvasWrite sorts by key. Width and Height
  // are omitted when absent, not when 0.
  static const auto& r =
      *new auto(json::Record<CanvasWorkflowNode>("CanvasWorkflowNode")
                    .Field("id", &CanvasWorkflowNode::ID)
                    .Field("type", &CanvasWorkflowNode::Type)
                    .Field("position", &CanvasWorkflowNode::Position)
                    .Field("width", &CanvasWorkflowNode::Width, json::kOmitEmpty)
                    .Field("height", &CanvasWorkflowNode::Height, json::kOmitEmpty)
                    .Field("parentId", &CanvasWorkflowNode::ParentID, json::kOmitEmpty)
                    .Field("data", &CanvasWorkflowNode::Data, json::kOmitEmpty));
  return r;
}

const json::Record<CanvasWorkflowEdge>& CanvasWorkflowEdge::JsonRecord() {
  // Unlike a node, an edge leaves out an empty id or type; source and target are written even when
  // empty.
  static const auto& r =
      *new auto(json::Record<CanvasWorkflowEdge>("CanvasWorkflowEdge")
                    .Field("id", &CanvasWorkflowEdge::ID, json::kOmitEmpty)
                    .Field("source", &CanvasWorkflowEdge::Source)
                    .Field("target", &CanvasWorkflowEdge::Target)
                    .Field("sourceHandle", &CanvasWorkflowEdge::SourceHandle, json::kOmitEmpty)
                    .Field("targetHandle", &CanvasWorkflowEdge::TargetHandle, json::kOmitEmpty)
                    .Field("type", &CanvasWorkflowEdge::Type, json::kOmitEmpty)
                    .Field("data", &CanvasWorkflowEdge::Data, json::kOmitEmpty));
  return r;
}

const json::Record<CanvasWorkflowSnapshot>& CanvasWorkflowSnapshot::JsonRecord() {
  // Written by the record itself, not canvasWrite, so members appear in this order.
  static const auto& r = *new auto(json::Record<CanvasWorkflowSnapshot>("CanvasWorkflowSnapshot")
                                       .Field("meta", &CanvasWorkflowSnapshot::Meta)
                                       .Field("nodes", &CanvasWorkflowSnapshot::Nodes)
                                       .Field("edges", &CanvasWorkflowSnapshot::Edges));
  return r;
}

Status ReadCanvasWorkflowNode(std::string_view text, CanvasWorkflowNode* out) {
  return canvasRead(text, kCanvasNodeKeys, out);
}

Status ReadCanvasWorkflowEdge(std::string_view text, CanvasWorkflowEdge* out) {
  return canvasRead(text, kCanvasEdgeKeys, out);
}

Status AppendCanvasWorkflowNode(std::string& out, const CanvasWorkflowNode& node) {
  return canvasWrite(out, node);
}

Status AppendCanvasWorkflowEdge(std::string& out, const CanvasWorkflowEdge& edge) {
  return canvasWrite(out, edge);
}

}  // namespace zelnor::workflow

namespace zelnor::json {

Status Codec<workflow::CanvasWorkflowNode>::Decode(const Value& v,
                                                   workflow::CanvasWorkflowNode& out,
                                                   DecodeState& st) {
  // The reader starts a new decode state, so an error inside a node is built from the node's
  // record name, not its place in the snapshot.
  return workflow::ReadCanvasWorkflowNode(workflow::canvasNestedText(v, st), &out);
}

Status Codec<workflow::CanvasWorkflowEdge>::Decode(const Value& v,
                                                   workflow::CanvasWorkflowEdge& out,
                                                   DecodeState& st) {
  return workflow::ReadCanvasWorkflowEdge(workflow::canvasNestedText(v, st), &out);
}

}  // namespace zelnor::json
