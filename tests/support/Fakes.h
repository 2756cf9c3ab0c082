// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Clock.h"

#include <ctime>

namespace testing_support {

// A clock that stands still at a chosen local time.
class FakeClock final : public platform::IClock {
public:
    std::time_t Now() override { return now; }
    std::tm LocalTime(std::time_t) override { return local; }

    std::time_t now = 1700000000;
    std::tm local{.tm_sec = 3, .tm_min = 5, .tm_hour = 9, .tm_mday = 1, .tm_mon = 0, .tm_year = 126};
};

}  // namespace testing_support
