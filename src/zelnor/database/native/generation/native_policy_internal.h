// The native generation policy's internal helpers.
#pragma once

#include "zelnor/database/native/generation/native_policy.h"

namespace zelnor::database {

// Whether a prepared member must wait for the user in mode "ask": the audio, image and video
// interfaces (nativeprotocol::IsGenerationApprovalInterface), and the generic "media.generate"
// unless its execution names the gen_type "text" (any other gen_type, or none, makes audio, images
// or video).
bool nativeGenerationMemberNeedsUser(const nativeprotocol::PreparedMember& member);

}  // namespace zelnor::database
