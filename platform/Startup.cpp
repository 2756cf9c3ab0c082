#include "platform/Startup.h"

#include <csignal>

namespace platform {
namespace {

class CLinuxStartup final : public IStartup {
public:
    bool SocketInit() override
    {
        // A peer that closes early must not end the process with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }
    bool OleInit() override { return true; }
    bool ThreadFrameworkInit() override { return true; }
};

}  // namespace

template <>
IStartup& Service<IStartup>::Real()
{
    static CLinuxStartup* const real = new CLinuxStartup;
    return *real;
}

}  // namespace platform
