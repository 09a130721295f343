// The helpers that the files of capabilitycli and its tests share, kept out of its public header
// services.h.
#pragma once

#include "zelnor/capabilitycli/services.h"

namespace zelnor::capabilitycli {

// The default redaction: a Failure keeps only fields that do not contain the token, diagnostics are
// made safe against it; nothing else of the error is printable.
Error redactTokenFromError(const Error& err, std::string_view token);

}  // namespace zelnor::capabilitycli
