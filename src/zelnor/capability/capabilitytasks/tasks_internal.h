// The helpers that the files of capabilitytasks and its tests share, kept out of its public header
// tasks.h.
#pragma once

#include "zelnor/capability/capabilitytasks/tasks.h"

namespace zelnor::capabilitytasks {

// Records one task-boundary step: labels from closed lists ("unknown" otherwise), the reason and
// authentication origin derived from err, the record and the context, the environment from ENV.
// Never fails; nothing raised inside reaches the caller.
void observeTask(const Context& ctx, const Record& record, std::string_view operation,
                 std::string_view stage, std::string_view outcome, const Error& err,
                 std::chrono::nanoseconds duration) noexcept;

// The accepted origin of one delivery release description, or "".
std::string plomDeliveryReleaseOrigin(std::string_view document);

// The origins extracted at start-up (empty before Init, or when unusable).
const std::string& plomDeliveryDevOrigin();

const std::string& plomDeliveryProdOrigin();

}  // namespace zelnor::capabilitytasks
