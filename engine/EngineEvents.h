// SPDX-License-Identifier: MIT
#pragma once

#include "log/LogSink.h"

#include <cstdint>

struct CEngineFindings;

// What the engine tells its owner, in the order it happens, on the thread that
// runs the engine: its log lines and typed advice (ILogSink), each change of
// its findings, and the one question it asks the user.
class IEngineEvents : public ILogSink {
public:
    // The findings after a change: at each step of a detection run, and at the
    // end of every command.
    virtual void FindingsChanged(const CEngineFindings& findings) = 0;
    // The router takes only permanent leases: whether to open one anyway. Asked
    // only when the settings say PermanentLeases::Ask.
    virtual bool AskPermanentLease(std::uint16_t port) = 0;
};
