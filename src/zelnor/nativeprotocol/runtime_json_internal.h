// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// runtime_json.h.
#pragma once

#include "zelnor/nativeprotocol/runtime_json.h"

namespace zelnor::nativeprotocol {

// ErrInvalid when raw is longer than kMaxRuntimeJSONBytes or nests deeper than kMaxRuntimeJSONDepth
// ("<ErrInvalid>: <what>: JSON exceeds ..."). The depth scan skips strings and stops at the first
// byte past the cap; it does not check syntax (the canonical reader does).
Status checkRuntimeJSONBounds(std::string_view what, std::string_view raw);

// checkRuntimeJSONBounds, then CanonicalJSON (whose error is returned unchanged).
Result<std::string> canonicalRuntimeJSON(std::string_view what, std::string_view raw);

}  // namespace zelnor::nativeprotocol
