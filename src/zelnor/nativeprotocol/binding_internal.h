// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// binding.h.
#pragma once

#include "zelnor/nativeprotocol/binding.h"

namespace zelnor::nativeprotocol {

// Whether base is a base URL a binding may name (see valid).
bool validNativeProtocolBaseURL(std::string_view base);

}  // namespace zelnor::nativeprotocol
