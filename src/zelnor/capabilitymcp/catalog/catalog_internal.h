// The helpers that the files of catalog and its tests share, kept out of its public header
// catalog.h.
#pragma once

#include "zelnor/capabilitymcp/catalog/catalog.h"

namespace zelnor::capabilitymcp {

// The input schema of zelnor_plugin_update_preference: a required action of seven, an optional
// version of at most 80 characters and an optional enabled flag; nothing else.
Result<json::Schema> updatePreferenceSchema();

}  // namespace zelnor::capabilitymcp
