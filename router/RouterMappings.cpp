// SPDX-License-Identifier: MIT
#include "router/RouterMappings.h"

#include <algorithm>

// Add removes any earlier record on the same port before appending, so each port appears at most
// once and Find's first match is the only one. For example, adding port 8080 twice leaves one
// entry, holding the later external port and lease.
void CRouterMappings::Add(const Mapping& mapping)
{
    Remove(mapping.port);
    m_mappings.push_back(mapping);
}

std::optional<CRouterMappings::Mapping> CRouterMappings::Find(std::uint16_t port) const
{
    const auto it = std::find_if(m_mappings.begin(), m_mappings.end(),
                                 [port](const Mapping& mapping) { return mapping.port == port; });
    if (it == m_mappings.end())
        return std::nullopt;
    return *it;
}

void CRouterMappings::Remove(std::uint16_t port)
{
    // Erases every entry on the port. A port that was never recorded leaves the vector unchanged.
    std::erase_if(m_mappings, [port](const Mapping& mapping) { return mapping.port == port; });
}
