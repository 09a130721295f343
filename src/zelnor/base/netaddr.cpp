/*
 * Turns address text into 16 bytes and answers questions about those bytes, so that IPv4 and IPv6
 * share one matching routine. ParseCIDR splits at the slash, leaves the address to ParseIP and
 * shifts an IPv4 length by 96; Contains then compares byte by byte under a mask.
 */
#include "zelnor/base/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace zelnor {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

std::optional<IP16> ParseIP(std::string_view text) {
  // inet_pton reads up to the first NUL byte: "127.0.0.1\0x" must not read as 127.0.0.1.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IP16 ip{};
  // IPv4 text fills bytes 12 to 15 only; the mapped prefix is added once that succeeds.
  if (inet_pton(AF_INET, s.c_str(), ip.data() + 12) == 1) {
    std::copy(std::begin(kMappedPrefix), std::end(kMappedPrefix), ip.begin());
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

std::optional<IP16> ParseIPv6(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IP16 ip{};
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool IsIPv4Mapped(const IP16& ip) {
  return std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), ip.begin());
}

bool IsLoopbackIP(const IP16& ip) {
  if (IsIPv4Mapped(ip)) return ip[12] == 127;
  return std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; }) && ip[15] == 1;
}

bool IPPrefix::Contains(const IP16& ip) const {
  for (int i = 0; i < 16; ++i) {
    // How many bits of byte i lie inside the prefix: with bits = 108, byte 12 takes 8, byte 13
    // takes 4 (mask 0xF0), and bytes 14 and 15 take none.
    const int take = std::clamp(bits - i * 8, 0, 8);
    const uint8_t mask = take == 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - take));
    if ((ip[i] & mask) != (address[i] & mask)) return false;
  }
  return true;
}

std::optional<IPPrefix> ParseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view length = text.substr(slash + 1);
  // Three digits keep bits at 999 or below, and the digit test also rejects a second slash.
  if (length.empty() || length.size() > 3 ||
      !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string_view address = text.substr(0, slash);
  std::optional<IP16> ip = ParseIP(address);
  if (!ip) return std::nullopt;
  // ParseIP has accepted the text, so a colon is enough to tell the families apart.
  const bool v4 = address.find(':') == std::string_view::npos;
  int bits = 0;
  for (char c : length) bits = bits * 10 + (c - '0');
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return IPPrefix{*ip, v4 ? bits + 96 : bits};
}

}  // namespace zelnor
