/*
 * Expands errors.def into the sentinel objects; a wrapping entry must follow the one it wraps,
 * because they are initialised in order.
 */
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::nativeprotocol {

#define ZELNOR_NP_SENTINEL(name, text) const Error name = Error::New(text);
#define ZELNOR_NP_SENTINEL_WRAPPING(name, format, wrapped) \
  const Error name = Errorf(format, wrapped);
#include "zelnor/nativeprotocol/errors.def"
#undef ZELNOR_NP_SENTINEL
#undef ZELNOR_NP_SENTINEL_WRAPPING

}  // namespace zelnor::nativeprotocol
