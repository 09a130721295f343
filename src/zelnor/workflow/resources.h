// Resource references in node inputs and outputs: a resource or a resource collection reduced to a
// de-duplicated list of entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/json/value.h"

namespace zelnor::workflow {

// One resource reference.
struct ResourceEntry {
  std::string ResourceID;  // trimmed, never empty
  std::string MediaType;   // possibly empty or "any"
  friend bool operator==(const ResourceEntry&, const ResourceEntry&) = default;
};

// The entries of a value whose "kind" is "resource_collection" (an empty list when none is usable)
// or "resource" (one entry); nullopt for any other value and for a resource without an id. Callers
// rely on the difference between nullopt and an empty list.
std::optional<std::vector<ResourceEntry>> NormalizeResourceCollection(const json::Value& output);

}  // namespace zelnor::workflow
