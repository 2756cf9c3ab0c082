// SPDX-License-Identifier: MIT
// Reads this computer's IPv6 addresses and routes over rtnetlink and prints them,
// so that a test can run the real reader inside a network namespace of its own:
//   address <index> <name> <address>/<prefix> flags <hex> preferred <s|-> valid <s|->
//   addresses-error <text>
//   route <destination> <index> <name> source <address|-> gateway <address|->
//   route-error <destination> <text>
//   choice <destination> <address|-> reason <number> temporary <address> ...
// for each destination named on the command line; documentation addresses count
// as global.
#include "detect/Ipv6Address.h"
#include "platform/Ipv6Addresses.h"

#include <cstdio>
#include <string>

namespace {

std::string Lifetime(const std::optional<std::uint32_t>& seconds)
{
    return seconds ? std::to_string(*seconds) : std::string("-");
}

std::string Text(const std::optional<platform::Ipv6>& address)
{
    return address ? platform::Ipv6Text(*address) : std::string("-");
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<platform::Ipv6AddressEntry> addresses;
    std::string error;
    if (platform::Ipv6Addresses().Addresses(addresses, error)) {
        for (const platform::Ipv6AddressEntry& entry : addresses)
            std::printf("address %u %s %s/%u flags %x preferred %s valid %s\n", entry.interfaceIndex,
                        entry.interfaceName.c_str(), platform::Ipv6Text(entry.address).c_str(),
                        static_cast<unsigned>(entry.prefixLength), entry.flags,
                        Lifetime(entry.preferredLifetime).c_str(), Lifetime(entry.validLifetime).c_str());
    } else {
        std::printf("addresses-error %s\n", error.c_str());
    }

    for (int i = 1; i < argc; ++i) {
        const std::optional<platform::Ipv6> destination = platform::ParseIpv6Text(argv[i]);
        if (!destination) {
            std::fprintf(stderr, "not an IPv6 address: %s\n", argv[i]);
            return 2;
        }
        platform::Ipv6Route route;
        if (platform::Ipv6Addresses().Route(*destination, route, error))
            std::printf("route %s %u %s source %s gateway %s\n", argv[i], route.interfaceIndex,
                        route.interfaceName.c_str(), Text(route.preferredSource).c_str(), Text(route.gateway).c_str());
        else
            std::printf("route-error %s %s\n", argv[i], error.c_str());

        const Ipv6ServerAddress found = FindIpv6ServerAddress(*destination, true);
        if (!found.read)
            continue;
        std::printf("choice %s %s reason %d temporary", argv[i],
                    found.choice.chosen ? platform::Ipv6Text(found.choice.chosen->address).c_str() : "-",
                    static_cast<int>(found.choice.reason));
        for (const platform::Ipv6AddressEntry& entry : found.choice.temporary)
            std::printf(" %s", platform::Ipv6Text(entry.address).c_str());
        std::printf("\n");
    }
    return 0;
}
