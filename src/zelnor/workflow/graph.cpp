#include "zelnor/workflow/graph.h"

#include <optional>
#include <string_view>
#include <utility>

#include "zelnor/base/crypto.h"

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

Result<std::string> EncodeCompiledPlan(const CompiledPlan& plan) {
  std::string out;
  out.reserve(graphPlanBytes(plan));
  Status s = json::AppendMarshal(out, plan);  // compact, < > & escaped: the checksum's one form
  if (!s) return Fail(s.error());
  return out;
}

namespace {

// The plan's encoding fed to a hasher piece by piece, the same bytes EncodeCompiledPlan writes:
// the plan's own members come from encoding it without nodes and edges (which are its last two
// members), every node and edge is encoded on its own, and a small buffer is handed on whenever it
// fills. So a large plan is never held as one text. Nothing when the plan's members are no longer
// laid out that way (the caller then encodes the whole plan).
constexpr std::string_view kGraphPlanTail = R"(,"nodes":[],"edges":null})";
constexpr size_t kGraphHashChunk = 64 << 10;

std::optional<Result<std::string>> graphStreamedChecksum(const CompiledPlan& plan) {
  const CompiledPlan shell{plan.SchemaVersion, plan.WorkflowID, plan.Version, {}, std::nullopt};
  std::string buffer;
  Status s = json::AppendMarshal(buffer, shell);
  if (!s) return Result<std::string>(Fail(s.error()));
  if (!buffer.ends_with(kGraphPlanTail)) return std::nullopt;
  buffer.resize(buffer.size() - kGraphPlanTail.size());
  buffer.append(R"(,"nodes":[)");
  buffer.reserve(kGraphHashChunk + (4 << 10));
  Sha256Hasher hasher;
  auto flush = [&](bool always) {
    if (!always && buffer.size() < kGraphHashChunk) return;
    hasher.Update(buffer);
    buffer.clear();
  };
  for (size_t i = 0; i < plan.Nodes.size(); ++i) {
    if (i > 0) buffer.push_back(',');
    s = json::AppendMarshal(buffer, plan.Nodes[i]);
    if (!s) return Result<std::string>(Fail(s.error()));
    flush(false);
  }
  buffer.append(R"(],"edges":)");
  if (!plan.Edges) {
    buffer.append("null");
  } else {
    buffer.push_back('[');
    for (size_t i = 0; i < plan.Edges->size(); ++i) {
      if (i > 0) buffer.push_back(',');
      s = json::AppendMarshal(buffer, (*plan.Edges)[i]);
      if (!s) return Result<std::string>(Fail(s.error()));
      flush(false);
    }
    buffer.push_back(']');
  }
  buffer.push_back('}');
  flush(true);
  return Result<std::string>(hasher.HexDigest());
}

}  // namespace

Result<std::string> PlanChecksum(const CompiledPlan* plan) {
  if (plan == nullptr) return Fail(Error::New("plan checksum: plan is required"));
  if (auto streamed = graphStreamedChecksum(*plan)) {
    if (!*streamed) return Fail(Errorf("marshal compiled plan: %w", streamed->error()));
    return std::move(**streamed);
  }
  auto encoded = EncodeCompiledPlan(*plan);
  if (!encoded) return Fail(Errorf("marshal compiled plan: %w", encoded.error()));
  return Sha256Hex(*encoded);
}

}  // namespace zelnor::workflow
