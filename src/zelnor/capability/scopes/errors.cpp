// The sentinels that errors.h declares: built before main, each compared by identity (the only
// objects of this file, which the static-initialisation check allows for them).
#include "zelnor/capability/scopes/errors.h"

namespace zelnor::capabilityauth {

const Error ErrUnauthenticated = Error::New("UNAUTHENTICATED");
const Error ErrPermissionDenied = Error::New("PERMISSION_DENIED");
const Error ErrDownloadSubscriptionRequired = Error::New("DOWNLOAD_SUBSCRIPTION_REQUIRED");
const Error ErrNotFound = Error::New("NOT_FOUND");
const Error ErrUnavailable = Error::New("DEPENDENCY_UNAVAILABLE");
const Error ErrInvalidArgument = Error::New("INVALID_ARGUMENT");
const Error ErrDisabled = Error::New("CAPABILITY_DISABLED");

}  // namespace zelnor::capabilityauth
