// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Ipv6Addresses.h"

#include <optional>
#include <string>
#include <vector>

// What kind of address an IPv6 address is, by its prefix.
enum class Ipv6Kind {
    Unspecified,    // ::
    Loopback,       // ::1
    Ipv4Mapped,     // ::ffff:0:0/96
    LinkLocal,      // fe80::/10
    UniqueLocal,    // fc00::/7
    Multicast,      // ff00::/8
    Teredo,         // 2001::/32
    SixToFour,      // 2002::/16
    Documentation,  // 2001:db8::/32
    Global,         // the rest of 2000::/3
    Other,          // outside 2000::/3 and the ranges above
};

// Whether an address can be used as it stands, by its flags and lifetime.
enum class Ipv6State {
    Usable,
    Deprecated,  // still works, but no new connection should start from it
    Tentative,   // duplicate address detection has not finished
    DadFailed,   // another host on the link has the address
};

struct Ipv6Class {
    Ipv6Kind kind = Ipv6Kind::Other;
    Ipv6State state = Ipv6State::Usable;
    bool temporary = false;  // a privacy address, replaced every few hours
    // Reachable from the Internet by its prefix: Global, and Documentation when
    // the caller accepts it (the tests' networks use 2001:db8::/32).
    bool global = false;
};

// The kind of an address by its prefix alone.
Ipv6Kind Ipv6KindOf(const platform::Ipv6& address);

// The class of one address of the computer: its kind, and its state from the
// kernel's flags (ipv6_flag) and its preferred lifetime (0 is deprecated).
Ipv6Class ClassifyIpv6(const platform::Ipv6AddressEntry& entry, bool acceptDocumentation);

// Why no address can be offered to a server.
enum class Ipv6NoAddress {
    None,            // an address was chosen
    NoAddress,       // the interface has no IPv6 address at all
    NoGlobal,        // only link-local, unique-local, tunnel or other non-global addresses
    OnlyTemporary,   // the global addresses are all temporary (privacy) ones
    Deprecated,      // the stable global addresses are all deprecated
    Tentative,       // the stable global addresses are still being checked for duplicates
    DadFailed,       // the stable global addresses are all duplicates of another host's
};

struct Ipv6ServerChoice {
    std::optional<platform::Ipv6AddressEntry> chosen;
    Ipv6NoAddress reason = Ipv6NoAddress::NoAddress;
    // The usable temporary global addresses, listed apart: outgoing connections
    // leave from them, but they change too often to offer a server on.
    std::vector<platform::Ipv6AddressEntry> temporary;
};

// The stable, usable, not deprecated global address of `addresses` (those of the
// routed interface) to offer a server on: a permanent or temporary-managing one
// before others, then the kernel's preferred source, then the first in the
// kernel's order. When none fits, `reason` tells why.
Ipv6ServerChoice ChooseServerAddress(const std::vector<platform::Ipv6AddressEntry>& addresses,
                                     const std::optional<platform::Ipv6>& preferredSource, bool acceptDocumentation);

// The choice made on this computer's addresses of the interface that the kernel
// routes `destination` through.
struct Ipv6ServerAddress {
    bool read = false;  // false: the addresses or the route could not be read
    std::string error;  // why, when read is false
    platform::Ipv6Route route;
    Ipv6ServerChoice choice;
};

Ipv6ServerAddress FindIpv6ServerAddress(const platform::Ipv6& destination, bool acceptDocumentation);
