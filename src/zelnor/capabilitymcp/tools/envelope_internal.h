// The helpers that the files of tools and its tests share, kept out of its public header
// envelope.h.
#pragma once

#include "zelnor/capabilitymcp/tools/envelope.h"

namespace zelnor::capabilitymcp {

// Whether name has the shape of a product tool name: "zelnor_" first, 8 to 64 bytes, only
// lower-case ASCII letters, digits and '_', and no personal-key prefix in it.
bool isZelnorToolName(std::string_view name);

// value when it may be written to a log as a log identifier (1 to 128 bytes of ASCII letters,
// digits, '-', '_' and ':', no personal-key prefix in any letter case), else "".
std::string observationID(std::string_view value);

bool isObservedToolName(std::string_view name);

std::shared_ptr<obs::HistogramVec> toolDurationSeconds();

}  // namespace zelnor::capabilitymcp
