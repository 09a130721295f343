// The helpers that the files of native and its tests share, kept out of its public header
// plan_checksum.h.
#pragma once

#include "zelnor/workflow/native/plan_checksum.h"

namespace zelnor::workflow {

// Appends the standard encoding of a value's typed normal form. Number errors: "native plan
// checksum: number too large" (text above 1,024 characters), "native plan checksum: exponent out
// of range" (outside -1,024 to 1,024), "native plan checksum: invalid number".
Status nativePlanHashValue(std::string& out, const json::Value& value);

// A number literal as an exact fraction in lowest terms: "n/d", or "n" when d is 1. Fails like
// nativePlanHashValue.
Result<std::string> nativeExactFraction(std::string_view text);

}  // namespace zelnor::workflow
