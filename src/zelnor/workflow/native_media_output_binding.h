// Native media output binding: a resource attach node may declare in input_refs.native_output that
// it attaches one result of one producer node (source_node_id, output_index 0 to 19) instead of a
// stored resource. The declaration is read here, and the node's read of the producer's result
// collection is built from the edge that brings it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/workflow/graph.h"
#include "zelnor/workflow/state.h"

namespace zelnor::workflow {

// The declaration under input_refs.native_output.
struct nativeMediaOutputReference {
  std::string SourceNodeID;
  std::optional<int64_t> OutputIndex;

  static const json::Record<nativeMediaOutputReference>& JsonRecord();
  friend bool operator==(const nativeMediaOutputReference&,
                         const nativeMediaOutputReference&) = default;
};

}  // namespace zelnor::workflow
