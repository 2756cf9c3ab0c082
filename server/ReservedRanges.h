// SPDX-License-Identifier: MIT
#pragma once

#include "server/IpAddress.h"

#include <optional>
#include <string>

namespace server {

// The IPv4 address that an IPv6 address carries: the last 32 bits of NAT64's
// 64:ff9b::/96, bits 16-47 of 6to4's 2002::/16, and the inverted last 32 bits
// (the client's outside address) of Teredo's 2001::/32. Nothing for any other
// address.
std::optional<CIpAddress> EmbeddedIPv4(const CIpAddress& address);

// The special-purpose range (IANA's IPv4 and IPv6 special-purpose registries,
// multicast, and for IPv6 everything outside global unicast 2000::/3) that holds
// `address`, as "NETWORK NAME", or nothing for an address that can be reached
// on the Internet. IPv4-mapped addresses are judged as IPv4; NAT64, 6to4 and
// Teredo addresses by the IPv4 address they carry ("2002::/16 6to4 of
// 10.0.0.0/8 private-use").
std::optional<std::string> SpecialPurposeRange(const CIpAddress& address);

// Loopback, the unspecified address and "this network" (0.0.0.0/8): a
// connection to any of them stays on this host. Judged like
// SpecialPurposeRange, embedded IPv4 addresses included.
bool IsThisHost(const CIpAddress& address);

}  // namespace server
