// SPDX-License-Identifier: MIT
#include "server/OwnAddresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <memory>

namespace server {

namespace {

bool Wildcard(const CIpAddress& address)
{
    return address == CIpAddress() || address == CIpAddress::FromV6({});
}

}  // namespace

// Explicit listen addresses are stored unmapped so they compare equal to unmapped targets. Only a
// wildcard listener leads to reading the interfaces.
std::vector<CIpAddress> OwnAddresses(const std::vector<ListenAddress>& listen)
{
    std::vector<CIpAddress> own;
    bool wildcard = false;
    for (const ListenAddress& address : listen) {
        if (Wildcard(address.address))
            wildcard = true;
        else
            own.push_back(address.address.Unmapped());
    }
    if (!wildcard)
        return own;
    ifaddrs* list = nullptr;
    // If the interface list cannot be read, only the explicit addresses are returned.
    if (::getifaddrs(&list) != 0)
        return own;
    // Frees the interface list on every return path below.
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr)
            continue;
        // ifaddrs gives no address length, so one is taken from the family; entries of other
        // families are skipped because FromSockaddr returns nothing for them.
        const socklen_t length = entry->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (const std::optional<CIpAddress> address = CIpAddress::FromSockaddr(entry->ifa_addr, length))
            own.push_back(address->Unmapped());
    }
    return own;
}

}  // namespace server
