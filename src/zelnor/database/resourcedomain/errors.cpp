/*
 * Defines the single error value that errors.h declares extern.
 */
#include "zelnor/database/resourcedomain/errors.h"

namespace zelnor::database::resourcedomain {

const Error ErrLegacyResourceReadOnly = Error::New("legacy resource is read-only");

}  // namespace zelnor::database::resourcedomain
