/*
 * Turns a refused canvas change into an Error that callers can test for the RejectedError itself
 * and for the capability sentinel its status maps to.
 */
#include "zelnor/capability/capabilitycanvas/gateway.h"

#include "zelnor/capability/scopes/errors.h"

namespace zelnor::capabilitycanvas {

const zelnor::Error& RejectedError::Unwrap() const {
  switch (Status) {
    case 403:
      return capabilityauth::ErrPermissionDenied;
    case 404:
      return capabilityauth::ErrNotFound;
    default:
      return capabilityauth::ErrInvalidArgument;
  }
}

zelnor::Error RejectedError::AsError() const {
  return zelnor::Error::Typed("CANVAS_REJECTED", *this, {Unwrap()});
}

}  // namespace zelnor::capabilitycanvas
