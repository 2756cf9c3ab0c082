#pragma once

#include "platform/Service.h"

namespace platform {

// Layers that the program starts before it shows its window, and that every
// connection test prepares on its own thread. Nothing needs starting on Linux;
// a test replaces this service to make a start fail.
class IStartup {
public:
    virtual ~IStartup() = default;
    virtual bool SocketInit() = 0;            // the socket layer of the process or thread
    virtual bool OleInit() = 0;               // the component-object layer
    virtual bool ThreadFrameworkInit() = 0;   // the application framework on a new thread
};

inline IStartup& Startup() { return Service<IStartup>::Get(); }

}  // namespace platform
