// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Service.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The name service for other hosts (getaddrinfo, IPv4 only).
class IHostResolver {
public:
    virtual ~IHostResolver() = default;
    // The host's IPv4 addresses in network byte order, in the resolver's order;
    // empty when the name does not resolve.
    virtual std::vector<std::uint32_t> Resolve(const std::string& host) = 0;
};

inline IHostResolver& HostResolver() { return Service<IHostResolver>::Get(); }

}  // namespace platform
