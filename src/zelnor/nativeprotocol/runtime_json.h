// Bounds on what arrives from the external agent runtime (pause snapshots, resume acceptances,
// child snapshots) and on prepared-request objects: at most 32 MiB as received and at most
// kMaxRuntimeJSONDepth nested arrays and objects. Both are checked before the text is parsed, so
// hostile input can neither exhaust memory in the parser nor its stack.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"

namespace zelnor::nativeprotocol {

inline constexpr size_t kMaxRuntimeJSONBytes = size_t{32} << 20;  // 33,554,432
inline constexpr int kMaxRuntimeJSONDepth = 64;                   // [] is one level
inline constexpr size_t kMaxWireIDBytes = 512;

// An identifier that arrives from the runtime or the host: the identifier rule (validID) and at
// most 512 bytes.
bool ValidWireID(std::string_view id);
bool ValidWireIDs(std::initializer_list<std::string_view> ids);

}  // namespace zelnor::nativeprotocol
