/*
 * Checks cursor parsing and the choice of the later cursor with tables of cases. The parsing tests
 * cover the digit and 64-bit limits from both sides, and the choice tests compare returned text,
 * not just value.
 */
#include "zelnor/nativeprotocol/cursors.h"

#include <gtest/gtest.h>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::nativeprotocol {
namespace {

TEST(NativeStreamIDTest, ValidCursors) {
  struct Case {
    std::string raw;
    uint64_t major;
    uint64_t minor;
  };
  // Leading zeros are accepted as long as a part has at most 20 digits, and the largest 64-bit
  // value must pass in both parts.
  const std::vector<Case> cases = {
      {"0-0", 0, 0},
      {"5-3", 5, 3},
      {"7-03", 7, 3},
      {"0000000000000000001-2", 1, 2},   // 19 zeros and a 1
      {"00000000000000000001-0", 1, 0},  // 20 digits
      {"18446744073709551615-18446744073709551615", UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto id = ParseNativeStreamID(c.raw);
    ZELNOR_ASSERT_OK(id);
    EXPECT_EQ(id->major, c.major);
    EXPECT_EQ(id->minor, c.minor);
  }
}

TEST(NativeStreamIDTest, InvalidCursorsAreErrInvalid) {
  // The 21-digit cases have the value 1, so only the length limit can refuse them. The 20-digit
  // cases above the 64-bit range pass that limit and must be caught by the overflow test. The last
  // case gives its length explicitly, since the string would otherwise end at the embedded NUL.
  const std::vector<std::string> cases = {
      "",
      "5",
      "5-3-1",
      "-3",
      "5-",
      "-",
      "5-3a",
      "a-3",
      "+5-3",
      "5--3",
      "5-+3",
      " 5-3",
      "5-3 ",
      "5 -3",
      "\xd9\xa5-3",               // ARABIC-INDIC DIGIT FIVE
      "000000000000000000001-0",  // 21 digits
      "0-000000000000000000001",  // 21 digits
      "18446744073709551616-0",   // 2^64
      "0-18446744073709551616",   // 2^64
      "99999999999999999999-0",   // 20 digits above 2^64
      std::string("5\0-3", 4),
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw);
    auto id = ParseNativeStreamID(raw);
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().Is(ErrInvalid)) << id.error().Text();
  }
}

TEST(LaterNativeProtocolCursorTest, KeepsTheLaterCursor) {
  struct Case {
    std::string current;
    std::string incoming;
    std::string kept;
  };
  // The pairs 5-9 with 5-10 and 9-5 with 10-0 would come out the other way if cursors were
  // compared as text. The pair 5-0 with 4-99 shows that the minor part counts only when the majors
  // are equal.
  const std::vector<Case> cases = {
      {"", "5-3", "5-3"},
      {"5-3", "5-3", "5-3"},
      {"5-3", "5-03", "5-3"},  // equal in value: the stored text stays
      {"5-03", "5-3", "5-03"},
      {"5-9", "5-10", "5-10"},
      {"9-5", "10-0", "10-0"},
      {"5-0", "4-99", "5-0"},
      {"18446744073709551615-0", "18446744073709551615-1", "18446744073709551615-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " <- " + c.incoming);
    auto kept = LaterNativeProtocolCursor(c.current, c.incoming);
    ZELNOR_ASSERT_OK(kept);
    EXPECT_EQ(*kept, c.kept);
  }
}

TEST(LaterNativeProtocolCursorTest, InvalidIncomingOrStoredCursorIsErrInvalid) {
  // Each side is made invalid in turn. An empty string is allowed as the current cursor but not as
  // the incoming one, so the first pair fails on its second member.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},                           // empty incoming
      {"5-3", "x"},                       // invalid incoming, valid current
      {"garbage", "5-3x"},                // invalid incoming whatever the current
      {"", "18446744073709551616-0"},     // incoming at 2^64
      {"garbage", "5-3"},                 // invalid stored cursor
      {"18446744073709551616-0", "1-1"},  // stored at 2^64
  };
  for (const auto& [current, incoming] : cases) {
    SCOPED_TRACE(current + " <- " + incoming);
    auto kept = LaterNativeProtocolCursor(current, incoming);
    ASSERT_FALSE(kept.has_value());
    EXPECT_TRUE(kept.error().Is(ErrInvalid)) << kept.error().Text();
  }
}

}  // namespace
}  // namespace zelnor::nativeprotocol
