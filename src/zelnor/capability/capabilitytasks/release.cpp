// The delivery release descriptions, the task package's start-up, and the origin rule.
#include <string>
#include <string_view>

#include "zelnor/base/json/record.h"
#include "zelnor/base/url.h"
#include "zelnor/capability/capabilitytasks/release_data.h"
#include "zelnor/capability/capabilitytasks/tasks.h"
#include "zelnor/capability/capabilitytasks/tasks_internal.h"
#include "zelnor/common/env/env.h"
#include "zelnor/obs/metrics.h"

namespace zelnor::capabilitytasks {

namespace {

struct releaseOrigin {
  std::string AgentPlatformBaseURL;
  static const json::Record<releaseOrigin>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<releaseOrigin>("releaseOrigin")
                      .Field("agent_platform_base_url", &releaseOrigin::AgentPlatformBaseURL));
    return r;
  }
};

std::string_view embedded(std::string_view path) {
  for (const EmbeddedRelease& e : EmbeddedReleases()) {
    if (e.path == path) return e.data;
  }
  return {};
}

}  // namespace

std::string plomDeliveryReleaseOrigin(std::string_view document) {
  releaseOrigin doc;
  if (!json::Unmarshal(document, &doc)) return "";
  const std::string& raw = doc.AgentPlatformBaseURL;
  // No query, not even a bare "?", and no fragment.
  if (raw.find_first_of("?#") != std::string::npos) return "";
  std::optional<URLParts> url = SplitURL(raw);
  if (!url || url->scheme != "https" || url->host.empty() || url->has_user_info ||
      !url->path.empty() || url->has_fragment) {
    return "";
  }
  return raw;
}

// The origins come from embedded documents that never change: each is read at its first use,
// which keeps the reading off the start-up of commands that never ask.
const std::string& plomDeliveryDevOrigin() {
  static const std::string& origin =
      *new std::string(plomDeliveryReleaseOrigin(embedded("dev.json")));
  return origin;
}
const std::string& plomDeliveryProdOrigin() {
  static const std::string& origin =
      *new std::string(plomDeliveryReleaseOrigin(embedded("prod.json")));
  return origin;
}

void Init() {
  for (std::shared_ptr<obs::Collector> c : {std::shared_ptr<obs::Collector>(TaskOperations()),
                                            std::shared_ptr<obs::Collector>(RecoveryScans()),
                                            std::shared_ptr<obs::Collector>(RecoveryPending()),
                                            std::shared_ptr<obs::Collector>(RecoveryOldest()),
                                            std::shared_ptr<obs::Collector>(RecoveryLastScan())}) {
    if (Status s = obs::DefaultRegistry().Register(c); !s) {
      common::env::Panic(s.error().Text());
    }
  }
}

}  // namespace zelnor::capabilitytasks
