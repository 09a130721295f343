/*
 * Checks the address parsers, the two classifiers and prefix matching against tables of literals.
 * The parser table compares with bytes written out by hand; the classifier and Contains tables go
 * through the parsers first, so a parser failure shows up there as well. The table loops put the
 * input text into the failure message.
 */
#include "zelnor/base/netaddr.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "tests/support/status_matchers.h"

namespace zelnor {
namespace {

// Builds the expected bytes without the parser, so the comparison does not rest on the code being
// tested.
constexpr IP16 Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

// Hex groups and dotted text must meet in the same bytes: a01:203 is 0x0A 0x01 0x02 0x03, hence
// 10.1.2.3. A row with nullopt expects a rejection.
TEST(ParseIPTest, Literals) {
  const struct {
    std::string_view text;
    std::optional<IP16> want;
  } cases[] = {
      {"127.0.0.1", Mapped(127, 0, 0, 1)},
      {"0.0.0.0", Mapped(0, 0, 0, 0)},
      {"255.255.255.255", Mapped(255, 255, 255, 255)},
      {"::ffff:10.1.2.3", Mapped(10, 1, 2, 3)},  // the same bytes as 10.1.2.3
      {"::FFFF:a01:203", Mapped(10, 1, 2, 3)},
      {"::1", IP16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::", IP16{}},
      {"2001:db8::ff00:42:8329",
       IP16{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0x00, 0, 0x42, 0x83, 0x29}},
      {"::127.0.0.1", IP16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}},  // not mapped
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"10.0.0.0/8", std::nullopt},
      {"localhost", std::nullopt},
      {":::", std::nullopt},
      {std::string_view("127.0.0.1\0", 10), std::nullopt},  // not cut at a NUL byte
      {std::string_view("::\0\0", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    // The text may hold a NUL byte, so it is copied by length and not read as a C string.
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ParseIP(c.text), c.want);
  }
}

// Where both parsers accept a literal they must agree on the bytes; dotted-quad text is what sets
// them apart.
TEST(ParseIPTest, IPv6Only) {
  EXPECT_FALSE(ParseIPv6("1.2.3.4").has_value());
  EXPECT_EQ(ParseIPv6("::ffff:1.2.3.4"), Mapped(1, 2, 3, 4));
  EXPECT_EQ(ParseIPv6("::1"), ParseIP("::1"));
  EXPECT_FALSE(ParseIPv6("").has_value());
  EXPECT_FALSE(ParseIPv6("[::1]").has_value());
  EXPECT_FALSE(ParseIPv6(std::string_view("::1\0", 4)).has_value());
}

TEST(ParseIPTest, MappedAndLoopback) {
  const struct {
    std::string_view text;
    bool mapped, loopback;
  } cases[] = {
      {"127.0.0.1", true, true},
      {"127.255.0.9", true, true},
      {"::ffff:127.0.0.2", true, true},
      {"128.0.0.1", true, false},
      {"10.0.0.1", true, false},
      {"::1", false, true},
      {"::2", false, false},
      {"::", false, false},
      {"::127.0.0.1", false, false},
      {"::fffe:7f00:1", false, false},
      {"1::1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::optional<IP16> ip = ParseIP(c.text);
    // An ASSERT, since the lines below dereference ip.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(IsIPv4Mapped(*ip), c.mapped);
    EXPECT_EQ(IsLoopbackIP(*ip), c.loopback);
  }
}

TEST(ParseCIDRTest, Parsing) {
  const struct {
    std::string_view text;
    bool ok;
    // Stays 0 in rows that expect a failure, where it is not compared.
    int bits = 0;
  } cases[] = {
      {"10.0.0.0/8", true, 104},
      {"0.0.0.0/0", true, 96},
      {"1.2.3.4/32", true, 128},
      {"1.2.3.4/032", true, 128},
      {"1.2.3.4/33", false},
      {"1.2.3.4/", false},
      {"1.2.3.4/0032", false},  // at most three digits
      {"1.2.3.4/-1", false},
      {"1.2.3.4/+8", false},
      {"1.2.3.4", false},
      {"::/0", true, 0},
      {"2001:db8::/32", true, 32},
      {"::1/128", true, 128},
      {"::1/129", false},
      {"::ffff:10.0.0.0/104", true, 104},  // written as IPv6: counted over 128 bits
      {"::ffff:10.0.0.0/8", true, 8},
      {"example.com/8", false},
      {"/8", false},
      {"10.0.0.0/8/8", false},
      {std::string_view("10.0.0.0\0/8", 11), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::optional<IPPrefix> p = ParseCIDR(c.text);
    ASSERT_EQ(p.has_value(), c.ok);
    if (p) {
      EXPECT_EQ(p->bits, c.bits);
    }
  }
}

TEST(ParseCIDRTest, Contains) {
  const struct {
    std::string_view cidr, ip;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the prefix are ignored
      {"10.0.0.0/8", "::ffff:10.2.3.4", true},
      {"10.0.0.0/8", "::a02:304", false},  // not mapped
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},  // an IPv4 prefix holds IPv4 addresses only
      {"192.168.1.0/23", "192.168.0.200", true},
      {"192.168.1.0/23", "192.168.2.1", false},
      {"192.168.1.1/32", "192.168.1.1", true},
      {"192.168.1.1/32", "192.168.1.2", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"::/0", "1.2.3.4", true},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cidr) + " " + std::string(c.ip));
    std::optional<IPPrefix> p = ParseCIDR(c.cidr);
    std::optional<IP16> ip = ParseIP(c.ip);
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(p->Contains(*ip), c.want);
  }
}

}  // namespace
}  // namespace zelnor
