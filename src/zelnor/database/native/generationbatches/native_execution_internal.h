// The native generation execution's internal helpers.
#pragma once

#include "zelnor/database/native/generationbatches/native_execution.h"

namespace zelnor::database {

// The automatic authorization of a batch in mode "auto": "authorization_auto_" + the OID-namespace
// UUIDv5 of batch id + ":" + execute tool call id.
std::string nativeGenerationAutoAuthorizationID(std::string_view batchID,
                                                std::string_view toolCallID);

}  // namespace zelnor::database
