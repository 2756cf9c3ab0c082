// SPDX-License-Identifier: MIT
#include "detect/Ipv6Address.h"

#include <algorithm>

using platform::Ipv6;
using platform::Ipv6AddressEntry;
namespace ipv6_flag = platform::ipv6_flag;

Ipv6Kind Ipv6KindOf(const Ipv6& a)
{
    // Ten leading zero bytes are shared by ::, ::1 and the IPv4-mapped prefix, so the test is made
    // once.
    const bool zeroTen = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; });
    // For example, ::1 has bytes 0 to 14 zero and byte 15 equal to 1; ::2 falls to Other.
    if (zeroTen && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0)
        return a[15] == 0 ? Ipv6Kind::Unspecified : a[15] == 1 ? Ipv6Kind::Loopback : Ipv6Kind::Other;
    if (zeroTen && a[10] == 0xff && a[11] == 0xff)
        return Ipv6Kind::Ipv4Mapped;
    if (a[0] == 0xff)
        return Ipv6Kind::Multicast;
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)
        return Ipv6Kind::LinkLocal;
    if ((a[0] & 0xfe) == 0xfc)
        return Ipv6Kind::UniqueLocal;
    // 2001:db8::/32, 2001::/32 and 2002::/16 all lie inside 2000::/3, so they are tested before
    // the Global check would take them.
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8)
        return Ipv6Kind::Documentation;
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x00)
        return Ipv6Kind::Teredo;
    if (a[0] == 0x20 && a[1] == 0x02)
        return Ipv6Kind::SixToFour;
    // First byte 0x20 to 0x3F.
    if ((a[0] & 0xe0) == 0x20)
        return Ipv6Kind::Global;
    return Ipv6Kind::Other;
}

Ipv6Class ClassifyIpv6(const Ipv6AddressEntry& entry, bool acceptDocumentation)
{
    Ipv6Class result;
    result.kind = Ipv6KindOf(entry.address);
    result.global =
        result.kind == Ipv6Kind::Global || (acceptDocumentation && result.kind == Ipv6Kind::Documentation);
    result.temporary = (entry.flags & ipv6_flag::kTemporary) != 0;
    // The kernel keeps the tentative flag on an address whose detection failed.
    if (entry.flags & ipv6_flag::kDadFailed)
        result.state = Ipv6State::DadFailed;
    else if (entry.flags & ipv6_flag::kTentative)
        result.state = Ipv6State::Tentative;
    else if ((entry.flags & ipv6_flag::kDeprecated) || entry.preferredLifetime == 0u)
        result.state = Ipv6State::Deprecated;
    // Without any of these flags and with a nonzero preferred lifetime, the state stays Usable.
    return result;
}

Ipv6ServerChoice ChooseServerAddress(const std::vector<Ipv6AddressEntry>& addresses,
                                     const std::optional<Ipv6>& preferredSource, bool acceptDocumentation)
{
    Ipv6ServerChoice choice;
    // An empty list keeps the default reason NoAddress.
    if (addresses.empty())
        return choice;

    // Lower is better: a permanent or temporary-managing address, then the
    // kernel's own choice of source.
    auto rank = [&](const Ipv6AddressEntry& entry) {
        const bool stableKind = (entry.flags & (ipv6_flag::kPermanent | ipv6_flag::kManageTempAddr)) != 0;
        const bool source = preferredSource && *preferredSource == entry.address;
        // Ranks run 0 to 3: a stable-kind preferred source is 0, another stable-kind address 1,
        // any other preferred source 2, anything else 3, so the address kind outweighs the
        // kernel's preference.
        return (stableKind ? 0 : 2) + (source ? 0 : 1);
    };

    bool stableGlobal = false, tentative = false, deprecated = false, temporaryGlobal = false;
    const Ipv6AddressEntry* best = nullptr;
    for (const Ipv6AddressEntry& entry : addresses) {
        const Ipv6Class cls = ClassifyIpv6(entry, acceptDocumentation);
        if (!cls.global)
            continue;
        // Temporary addresses are never chosen; only the usable ones are listed.
        if (cls.temporary) {
            temporaryGlobal = true;
            if (cls.state == Ipv6State::Usable)
                choice.temporary.push_back(entry);
            continue;
        }
        stableGlobal = true;
        tentative = tentative || cls.state == Ipv6State::Tentative;
        deprecated = deprecated || cls.state == Ipv6State::Deprecated;
        // The strict comparison keeps the earliest of equally ranked addresses, which follows the
        // kernel's order.
        if (cls.state == Ipv6State::Usable && (!best || rank(entry) < rank(*best)))
            best = &entry;
    }

    if (best) {
        choice.chosen = *best;
        choice.reason = Ipv6NoAddress::None;
    } else if (stableGlobal) {
        // Stable global addresses existed but none was usable: Tentative wins over Deprecated, and
        // DadFailed is what is left when neither applies.
        choice.reason = tentative    ? Ipv6NoAddress::Tentative
                        : deprecated ? Ipv6NoAddress::Deprecated
                                     : Ipv6NoAddress::DadFailed;
    } else {
        choice.reason = temporaryGlobal ? Ipv6NoAddress::OnlyTemporary : Ipv6NoAddress::NoGlobal;
    }
    return choice;
}

Ipv6ServerAddress FindIpv6ServerAddress(const Ipv6& destination, bool acceptDocumentation)
{
    Ipv6ServerAddress result;
    std::vector<Ipv6AddressEntry> all;
    // The address list is not read when the route lookup fails, and read stays false with the
    // error that either call set.
    if (!platform::Ipv6Addresses().Route(destination, result.route, result.error) ||
        !platform::Ipv6Addresses().Addresses(all, result.error))
        return result;
    result.read = true;

    std::vector<Ipv6AddressEntry> routed;
    for (const Ipv6AddressEntry& entry : all) {
        // Only addresses on the interface the route leaves through are candidates.
        if (entry.interfaceIndex == result.route.interfaceIndex)
            routed.push_back(entry);
    }
    result.choice = ChooseServerAddress(routed, result.route.preferredSource, acceptDocumentation);
    return result;
}
