/*
 * Puts JSON into canonical form under this package's errors, tests identifiers and finds the
 * escape of U+0000. CanonicalJSON leaves the parsing to json::Canonicalize and rewraps its
 * failures, so callers need to test only for ErrInvalid.
 */
#include "zelnor/nativeprotocol/canonical.h"

#include <cstdio>
#include <cstdlib>

#include "zelnor/base/json/canonical.h"
#include "zelnor/base/strings.h"
#include "zelnor/nativeprotocol/canonical_internal.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::nativeprotocol {

Result<std::string> CanonicalJSON(std::string_view raw) {
  Result<std::string> canonical = json::Canonicalize(raw);
  if (!canonical) {
    // Trailing data has its own error type, which gives it a fixed text without the reader's
    // message.
    if (canonical.error().As<json::CanonicalTrailing>() != nullptr) {
      return Fail(Errorf("%w: trailing JSON", ErrInvalid));
    }
    return Fail(Errorf("%w: JSON: %v", ErrInvalid, canonical.error()));
  }
  return canonical;
}

bool ValidProtocolID(std::string_view id) {
  return !id.empty() && TrimSpace(id).size() == id.size();
}

bool ValidProtocolIDs(std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids) {
    if (!ValidProtocolID(id)) return false;
  }
  return true;
}

bool holdsNulEscape(std::string_view json) {
  for (size_t i = 0; i + 1 < json.size(); ++i) {
    if (json[i] != '\\') continue;
    if (json.compare(i + 1, 5, "u0000") == 0) return true;
    ++i;  // skip the escaped character
  }
  return false;
}

namespace internal {
void AbortNonJSONIdentity(const Error& cause) {
  std::fprintf(stderr, "nativeprotocol: non-JSON identity: %s\n", cause.Text().c_str());
  std::abort();
}
}  // namespace internal

}  // namespace zelnor::nativeprotocol
