// SPDX-License-Identifier: MIT
#include "server/TargetPolicy.h"

#include "server/ReservedRanges.h"

#include <algorithm>
#include <optional>

namespace server {

CTargetPolicy::CTargetPolicy(std::vector<CIpNetwork> allowed, std::vector<CIpNetwork> trustedProxies,
                             std::vector<CIpAddress> ownAddresses)
    : m_allowed(std::move(allowed)), m_trustedProxies(std::move(trustedProxies))
{
    // Own addresses are stored Unmapped() so they compare equal to the unmapped faces in Judge.
    for (const CIpAddress& own : ownAddresses)
        m_ownAddresses.push_back(own.Unmapped());
}

CTargetPolicy::Verdict CTargetPolicy::Judge(const CIpAddress& given) const
{
    const CIpAddress address = given.Unmapped();
    // The address itself and, for NAT64, 6to4 and Teredo, the IPv4 address it carries.
    std::vector<CIpAddress> faces{address};
    if (const std::optional<CIpAddress> inner = EmbeddedIPv4(address))
        faces.push_back(*inner);

    // This test uses the address itself only and comes before every other rule.
    if (IsThisHost(address))
        return {false, "this host (loopback or unspecified)"};
    // Own addresses and trusted proxies are refused before the allowed networks are consulted, so
    // --allow-network cannot admit them. Every face is tested, so an IPv6 address that carries a
    // proxy's IPv4 address is refused too.
    for (const CIpAddress& face : faces) {
        if (std::find(m_ownAddresses.begin(), m_ownAddresses.end(), face) != m_ownAddresses.end())
            return {false, "an address of this service"};
        for (const CIpNetwork& proxy : m_trustedProxies)
            if (proxy.Contains(face))
                return {false, "a trusted proxy"};
    }

    // The address itself decides whether it lies in a special-purpose range. An allowed network
    // may then match either face.
    const std::optional<std::string> range = SpecialPurposeRange(address);
    if (!range)
        return {true, {}};
    for (const CIpNetwork& network : m_allowed)
        for (const CIpAddress& face : faces)
            if (network.Contains(face))
                return {true, {}};
    return {false, "special-purpose range " + *range};
}

}  // namespace server
