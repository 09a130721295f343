/*
 * Checks the address judgement for direct media transfers at the edges of its ranges, and that the
 * system resolver hands an IP literal back as it came. Neither test covers the stricter
 * IsPublicServiceAddress.
 */
#include "zelnor/capabilitycli/core/public_address.h"

#include <gtest/gtest.h>

#include "tests/support/status_matchers.h"

namespace zelnor::capabilitycli {
namespace {

TEST(PublicAddress, Table) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  const Case cases[] = {
      // Public unicast.
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"172.15.255.255", true},
      {"172.32.0.1", true},
      {"192.169.0.1", true},
      {"169.253.255.255", true},
      {"223.255.255.255", true},
      {"2606:2800:220:1:248:1893:25c8:1946", true},
      {"::ffff:93.184.216.34", true},
      {"fec0::1", true},
      // Unspecified and broadcast.
      {"0.0.0.0", false},
      {"::", false},
      {"255.255.255.255", false},
      // Loopback.
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"::1", false},
      // Multicast.
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      // Link-local.
      {"169.254.169.254", false},
      {"169.254.0.1", false},
      {"fe80::1", false},
      {"febf::1", false},
      // Private.
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      // IPv4-mapped IPv6 judged as its IPv4 address.
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:192.168.0.1", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:7f00:1", false},
      // Not IP literals.
      {"", false},
      {"localhost", false},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {"127.1", false},
      {"93.184.216.34 ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPublicTransferAddress(c.ip), c.is_public) << c.ip;
    // The policy object must agree with the plain function on every row.
    EXPECT_EQ(PublicAddressPolicy()(c.ip), c.is_public) << c.ip;
  }
}

TEST(PublicAddress, SystemResolverGivesLiteralsBack) {
  // Looking up does not filter: loopback comes back here although the policy refuses it.
  auto resolved = SystemResolver()(Context::Background(), "127.0.0.1");
  ZELNOR_ASSERT_OK(resolved);
  EXPECT_EQ(*resolved, std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
}  // namespace zelnor::capabilitycli
