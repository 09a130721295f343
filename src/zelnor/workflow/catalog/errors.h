// The sentinel errors of the workflow app catalogue, compared by identity through any wrapping.
#pragma once

#include "zelnor/base/error.h"

namespace zelnor::workflow {

// The revision a caller last read no longer matches, or the app left the state the operation needs.
extern const Error ErrWorkflowAppConflict;

// A caller's text (a title, a description, a name, a reason; a text of a column map) that is not
// valid UTF-8 or holds a NUL byte: the writers refuse it with this error before any statement.
extern const Error ErrWorkflowAppInvalidText;

}  // namespace zelnor::workflow
