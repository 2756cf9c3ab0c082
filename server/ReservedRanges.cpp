// SPDX-License-Identifier: MIT
#include "server/ReservedRanges.h"

#include "server/IpNetwork.h"

#include <vector>

namespace server {

namespace {

struct Range {
    CIpNetwork network;
    const char* name;
};

// The parse result is dereferenced unchecked, so every literal passed here must be a valid
// network.
Range Make(const char* network, const char* name)
{
    return Range{*CIpNetwork::Parse(network), name};
}

// IANA IPv4 Special-Purpose Address Registry, with multicast; the most
// specific range first.
const std::vector<Range>& V4Ranges()
{
    static const std::vector<Range> ranges = {
        Make("0.0.0.0/8", "this-network"),
        Make("10.0.0.0/8", "private-use"),
        Make("100.64.0.0/10", "shared-address-space (carrier NAT)"),
        Make("127.0.0.0/8", "loopback"),
        Make("169.254.0.0/16", "link-local"),
        Make("172.16.0.0/12", "private-use"),
        Make("192.0.0.0/24", "ietf-protocol-assignments"),
        Make("192.0.2.0/24", "documentation"),
        Make("192.31.196.0/24", "as112"),
        Make("192.52.193.0/24", "amt"),
        Make("192.88.99.0/24", "6to4-relay-anycast"),
        Make("192.168.0.0/16", "private-use"),
        Make("192.175.48.0/24", "direct-delegation-as112"),
        Make("198.18.0.0/15", "benchmarking"),
        Make("198.51.100.0/24", "documentation"),
        Make("203.0.113.0/24", "documentation"),
        Make("224.0.0.0/4", "multicast"),
        Make("255.255.255.255/32", "limited-broadcast"),
        Make("240.0.0.0/4", "reserved"),
    };
    return ranges;
}

// IANA IPv6 Special-Purpose Address Registry, multicast, link-local and
// unique-local; the ranges that carry an IPv4 address are judged apart.
const std::vector<Range>& V6Ranges()
{
    // 2001::/23 also covers Teredo's 2001::/32. SpecialPurposeRange tests embedded IPv4 first,
    // though, so a Teredo address never reaches this list, and neither does 64:ff9b::/96.
    static const std::vector<Range> ranges = {
        Make("::/128", "unspecified"),
        Make("::1/128", "loopback"),
        Make("64:ff9b:1::/48", "local-use-translation"),
        Make("100::/64", "discard-only"),
        Make("100:0:0:1::/64", "dummy-prefix"),
        Make("2001::/23", "ietf-protocol-assignments"),
        Make("2001:db8::/32", "documentation"),
        Make("2620:4f:8000::/48", "direct-delegation-as112"),
        Make("3fff::/20", "documentation"),
        Make("5f00::/16", "srv6-sids"),
        Make("fc00::/7", "unique-local"),
        Make("fe80::/10", "link-local"),
        Make("ff00::/8", "multicast"),
    };
    return ranges;
}

// The networks named here, made on first use (no order of static initialisation to mind).
struct Networks {
    CIpNetwork nat64 = *CIpNetwork::Parse("64:ff9b::/96");
    CIpNetwork sixToFour = *CIpNetwork::Parse("2002::/16");
    CIpNetwork teredo = *CIpNetwork::Parse("2001::/32");
    // Used only after the list has found nothing, to name all of IPv6 outside 2000::/3.
    CIpNetwork globalUnicast = *CIpNetwork::Parse("2000::/3");
};

const Networks& Named()
{
    static const Networks networks;
    return networks;
}

std::optional<std::string> Find(const std::vector<Range>& ranges, const CIpAddress& address)
{
    for (const Range& range : ranges)
        if (range.network.Contains(address))
            return range.network.ToString() + ' ' + range.name;
    return std::nullopt;
}

// The network that carries an IPv4 address, for the range's name.
const CIpNetwork* Carrier(const CIpAddress& address)
{
    // The same three networks that EmbeddedIPv4 tests. Whenever EmbeddedIPv4 returns an address,
    // one of them contains it, so the result is not null there.
    for (const CIpNetwork* network : {&Named().nat64, &Named().sixToFour, &Named().teredo})
        if (network->Contains(address))
            return network;
    return nullptr;
}

// Reads four bytes big-endian into a host-order value for FromV4: bytes 10, 0, 0, 1 give
// 0x0A000001.
std::uint32_t Word(const CIpAddress::Bytes& bytes, int first)
{
    return (std::uint32_t{bytes[first]} << 24) | (std::uint32_t{bytes[first + 1]} << 16) |
           (std::uint32_t{bytes[first + 2]} << 8) | std::uint32_t{bytes[first + 3]};
}

}  // namespace

std::optional<CIpAddress> EmbeddedIPv4(const CIpAddress& address)
{
    // An IPv4 address carries nothing. Teredo stores the client's outside address with every bit
    // flipped, so ~ restores it.
    if (address.IsV4())
        return std::nullopt;
    const CIpAddress::Bytes& bytes = address.Raw();
    if (Named().nat64.Contains(address))
        return CIpAddress::FromV4(Word(bytes, 12));
    if (Named().sixToFour.Contains(address))
        return CIpAddress::FromV4(Word(bytes, 2));
    if (Named().teredo.Contains(address))
        return CIpAddress::FromV4(~Word(bytes, 12));
    return std::nullopt;
}

std::optional<std::string> SpecialPurposeRange(const CIpAddress& given)
{
    const CIpAddress address = given.Unmapped();
    if (address.IsV4())
        return Find(V4Ranges(), address);
    // A carrier address is judged only by its IPv4 address. If that address is public, the result
    // is nothing, even though a Teredo address lies inside the listed 2001::/23.
    if (const std::optional<CIpAddress> inner = EmbeddedIPv4(address)) {
        if (const std::optional<std::string> range = Find(V4Ranges(), *inner))
            return Carrier(address)->ToString() + " of " + *range;
        return std::nullopt;
    }
    if (std::optional<std::string> range = Find(V6Ranges(), address))
        return range;
    // Any IPv6 address that no list entry names and that lies outside 2000::/3 is still reported
    // as special-purpose.
    if (!Named().globalUnicast.Contains(address))
        return "outside 2000::/3 global unicast";
    return std::nullopt;
}

bool IsThisHost(const CIpAddress& given)
{
    // Built on the first call from these literals, which must all parse.
    static const CIpNetwork thisHost[] = {
        *CIpNetwork::Parse("0.0.0.0/8"), *CIpNetwork::Parse("127.0.0.0/8"),
        *CIpNetwork::Parse("::/128"), *CIpNetwork::Parse("::1/128")};
    const CIpAddress address = given.Unmapped();
    const std::optional<CIpAddress> inner = EmbeddedIPv4(address);
    for (const CIpNetwork& network : thisHost)
        if (network.Contains(address) || (inner && network.Contains(*inner)))
            return true;
    return false;
}

}  // namespace server
