// SPDX-License-Identifier: MIT
#pragma once

#include "log/LogSink.h"

class CLogModel;

// Writes the lines into a log model, which keeps at most 251 of them: a write
// first drops the oldest line when more than 250 are held.
class CLogModelSink : public ILogSink {
public:
    explicit CLogModelSink(CLogModel& model) : m_model(model) {}
    void AddLogLine(const std::string& text, LogColor color, LogKind kind) override
    {
        Append(m_model, text, color, kind);
    }

    // Appends one line under that bound; returns its index, or a negative value
    // when the model could not store it.
    static int Append(CLogModel& model, const std::string& text, LogColor color, LogKind kind);

private:
    CLogModel& m_model;
};
