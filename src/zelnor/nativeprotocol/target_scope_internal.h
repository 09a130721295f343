// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// target_scope.h.
#pragma once

#include "zelnor/nativeprotocol/target_scope.h"

namespace zelnor::nativeprotocol {

// The target scope of a request's options; nullopt when neither a scope id nor a graph revision is
// given. A decode error unchanged; ErrInvalid for a padded id, revision or canvas, or targets that
// are not 1 to 32 distinct clean ids.
Result<std::optional<preparedTargetScope>> readPreparedTargetScope(std::string_view options);

// The same of options already parsed (as the reader above parses them: repeated keys refused).
Result<std::optional<preparedTargetScope>> readPreparedTargetScope(const json::Value& options);

}  // namespace zelnor::nativeprotocol
