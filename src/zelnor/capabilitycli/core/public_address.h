// Which network addresses a media transfer may connect to directly, and how host names are looked
// up for it. An upload or download address handed out by the service must lead to a public host:
// a name that resolves to a loopback, private, link-local, multicast, broadcast or unspecified
// address is refused, so a hostile address cannot make the command line reach services of the
// user's own machine or network.
//
//   IsPublicTransferAddress("93.184.216.34")      // true
//   IsPublicTransferAddress("::ffff:10.1.2.3")    // false: judged as 10.1.2.3
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"

namespace zelnor::capabilitycli {

// True when ip (an IPv4 or IPv6 literal, without brackets or zone) is a public unicast address.
// Not public: unspecified (0.0.0.0, ::), the IPv4 broadcast address, loopback (127.0.0.0/8, ::1),
// multicast (224.0.0.0/4, ff00::/8), link-local (169.254.0.0/16, fe80::/10) and private
// (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7). An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) is judged as its IPv4 address. Anything that is not an IP literal is not public.
bool IsPublicTransferAddress(std::string_view ip);

// True when ip is an IPv4 or IPv6 literal (without brackets or zone).
bool IsIPLiteral(std::string_view ip);

// True when ip is public by IsPublicTransferAddress and also lies outside the special-purpose
// ranges that never serve a public deployment, tested in this order: 0.0.0.0/8, 100.64.0.0/10,
// 192.0.0.0/24, 192.0.2.0/24, 198.18.0.0/15, 198.51.100.0/24, 203.0.113.0/24, 240.0.0.0/4,
// 100::/64, 2001::/23, 2001:db8::/32, 64:ff9b:1::/48, 2002::/16. An IPv4-mapped IPv6 address is
// judged as its IPv4 address here too. Anything that is not an IP literal is not public.
bool IsPublicServiceAddress(std::string_view ip);

// Decides whether a resolved address may be connected to.
using AddressPolicy = std::function<bool(std::string_view ip)>;

// Looks a host name up; the addresses come back as IP literals in the resolver's order.
using Resolver =
    std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host)>;

// IsPublicTransferAddress as a policy.
AddressPolicy PublicAddressPolicy();

// The system resolver (http::LookupHost).
Resolver SystemResolver();

}  // namespace zelnor::capabilitycli
