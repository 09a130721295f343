// The reader of the bridge's catalogue cache (plugin-catalog-cache.json beside the plugin profile).
//
// Property: a cache that is accepted is written again and read again as the same bytes.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge_server.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge_server_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto catalog = zelnor::capabilitycli::decodePluginCatalog(zelnor::fuzz::Bytes(data, size));
  if (!catalog) return 0;
  zelnor::Result<std::string> first = zelnor::capabilitycli::encodePluginCatalog(*catalog);
  ZELNOR_FUZZ_CHECK(first.has_value());
  auto back = zelnor::capabilitycli::decodePluginCatalog(*first);
  ZELNOR_FUZZ_CHECK(back.has_value());
  zelnor::Result<std::string> second = zelnor::capabilitycli::encodePluginCatalog(*back);
  ZELNOR_FUZZ_CHECK(second.has_value() && *second == *first);
  return 0;
}
