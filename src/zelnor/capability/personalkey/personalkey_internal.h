// The helpers that the files of personalkey and its tests share, kept out of its public header
// personalkey.h.
#pragma once

#include "zelnor/capability/personalkey/personalkey.h"

namespace zelnor::personalkey {

// An error that carries its failure stage and reason (see ObservedError).
Error observedError(const Error& err, std::string stage, std::string reason);

// value when it is one of `allowed`, else "unknown".
std::string dimension(std::string_view value, std::span<const std::string_view> allowed);

// value when it is 1-128 bytes, not exactly 64, holds no key prefix and only ASCII letters, digits,
// "-" and "_"; else empty.
std::string safeID(std::string_view value);

// value when it is 1-255 bytes, holds no key prefix and only ASCII letters, digits and "-._:@|";
// else empty.
std::string safeWorkspaceID(std::string_view value);

}  // namespace zelnor::personalkey
