// The sentinel errors of the workflow app catalogue, compared by identity through any wrapping.
#pragma once

#include "zelnor/base/error.h"

namespace zelnor::workflow {

// The revision a caller last read no longer matches, or the app left the state the operation needs.
inline const Error ErrWorkflowAppConflict = Error::New("app changed; refresh before retrying");

}  // namespace zelnor::workflow
