// Helpers of the authentication tests (test binaries only).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/auth/auth_doubles.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/capabilityauth/service.h"

namespace zelnor::capabilityauth {

// Plays the host that frees a service and builds the next one in the same storage.
struct ServiceTestPeer {
  // Destroys the service behind `service` and builds another with the same collaborators at the
  // same address.
  static void RebuildInPlace(const std::shared_ptr<const Service>& service) {
    Service* at = const_cast<Service*>(service.get());
    Service::Parts parts = at->p_;
    at->~Service();
    ::new (static_cast<void*>(at)) Service(std::move(parts));
  }
};

}  // namespace zelnor::capabilityauth

namespace zelnor::capabilityauth::testsupport {

using namespace ::zelnor::testsupport;

// Reaches into a principal, to play a caller that changed one after authentication.
struct PrincipalTestPeer {
  static capabilityauth::Identity& identity(Principal& p) { return p.identity_; }
};

inline std::vector<std::string> Bearer(const std::string& token) { return {"Bearer " + token}; }

inline ScopeSet MustScopes(std::initializer_list<std::string_view> names) {
  Result<ScopeSet> set = ParseScopes(names);
  ZELNOR_EXPECT_OK(set);
  return set ? *set : ScopeSet();
}

// `encoded` (ending in the canonical last character of a 32-byte base64url text) with the spare
// bits of its last character set.
inline std::string WithSpareBits(std::string encoded) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  encoded.back() = kAlphabet[kAlphabet.find(encoded.back()) + 1];
  return encoded;
}

// The text of an error for messages: "<nil>" or its text.
inline std::string ErrText(const Error& err) { return err ? err.Text() : "<nil>"; }

// Expects `got` to be exactly the sentinel `want` (nil: success) and to hold no marker text.
#define EXPECT_SENTINEL(got, want)                                                               \
  do {                                                                                           \
    const ::zelnor::Error got_ = (got);                                                          \
    const ::zelnor::Error want_ = (want);                                                        \
    EXPECT_TRUE(got_ == want_) << "got " << ::zelnor::capabilityauth::testsupport::ErrText(got_) \
                               << ", want "                                                      \
                               << ::zelnor::capabilityauth::testsupport::ErrText(want_);         \
    if (got_) {                                                                                  \
      EXPECT_EQ(got_.Text().find(::zelnor::testsupport::kMarker), std::string::npos);            \
    }                                                                                            \
  } while (0)

template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}
inline Error ErrOf(const Status& s) { return s.error(); }

}  // namespace zelnor::capabilityauth::testsupport
