#include "zelnor/workflow/graph.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/crypto.h"
#include "zelnor/base/json/writer.h"

namespace zelnor::workflow {

// The table is built on the first call and deliberately never destroyed, so the reference stays
// usable even while other static objects are torn down at exit. The other records follow the same
// pattern. Field order here is the order graphAppendRead has to write.
const json::Record<WorkflowStateRead>& WorkflowStateRead::JsonRecord() {
  static const auto& r = *new auto(
      json::Record<WorkflowStateRead>("WorkflowStateRead")
          .Field("source", &WorkflowStateRead::Source, json::kOmitEmpty)
          .Field("key", &WorkflowStateRead::Key, json::kOmitEmpty)
          .Field("source_node_id", &WorkflowStateRead::SourceNodeID, json::kOmitEmpty)
          .Field("output_key", &WorkflowStateRead::OutputKey, json::kOmitEmpty)
          .Field("path", &WorkflowStateRead::Path, json::kOmitEmpty)
          .Field("sources", &WorkflowStateRead::Sources, json::kOmitEmpty)
          .Field("resource_media_type", &WorkflowStateRead::ResourceMediaType, json::kOmitEmpty)
          .Field("resource_cardinality", &WorkflowStateRead::ResourceCardinality,
                 json::kOmitEmpty));
  return r;
}

// graphAppendWrite repeats this list by hand, so a change to one needs the same change in the
// other.
const json::Record<WorkflowStateWrite>& WorkflowStateWrite::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<WorkflowStateWrite>("WorkflowStateWrite")
                    .Field("kind", &WorkflowStateWrite::Kind, json::kOmitEmpty)
                    .Field("media_type", &WorkflowStateWrite::MediaType, json::kOmitEmpty)
                    .Field("schema", &WorkflowStateWrite::Schema, json::kOmitEmpty));
  return r;
}

// `id` and `node_type` lack kOmitEmpty, so they are written even when empty.
const json::Record<GraphDraftNode>& GraphDraftNode::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<GraphDraftNode>("GraphDraftNode")
                    .Field("id", &GraphDraftNode::ID)
                    .Field("node_type", &GraphDraftNode::NodeType)
                    .Field("node_interface", &GraphDraftNode::NodeInterface, json::kOmitEmpty)
                    .Field("input_refs", &GraphDraftNode::InputRefs, json::kOmitEmpty)
                    .Field("reads", &GraphDraftNode::Reads, json::kOmitEmpty)
                    .Field("writes", &GraphDraftNode::Writes, json::kOmitEmpty)
                    .Field("policy", &GraphDraftNode::Policy, json::kOmitEmpty)
                    .Field("timeout_seconds", &GraphDraftNode::TimeoutSeconds, json::kOmitEmpty));
  return r;
}

// The handle keys here differ from those of CompiledPlanEdge, which spells them source_handle and
// target_handle. The two tables cannot be swapped.
const json::Record<GraphDraftEdge>& GraphDraftEdge::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<GraphDraftEdge>("GraphDraftEdge")
                    .Field("id", &GraphDraftEdge::ID, json::kOmitEmpty)
                    .Field("source", &GraphDraftEdge::Source)
                    .Field("target", &GraphDraftEdge::Target)
                    .Field("sourceHandle", &GraphDraftEdge::SourceHandle, json::kOmitEmpty)
                    .Field("targetHandle", &GraphDraftEdge::TargetHandle, json::kOmitEmpty)
                    .Field("condition", &GraphDraftEdge::Condition, json::kOmitEmpty)
                    .Field("is_disabled", &GraphDraftEdge::IsDisabled, json::kOmitEmpty));
  return r;
}

const json::Record<GraphDraft>& GraphDraft::JsonRecord() {
  static const auto& r = *new auto(json::Record<GraphDraft>("GraphDraft")
                                       .Field("nodes", &GraphDraft::Nodes)
                                       .Field("edges", &GraphDraft::Edges));
  return r;
}

