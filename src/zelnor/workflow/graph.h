// The records that go into and come out of the workflow compiler (the authored graph draft, the
// compile options, the compiled plan) and the plan checksum: SHA-256 of the plan's one encoding,
// which a stored workflow version keeps and a run pins, so every build must write the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/state.h"

namespace zelnor::workflow {

// One authored node.
struct GraphDraftNode {
  std::string ID;             // required, unique in the draft
  std::string NodeType;       // required; "agent" has a rule of its own
  std::string NodeInterface;  // an entry of the node catalogue
  RawMessage InputRefs;       // the authored inputs, a JSON object
  WorkflowStateReads Reads;
  WorkflowStateWrites Writes;
  RawMessage Policy;           // passed through untouched
  int64_t TimeoutSeconds = 0;  // must not be negative

  static const json::Record<GraphDraftNode>& JsonRecord();
  friend bool operator==(const GraphDraftNode&, const GraphDraftNode&) = default;
};

// One authored edge (handle keys in camel case, as the canvas writes them).
struct GraphDraftEdge {
  std::string ID;  // not carried into the plan
  std::string Source;
  std::string Target;
  std::string SourceHandle;  // output handle of the source
  std::string TargetHandle;  // input handle of the target
  RawMessage Condition;      // passed through untouched
  bool IsDisabled = false;   // a disabled edge takes no part in the plan

  static const json::Record<GraphDraftEdge>& JsonRecord();
  friend bool operator==(const GraphDraftEdge&, const GraphDraftEdge&) = default;
};

// The authored graph; the order of nodes and edges is significant.
struct GraphDraft {
  std::vector<GraphDraftNode> Nodes;
  std::vector<GraphDraftEdge> Edges;

  static const json::Record<GraphDraft>& JsonRecord();
  friend bool operator==(const GraphDraft&, const GraphDraft&) = default;
};

// The caller's settings of one compilation.
struct CompileOption {
  std::string WorkflowID;  // required, not empty
  int64_t Version = 0;     // required, positive
};

struct CompiledPlanNode {
  std::string NodeID;
  std::string NodeType;
  std::string NodeInterface;
  RawMessage InputRefs;  // the normalised inputs
  WorkflowStateReads Reads;
  WorkflowStateWrites Writes;
  RawMessage Policy;
  int64_t TimeoutSeconds = 0;
  std::vector<std::string> AllowedNextNodes;  // distinct direct successors in edge order

  static const json::Record<CompiledPlanNode>& JsonRecord();
  friend bool operator==(const CompiledPlanNode&, const CompiledPlanNode&) = default;
};

struct CompiledPlanEdge {
  std::string FromNodeID;
  std::string ToNodeID;
  std::string SourceHandle;
  std::string TargetHandle;
  RawMessage Condition;

  static const json::Record<CompiledPlanEdge>& JsonRecord();
  friend bool operator==(const CompiledPlanEdge&, const CompiledPlanEdge&) = default;
};

struct CompiledPlan {
  int64_t SchemaVersion = 0;  // 1 in plans compiled here
  std::string WorkflowID;
  int64_t Version = 0;
  std::vector<CompiledPlanNode> Nodes;  // topological order
  // Active draft edges in draft order, then derived dependency edges; absent (written null) when
  // there are none, which hashes differently from an empty list.
  std::optional<std::vector<CompiledPlanEdge>> Edges;

  static const json::Record<CompiledPlan>& JsonRecord();
  friend bool operator==(const CompiledPlan&, const CompiledPlan&) = default;
};

// The outcome of one compilation.
struct CompileResult {
  CompiledPlan Plan;
  std::string Checksum;  // 64 lower-case hexadecimal digits
};

// The plan's encoding, the bytes the checksum covers: members in declaration order, no white
// space, maps sorted by key bytes, kept members compacted, texts with < > & escaped.
Result<std::string> EncodeCompiledPlan(const CompiledPlan& plan);

// SHA-256 of EncodeCompiledPlan as 64 lower-case hex digits. Fails with "plan checksum: plan is
// required" for a null plan and "marshal compiled plan: %w" when the plan cannot be encoded.
Result<std::string> PlanChecksum(const CompiledPlan* plan);

// The same for a plan whose nodes' input refs are, where `compactRefs` (per node place) says so,
// text the generic codec wrote (EncodeGenericJSON: valid, compact, its texts escaped), which the
// encoding holds as it is: those are hashed without being checked and compacted again.
Result<std::string> PlanChecksum(const CompiledPlan& plan, const std::vector<bool>& compactRefs);

}  // namespace zelnor::workflow
