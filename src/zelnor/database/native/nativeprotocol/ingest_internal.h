// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// ingest.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/ingest.h"

namespace zelnor::database {

// The id of the diagnostics row of a rejected snapshot: SHA-256 hex of the compact JSON array
// [task id, run id, parent session id, "ap_pause_contract_invalid"].
std::string nativeProtocolDiagnosticID(std::string_view taskID, std::string_view runID,
                                       std::string_view parentSessionID);

}  // namespace zelnor::database