// The checksum does not read this table. A field added only here would appear in json::Marshal
// output but leave the checksum unchanged until graphAppendNode writes it as well.
const json::Record<CompiledPlanNode>& CompiledPlanNode::JsonRecord() {
  static const auto& r = *new auto(
      json::Record<CompiledPlanNode>("CompiledPlanNode")
          .Field("node_id", &CompiledPlanNode::NodeID)
          .Field("node_type", &CompiledPlanNode::NodeType)
          .Field("node_interface", &CompiledPlanNode::NodeInterface, json::kOmitEmpty)
          .Field("input_refs", &CompiledPlanNode::InputRefs, json::kOmitEmpty)
          .Field("reads", &CompiledPlanNode::Reads, json::kOmitEmpty)
          .Field("writes", &CompiledPlanNode::Writes, json::kOmitEmpty)
          .Field("policy", &CompiledPlanNode::Policy, json::kOmitEmpty)
          .Field("timeout_seconds", &CompiledPlanNode::TimeoutSeconds, json::kOmitEmpty)
          .Field("allowed_next_nodes", &CompiledPlanNode::AllowedNextNodes, json::kOmitEmpty));
  return r;
}

const json::Record<CompiledPlanEdge>& CompiledPlanEdge::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<CompiledPlanEdge>("CompiledPlanEdge")
                    .Field("from_node_id", &CompiledPlanEdge::FromNodeID)
                    .Field("to_node_id", &CompiledPlanEdge::ToNodeID)
                    .Field("source_handle", &CompiledPlanEdge::SourceHandle, json::kOmitEmpty)
                    .Field("target_handle", &CompiledPlanEdge::TargetHandle, json::kOmitEmpty)
                    .Field("condition", &CompiledPlanEdge::Condition, json::kOmitEmpty));
  return r;
}

// No member may be left out, which is why absent edges come out as null and not as a missing key.
const json::Record<CompiledPlan>& CompiledPlan::JsonRecord() {
  static const auto& r = *new auto(json::Record<CompiledPlan>("CompiledPlan")
                                       .Field("schema_version", &CompiledPlan::SchemaVersion)
                                       .Field("workflow_id", &CompiledPlan::WorkflowID)
                                       .Field("version", &CompiledPlan::Version)
                                       .Field("nodes", &CompiledPlan::Nodes)
                                       .Field("edges", &CompiledPlan::Edges));
  return r;
}

namespace {

// About the bytes one read takes in the plan (its nested sources included).
size_t graphReadBytes(const WorkflowStateRead& read) {
  // An estimate only: a figure that is too low costs a reallocation and never changes the output.
  size_t bytes = 96 + read.Source.size() + read.Key.size() + read.SourceNodeID.size() +
                 read.OutputKey.size() + read.ResourceMediaType.size() +
                 read.ResourceCardinality.size();
  // Three bytes stand for two quotes and a comma, so the path segments a and bc add 4 + 5 = 9.
  for (const std::string& segment : read.Path) bytes += 3 + segment.size();
  for (const WorkflowStateRead& source : read.Sources) bytes += 1 + graphReadBytes(source);
  return bytes;
}

// A generous guess at the encoded plan's length, so the text is written into one buffer instead
// of growing through a series of copies.
size_t graphPlanBytes(const CompiledPlan& plan) {
  size_t bytes = 128 + plan.WorkflowID.size();
  for (const CompiledPlanNode& node : plan.Nodes) {
    bytes += 160 + node.NodeID.size() + node.NodeType.size() + node.NodeInterface.size() +
             node.InputRefs.bytes.size() + node.Policy.bytes.size();
    for (const auto& [key, read] : node.Reads) bytes += 4 + key.size() + graphReadBytes(read);
    for (const auto& [key, write] : node.Writes) {
      // The schema's own length is not counted, so a write with a large schema can outgrow the
      // estimate.
      bytes += 64 + key.size() + write.Kind.size() + write.MediaType.size();
    }
    for (const std::string& next : node.AllowedNextNodes) bytes += 3 + next.size();
  }
  if (plan.Edges) {
    for (const CompiledPlanEdge& edge : *plan.Edges) {
      bytes += 96 + edge.FromNodeID.size() + edge.ToNodeID.size() + edge.SourceHandle.size() +
               edge.TargetHandle.size() + edge.Condition.bytes.size();
    }
  }
  // Adds an eighth, 8000 becoming 9000, as slack for what the raw sizes miss. Escaping is one such
  // cost: a single < grows to six bytes.
  return bytes + bytes / 8;
}

}  // namespace

