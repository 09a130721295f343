// The sentinel errors of the workflow engine, compared by identity through any chain of wrapping.
#pragma once

#include "zelnor/base/error.h"

namespace zelnor::workflow {

// A node's input or payload is invalid; the run store classifies a failure that wraps it as an
// invalid input.
inline const Error ErrNodeInvalidPayload = Error::New("workflow node: invalid payload");

}  // namespace zelnor::workflow
