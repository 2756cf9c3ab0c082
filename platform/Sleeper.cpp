#include "platform/Sleeper.h"

#include <thread>

namespace platform {
namespace {

class CThreadSleeper final : public ISleeper {
public:
    void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

template <>
ISleeper& Service<ISleeper>::Real()
{
    static CThreadSleeper* const real = new CThreadSleeper;
    return *real;
}

}  // namespace platform
