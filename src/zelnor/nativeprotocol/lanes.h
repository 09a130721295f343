// Backend lanes: the deployment environment and runtime queue that served a task's binding, written
// "environment=ENV;runtime_queue=QUEUE", and the two compatibility tests between lanes.
#pragma once

#include <optional>
#include <string_view>

namespace zelnor::nativeprotocol {

// Whether a process serving `serving` may take an invocation of a task whose binding froze
// `frozen`. Identical lanes are compatible when non-empty; otherwise both must carry the base queue
// or an ordinary queue of one environment.
bool BackendScopesAllowInvocation(std::string_view frozen, std::string_view serving);

// Whether two lanes may see each other's history: as above, with history queues (inner hyphens
// allowed) in place of ordinary ones.
bool BackendScopesShareHistory(std::string_view first, std::string_view second);

struct BackendEnvironmentAndQueue {
  std::string_view environment;  // the whole part, e.g. "environment=prod"
  std::string_view queue;
};

}  // namespace zelnor::nativeprotocol
