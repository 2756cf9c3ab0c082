// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Service.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// An IPv4 address in network byte order, as the socket library holds it.
using Ipv4 = std::uint32_t;

// This computer's name and its own IPv4 addresses. The program asks for the name
// first, then for the addresses under that name.
class IHostAddresses {
public:
    virtual ~IHostAddresses() = default;
    // The host name, at most 127 bytes; false when it cannot be read.
    virtual bool HostName(std::string& name) = 0;
    // The addresses of this computer, known under `name`; false when there are none.
    // Resolving the name itself gives 127.0.1.1 on Debian, so the list comes from
    // the interfaces that are up (loopback left out), with the address that the
    // default route leaves from last, or 127.0.0.1 alone when no other one exists.
    virtual bool Addresses(const std::string& name, std::vector<Ipv4>& addresses) = 0;
};

inline IHostAddresses& HostAddresses() { return Service<IHostAddresses>::Get(); }

// Dotted-decimal text of an address, as the socket library writes it.
std::string AddressText(Ipv4 address);

// The socket library's reading of an address text (inet_addr): one to four parts,
// decimal, octal or hex; nullopt where it answers INADDR_NONE, which includes
// 255.255.255.255 itself.
std::optional<Ipv4> ParseAddressText(const char* text);

// A canonical dotted quad: four decimal numbers 0-255 separated by dots, nothing
// else (no sign, blank, leading zero, shorthand, octal or hex form); nullopt for
// any other text.
std::optional<Ipv4> ParseDottedQuad(std::string_view text);

// Addresses that stand for no host on the Internet and that a connection test
// must not reach: "this network" 0/8, loopback 127/8, link-local 169.254/16,
// multicast 224/4 and the reserved 240/4 with the broadcast address.
bool IsSpecialPurposeAddress(Ipv4 address);

struct DefaultRoute {
    std::string interfaceName;
    Ipv4 gateway = 0;  // 0 for a route without a gateway (point-to-point)
};

// The default route with the lowest metric among the routes in the text of
// /proc/net/route; nullopt when the table holds none that is up.
std::optional<DefaultRoute> ParseDefaultRoute(std::string_view procNetRoute);

struct InterfaceAddress {
    std::string interfaceName;
    Ipv4 address = 0;
    Ipv4 netmask = 0;
};

// The list that Addresses() answers with, from the IPv4 addresses of the
// interfaces that are up and not loopback, in the system's order.
std::vector<Ipv4> OrderOwnAddresses(const std::vector<InterfaceAddress>& interfaces,
                                    const std::optional<DefaultRoute>& route);

}  // namespace platform
