/*
 * Cancellation is recognised by the type the error carries, so an error that merely reads
 * "canceled" does not match.
 */
#include "zelnor/workflow/engine/engine.h"

#include <utility>

namespace zelnor::workflow::engine {

Error NewEngineCanceled(std::string details) {
  // Built first, because details is moved into the typed error below.
  std::string text = details.empty() ? "canceled" : "canceled: " + details;
  return Error::Typed(std::move(text), EngineCanceledError{std::move(details)});
}

bool IsEngineCanceled(const Error& err) {
  return !err.IsNil() && err.As<EngineCanceledError>() != nullptr;
}

}  // namespace zelnor::workflow::engine
