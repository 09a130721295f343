// The helpers that the files of native and its tests share, kept out of its public header
// member_execution.h.
#pragma once

#include "zelnor/workflow/native/member_execution.h"

namespace zelnor::workflow {

// The execution JSON of a member: the retry attempt's own when it is not empty, else the member's.
const json::RawJSON& nativeMemberExecutionJSON(const nativeprotocol::PreparedMember& member);

// A canonical execution record decoded strictly (unknown keys refused); ErrInvalid when it does
// not decode.
Result<NativeMediaSnapshot> decodeNativeMediaSnapshot(std::string_view canonical);

}  // namespace zelnor::workflow
