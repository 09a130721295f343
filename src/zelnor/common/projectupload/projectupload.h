// The resource id that a project upload is to receive, carried in the context by the caller that
// chooses it.
#pragma once

#include <string>

#include "zelnor/base/context.h"

namespace zelnor::common::projectupload {

// A child context whose upload is to receive `resource_id`.
Context WithResourceID(const Context& ctx, std::string resource_id);

// The resource id placed in the context when it is a non-empty string; otherwise a new random UUID
// (each call a different one).
std::string ResourceID(const Context& ctx);

}  // namespace zelnor::common::projectupload
