// Sentinel errors of capability authentication and authorisation, compared by identity. Their texts
// are the codes the tool surface maps onto its error envelope.
#pragma once

#include "zelnor/base/error.h"

namespace zelnor::capabilityauth {

inline const Error ErrUnauthenticated = Error::New("UNAUTHENTICATED");
inline const Error ErrPermissionDenied = Error::New("PERMISSION_DENIED");
inline const Error ErrDownloadSubscriptionRequired = Error::New("DOWNLOAD_SUBSCRIPTION_REQUIRED");
inline const Error ErrNotFound = Error::New("NOT_FOUND");
inline const Error ErrUnavailable = Error::New("DEPENDENCY_UNAVAILABLE");
inline const Error ErrInvalidArgument = Error::New("INVALID_ARGUMENT");
inline const Error ErrDisabled = Error::New("CAPABILITY_DISABLED");

}  // namespace zelnor::capabilityauth
