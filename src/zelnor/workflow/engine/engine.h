// Our side of the durable workflow engine: the engine itself runs outside this service, and the run
// store only needs to recognise the error with which the engine reports that it cancelled a
// workflow or an activity. The engine's adapter turns that report into EngineCanceledError.
#pragma once

#include <string>

#include "zelnor/base/error.h"

namespace zelnor::workflow::engine {

// The engine cancelled the workflow or activity; details are the engine's own words, if any.
struct EngineCanceledError {
  std::string details;
};

// An error carrying EngineCanceledError, text "canceled" (or "canceled: <details>").
Error NewEngineCanceled(std::string details = {});

// Whether err is, or wraps, the engine's cancellation.
bool IsEngineCanceled(const Error& err);

}  // namespace zelnor::workflow::engine
