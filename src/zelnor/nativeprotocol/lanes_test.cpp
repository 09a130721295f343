/*
 * Checks the two lane compatibility tests against a table of lane pairs, then the splitting and
 * environment parsers beneath them. Each table row carries one expected answer per test, so the
 * rows where the answers differ show what separates ordinary queues from history queues.
 */
#include "zelnor/nativeprotocol/lanes.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/lanes_internal.h"

namespace zelnor::nativeprotocol {
namespace {

// Does no checking, so the table can also build lanes with an unknown environment or a malformed
// queue.
std::string Lane(std::string_view environment, std::string_view queue) {
  return "environment=" + std::string(environment) + ";runtime_queue=" + std::string(queue);
}

// A row is checked in the order a, b and is not swapped; a pair that matters both ways needs two
// rows.
struct LanePairCase {
  std::string a;
  std::string b;
  bool allow;  // BackendScopesAllowInvocation(a, b)
  bool share;  // BackendScopesShareHistory(a, b)
};

TEST(BackendLanesTest, CompatibilityTable) {
  // The two sides of the suffix length limit: 64 bytes is accepted and 65 is refused.
  const std::string q64(64, 'z');
  const std::string q65(65, 'z');
  const std::vector<LanePairCase> cases = {
      // Identical lanes decide by being non-empty, lane form or not.
      {"", "", false, false},
      {"anything at all", "anything at all", true, true},
      {Lane("staging", "tob-native"), Lane("staging", "tob-native"), true, true},
      // One environment, base and ordinary queues: both ways.
      {Lane("prod", "tob-native"), Lane("prod", "tob-native-a1"), true, true},
      {Lane("prod", "tob-native-a1"), Lane("prod", "tob-native"), true, true},
      {Lane("dev", "tob-native-x"), Lane("dev", "tob-native-" + q64), true, true},
      // An inner hyphen: a history queue only.
      {Lane("prod", "tob-native-blue-1"), Lane("prod", "tob-native-blue-1"), true, true},
      {Lane("prod", "tob-native-blue-1"), Lane("prod", "tob-native"), false, true},
      {Lane("prod", "tob-native"), Lane("prod", "tob-native-blue-1"), false, true},
      {Lane("prod", "tob-native-blue-1"), Lane("prod", "tob-native-green-2"), false, true},
      // Environments never mix.
      {Lane("beta", "tob-native"), Lane("prod", "tob-native"), false, false},
      {Lane("beta", "tob-native-a"), Lane("prod", "tob-native-a"), false, false},
      // Malformed lanes are compatible with no other lane.
      {Lane("staging", "tob-native"), Lane("prod", "tob-native"), false, false},
      {Lane("prod", "tob-native"), Lane("Prod", "tob-native"), false, false},
      {Lane("prod", "tob-native-A1"), Lane("prod", "tob-native"), false, false},
      {Lane("prod", "TOB-native"), Lane("prod", "tob-native"), false, false},
      {Lane("prod", "tob-native-" + q65), Lane("prod", "tob-native"), false, false},
      {Lane("prod", "tob-native-"), Lane("prod", "tob-native"), false, false},
      {Lane("prod", "tob-native-blue-"), Lane("prod", "tob-native"), false, false},
      {Lane("prod", "tob-native--blue"), Lane("prod", "tob-native"), false, false},
      {Lane("prod", "tob-native-bl\xc3\xa9"), Lane("prod", "tob-native"), false, false},
      {" " + Lane("prod", "tob-native"), Lane("prod", "tob-native"), false, false},
      {"environment=prod", Lane("prod", "tob-native"), false, false},
      {Lane("prod", "tob-native"), "", false, false},
      {"", Lane("prod", "tob-native"), false, false},
  };
  for (const LanePairCase& c : cases) {
    // Adds the pair to a failure message, since the expectations below are shared by the whole
    // table.
    SCOPED_TRACE(testing::Message() << "a=" << c.a << " b=" << c.b);
    EXPECT_EQ(BackendScopesAllowInvocation(c.a, c.b), c.allow);
    EXPECT_EQ(BackendScopesShareHistory(c.a, c.b), c.share);
  }
}

TEST(BackendLanesTest, EnvironmentPartIsTheWholePrefixAndQueueTheRest) {
  // With two separators the split happens at the first, so the queue keeps the second one as plain
  // text.
  auto parts =
      backendEnvironmentAndQueue("environment=beta;runtime_queue=tob-native;runtime_queue=x");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->environment, "environment=beta");
  EXPECT_EQ(parts->queue, "tob-native;runtime_queue=x");
  // The split succeeds, but the queue is neither the base queue nor prefixed by "tob-native-", so
  // the ordinary parser yields nothing.
  EXPECT_FALSE(
      ordinaryBackendEnvironment("environment=beta;runtime_queue=tob-native;runtime_queue=x"));
  EXPECT_FALSE(backendEnvironmentAndQueue("environment=beta"));
  // The same lane goes through both parsers: the hyphen in the suffix "a-b" is allowed for history
  // and refused for ordinary queues.
  EXPECT_EQ(historyBackendEnvironment(Lane("dev", "tob-native-a-b")), "environment=dev");
  EXPECT_FALSE(ordinaryBackendEnvironment(Lane("dev", "tob-native-a-b")));
}

}  // namespace
}  // namespace zelnor::nativeprotocol
