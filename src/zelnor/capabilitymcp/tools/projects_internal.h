// The helpers that the files of tools and its tests share, kept out of its public header
// projects.h.
#pragma once

#include "zelnor/capabilitymcp/tools/projects.h"

namespace zelnor::capabilitymcp {

// Whether the principal is a Plom caller (byte-wise, case-sensitive).
bool plomAttachmentAdapter(const capabilityauth::Principal& principal);

}  // namespace zelnor::capabilitymcp
