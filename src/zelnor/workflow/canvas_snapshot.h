// The exported canvas of a workflow template or app. Its node and edge records keep every member
// they do not know (Extra) and write it back unchanged beside the known ones.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/workflow/generic_json.h"

namespace zelnor::workflow {

struct CanvasWorkflowMeta {
  std::string ExportedAt;
  std::string ProjectID;
  std::string CanvasID;
  std::string Version;

  static const json::Record<CanvasWorkflowMeta>& JsonRecord();
  friend bool operator==(const CanvasWorkflowMeta&, const CanvasWorkflowMeta&) = default;
};

struct CanvasPosition {
  double X = 0;
  double Y = 0;

  static const json::Record<CanvasPosition>& JsonRecord();
  friend bool operator==(const CanvasPosition&, const CanvasPosition&) = default;
};

// Members of a node or edge that are not its known keys, as their raw text; absent when the node
// was read from JSON null (or built in code).
using CanvasExtraMembers = std::optional<std::map<std::string, RawMessage>>;

struct CanvasWorkflowNode {
  std::string ID;
  std::string Type;
  CanvasPosition Position;
  std::optional<double> Width;   // written only when present
  std::optional<double> Height;  // written only when present
  std::string ParentID;
  std::optional<JSONMap> Data;  // absent is left out; present and empty is written {}
  CanvasExtraMembers Extra;

  // The known members (id, type, position, width, height, parentId, data), without Extra.
  static const json::Record<CanvasWorkflowNode>& JsonRecord();
  friend bool operator==(const CanvasWorkflowNode&, const CanvasWorkflowNode&) = default;
};

struct CanvasWorkflowEdge {
  std::string ID;
  std::string Source;
  std::string Target;
  std::string SourceHandle;
  std::string TargetHandle;
  std::string Type;
  std::optional<JSONMap> Data;
  CanvasExtraMembers Extra;

  // The known members (id, source, target, sourceHandle, targetHandle, type, data), without Extra.
  static const json::Record<CanvasWorkflowEdge>& JsonRecord();
  friend bool operator==(const CanvasWorkflowEdge&, const CanvasWorkflowEdge&) = default;
};

struct CanvasWorkflowSnapshot {
  CanvasWorkflowMeta Meta;
  std::optional<std::vector<CanvasWorkflowNode>> Nodes;  // absent is written null
  std::optional<std::vector<CanvasWorkflowEdge>> Edges;  // absent is written null

  static const json::Record<CanvasWorkflowSnapshot>& JsonRecord();
  friend bool operator==(const CanvasWorkflowSnapshot&, const CanvasWorkflowSnapshot&) = default;
};

// Reads a node (or edge) from text twice: the known members with the record's lenient rules (keys
// matched also under case folding; unknown members ignored), then every member as raw text, of
// which all but the seven exact known keys become Extra. *out is replaced whole; JSON null gives
// the empty record with Extra absent. Reader errors are returned unchanged, *out untouched.
Status ReadCanvasWorkflowNode(std::string_view text, CanvasWorkflowNode* out);
Status ReadCanvasWorkflowEdge(std::string_view text, CanvasWorkflowEdge* out);

// Writes a node (or edge): Extra merged with the known members to be written (a known member wins
// over a kept one of the same key; one that cannot be encoded, a non-finite number, is left out),
// sorted by key bytes, kept members compacted. Fails only for a kept member that is not JSON.
Status AppendCanvasWorkflowNode(std::string& out, const CanvasWorkflowNode& node);
Status AppendCanvasWorkflowEdge(std::string& out, const CanvasWorkflowEdge& edge);

}  // namespace zelnor::workflow

namespace zelnor::json {

// Nodes and edges nested in a snapshot go through the readers and writers above.
template <>
struct Codec<workflow::CanvasWorkflowNode> {
  static Status Encode(std::string& out, const workflow::CanvasWorkflowNode& v,
                       const WriteOptions&) {
    return workflow::AppendCanvasWorkflowNode(out, v);
  }
  static Status Decode(const Value& v, workflow::CanvasWorkflowNode& out, DecodeState& st);
  static bool IsEmpty(const workflow::CanvasWorkflowNode&) { return false; }
  static std::string GoType() { return "workflow.CanvasWorkflowNode"; }
};

template <>
struct Codec<workflow::CanvasWorkflowEdge> {
  static Status Encode(std::string& out, const workflow::CanvasWorkflowEdge& v,
                       const WriteOptions&) {
    return workflow::AppendCanvasWorkflowEdge(out, v);
  }
  static Status Decode(const Value& v, workflow::CanvasWorkflowEdge& out, DecodeState& st);
  static bool IsEmpty(const workflow::CanvasWorkflowEdge&) { return false; }
  static std::string GoType() { return "workflow.CanvasWorkflowEdge"; }
};

}  // namespace zelnor::json
