// The execution plan a prepared request carries for a graph submission, and the compilation of a
// submission's workflow plan from it: everything is re-derived from the prepared request and
// checked against itself (graph, frozen run input, pinned resources, each member's own record).
// Pure functions: no database, no shared state; the caller's records are not changed.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/workflow/graph.h"
#include "zelnor/workflow/native/frozen_inputs.h"
#include "zelnor/workflow/native/member_execution.h"

namespace zelnor::workflow {

// The plan under the key "execution_plan" of a prepared request's options.
struct NativeExecutionPlan {
  std::string Mode;                               // "full_dag" is the only mode that compiles
  std::vector<std::string> ExecutionNodeIDs;      // the node ids of all members, each once
  GraphDraft Draft;                               // the whole graph in frozen form, 1 to 64 nodes
  RawMessage InputRefs;                           // the frozen value map
  std::vector<FrozenResourceRef> Resources;       // omitted when empty
  std::map<std::string, std::string> EntityPins;  // omitted when empty

  static const json::Record<NativeExecutionPlan>& JsonRecord();
  friend bool operator==(const NativeExecutionPlan&, const NativeExecutionPlan&) = default;
};

inline constexpr std::string_view kNativeFullDAGMode = "full_dag";
inline constexpr size_t kNativeMaxPlanNodes = 64;
// What a media/editor member's inputs must satisfy when its submission is compiled.
inline constexpr std::string_view kNativeAvailabilityExpected =
    "media/editor authorization requires available concrete inputs; defer members with "
    "unfinished producer outputs";

// The plan of a prepared request's options: none without error when the options hold no
// `execution_plan` (or an empty one); the first reading's failure unchanged; canonicalisation
// failures unchanged; ErrInvalid when the canonical plan does not decode strictly.
Result<std::optional<NativeExecutionPlan>> ReadNativeExecutionPlan(std::string_view options);

// Compiles the submission of the members `selected` (node ids, any order) with workflow id
// `executionID`: the submission's plan and its execution record. ErrInvalid for a malformed
// request, ErrConflict for one whose parts disagree, an InputValidationError (matching
// ErrInvalid) for a media/editor member whose inputs are not concretely available; compiler,
// canonicalisation, freezing and static-output errors pass unchanged.
Result<NativeCompiledExecution> CompileNativeExecutionPlan(
    const Context& ctx, const nativeprotocol::PreparedSnapshot* snapshot,
    std::string_view executionID, std::span<const std::string> selected);

}  // namespace zelnor::workflow
