// SPDX-License-Identifier: MIT
#include "platform/Clock.h"

namespace platform {
namespace {

class CSystemClock final : public IClock {
public:
    std::time_t Now() override { return std::time(nullptr); }
    std::tm LocalTime(std::time_t t) override
    {
        std::tm out{};
        // localtime_r fills this tm instead of a shared static one, so concurrent calls do not
        // clash.
        localtime_r(&t, &out);
        return out;
    }
};

}  // namespace

template <>
IClock& Service<IClock>::Real()
{
    // It is never deleted, so it stays usable while statics are destroyed.
    static CSystemClock* const real = new CSystemClock;
    return *real;
}

}  // namespace platform
