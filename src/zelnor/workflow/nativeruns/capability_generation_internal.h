// The helpers that the files of nativeruns and its tests share, kept out of its public header
// capability_generation.h.
#pragma once

#include "zelnor/workflow/nativeruns/capability_generation.h"

namespace zelnor::workflow {

// Whether the record owns the run: identity columns first, then for a generation of one image its
// WorkflowRunID, for more the whole readback (whose error comes back with false).
Result<bool> capabilityGenerationOwns(const Store& store, const Context& ctx,
                                      const capabilitygeneration::Record& record,
                                      const WorkflowRunPO* run);

}  // namespace zelnor::workflow
