// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace server {

// The service's two clocks: the calendar for token expiry, a monotonic clock
// for rate windows. Tests put a clock of their own in place.
class IServerClock {
public:
    virtual ~IServerClock() = default;
    virtual std::int64_t UnixSeconds() = 0;
    virtual std::int64_t MonotonicMs() = 0;
};

}  // namespace server
