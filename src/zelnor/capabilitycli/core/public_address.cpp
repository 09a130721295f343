#include "zelnor/capabilitycli/core/public_address.h"

#include <cstdint>
#include <optional>

#include "zelnor/base/http/client.h"
#include "zelnor/base/netaddr.h"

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

bool PublicIP(const IP16& a) {
  if (IsIPv4Mapped(a)) return PublicIPv4(a.data() + 12);
  bool all_zero = true;
  for (int i = 0; i < 15; ++i) all_zero = all_zero && a[i] == 0;
  if (all_zero && (a[15] == 0 || a[15] == 1)) return false;  // unspecified, loopback
  if (a[0] == 0xFF) return false;                            // multicast
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;   // link-local
  if ((a[0] & 0xFE) == 0xFC) return false;                   // unique local (private)
  return true;
}

// An IPv4 network as a prefix of the mapped form.
constexpr IPPrefix V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}, 96 + bits};
}

// The special-purpose ranges, in the order they are tested. No IPv6 range here holds a mapped
// address, so IPv4 addresses only meet the IPv4 ranges.
constexpr IPPrefix kSpecialPurpose[] = {
    V4(0, 0, 0, 0, 8),                           // 0.0.0.0/8 "this network"
    V4(100, 64, 0, 0, 10),                       // 100.64.0.0/10 shared address space
    V4(192, 0, 0, 0, 24),                        // 192.0.0.0/24 protocol assignments
    V4(192, 0, 2, 0, 24),                        // 192.0.2.0/24 documentation
    V4(198, 18, 0, 0, 15),                       // 198.18.0.0/15 benchmarking
    V4(198, 51, 100, 0, 24),                     // 198.51.100.0/24 documentation
    V4(203, 0, 113, 0, 24),                      // 203.0.113.0/24 documentation
    V4(240, 0, 0, 0, 4),                         // 240.0.0.0/4 reserved
    {{0x01, 0x00}, 64},                          // 100::/64 discard-only
    {{0x20, 0x01}, 23},                          // 2001::/23 protocol assignments
    {{0x20, 0x01, 0x0d, 0xb8}, 32},              // 2001:db8::/32 documentation
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // 64:ff9b:1::/48 local translation
    {{0x20, 0x02}, 16},                          // 2002::/16 6to4
};

}  // namespace

bool IsIPLiteral(std::string_view ip) { return ParseIP(ip).has_value(); }

bool IsPublicServiceAddress(std::string_view ip) {
  std::optional<IP16> a = ParseIP(ip);
  if (!a || !PublicIP(*a)) return false;
  for (const IPPrefix& p : kSpecialPurpose) {
    if (p.Contains(*a)) return false;
  }
  return true;
}

bool IsPublicTransferAddress(std::string_view ip) {
  std::optional<IP16> a = ParseIP(ip);
  return a && PublicIP(*a);
}

AddressPolicy PublicAddressPolicy() {
  return [](std::string_view ip) { return IsPublicTransferAddress(ip); };
}

Resolver SystemResolver() {
  return [](const Context& ctx, const std::string& host) { return http::LookupHost(ctx, host); };
}

}  // namespace zelnor::capabilitycli
