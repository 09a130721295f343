// Freezing a native run's inputs: the run-input values its nodes read are named by content key and
// collected, the resources its members use are pinned, and the outputs that attachment, garment and
// preview nodes have before anything runs are computed from the run input alone. Pure functions:
// they change none of their arguments.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/workflow/graph.h"
#include "zelnor/workflow/state.h"

namespace zelnor::workflow {

// One pinned resource: a stored version, or a plain web address.
struct FrozenResourceRef {
  std::string SourceURL;  // omitted when empty
  std::string ResourceID;
  std::string VersionID;
  std::string ObjectHash;
  std::string OSSKey;

  // "url:" and the source URL when there is one, else the resource id.
  std::string IdentityKey() const;

  static const json::Record<FrozenResourceRef>& JsonRecord();
  friend bool operator==(const FrozenResourceRef&, const FrozenResourceRef&) = default;
};

// The content key of a value: NativeSubmissionID of the one-element list holding the value's
// standard encoding (EncodeGenericJSON). Fails only for a number beyond double range.
Result<std::string> NativeContentKey(const json::Value& value);

// What freezing a plan gives: the frozen draft, the frozen value map of the whole plan (content key
// to value, keys ascending) and each node's own map of the values it references.
struct FrozenNativeGraph {
  GraphDraft Draft;
  std::string Values;
  std::map<std::string, std::string> NodeInputs;  // node id to its per-node input map
};

// Rewrites every run-input reference of the plan into a reference by content key and collects the
// referenced values. An empty run input reads as {}. Failures are input validation errors with the
// node, field and expected text of the failing step; parse failures of a node's input refs and
// read failures other than selector failures pass unchanged.
Result<FrozenNativeGraph> FreezeNativeGraphInputs(const CompiledPlan& plan,
                                                  std::string_view runInput);

// Node id to static output.
using NativeStaticOutputs = std::map<std::string, json::Value, std::less<>>;

// The static outputs of the plan's attachment, garment and preview nodes, in plan order, each
// rendered from the run input and the static outputs before it. The run input must parse (empty
// fails). A preview whose inputs cannot be rendered yet has no output.
Result<NativeStaticOutputs> NativeStaticResourceOutputs(const Context& ctx,
                                                        const CompiledPlan& plan,
                                                        std::string_view runInput);

// Node id to the standard encoding of an upstream node's static output.
using NativeDependencyInputs = std::map<std::string, RawMessage>;

// The static outputs of every node from which `nodeID` is reachable, or none when there is none.
std::optional<NativeDependencyInputs> NativeMemberDependencyInputs(
    const CompiledPlan& plan, std::string_view nodeID, const NativeStaticOutputs& known);

// The expected texts of the freezing's failures.
inline constexpr std::string_view kNativeRunInputExpected = "provide valid JSON run input";
inline constexpr std::string_view kNativeWalkExpected =
    "selectors require string path segments and nesting depth at most 64";
inline constexpr int kNativeWalkMaxDepth = 64;

}  // namespace zelnor::workflow
