// SPDX-License-Identifier: MIT
#pragma once

#include "server/ServerClock.h"

namespace server {

// The system's real-time and monotonic clocks.
class CSystemClock final : public IServerClock {
public:
    std::int64_t UnixSeconds() override;
    std::int64_t MonotonicMs() override;
};

}  // namespace server
