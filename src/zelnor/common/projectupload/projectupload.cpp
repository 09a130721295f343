/*
 * Hands back the id that a caller placed in the context; an absent or empty one yields a fresh
 * UUID that is not stored, so a caller needing it twice must keep it.
 */
#include "zelnor/common/projectupload/projectupload.h"

#include <utility>

#include "zelnor/base/ids.h"

namespace zelnor::common::projectupload {

namespace {
const ContextKey<std::string> resourceIDKey;
}  // namespace

Context WithResourceID(const Context& ctx, std::string resource_id) {
  return WithValue(ctx, resourceIDKey, std::move(resource_id));
}

std::string ResourceID(const Context& ctx) {
  if (const std::string* id = ctx.Value(resourceIDKey); id != nullptr && !id->empty()) return *id;
  return NewUUIDv4();
}

}  // namespace zelnor::common::projectupload
