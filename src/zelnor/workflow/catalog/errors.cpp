// The sentinels that errors.h declares: built before main, each compared by identity (the only
// objects of this file, which the static-initialisation check allows for them).
#include "zelnor/workflow/catalog/errors.h"

namespace zelnor::workflow {

const Error ErrWorkflowAppConflict = Error::New("app changed; refresh before retrying");
const Error ErrWorkflowAppInvalidText =
    Error::New("workflow app text must be valid UTF-8 without NUL bytes");

}  // namespace zelnor::workflow
