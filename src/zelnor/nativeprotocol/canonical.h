// Canonical JSON, the digest of fact identities and the identifier rule.
//
// Canonical JSON is the one form from which fact keys and most derived ids are computed: numbers
// kept as their literal text, repeated keys and trailing data refused, keys sorted by their bytes,
// no white space, HTML characters escaped. The digest of a value is the lower-case hexadecimal
// SHA-256 of its fact encoding: json::Marshal of its record declaration (fields in declared order,
// kOmitEmpty members left out when empty, embedded records in place, raw JSON members as their
// canonical bytes). Both are stored formats: an id computed here must come out byte for byte the
// same in every process.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "zelnor/base/crypto.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"

namespace zelnor::nativeprotocol {

// The canonical bytes of raw. Failures wrap ErrInvalid: "<ErrInvalid>: JSON: <reason>" (empty or
// blank input: "EOF"; a repeated key, also spelled with escapes: `duplicate key "k"`; a syntax
// error: the reader's message) and "<ErrInvalid>: trailing JSON" when anything but white space
// follows the value. Any JSON value is accepted at the top level.
Result<std::string> CanonicalJSON(std::string_view raw);

// The identifier rule: non-empty and equal to itself with Unicode white space trimmed from both
// ends. Inner spaces, case and length are free.
bool ValidProtocolID(std::string_view id);

namespace internal {
// An identity that cannot be encoded is an internal fault: the process stops with
// "nativeprotocol: non-JSON identity".
[[noreturn]] void AbortNonJSONIdentity(const Error& cause);
}  // namespace internal

// The 64 lower-case hexadecimal digits of SHA-256 over the fact encoding of v.
template <class T>
std::string FactDigest(const T& v) {
  Result<std::string> encoded = json::Marshal(v);
  if (!encoded) internal::AbortNonJSONIdentity(encoded.error());
  return Sha256Hex(*encoded);
}

}  // namespace zelnor::nativeprotocol