namespace {

// The plan writer: the bytes json::Marshal writes for the plan records (members in declaration
// order, omitted when empty where the record says so, map keys in byte order, texts through
// AppendString, kept members through their codecs), with the member names written as the constant
// texts they escape to instead of walking the records' field lists. graph_test holds it to
// json::Marshal.
void graphAppendText(std::string& out, std::string_view text) { json::AppendString(out, text); }

// An empty list gives []. Callers that must leave out an empty member test for that before they
// call.
void graphAppendTexts(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    graphAppendText(out, texts[i]);
  }
  out.push_back(']');
}

Status graphAppendRaw(std::string& out, const RawMessage& raw) {
  return json::Codec<RawMessage>::Encode(out, raw, json::WriteOptions());
}

// An object whose members are each left out when empty: the first one written opens it.
class graphMembers {
 public:
  // Holds a reference, so the string must outlive this object. Nested writers append to the same
  // string between calls.
  explicit graphMembers(std::string& out) : out_(out) {}
  // Starts a member: `name` is its key quoted, with the colon.
  std::string& Member(std::string_view name) {
    // On a new object the first call writes {"a": and the second ,"b": because the separator
    // changes from brace to comma after its first use.
    out_.push_back(separator_);
    separator_ = ',';
    out_.append(name);
    // The key is already written at this point, so the caller must append exactly one value before
    // the next Member or Close.
    return out_;
  }
  void Text(std::string_view name, const std::string& value) {
    // The test has to come before Member, which would otherwise leave a key without a value.
    // Members that are written even when empty call Member directly.
    if (!value.empty()) graphAppendText(Member(name), value);
  }
  // A kept member, left out when absent.
  Status Raw(std::string_view name, const RawMessage& value) {
    if (value.empty()) return Ok();
    return graphAppendRaw(Member(name), value);
  }
  void Close() {
    // The separator is still a brace only when no member was written, and then the opening brace
    // is added here to give {}.
    if (separator_ == '{') out_.push_back('{');
    out_.push_back('}');
  }

 private:
  std::string& out_;
  char separator_ = '{';
};

// Returns nothing because a read holds only texts and further reads, none of which has an encoding
// that can fail.
void graphAppendRead(std::string& out, const WorkflowStateRead& read) {
  graphMembers members(out);
  members.Text(R"("source":)", read.Source);
  members.Text(R"("key":)", read.Key);
  members.Text(R"("source_node_id":)", read.SourceNodeID);
  members.Text(R"("output_key":)", read.OutputKey);
  if (!read.Path.empty()) graphAppendTexts(members.Member(R"("path":)"), read.Path);
  if (!read.Sources.empty()) {
    // The opening bracket is part of the name text, so the loop writes only elements and commas.
    // It can use `out` directly, as that is the string `members` appends to.
    members.Member(R"("sources":[)");
    for (size_t i = 0; i < read.Sources.size(); ++i) {
      if (i > 0) out.push_back(',');
      graphAppendRead(out, read.Sources[i]);
    }
    out.push_back(']');
  }
  members.Text(R"("resource_media_type":)", read.ResourceMediaType);
  members.Text(R"("resource_cardinality":)", read.ResourceCardinality);
  members.Close();
}

Status graphAppendWrite(std::string& out, const WorkflowStateWrite& write) {
  graphMembers members(out);
  members.Text(R"("kind":)", write.Kind);
  members.Text(R"("media_type":)", write.MediaType);
  // Empty() holds for both a null schema and {}, so either one leaves the member out.
  if (!write.Schema.Empty()) {
    Status s = json::Codec<JSONMap>::Encode(members.Member(R"("schema":)"), write.Schema,
                                            json::WriteOptions());
    // Reached, for instance, when the schema holds a number beyond double range. The object is
    // left unclosed, so callers must drop the text after a failure.
    if (!s) return Fail(s.error());
  }
  members.Close();
  return Ok();
}

