// Sentinel errors of capability authentication and authorisation, compared by identity. Their texts
// are the codes the tool surface maps onto its error envelope.
#pragma once

#include "zelnor/base/error.h"

namespace zelnor::capabilityauth {

extern const Error ErrUnauthenticated;
extern const Error ErrPermissionDenied;
extern const Error ErrDownloadSubscriptionRequired;
extern const Error ErrNotFound;
extern const Error ErrUnavailable;
extern const Error ErrInvalidArgument;
extern const Error ErrDisabled;

}  // namespace zelnor::capabilityauth
