// The sentinel errors of the workflow engine, compared by identity through any chain of wrapping.
#pragma once

#include "zelnor/base/error.h"

namespace zelnor::workflow {

// A node's input or payload is invalid; the run store classifies a failure that wraps it as an
// invalid input.
inline const Error ErrNodeInvalidPayload = Error::New("workflow node: invalid payload");
// The rest of the failures that the run store's metrics tell apart (see store/classification.h).
inline const Error ErrNodeInvalidActor = Error::New("workflow node: invalid actor");
inline const Error ErrNodeInvalidOutput = Error::New("workflow node: invalid output");
inline const Error ErrNodeForbidden = Error::New("workflow node: forbidden");
inline const Error ErrNodeExecutorMissing =
    Error::New("workflow node: no executor bound to node_interface");
inline const Error ErrNodeInterfaceNotRegistered =
    Error::New("workflow node: interface not registered");
inline const Error ErrTemporalBackendUnavailable =
    Error::New("workflow: temporal backend required but not configured");
inline const Error ErrDurableUnsupported = Error::New("workflow node: durable unsupported");
inline const Error ErrPlanChecksumDrift = Error::New("workflow: pinned plan checksum drift");

}  // namespace zelnor::workflow
