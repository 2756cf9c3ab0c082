// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Service.h"

#include <chrono>

namespace platform {

// Pauses of the calling thread.
class ISleeper {
public:
    virtual ~ISleeper() = default;
    virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

inline ISleeper& Sleeper() { return Service<ISleeper>::Get(); }

}  // namespace platform
