// SPDX-License-Identifier: MIT
#pragma once

#include "platform/RouterClient.h"

#include <cstdint>
#include <optional>
#include <vector>

// A mapping that Velmora forgets to remove (the program is killed) expires
// after this lease; the window renews it at half that.
inline constexpr std::uint32_t kRouterLeaseSeconds = 3600;

// The TCP mappings that this window opened on the router, so that it removes
// only its own, renews their leases and removes them all when it closes.
class CRouterMappings {
public:
    struct Mapping {
        platform::RouterProtocol protocol;
        std::uint16_t port;          // the test port, the internal side
        std::uint16_t externalPort;  // what the router opened (NAT-PMP may pick another)
        std::uint32_t leaseSeconds;  // 0: permanent
    };

    // Records a mapping; a second one on the same port replaces the first.
    void Add(const Mapping& mapping);
    std::optional<Mapping> Find(std::uint16_t port) const;
    void Remove(std::uint16_t port);
    const std::vector<Mapping>& All() const { return m_mappings; }

private:
    std::vector<Mapping> m_mappings;
};
