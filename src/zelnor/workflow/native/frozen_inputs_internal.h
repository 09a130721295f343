// The helpers that the files of native and its tests share, kept out of its public header
// frozen_inputs.h.
#pragma once

#include "zelnor/workflow/native/frozen_inputs.h"

namespace zelnor::workflow {

// A stored version (no source URL; resource id, version id and a non-blank object-storage key) or
// a web address (an http or https URL with a host, no user information and no blanks around it;
// every other field empty).
bool validNativePin(const FrozenResourceRef& pin);

// True when the read draws on the run input only: no sources and `source` "run_input", or sources
// that all do.
bool nativeReadUsesOnlyRunInput(const WorkflowStateRead& read);

}  // namespace zelnor::workflow
