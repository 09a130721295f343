// The plan checksum of native runs: SHA-256 of the plan's typed normal form, in which every JSON
// value names its type and every number is an exact fraction in lowest terms, so the checksum does
// not depend on key order, white space or the way a number is written, and changes with any value.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/workflow/graph.h"

namespace zelnor::workflow {

inline constexpr std::string_view kNativePlanChecksumPrefix = "native-json-v1:";
// The longest number text, and the largest exponent magnitude, that the checksum reads.
inline constexpr size_t kNativeChecksumMaxNumberText = 1024;
inline constexpr int kNativeChecksumMaxExponent = 1024;

// "native-json-v1:" and 64 lower-case hex digits. Errors: "native plan checksum: missing plan" for
// no plan, the encoder's and reader's errors, and those of nativePlanHashValue.
Result<std::string> NativeMemberPlanChecksum(const CompiledPlan* plan);

// Appends the standard encoding of a value's typed normal form. Number errors: "native plan
// checksum: number too large" (text above 1,024 characters), "native plan checksum: exponent out
// of range" (outside -1,024 to 1,024), "native plan checksum: invalid number".
Status nativePlanHashValue(std::string& out, const json::Value& value);

// A number literal as an exact fraction in lowest terms: "n/d", or "n" when d is 1. Fails like
// nativePlanHashValue.
Result<std::string> nativeExactFraction(std::string_view text);

}  // namespace zelnor::workflow
