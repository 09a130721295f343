// The sentinel errors of the native protocol (listed in errors.def), compared by identity anywhere
// in an error's cause tree:
//
//   if (err.Is(nativeprotocol::ErrConflict)) ...   // also true for ErrInvalidApprovalRequest
//
// Details are added by wrapping: Errorf("%w: tool call id", ErrInvalid). ErrConflict is the
// package's own object, distinct from any conflict error of the data-access layer.
#pragma once

#include "zelnor/base/error.h"

namespace zelnor::nativeprotocol {

#define ZELNOR_NP_SENTINEL(name, text) extern const Error name;
#define ZELNOR_NP_SENTINEL_WRAPPING(name, format, wrapped) extern const Error name;
#include "zelnor/nativeprotocol/errors.def"
#undef ZELNOR_NP_SENTINEL
#undef ZELNOR_NP_SENTINEL_WRAPPING

}  // namespace zelnor::nativeprotocol
