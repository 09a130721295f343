/*
 * Handles attach nodes whose resource is to come from another node's output instead of a fixed ID.
 * One function reads and checks the declaration in the node's input refs; the other calls it for
 * the target of a connection and, if the source is the declared producer, turns it into a state
 * read of one resource in that producer's result. Declarations that break the rules are reported
 * as input validation errors on the node.
 */
#include "zelnor/workflow/native_media_output_binding.h"

#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/native_media_output_binding_internal.h"

namespace zelnor::workflow {
namespace {

// Counted from 0, so 20 outputs can be addressed. The error text below spells out the same range
// and has to change with it.
constexpr int64_t kNativeOutputMaxIndex = 19;

// The members of an attach node's input refs that the declaration concerns.
struct nativeMediaOutputInputRefs {
  std::string ResourceID;
  // Left empty when the refs have no declaration, which is a normal case and not an error.
  std::optional<nativeMediaOutputReference> NativeOutput;

  static const json::Record<nativeMediaOutputInputRefs>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<nativeMediaOutputInputRefs>("nativeMediaOutputInputRefs")
                      .Field("resource_id", &nativeMediaOutputInputRefs::ResourceID)
                      .Field("native_output", &nativeMediaOutputInputRefs::NativeOutput));
    return r;
  }
};

}  // namespace

const json::Record<nativeMediaOutputReference>& nativeMediaOutputReference::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<nativeMediaOutputReference>("nativeMediaOutputReference")
                    .Field("source_node_id", &nativeMediaOutputReference::SourceNodeID)
                    .Field("output_index", &nativeMediaOutputReference::OutputIndex));
  return r;
}

// Has three outcomes: an empty optional for a node of another interface or without a declaration,
// the checked declaration, or an error.
Result<std::optional<nativeMediaOutputReference>> nativeMediaOutputReferenceFromNode(
    const CompiledPlanNode& node) {
  if (node.NodeInterface != "workflow.resource.attach") {
    return std::optional<nativeMediaOutputReference>();
  }
  nativeMediaOutputInputRefs refs;
  json::ReadOptions read;
  read.duplicates = json::Duplicates::kLastWins;
  if (Status s = json::Unmarshal(node.InputRefs.bytes, &refs, json::kLenient, read); !s) {
    return Fail(s.error());
  }
  if (!refs.NativeOutput) return std::optional<nativeMediaOutputReference>();
  const nativeMediaOutputReference& declared = *refs.NativeOutput;
  // A declaration and a fixed resource ID exclude each other. The index is optional so that a
  // missing one can be told from 0, and its presence is tested before it is read.
  if (refs.ResourceID.empty() && !IsBlank(declared.SourceNodeID) && declared.OutputIndex &&
      *declared.OutputIndex >= 0 && *declared.OutputIndex <= kNativeOutputMaxIndex) {
    return std::move(refs.NativeOutput);
  }
  return Fail(InputValidationError(
                  node.NodeID, "", "input_refs.native_output",
                  "declare a producer and output_index from 0 to 19 without resource_id",
                  Errorf("native output node %q requires one producer/index and cannot use a "
                         "previous resource_id",
                         node.NodeID))
                  .AsError());
}

Result<WorkflowStateRead> nativeMediaOutputResourceRead(const CompiledPlanNode& source,
                                                        const CompiledPlanNode& target,
                                                        std::string_view outputKey,
                                                        const WorkflowStateWrite& write) {
  auto declared = nativeMediaOutputReferenceFromNode(target);
  if (!declared) return Fail(declared.error());
  // The outer result is known to be good here, so `*declared` tests the optional inside it. A
  // target that declares nothing therefore ends in the error below, as does one that names another
  // producer.
  if (*declared && (*declared)->SourceNodeID == source.NodeID &&
      write.Kind == "resource_collection" && outputKey == "result") {
    WorkflowStateRead read;
    read.SourceNodeID = source.NodeID;
    read.OutputKey = "result";
    // For output_index 3 the path is "resources", "3", "resource_id".
    read.Path = {"resources", std::to_string(*(*declared)->OutputIndex), "resource_id"};
    return read;
  }
  return Fail(InputValidationError(target.NodeID, "", "input_refs.native_output.source_node_id",
                                   "connect the declared producer's result to native_output",
                                   Errorf("native output node %q must depend on its declared "
                                          "producer result collection",
                                          target.NodeID))
                  .AsError());
}

}  // namespace zelnor::workflow
