// Runtime stream cursors: "MAJOR-MINOR", two unsigned 64-bit decimal numbers, ordered by major then
// minor. An empty stored cursor means nothing was consumed yet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"

namespace zelnor::nativeprotocol {

struct NativeStreamID {
  uint64_t major = 0;
  uint64_t minor = 0;
  friend auto operator<=>(const NativeStreamID&, const NativeStreamID&) = default;
};

// Parses a cursor: exactly two parts around one "-", each 1 to 20 ASCII digits whose value fits 64
// bits. Anything else is ErrInvalid.
Result<NativeStreamID> ParseNativeStreamID(std::string_view raw);

// The cursor to keep: the incoming one when it is valid and strictly later than the current one (or
// the current one is empty); the current text when they are equal in value or the current one is
// later. An invalid incoming cursor, or an invalid stored one, is ErrInvalid.
Result<std::string> LaterNativeProtocolCursor(std::string_view current, std::string_view incoming);

}  // namespace zelnor::nativeprotocol
