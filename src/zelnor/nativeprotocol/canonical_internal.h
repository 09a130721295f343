// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// canonical.h.
#pragma once

#include "zelnor/nativeprotocol/canonical.h"

namespace zelnor::nativeprotocol {

bool ValidProtocolIDs(std::initializer_list<std::string_view> ids);

// True when JSON text holds the escape of U+0000, in a string or a key; an escaped backslash
// before "u0000" is text. jsonb cannot store U+0000, so protocol JSON that reaches a jsonb column
// is refused with it.
bool holdsNulEscape(std::string_view json);

}  // namespace zelnor::nativeprotocol
