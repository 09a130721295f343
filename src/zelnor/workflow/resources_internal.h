// The helpers that the files of workflow and its tests share, kept out of its public header
// resources.h.
#pragma once

#include "zelnor/workflow/resources.h"

namespace zelnor::workflow {

// The usable entries of a "resources" list in order, the first of each (media type, id) kept; an
// entry without a media type, or with "any", takes `fallbackMediaType`.
std::vector<ResourceEntry> deduplicateResourceEntries(const std::vector<json::Value>& rawResources,
                                                      std::string_view fallbackMediaType);

}  // namespace zelnor::workflow
