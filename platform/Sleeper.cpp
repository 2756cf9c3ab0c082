// SPDX-License-Identifier: MIT
#include "platform/Sleeper.h"

#include "platform/Cancellation.h"

#include <algorithm>
#include <thread>

namespace platform {
namespace {

class CThreadSleeper final : public ISleeper {
public:
    // In slices, so that a cancelled run does not sit out its pause.
    void Sleep(std::chrono::milliseconds duration) override
    {
        const auto end = std::chrono::steady_clock::now() + duration;
        for (auto now = std::chrono::steady_clock::now(); now < end && !CancelRequested();
             now = std::chrono::steady_clock::now())
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kCancelSlice));
    }
};

}  // namespace

template <>
ISleeper& Service<ISleeper>::Real()
{
    static CThreadSleeper* const real = new CThreadSleeper;
    return *real;
}

}  // namespace platform
