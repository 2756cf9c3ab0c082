// SPDX-License-Identifier: MIT
#pragma once

#include "log/Advice.h"
#include "log/LogColor.h"
#include "log/LogKind.h"

#include <string>

// Where the engine's log lines go: the window's log list, velmora-cli's printer,
// a test's record. Each line arrives finished (time stamp and all), as code page
// 950 bytes with its colour and kind, in the order it was written.
class ILogSink {
public:
    virtual ~ILogSink() = default;
    virtual void AddLogLine(const std::string& text, LogColor color, LogKind kind) = 0;
    // Advice comes typed, in its place among the lines; the sink words it for
    // its face (WriteAdvice) into lines of its own.
    virtual void AddAdvice(const CAdvice& advice) = 0;
};
