// The sentinels that failure.h declares: built before main, each compared by identity (the only
// objects of this file, which the static-initialisation check allows for them).
#include "zelnor/capability/capabilityimage/failure.h"

namespace zelnor::capabilityimage {

const Error ErrInvalidArgument = Error::New("INVALID_ARGUMENT");
const Error ErrNotFound = Error::New("NOT_FOUND");
const Error ErrConflict = Error::New("IDEMPOTENCY_CONFLICT");
const Error ErrIntegrity = Error::New("RESULT_INTEGRITY_ERROR");

}  // namespace zelnor::capabilityimage
