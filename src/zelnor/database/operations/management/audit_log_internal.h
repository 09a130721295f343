// The internal helpers of audit_log.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/management/audit_log.h"
#include "zelnor/database/operations/management/records.h"

namespace zelnor::database {

// Internal, exposed for tests: a stored artefact list read leniently (surrounding white space
// ignored; empty or not a JSON array of strings gives an empty list).
std::vector<std::string> parseArtifactURLsJSON(std::string_view s);

// Internal, exposed for tests: existing then add, each element trimmed, empty and repeated ones
// skipped, in order.
std::vector<std::string> mergeUniqueStringsPreserveOrder(const std::vector<std::string>& existing,
                                                         const std::vector<std::string>& add);

}  // namespace zelnor::database
