// The execution record of a native member, its compilation into a one-node plan, and the
// comparison of run inputs. Pure functions: no database, no shared state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/workflow/graph.h"
#include "zelnor/workflow/native/frozen_inputs.h"

namespace zelnor::workflow {

// The draft to run and its run input.
struct NativeMediaExecution {
  GraphDraft Draft;
  RawMessage InputRefs;  // omitted when empty

  static const json::Record<NativeMediaExecution>& JsonRecord();
  friend bool operator==(const NativeMediaExecution&, const NativeMediaExecution&) = default;
};

// The execution record a prepared member carries: for a member, its one node with its per-node
// input map; for a graph submission, the submission's draft with the plan's whole input map.
struct NativeMediaSnapshot {
  NativeMediaExecution Execution;
  std::optional<std::vector<FrozenResourceRef>> Resources;    // always written, null when absent
  std::optional<std::vector<CompiledPlanEdge>> Dependencies;  // omitted when empty
  std::optional<NativeDependencyInputs> DependencyInputs;     // omitted when empty
  std::map<std::string, std::string> EntityPins;              // omitted when empty

  static const json::Record<NativeMediaSnapshot>& JsonRecord();
  friend bool operator==(const NativeMediaSnapshot&, const NativeMediaSnapshot&) = default;
};

// Names one member attempt of a prepared request.
struct NativeMemberExecutionRef {
  std::string RequestID;
  nativeprotocol::MemberRef Member;

  static const json::Record<NativeMemberExecutionRef>& JsonRecord();
  friend bool operator==(const NativeMemberExecutionRef&,
                         const NativeMemberExecutionRef&) = default;
};

// A compiled plan with the execution record it came from.
struct NativeCompiledExecution {
  CompiledPlan Plan;
  NativeMediaSnapshot Snapshot;
};

// The most resources a record may pin: 50, or 500 for a video editor node.
inline constexpr size_t kNativeMaxResources = 50;
inline constexpr size_t kNativeMaxVideoEditorResources = 500;

// Compiles one member's execution record into a one-node plan with workflow id `executionID`.
// ErrInvalid for a malformed record, ErrConflict for one that disagrees with the member;
// canonicalisation, compiler and rendering errors pass unchanged.
Result<NativeCompiledExecution> CompileNativeMediaSnapshot(
    const Context& ctx, const nativeprotocol::PreparedMember& member, std::string_view executionID);

// True when both run inputs (empty stands for {}) canonicalise to the same bytes.
bool NativeExecutionInputsMatch(std::string_view actual, std::string_view expected);

}  // namespace zelnor::workflow
