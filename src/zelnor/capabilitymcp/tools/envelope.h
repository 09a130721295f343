// The tool error envelope and the observability pieces of the tool surface.
//
// safeError turns any error that leaves a tool handler into an error whose text is the envelope:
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
Error safeError(const Error& err);

// The busy message of the task sentinel capabilitytasks::ErrProjectBusy in err's chain; sets
// envelope->Base.ActiveTaskID when the chain's ProjectBusyError names the active task.
std::string taskBusyMessage(const Error& err, capabilityimage::ExtendedFailure* envelope);

// Whether name has the shape of a product tool name: "zelnor_" first, 8 to 64 bytes, only
// lower-case ASCII letters, digits and '_', and no personal-key prefix in it.
bool isZelnorToolName(std::string_view name);

// value when it may be written to a log as a log identifier (1 to 128 bytes of ASCII letters,
// digits, '-', '_' and ':', no personal-key prefix in any letter case), else "".
std::string observationID(std::string_view value);

// The tool names that observations write as themselves, in their order of definition.
const std::vector<std::string_view>& observedToolNameList();
bool isObservedToolName(std::string_view name);

// The two metric families of tool calls (made on first use; Init registers them).
std::shared_ptr<obs::CounterVec> toolCallsTotal();
std::shared_ptr<obs::HistogramVec> toolDurationSeconds();

// The package initialiser: builds the observed names and registers the two metric families with
// the default registry. A registration that fails (a second Init in one process, say) ends the
// program with "panic: ...".
void Init();

}  // namespace zelnor::capabilitymcp
