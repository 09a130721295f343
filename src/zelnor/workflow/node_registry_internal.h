// The helpers that the files of workflow and its tests share, kept out of its public header
// node_registry.h.
#pragma once

#include "zelnor/workflow/node_registry.h"

namespace zelnor::workflow {

// The fifteen built-in contracts in registration order, built anew (schemas included) on every
// call.
std::vector<NodeExecutorSpec> builtInNodeExecutorSpecs();

}  // namespace zelnor::workflow
