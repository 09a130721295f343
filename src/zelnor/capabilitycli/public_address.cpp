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

}  // namespace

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
