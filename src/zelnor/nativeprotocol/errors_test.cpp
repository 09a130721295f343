/*
 * Checks the sentinels against the list they are generated from. NpSentinels expands errors.def
 * into a table, so a new entry is tested without a change here, and the test compares each one
 * with the others.
 */
#include "zelnor/nativeprotocol/errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelnor::nativeprotocol {
namespace {

struct NpSentinel {
  const char* name;
  const Error* error;
  const char* text;    // the listed text, or the format of a wrapping one
  const Error* wraps;  // the sentinel it wraps
};

const std::vector<NpSentinel>& NpSentinels() {
  static const std::vector<NpSentinel> list = {
#define ZELNOR_NP_SENTINEL(name, text) {#name, &name, text, nullptr},
#define ZELNOR_NP_SENTINEL_WRAPPING(name, format, wrapped) {#name, &name, format, &wrapped},
#include "zelnor/nativeprotocol/errors.def"
#undef ZELNOR_NP_SENTINEL
#undef ZELNOR_NP_SENTINEL_WRAPPING
  };
  return list;
}

TEST(NativeProtocolSentinelTest, EachIsItsOwnObjectWithItsText) {
  for (const NpSentinel& s : NpSentinels()) {
    ASSERT_FALSE(s.error->IsNil()) << s.name;
    if (s.wraps == nullptr) {
      EXPECT_EQ(s.error->Text(), s.text) << s.name;
    } else {
      EXPECT_EQ(s.error->Text(), Errorf(s.text, *s.wraps).Text()) << s.name;
      EXPECT_TRUE(s.error->Is(*s.wraps)) << s.name;
      // Matching runs one way: the wrapping error is also the wrapped one, but not the reverse.
      EXPECT_FALSE(s.wraps->Is(*s.error)) << s.name;
    }
    for (const NpSentinel& other : NpSentinels()) {
      // An error matches itself and the sentinel it wraps, so those two are left out of the test
      // for distinctness.
      if (&other == &s || other.error == s.wraps) continue;
      EXPECT_FALSE(s.error->Is(*other.error)) << s.name << " matches " << other.name;
    }
  }
  EXPECT_EQ(ErrInvalidApprovalRequest.Text(),
            "native protocol immutable fact conflict: invalid approval request reference");
  EXPECT_TRUE(Errorf("%w: detail", ErrInvalidApprovalRequest).Is(ErrConflict));
}

}  // namespace
}  // namespace zelnor::nativeprotocol
