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

}  // namespace zelnor::workflow
