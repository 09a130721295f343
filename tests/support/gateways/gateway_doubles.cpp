/*
 * Defines the sentinel error that Script::Call wraps for unscripted calls.
 */
#include "tests/support/gateways/gateway_doubles.h"

namespace zelnor::testsupport {

const Error ErrUnscripted = Error::New("unscripted gateway call");

}  // namespace zelnor::testsupport