// A map as an object, keys in the map's (byte) order, each value written by `write`.
template <class Map, class Write>
Status graphAppendMap(std::string& out, const Map& map, Write&& write) {
  // The map must not be empty: the opening brace comes from the first pair, and with no pairs only
  // the closing one would be written. Both callers check this first.
  char separator = '{';
  for (const auto& [key, value] : map) {
    out.push_back(separator);
    separator = ',';
    graphAppendText(out, key);
    out.push_back(':');
    Status s = write(out, value);
    if (!s) return Fail(s.error());
  }
  out.push_back('}');
  return Ok();
}

// `compactRefs`: the node's input refs are written as they are (see PlanChecksum).
Status graphAppendNode(std::string& out, const CompiledPlanNode& node, bool compactRefs) {
  graphMembers members(out);
  graphAppendText(members.Member(R"("node_id":)"), node.NodeID);
  graphAppendText(members.Member(R"("node_type":)"), node.NodeType);
  members.Text(R"("node_interface":)", node.NodeInterface);
  Status s = Ok();
  // Marked refs go in byte for byte, with no check. Unmarked ones, and marked ones that are empty,
  // take the other branch, where Raw compacts the text or leaves the member out.
  if (compactRefs && !node.InputRefs.empty()) {
    members.Member(R"("input_refs":)").append(node.InputRefs.bytes);
  } else {
    s = members.Raw(R"("input_refs":)", node.InputRefs);
  }
  // After a failure `s` is false and the remaining steps that can fail are skipped, so the first
  // error is the one returned below.
  if (s && !node.Reads.empty()) {
    // The lambda gives graphAppendRead, which returns nothing, the Status result that
    // graphAppendMap expects.
    s = graphAppendMap(members.Member(R"("reads":)"), node.Reads,
                       [](std::string& o, const WorkflowStateRead& read) {
                         graphAppendRead(o, read);
                         return Ok();
                       });
  }
  if (s && !node.Writes.empty()) {
    s = graphAppendMap(members.Member(R"("writes":)"), node.Writes, graphAppendWrite);
  }
  if (s) s = members.Raw(R"("policy":)", node.Policy);
  if (!s) return Fail(s.error());
  // Only zero counts as empty; a negative value would be written.
  if (node.TimeoutSeconds != 0) {
    json::AppendInt(members.Member(R"("timeout_seconds":)"), node.TimeoutSeconds);
  }
  if (!node.AllowedNextNodes.empty()) {
    graphAppendTexts(members.Member(R"("allowed_next_nodes":)"), node.AllowedNextNodes);
  }
  members.Close();
  return Ok();
}

// Both node ids are written even when empty, while handles and the condition are left out.
Status graphAppendEdge(std::string& out, const CompiledPlanEdge& edge) {
  graphMembers members(out);
  graphAppendText(members.Member(R"("from_node_id":)"), edge.FromNodeID);
  graphAppendText(members.Member(R"("to_node_id":)"), edge.ToNodeID);
  members.Text(R"("source_handle":)", edge.SourceHandle);
  members.Text(R"("target_handle":)", edge.TargetHandle);
  Status s = members.Raw(R"("condition":)", edge.Condition);
  if (!s) return Fail(s.error());
  members.Close();
  return Ok();
}

