// SPDX-License-Identifier: MIT
#include "server/AddressText.h"

#include "server/IpNetwork.h"
#include "server/ReservedRanges.h"

namespace server {

std::string LoggedAddress(const CIpAddress& given, AddressLogging logging)
{
    // Both the log text and the key use the unmapped form, so one client is named the same
    // whichever form its address arrived in.
    const CIpAddress address = given.Unmapped();
    switch (logging) {
    case AddressLogging::Full:
        return address.ToString();
    case AddressLogging::Short:
        // Short keeps only the network prefix: IPv4 /24, IPv6 /48.
        return CIpNetwork(address, address.IsV4() ? 24 : 48).ToString();
    case AddressLogging::None:
        break;
    }
    // None, and any value outside the enum, give "-".
    return "-";
}

std::string ClientKey(const CIpAddress& given)
{
    const CIpAddress address = given.Unmapped();
    if (address.IsV4())
        return address.ToString();
    if (const std::optional<CIpAddress> inner = EmbeddedIPv4(address))
        return inner->ToString();
    // Other IPv6 clients share one key per /64, so every address of one network counts against the
    // same limits.
    return CIpNetwork(address, 64).ToString();
}

}  // namespace server
