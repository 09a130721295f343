// base/netaddr: IP literals and CIDR prefixes.
//
// Properties: ParseIP and ParseIPv6 accept exactly what inet_pton accepts, with the same bytes; a
// prefix contains its own address.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/netaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = zelnor::fuzz::Bytes(data, size);
  std::optional<zelnor::IP16> ip = zelnor::ParseIP(text);
  std::optional<zelnor::IP16> ip6 = zelnor::ParseIPv6(text);
  if (text.find('\0') == std::string_view::npos) {
    const std::string z(text);
    unsigned char v4[4], v6[16];
    const bool is4 = inet_pton(AF_INET, z.c_str(), v4) == 1;
    const bool is6 = inet_pton(AF_INET6, z.c_str(), v6) == 1;
    ZELNOR_FUZZ_CHECK(ip6.has_value() == is6);
    ZELNOR_FUZZ_CHECK(ip.has_value() == (is4 || is6));
    if (is6) ZELNOR_FUZZ_CHECK(std::memcmp(ip6->data(), v6, 16) == 0);
    if (is4) {
      ZELNOR_FUZZ_CHECK(zelnor::IsIPv4Mapped(*ip) && std::memcmp(ip->data() + 12, v4, 4) == 0);
    }
  } else {
    ZELNOR_FUZZ_CHECK(!ip && !ip6);
  }
  if (ip) (void)zelnor::IsLoopbackIP(*ip);

  std::optional<zelnor::IPPrefix> prefix = zelnor::ParseCIDR(text);
  if (prefix) {
    ZELNOR_FUZZ_CHECK(prefix->bits >= 0 && prefix->bits <= 128);
    ZELNOR_FUZZ_CHECK(prefix->Contains(prefix->address));
  }
  return 0;
}
