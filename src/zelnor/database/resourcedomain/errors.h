// Errors of the resource domain that the data-access layer re-exports.
#pragma once

#include "zelnor/base/error.h"

namespace zelnor::database::resourcedomain {

// A resource read from the legacy table may not be written back: "legacy resource is read-only".
extern const Error ErrLegacyResourceReadOnly;

}  // namespace zelnor::database::resourcedomain
