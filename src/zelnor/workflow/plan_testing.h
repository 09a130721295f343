// Compiled plan nodes and edges built by hand for the tests of the compiler stages.
#pragma once

#include <string>
#include <utility>

#include "zelnor/workflow/graph.h"

namespace zelnor::testsupport {}

namespace zelnor::workflow::testsupport {
using namespace ::zelnor::testsupport;

// A task node with the given interface and input refs (empty: none).
inline CompiledPlanNode PlanNode(std::string id, std::string nodeInterface, std::string refs = "") {
  CompiledPlanNode node;
  node.NodeID = std::move(id);
  node.NodeType = "task";
  node.NodeInterface = std::move(nodeInterface);
  node.InputRefs = RawMessage(std::move(refs));
  return node;
}

// An edge between two nodes with optional handles.
inline CompiledPlanEdge PlanEdge(std::string from, std::string to, std::string sourceHandle = "",
                                 std::string targetHandle = "") {
  CompiledPlanEdge edge;
  edge.FromNodeID = std::move(from);
  edge.ToNodeID = std::move(to);
  edge.SourceHandle = std::move(sourceHandle);
  edge.TargetHandle = std::move(targetHandle);
  return edge;
}

}  // namespace zelnor::workflow::testsupport
