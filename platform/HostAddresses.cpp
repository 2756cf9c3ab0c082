// SPDX-License-Identifier: MIT
#include "platform/HostAddresses.h"

#include <arpa/inet.h>
#include <fstream>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sstream>
#include <unistd.h>

namespace platform {

std::string AddressText(Ipv4 address)
{
    in_addr in{};
    in.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

std::optional<Ipv4> ParseAddressText(const char* text)
{
    const in_addr_t value = inet_addr(text);
    if (value == INADDR_NONE)
        return std::nullopt;
    return value;
}

std::optional<Ipv4> ParseDottedQuad(std::string_view text)
{
    std::uint32_t host = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.')
                return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
            value = value * 10 + static_cast<unsigned>(text[digits++] - '0');
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text.front() == '0'))
            return std::nullopt;
        text.remove_prefix(digits);
        host = host << 8 | value;
    }
    if (!text.empty())
        return std::nullopt;
    return htonl(host);
}

bool IsSpecialPurposeAddress(Ipv4 address)
{
    const std::uint32_t host = ntohl(address);
    const std::uint32_t first = host >> 24;
    return first == 0 || first == 127 || (host >> 16) == 0xA9FE || first >= 224;
}

std::optional<DefaultRoute> ParseDefaultRoute(std::string_view procNetRoute)
{
    std::optional<DefaultRoute> best;
    unsigned long bestMetric = 0;
    std::istringstream table{std::string(procNetRoute)};
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refCount, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask))
            continue;
        try {
            std::size_t used = 0;
            // The kernel prints each address as the hex of its network-order word.
            const unsigned long dest = std::stoul(destination, &used, 16);
            const unsigned long netmask = std::stoul(mask, &used, 16);
            const unsigned long routeFlags = std::stoul(flags, &used, 16);
            const unsigned long via = std::stoul(gateway, &used, 16);
            const unsigned long routeMetric = std::stoul(metric, &used, 10);
            if (dest != 0 || netmask != 0 || !(routeFlags & RTF_UP))
                continue;
            if (!best || routeMetric < bestMetric) {
                best = DefaultRoute{name, static_cast<Ipv4>(via)};
                bestMetric = routeMetric;
            }
        } catch (const std::exception&) {
            continue;
        }
    }
    return best;
}

std::vector<Ipv4> OrderOwnAddresses(const std::vector<InterfaceAddress>& interfaces,
                                    const std::optional<DefaultRoute>& route)
{
    // The address the default route leaves from: the route's interface's address on
    // the gateway's network, else that interface's first address.
    std::optional<std::size_t> leaving;
    if (route) {
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            const InterfaceAddress& entry = interfaces[i];
            if (entry.interfaceName != route->interfaceName)
                continue;
            const bool onGatewayNet =
                route->gateway != 0 && (entry.address & entry.netmask) == (route->gateway & entry.netmask);
            if (onGatewayNet) {
                leaving = i;
                break;
            }
            if (!leaving)
                leaving = i;
        }
    }

    std::vector<Ipv4> out;
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        if (i != leaving)
            out.push_back(interfaces[i].address);
    }
    if (leaving)
        out.push_back(interfaces[*leaving].address);
    if (out.empty())
        out.push_back(htonl(INADDR_LOOPBACK));
    return out;
}

namespace {

struct IfAddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

class CLinuxHostAddresses final : public IHostAddresses {
public:
    bool HostName(std::string& name) override
    {
        char buffer[128] = {};
        if (gethostname(buffer, sizeof buffer) != 0)
            return false;
        buffer[sizeof buffer - 1] = '\0';
        name = buffer;
        return true;
    }

    bool Addresses(const std::string&, std::vector<Ipv4>& addresses) override
    {
        ifaddrs* raw = nullptr;
        if (getifaddrs(&raw) != 0)
            return false;
        const std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);

        std::vector<InterfaceAddress> interfaces;
        for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
                continue;
            if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
                continue;
            InterfaceAddress item;
            item.interfaceName = entry->ifa_name ? entry->ifa_name : "";
            item.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
            if (entry->ifa_netmask)
                item.netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
            interfaces.push_back(std::move(item));
        }

        std::ifstream file("/proc/net/route");
        std::ostringstream table;
        table << file.rdbuf();
        addresses = OrderOwnAddresses(interfaces, ParseDefaultRoute(table.str()));
        return !addresses.empty();
    }
};

}  // namespace

template <>
IHostAddresses& Service<IHostAddresses>::Real()
{
    static CLinuxHostAddresses* const real = new CLinuxHostAddresses;
    return *real;
}

}  // namespace platform
