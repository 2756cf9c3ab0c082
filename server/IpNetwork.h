// SPDX-License-Identifier: MIT
#pragma once

#include "server/IpAddress.h"

#include <optional>
#include <string>
#include <string_view>

namespace server {

// An address prefix such as 198.51.100.0/24 or 2001:db8::/32. An IPv4 network
// holds IPv4 addresses only, an IPv6 network IPv6 addresses only: compare
// Unmapped() addresses.
class CIpNetwork {
public:
    CIpNetwork() = default;
    // The bits of `address` past `prefixLength` are cleared.
    CIpNetwork(const CIpAddress& address, int prefixLength);

    // "ADDRESS/LENGTH", or a bare address as a network of that one address. An
    // IPv4-mapped IPv6 text stands for its IPv4 address (and a prefix of 96 or
    // more for the matching IPv4 prefix).
    static std::optional<CIpNetwork> Parse(std::string_view text);

    bool Contains(const CIpAddress& address) const;
    const CIpAddress& Address() const { return m_address; }
    int PrefixLength() const { return m_prefixLength; }
    std::string ToString() const;

    bool operator==(const CIpNetwork& other) const = default;

private:
    CIpAddress m_address;
    int m_prefixLength = 32;
};

}  // namespace server
