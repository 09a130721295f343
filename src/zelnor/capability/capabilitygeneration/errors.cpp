// The sentinels that records.h declares: built before main, each compared by identity (the only
// objects of this file, which the static-initialisation check allows for them).
#include "zelnor/capability/capabilitygeneration/records.h"

namespace zelnor::capabilitygeneration {

const Error ErrConflict = Error::New("GENERATION_REQUEST_CONFLICT");
const Error ErrActionStale = Error::New("GENERATION_APPROVAL_STALE");
const Error ErrCanceled = Error::New("GENERATION_CANCELED");
const Error ErrTargetSuperseded = Error::New("GENERATION_TARGET_SUPERSEDED");

}  // namespace zelnor::capabilitygeneration
