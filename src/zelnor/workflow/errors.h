// The sentinel errors of the workflow engine, compared by identity through any chain of wrapping.
#pragma once

#include "zelnor/base/error.h"

namespace zelnor::workflow {

// A node's input or payload is invalid; the run store classifies a failure that wraps it as an
// invalid input.
extern const Error ErrNodeInvalidPayload;
// The rest of the failures that the run store's metrics tell apart (see store/classification.h).
extern const Error ErrNodeInvalidActor;
extern const Error ErrNodeInvalidOutput;
extern const Error ErrNodeForbidden;
extern const Error ErrNodeExecutorMissing;
extern const Error ErrNodeInterfaceNotRegistered;
extern const Error ErrTemporalBackendUnavailable;
extern const Error ErrDurableUnsupported;
extern const Error ErrPlanChecksumDrift;

}  // namespace zelnor::workflow
