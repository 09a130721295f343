// The sentinels that records.h declares: built before main, each compared by identity (the only
// objects of this file, which the static-initialisation check allows for them).
#include "zelnor/capability/capabilitycanvas/records.h"

namespace zelnor::capabilitycanvas {

const Error ErrBindingRequired = Error::New("CANVAS_TIMELINE_BINDING_REQUIRED");
const Error ErrTargetConflict = Error::New("CANVAS_TARGET_CONFLICT");
const Error ErrConflict = Error::New("CANVAS_IDEMPOTENCY_CONFLICT");
const Error ErrBusy = Error::New("CANVAS_TARGET_BUSY");

}  // namespace zelnor::capabilitycanvas
