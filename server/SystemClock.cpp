// SPDX-License-Identifier: MIT
#include "server/SystemClock.h"

#include <chrono>

namespace server {

// Wall-clock seconds since the Unix epoch. The value can jump when the system time is set.
std::int64_t CSystemClock::UnixSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Steady milliseconds from an unspecified start, so only the difference between two readings means
// anything.
std::int64_t CSystemClock::MonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace server
