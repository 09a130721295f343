// The tool error envelope and the observability pieces of the tool surface.
//
// SafeError turns any error that leaves a tool handler into an error whose text is the envelope:
//   {"code":"NOT_FOUND","message":"The current authorization cannot access this operation or
//    object.","retry_action":"none","invocation_id":null,"retry_after_ms":null}
// with active_task_id when a busy task is known and field, reason and detail when not empty. The
// code comes from the capability sentinels in the error's chain (in a fixed order), else from a
// capabilityimage::Failure record in the chain; anything unknown is DEPENDENCY_UNAVAILABLE. The
// error's own text never reaches the envelope.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/obs/metrics.h"

namespace zelnor::capabilitymcp {

// The envelope of err as an error whose text is its JSON; the nil error for the nil error.
Error SafeError(const Error& err);

// The package initialiser: builds the observed names and registers the two metric families with
// the default registry. A registration that fails (a second Init in one process, say) ends the
// program with "panic: ...".
void Init();

}  // namespace zelnor::capabilitymcp
