#include "zelnor/capabilitycli/public_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "zelnor/base/http/client.h"

namespace zelnor::capabilitycli {
namespace {

bool PublicIPv4(const uint8_t* a) {
  const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  auto in = [v](uint32_t prefix, int bits) {
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (v & mask) == prefix;
  };
  if (v == 0 || v == 0xFFFFFFFFu) return false;  // unspecified, broadcast
  if (in(0x7F000000u, 8)) return false;          // loopback
  if (in(0xE0000000u, 4)) return false;          // multicast
  if (in(0xA9FE0000u, 16)) return false;         // link-local
  if (in(0x0A000000u, 8) || in(0xAC100000u, 12) || in(0xC0A80000u, 16)) return false;  // private
  return true;
}

bool PublicIPv6(const uint8_t* a) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMappedPrefix, sizeof kMappedPrefix) == 0) return PublicIPv4(a + 12);
  bool all_zero = true;
  for (int i = 0; i < 15; ++i) all_zero = all_zero && a[i] == 0;
  if (all_zero && (a[15] == 0 || a[15] == 1)) return false;  // unspecified, loopback
  if (a[0] == 0xFF) return false;                            // multicast
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;   // link-local
  if ((a[0] & 0xFE) == 0xFC) return false;                   // unique local (private)
  return true;
}

// An address as 16 bytes; IPv4 addresses (and IPv4-mapped IPv6 ones) with is4 set and the IPv4
// bytes in the last four.
struct ParsedAddress {
  std::array<uint8_t, 16> bytes{};
  bool is4 = false;
};

bool ParseAddress(std::string_view ip, ParsedAddress& out) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const std::string text(ip);
  out = ParsedAddress{};
  if (inet_pton(AF_INET, text.c_str(), out.bytes.data() + 12) == 1) {
    out.is4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
    out.is4 = std::memcmp(out.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
    return true;
  }
  return false;
}

// A prefix of the special-purpose table: bytes of the network and its length in bits (for IPv4,
// counted within the four IPv4 bytes).
struct Prefix {
  bool is4;
  std::array<uint8_t, 16> network;
  int bits;
};

bool InPrefix(const ParsedAddress& a, const Prefix& p) {
  if (a.is4 != p.is4) return false;
  const uint8_t* addr = a.is4 ? a.bytes.data() + 12 : a.bytes.data();
  const uint8_t* net = p.network.data();
  int bits = p.bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((addr[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// The special-purpose ranges, in the order they are tested.
constexpr Prefix kSpecialPurpose[] = {
    {true, {0, 0, 0, 0}, 8},                            // 0.0.0.0/8 "this network"
    {true, {100, 64, 0, 0}, 10},                        // 100.64.0.0/10 shared address space
    {true, {192, 0, 0, 0}, 24},                         // 192.0.0.0/24 protocol assignments
    {true, {192, 0, 2, 0}, 24},                         // 192.0.2.0/24 documentation
    {true, {198, 18, 0, 0}, 15},                        // 198.18.0.0/15 benchmarking
    {true, {198, 51, 100, 0}, 24},                      // 198.51.100.0/24 documentation
    {true, {203, 0, 113, 0}, 24},                       // 203.0.113.0/24 documentation
    {true, {240, 0, 0, 0}, 4},                          // 240.0.0.0/4 reserved
    {false, {0x01, 0x00}, 64},                          // 100::/64 discard-only
    {false, {0x20, 0x01}, 23},                          // 2001::/23 protocol assignments
    {false, {0x20, 0x01, 0x0d, 0xb8}, 32},              // 2001:db8::/32 documentation
    {false, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // 64:ff9b:1::/48 local translation
    {false, {0x20, 0x02}, 16},                          // 2002::/16 6to4
};

}  // namespace

bool IsIPLiteral(std::string_view ip) {
  ParsedAddress a;
  return ParseAddress(ip, a);
}

bool IsPublicServiceAddress(std::string_view ip) {
  ParsedAddress a;
  if (!ParseAddress(ip, a) || !IsPublicTransferAddress(ip)) return false;
  for (const Prefix& p : kSpecialPurpose) {
    if (InPrefix(a, p)) return false;
  }
  return true;
}

bool IsPublicTransferAddress(std::string_view ip) {
  const std::string text(ip);
  std::array<uint8_t, 16> buf{};
  if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) return PublicIPv4(buf.data());
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) return PublicIPv6(buf.data());
  return false;
}

AddressPolicy PublicAddressPolicy() {
  return [](std::string_view ip) { return IsPublicTransferAddress(ip); };
}

Resolver SystemResolver() {
  return [](const Context& ctx, const std::string& host) { return http::LookupHost(ctx, host); };
}

}  // namespace zelnor::capabilitycli