// The plan's encoding, handed to `emit(out)` whenever `out` holds at least `chunk` bytes (and once
// at the end), so that a hasher can take it in pieces; chunk 0 writes it whole into `out`. With
// `compactRefs`, the nodes it marks have their input refs written as they are.
template <class Emit>
Status graphWritePlan(const CompiledPlan& plan, std::string& out, size_t chunk, Emit&& emit,
                      const std::vector<bool>* compactRefs = nullptr) {
  // With chunk 0 this does nothing and the text builds up in `out`. Otherwise `always` is for the
  // end of the plan, where the rest must go out however short it is.
  auto flush = [&](bool always) {
    if (chunk == 0 || (!always && out.size() < chunk)) return;
    // `emit` must use the bytes before it returns, because the next line clears them.
    emit(out);
    out.clear();
  };
  out.append(R"({"schema_version":)");
  json::AppendInt(out, plan.SchemaVersion);
  out.append(R"(,"workflow_id":)");
  graphAppendText(out, plan.WorkflowID);
  out.append(R"(,"version":)");
  json::AppendInt(out, plan.Version);
  out.append(R"(,"nodes":[)");
  for (size_t i = 0; i < plan.Nodes.size(); ++i) {
    if (i > 0) out.push_back(',');
    // A list shorter than the nodes is allowed: places beyond its end count as unmarked.
    const bool compact = compactRefs != nullptr && i < compactRefs->size() && (*compactRefs)[i];
    Status s = graphAppendNode(out, plan.Nodes[i], compact);
    if (!s) return Fail(s.error());
    // Checked only after a complete node, so a piece can exceed the chunk size. With 65,000 bytes
    // waiting and a node of 2,000, the piece is 67,000 bytes.
    flush(false);
  }
  out.append(R"(],"edges":)");
  // A list that is present but empty takes the other branch and gives [].
  if (!plan.Edges) {
    out.append("null");
  } else {
    out.push_back('[');
    for (size_t i = 0; i < plan.Edges->size(); ++i) {
      if (i > 0) out.push_back(',');
      Status s = graphAppendEdge(out, (*plan.Edges)[i]);
      if (!s) return Fail(s.error());
      flush(false);
    }
    out.push_back(']');
  }
  out.push_back('}');
  // This last piece is never empty, since the closing brace was added after the last flush.
  if (chunk != 0) flush(true);
  return Ok();
}

}  // namespace

// Size estimate first, then one pass of the writer. On failure the partial text is dropped and
// only the error is returned.
Result<std::string> EncodeCompiledPlan(const CompiledPlan& plan) {
  std::string out;
  out.reserve(graphPlanBytes(plan));
  // Compact, < > & escaped: the checksum's one form.
  Status s = graphWritePlan(plan, out, 0, [](std::string&) {});
  if (!s) return Fail(s.error());
  return out;
}

namespace {

// The plan's encoding fed to a hasher piece by piece, the same bytes EncodeCompiledPlan writes, so
// a large plan is never held as one text.
constexpr size_t kGraphHashChunk = 64 << 10;

Result<std::string> graphStreamedChecksum(const CompiledPlan& plan,
                                          const std::vector<bool>* compactRefs) {
  std::string buffer;
  // Reserves 65,536 + 4,096 = 69,632 bytes, so a piece that runs a little over the chunk size need
  // not reallocate.
  buffer.reserve(kGraphHashChunk + (4 << 10));
  Sha256Hasher hasher;
  // SHA-256 depends on the bytes in sequence and not on how they are split, so the chunk size can
  // change without changing any checksum.
  Status s = graphWritePlan(
      plan, buffer, kGraphHashChunk, [&](const std::string& piece) { hasher.Update(piece); },
      compactRefs);
  if (!s) return Fail(s.error());
  return hasher.HexDigest();
}

}  // namespace

Result<std::string> PlanChecksum(const CompiledPlan* plan) {
  // The pointer is tested before it is dereferenced. This error has its own text and does not get
  // the marshal prefix used below.
  if (plan == nullptr) return Fail(Error::New("plan checksum: plan is required"));
  auto sum = graphStreamedChecksum(*plan, nullptr);
  if (!sum) return Fail(Errorf("marshal compiled plan: %w", sum.error()));
  return std::move(*sum);
}

// Gives the same checksum as the other overload only if each marked text is already in compact,
// escaped form. A marked { "a" : 1 } would be hashed with its spaces, whereas the other overload
// hashes {"a":1}.
Result<std::string> PlanChecksum(const CompiledPlan& plan, const std::vector<bool>& compactRefs) {
  auto sum = graphStreamedChecksum(plan, &compactRefs);
  // Uses the same prefix as the other overload, so a failure to encode reads alike from both.
  if (!sum) return Fail(Errorf("marshal compiled plan: %w", sum.error()));
  return std::move(*sum);
}

}  // namespace zelnor::workflow
