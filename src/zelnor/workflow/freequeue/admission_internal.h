// The helpers that the files of freequeue and its tests share, kept out of its public header
// admission.h.
#pragma once

#include "zelnor/workflow/freequeue/admission.h"

namespace zelnor::workflow {

// Whether the request is well formed (no database access).
bool validFreeRequest(const freegeneration::EnqueueRequest& request);

}  // namespace zelnor::workflow
