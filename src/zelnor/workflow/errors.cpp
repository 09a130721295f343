// The sentinels that errors.h declares: built before main, each compared by identity (the only
// objects of this file, which the static-initialisation check allows for them).
#include "zelnor/workflow/errors.h"

namespace zelnor::workflow {

const Error ErrNodeInvalidPayload = Error::New("workflow node: invalid payload");
const Error ErrNodeInvalidActor = Error::New("workflow node: invalid actor");
const Error ErrNodeInvalidOutput = Error::New("workflow node: invalid output");
const Error ErrNodeForbidden = Error::New("workflow node: forbidden");
const Error ErrNodeExecutorMissing =
    Error::New("workflow node: no executor bound to node_interface");
const Error ErrNodeInterfaceNotRegistered = Error::New("workflow node: interface not registered");
const Error ErrTemporalBackendUnavailable =
    Error::New("workflow: temporal backend required but not configured");
const Error ErrDurableUnsupported = Error::New("workflow node: durable unsupported");
const Error ErrPlanChecksumDrift = Error::New("workflow: pinned plan checksum drift");

}  // namespace zelnor::workflow
