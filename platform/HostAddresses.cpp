// SPDX-License-Identifier: MIT
#include "platform/HostAddresses.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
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
        // Reads at most four digits, so a fourth digit is seen and rejected rather than left over
        // for the dot check.
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
            value = value * 10 + static_cast<unsigned>(text[digits++] - '0');
        // Rejects an empty part, four digits, a value over 255 and a leading zero such as 010 or
        // 00; a lone 0 passes.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text.front() == '0'))
            return std::nullopt;
        text.remove_prefix(digits);
        host = host << 8 | value;
    }
    // Anything after the fourth part, such as a trailing dot or blank, fails the parse.
    if (!text.empty())
        return std::nullopt;
    return htonl(host);
}

bool IsSpecialPurposeAddress(Ipv4 address)
{
    // Compared in host order: 169.254.x.x gives host >> 16 == 0xA9FE, and first >= 224 covers
    // 224/4, 240/4 and 255.255.255.255.
    const std::uint32_t host = ntohl(address);
    const std::uint32_t first = host >> 24;
    return first == 0 || first == 127 || (host >> 16) == 0xA9FE || first >= 224;
}

namespace {

// The table is read without iostreams: their first use builds the C++ locale's
// facets, which costs velmora-cli a quarter of its start-up memory beyond the
// Qt Core program it is measured against (docs/PERFORMANCE.md, section 6). The
// reading stays the one of `>>` and std::stoul: fields split at the "C"
// locale's white space, numbers as strtoul reads them up to the first byte that
// is no digit, a line skipped when a number is missing or out of range.
constexpr std::string_view kBlanks = " \t\n\v\f\r";

// Splits off the next blank-separated field of `line`; false when none is left.
bool NextField(std::string_view& line, std::string_view& field)
{
    // A field ends at the next blank or at the end of the line, and line keeps the rest for the
    // next call.
    const std::size_t start = line.find_first_not_of(kBlanks);
    if (start == std::string_view::npos)
        return false;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find_first_of(kBlanks), line.size());
    field = line.substr(0, end);
    line.remove_prefix(end);
    return true;
}

std::optional<unsigned long> ParseNumber(std::string_view field, int base)
{
    const std::string text(field);  // strtoul stops at a NUL byte, as std::stoul does
    char* end = nullptr;
    // errno is cleared so that ERANGE can only come from this call, then restored so the caller's
    // errno is left as it was.
    const int savedErrno = errno;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    const bool outOfRange = errno == ERANGE;
    errno = savedErrno;
    // No digits at all, or a value beyond unsigned long, counts as missing. Text after the digits
    // is ignored, so 1F2x reads as 0x1F2.
    if (end == text.c_str() || outOfRange)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<DefaultRoute> ParseDefaultRoute(std::string_view procNetRoute)
{
    std::optional<DefaultRoute> best;
    unsigned long bestMetric = 0;
    // The first line holds the column titles, so reading starts after its newline; a table without
    // any newline gives nullopt.
    std::size_t lineEnd = procNetRoute.find('\n');  // after the column titles
    // Stops when no newline is left or the last one ends the text, so a trailing newline adds no
    // empty line.
    while (lineEnd != std::string_view::npos && lineEnd + 1 < procNetRoute.size()) {
        const std::size_t lineStart = lineEnd + 1;
        lineEnd = procNetRoute.find('\n', lineStart);
        std::string_view line = procNetRoute.substr(lineStart, lineEnd == std::string_view::npos
                                                                   ? std::string_view::npos
                                                                   : lineEnd - lineStart);
        std::string_view name, destination, gateway, flags, refCount, use, metric, mask;
        if (!NextField(line, name) || !NextField(line, destination) || !NextField(line, gateway) ||
            !NextField(line, flags) || !NextField(line, refCount) || !NextField(line, use) ||
            !NextField(line, metric) || !NextField(line, mask))
            continue;
        // The kernel prints each address as the hex of its network-order word.
        const std::optional<unsigned long> dest = ParseNumber(destination, 16);
        const std::optional<unsigned long> netmask = ParseNumber(mask, 16);
        const std::optional<unsigned long> routeFlags = ParseNumber(flags, 16);
        const std::optional<unsigned long> via = ParseNumber(gateway, 16);
        const std::optional<unsigned long> routeMetric = ParseNumber(metric, 10);
        if (!dest || !netmask || !routeFlags || !via || !routeMetric)
            continue;
        if (*dest != 0 || *netmask != 0 || !(*routeFlags & RTF_UP))
            continue;
        // Only a strictly lower metric wins, so of two default routes with equal metrics the first
        // in the table is kept.
        if (!best || *routeMetric < bestMetric) {
            // The parsed word is already in network order, so it goes into Ipv4 unchanged.
            best = DefaultRoute{std::string(name), static_cast<Ipv4>(*via)};
            bestMetric = *routeMetric;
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
            // The route interface's first address stays the fallback until one on the gateway's
            // net turns up.
            if (!leaving)
                leaving = i;
        }
    }

    std::vector<Ipv4> out;
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        // This compares i against the optional: with no leaving address, every entry is kept in
        // its place.
        if (i != leaving)
            out.push_back(interfaces[i].address);
    }
    // The leaving address goes last: with A and C elsewhere and B on the route's interface, [A, B,
    // C] becomes [A, C, B].
    if (leaving)
        out.push_back(interfaces[*leaving].address);
    if (out.empty())
        out.push_back(htonl(INADDR_LOOPBACK));
    return out;
}

namespace {

// The text of /proc/net/route; empty when it cannot be read.
std::string ReadRouteTable()
{
    std::string table;
    const int fd = open("/proc/net/route", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return table;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // A read cut short by a signal is retried. End of file or any other error ends the table
        // with what was read so far.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        table.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return table;
}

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
        // gethostname may leave a cut name without its NUL, so the last byte is forced to NUL and
        // at most 127 bytes are kept.
        buffer[sizeof buffer - 1] = '\0';
        name = buffer;
        return true;
    }

    bool Addresses(const std::string&, std::vector<Ipv4>& addresses) override
    {
        ifaddrs* raw = nullptr;
        if (getifaddrs(&raw) != 0)
            return false;
        // Owns the list, so it is freed on every return below.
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
            // Without a netmask it stays 0, and a 0 mask lets any nonzero gateway match in
            // OrderOwnAddresses.
            if (entry->ifa_netmask)
                item.netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
            interfaces.push_back(std::move(item));
        }

        addresses = OrderOwnAddresses(interfaces, ParseDefaultRoute(ReadRouteTable()));
        return !addresses.empty();
    }
};

}  // namespace

template <>
IHostAddresses& Service<IHostAddresses>::Real()
{
    // It is never deleted, so it stays usable while statics are destroyed.
    static CLinuxHostAddresses* const real = new CLinuxHostAddresses;
    return *real;
}

}  // namespace platform
