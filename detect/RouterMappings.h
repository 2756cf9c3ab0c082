#pragma once

#include "platform/RouterClient.h"

#include <cstdint>
#include <optional>
#include <vector>

// The TCP mappings that this window opened on the router, so that it removes
// only its own and removes them all when it closes.
class CRouterMappings {
public:
    struct Mapping {
        platform::RouterProtocol protocol;
        std::uint16_t port;  // the test port (UPnP maps the same port outside)
    };

    // Records a mapping; a second one on the same port replaces the first.
    void Add(platform::RouterProtocol protocol, std::uint16_t port);
    std::optional<Mapping> Find(std::uint16_t port) const;
    void Remove(std::uint16_t port);
    const std::vector<Mapping>& All() const { return m_mappings; }

private:
    std::vector<Mapping> m_mappings;
};
