// IP address literals as 16 bytes, and prefix (CIDR) matching on that form.
//
// Both families share one representation: an IPv4 address is held in its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so "10.0.0.1" and "::ffff:10.0.0.1" parse to the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelnor {

using IP16 = std::array<uint8_t, 16>;

// A dotted-quad IPv4 literal (as its mapped form) or an IPv6 literal, in the forms inet_pton
// accepts (no zone, no brackets, no prefix length); nullopt for anything else.
std::optional<IP16> ParseIP(std::string_view text);
// An IPv6 literal only ("::ffff:1.2.3.4" is one; "1.2.3.4" is not).
std::optional<IP16> ParseIPv6(std::string_view text);

// True for an address in ::ffff:0:0/96 (an IPv4 address, however it was written).
bool IsIPv4Mapped(const IP16& ip);
// True for 127.0.0.0/8 (mapped) and ::1.
bool IsLoopbackIP(const IP16& ip);

// A network: the first bits of address (counted over the 16-byte form).
struct IPPrefix {
  IP16 address{};
  int bits = 0;

  // True when the first bits of ip and address agree.
  bool Contains(const IP16& ip) const;
};

// "address/length": an IPv4 address with a length of 0 to 32 (its prefix counted over the mapped
// form, so it only contains IPv4 addresses), or an IPv6 address with 0 to 128. The length is one to
// three decimal digits; the address bits past the length need not be zero.
std::optional<IPPrefix> ParseCIDR(std::string_view text);

}  // namespace zelnor
