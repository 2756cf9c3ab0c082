// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Service.h"

#include <ctime>

namespace platform {

// The calendar clock: the log's time stamps and the time-reply server's answer.
class IClock {
public:
    virtual ~IClock() = default;
    virtual std::time_t Now() = 0;
    virtual std::tm LocalTime(std::time_t t) = 0;
};

inline IClock& Clock() { return Service<IClock>::Get(); }

}  // namespace platform
