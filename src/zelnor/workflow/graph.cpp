#include "zelnor/workflow/graph.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/crypto.h"
#include "zelnor/base/json/writer.h"

namespace zelnor::workflow {

const json::Record<WorkflowStateRead>& WorkflowStateRead::JsonRecord() {
  static const auto r = json::Record<WorkflowStateRead>("WorkflowStateRead")
                            .Field("source", &WorkflowStateRead::Source, json::kOmitEmpty)
                            .Field("key", &WorkflowStateRead::Key, json::kOmitEmpty)
                            .Field("source_node_id", &WorkflowStateRead::SourceNodeID, json::kOmitEmpty)
                            .Field("output_key", &WorkflowStateRead::OutputKey, json::kOmitEmpty)
                            .Field("path", &WorkflowStateRead::Path, json::kOmitEmpty)
                            .Field("sources", &WorkflowStateRead::Sources, json::kOmitEmpty)
                            .Field("resource_media_type", &WorkflowStateRead::ResourceMediaType,
                                   json::kOmitEmpty)
                            .Field("resource_cardinality", &WorkflowStateRead::ResourceCardinality,
                                   json::kOmitEmpty);
  return r;
}

const json::Record<WorkflowStateWrite>& WorkflowStateWrite::JsonRecord() {
  static const auto r = json::Record<WorkflowStateWrite>("WorkflowStateWrite")
                            .Field("kind", &WorkflowStateWrite::Kind, json::kOmitEmpty)
                            .Field("media_type", &WorkflowStateWrite::MediaType, json::kOmitEmpty)
                            .Field("schema", &WorkflowStateWrite::Schema, json::kOmitEmpty);
  return r;
}

const json::Record<GraphDraftNode>& GraphDraftNode::JsonRecord() {
  static const auto r = json::Record<GraphDraftNode>("GraphDraftNode")
                            .Field("id", &GraphDraftNode::ID)
                            .Field("node_type", &GraphDraftNode::NodeType)
                            .Field("node_interface", &GraphDraftNode::NodeInterface, json::kOmitEmpty)
                            .Field("input_refs", &GraphDraftNode::InputRefs, json::kOmitEmpty)
                            .Field("reads", &GraphDraftNode::Reads, json::kOmitEmpty)
                            .Field("writes", &GraphDraftNode::Writes, json::kOmitEmpty)
                            .Field("policy", &GraphDraftNode::Policy, json::kOmitEmpty)
                            .Field("timeout_seconds", &GraphDraftNode::TimeoutSeconds, json::kOmitEmpty);
  return r;
}

const json::Record<GraphDraftEdge>& GraphDraftEdge::JsonRecord() {
  static const auto r = json::Record<GraphDraftEdge>("GraphDraftEdge")
                            .Field("id", &GraphDraftEdge::ID, json::kOmitEmpty)
                            .Field("source", &GraphDraftEdge::Source)
                            .Field("target", &GraphDraftEdge::Target)
                            .Field("sourceHandle", &GraphDraftEdge::SourceHandle, json::kOmitEmpty)
                            .Field("targetHandle", &GraphDraftEdge::TargetHandle, json::kOmitEmpty)
                            .Field("condition", &GraphDraftEdge::Condition, json::kOmitEmpty)
                            .Field("is_disabled", &GraphDraftEdge::IsDisabled, json::kOmitEmpty);
  return r;
}

const json::Record<GraphDraft>& GraphDraft::JsonRecord() {
  static const auto r = json::Record<GraphDraft>("GraphDraft")
                            .Field("nodes", &GraphDraft::Nodes)
                            .Field("edges", &GraphDraft::Edges);
  return r;
}

const json::Record<CompiledPlanNode>& CompiledPlanNode::JsonRecord() {
  static const auto r =
      json::Record<CompiledPlanNode>("CompiledPlanNode")
          .Field("node_id", &CompiledPlanNode::NodeID)
          .Field("node_type", &CompiledPlanNode::NodeType)
          .Field("node_interface", &CompiledPlanNode::NodeInterface, json::kOmitEmpty)
          .Field("input_refs", &CompiledPlanNode::InputRefs, json::kOmitEmpty)
          .Field("reads", &CompiledPlanNode::Reads, json::kOmitEmpty)
          .Field("writes", &CompiledPlanNode::Writes, json::kOmitEmpty)
          .Field("policy", &CompiledPlanNode::Policy, json::kOmitEmpty)
          .Field("timeout_seconds", &CompiledPlanNode::TimeoutSeconds, json::kOmitEmpty)
          .Field("allowed_next_nodes", &CompiledPlanNode::AllowedNextNodes, json::kOmitEmpty);
  return r;
}

const json::Record<CompiledPlanEdge>& CompiledPlanEdge::JsonRecord() {
  static const auto r =
      json::Record<CompiledPlanEdge>("CompiledPlanEdge")
          .Field("from_node_id", &CompiledPlanEdge::FromNodeID)
          .Field("to_node_id", &CompiledPlanEdge::ToNodeID)
          .Field("source_handle", &CompiledPlanEdge::SourceHandle, json::kOmitEmpty)
          .Field("target_handle", &CompiledPlanEdge::TargetHandle, json::kOmitEmpty)
          .Field("condition", &CompiledPlanEdge::Condition, json::kOmitEmpty);
  return r;
}

const json::Record<CompiledPlan>& CompiledPlan::JsonRecord() {
  static const auto r = json::Record<CompiledPlan>("CompiledPlan")
                            .Field("schema_version", &CompiledPlan::SchemaVersion)
                            .Field("workflow_id", &CompiledPlan::WorkflowID)
                            .Field("version", &CompiledPlan::Version)
                            .Field("nodes", &CompiledPlan::Nodes)
                            .Field("edges", &CompiledPlan::Edges);
  return r;
}

namespace {

// About the bytes one read takes in the plan (its nested sources included).
size_t graphReadBytes(const WorkflowStateRead& read) {
  size_t bytes = 96 + read.Source.size() + read.Key.size() + read.SourceNodeID.size() +
                 read.OutputKey.size() + read.ResourceMediaType.size() +
                 read.ResourceCardinality.size();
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

void graphAppendRead(std::string& out, const WorkflowStateRead& read) {
  // Every member is left out when empty: the first one written opens without a comma.
  char separator = '{';
  auto member = [&](std::string_view name) {
    out.push_back(separator);
    separator = ',';
    out.append(name);
  };
  if (!read.Source.empty()) {
    member(R"("source":)");
    graphAppendText(out, read.Source);
  }
  if (!read.Key.empty()) {
    member(R"("key":)");
    graphAppendText(out, read.Key);
  }
  if (!read.SourceNodeID.empty()) {
    member(R"("source_node_id":)");
    graphAppendText(out, read.SourceNodeID);
  }
  if (!read.OutputKey.empty()) {
    member(R"("output_key":)");
    graphAppendText(out, read.OutputKey);
  }
  if (!read.Path.empty()) {
    member(R"("path":)");
    graphAppendTexts(out, read.Path);
  }
  if (!read.Sources.empty()) {
    member(R"("sources":[)");
    for (size_t i = 0; i < read.Sources.size(); ++i) {
      if (i > 0) out.push_back(',');
      graphAppendRead(out, read.Sources[i]);
    }
    out.push_back(']');
  }
  if (!read.ResourceMediaType.empty()) {
    member(R"("resource_media_type":)");
    graphAppendText(out, read.ResourceMediaType);
  }
  if (!read.ResourceCardinality.empty()) {
    member(R"("resource_cardinality":)");
    graphAppendText(out, read.ResourceCardinality);
  }
  if (separator == '{') out.push_back('{');
  out.push_back('}');
}

Status graphAppendWrite(std::string& out, const WorkflowStateWrite& write) {
  char separator = '{';
  auto member = [&](std::string_view name) {
    out.push_back(separator);
    separator = ',';
    out.append(name);
  };
  if (!write.Kind.empty()) {
    member(R"("kind":)");
    graphAppendText(out, write.Kind);
  }
  if (!write.MediaType.empty()) {
    member(R"("media_type":)");
    graphAppendText(out, write.MediaType);
  }
  if (!write.Schema.Empty()) {
    member(R"("schema":)");
    Status s = json::Codec<JSONMap>::Encode(out, write.Schema, json::WriteOptions());
    if (!s) return Fail(s.error());
  }
  if (separator == '{') out.push_back('{');
  out.push_back('}');
  return Ok();
}

Status graphAppendNode(std::string& out, const CompiledPlanNode& node) {
  out.append(R"({"node_id":)");
  graphAppendText(out, node.NodeID);
  out.append(R"(,"node_type":)");
  graphAppendText(out, node.NodeType);
  if (!node.NodeInterface.empty()) {
    out.append(R"(,"node_interface":)");
    graphAppendText(out, node.NodeInterface);
  }
  if (!node.InputRefs.empty()) {
    out.append(R"(,"input_refs":)");
    Status s = graphAppendRaw(out, node.InputRefs);
    if (!s) return Fail(s.error());
  }
  if (!node.Reads.empty()) {
    out.append(R"(,"reads":)");
    char separator = '{';
    for (const auto& [key, read] : node.Reads) {  // std::map orders keys by their bytes
      out.push_back(separator);
      separator = ',';
      graphAppendText(out, key);
      out.push_back(':');
      graphAppendRead(out, read);
    }
    out.push_back('}');
  }
  if (!node.Writes.empty()) {
    out.append(R"(,"writes":)");
    char separator = '{';
    for (const auto& [key, write] : node.Writes) {
      out.push_back(separator);
      separator = ',';
      graphAppendText(out, key);
      out.push_back(':');
      Status s = graphAppendWrite(out, write);
      if (!s) return Fail(s.error());
    }
    out.push_back('}');
  }
  if (!node.Policy.empty()) {
    out.append(R"(,"policy":)");
    Status s = graphAppendRaw(out, node.Policy);
    if (!s) return Fail(s.error());
  }
  if (node.TimeoutSeconds != 0) {
    out.append(R"(,"timeout_seconds":)");
    json::AppendInt(out, node.TimeoutSeconds);
  }
  if (!node.AllowedNextNodes.empty()) {
    out.append(R"(,"allowed_next_nodes":)");
    graphAppendTexts(out, node.AllowedNextNodes);
  }
  out.push_back('}');
  return Ok();
}

Status graphAppendEdge(std::string& out, const CompiledPlanEdge& edge) {
  out.append(R"({"from_node_id":)");
  graphAppendText(out, edge.FromNodeID);
  out.append(R"(,"to_node_id":)");
  graphAppendText(out, edge.ToNodeID);
  if (!edge.SourceHandle.empty()) {
    out.append(R"(,"source_handle":)");
    graphAppendText(out, edge.SourceHandle);
  }
  if (!edge.TargetHandle.empty()) {
    out.append(R"(,"target_handle":)");
    graphAppendText(out, edge.TargetHandle);
  }
  if (!edge.Condition.empty()) {
    out.append(R"(,"condition":)");
    Status s = graphAppendRaw(out, edge.Condition);
    if (!s) return Fail(s.error());
  }
  out.push_back('}');
  return Ok();
}

// The plan's encoding, handed to `emit(out)` whenever `out` holds at least `chunk` bytes (and once
// at the end), so that a hasher can take it in pieces; chunk 0 writes it whole into `out`.
template <class Emit>
Status graphWritePlan(const CompiledPlan& plan, std::string& out, size_t chunk, Emit&& emit) {
  auto flush = [&](bool always) {
    if (chunk == 0 || (!always && out.size() < chunk)) return;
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
    Status s = graphAppendNode(out, plan.Nodes[i]);
    if (!s) return Fail(s.error());
    flush(false);
  }
  out.append(R"(],"edges":)");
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
  if (chunk != 0) flush(true);
  return Ok();
}

}  // namespace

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

Result<std::string> graphStreamedChecksum(const CompiledPlan& plan) {
  std::string buffer;
  buffer.reserve(kGraphHashChunk + (4 << 10));
  Sha256Hasher hasher;
  Status s = graphWritePlan(plan, buffer, kGraphHashChunk,
                            [&](const std::string& piece) { hasher.Update(piece); });
  if (!s) return Fail(s.error());
  return hasher.HexDigest();
}

}  // namespace

Result<std::string> PlanChecksum(const CompiledPlan* plan) {
  if (plan == nullptr) return Fail(Error::New("plan checksum: plan is required"));
  auto sum = graphStreamedChecksum(*plan);
  if (!sum) return Fail(Errorf("marshal compiled plan: %w", sum.error()));
  return std::move(*sum);
}

}  // namespace zelnor::workflow
