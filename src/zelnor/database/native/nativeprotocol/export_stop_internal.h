// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// export_stop.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/export_stop.h"

namespace zelnor::database {

// "native-export-stop-" + taskID.
std::string nativeExportStopCommandID(std::string_view taskID);

}  // namespace zelnor::database
