/*
 * Turns the entries of errors.def into sentinel objects, and supplies the typed idempotency error
 * and a text test for unique-constraint failures. The sentinels are built during static
 * initialization, in their errors.def order.
 */
#include "zelnor/database/errors.h"

#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/database/resourcedomain/errors.h"

namespace zelnor::database {

#define ZELNOR_SENTINEL(name, text) const Error name = Error::New(text);
// Reads the wrapped sentinel's text while initializing, so that sentinel must already be
// constructed; within errors.def it has to come first.
#define ZELNOR_SENTINEL_WRAPPING(name, wrapped) \
  const Error name = Error::Wrap(wrapped.Text(), {wrapped});
#define ZELNOR_SENTINEL_ALIAS(name, target) const Error& name = target;
#include "zelnor/database/errors.def"
#undef ZELNOR_SENTINEL
#undef ZELNOR_SENTINEL_WRAPPING
#undef ZELNOR_SENTINEL_ALIAS

std::string IdempotentViolationError::Error() const {
  if (Err.IsNil()) return Message;
  return Message + ": " + Err.Text();
}

zelnor::Error IdempotentViolationError::New(std::string code, std::string message,
                                            zelnor::Error err) {
  IdempotentViolationError payload{std::move(code), std::move(message), err};
  // Taken before payload is moved from below.
  std::string text = payload.Error();
  std::vector<zelnor::Error> causes;
  // A nil cause is left out, so Causes() stays empty.
  if (!err.IsNil()) causes.push_back(std::move(err));
  return zelnor::Error::Typed(std::move(text), std::move(payload), std::move(causes));
}

bool IsUniqueConstraintViolation(const zelnor::Error& err) {
  if (err.IsNil()) return false;
  // SQLite writes "UNIQUE constraint failed", which matches only after lower-casing.
  const std::string text = ToLower(err.Text());
  for (std::string_view phrase :
       {"duplicate key value violates unique constraint", "unique constraint", "duplicate key"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zelnor::database
