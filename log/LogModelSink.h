// SPDX-License-Identifier: MIT
#pragma once

#include "log/LogSink.h"

class CLogModel;

// Writes the lines into a log model, which keeps at most 251 of them: a write
// first drops the oldest line when more than 250 are held. Advice is worded as
// `wording` names the face's commands.
class CLogModelSink : public ILogSink {
public:
    CLogModelSink(CLogModel& model, const CAdviceWording& wording) : m_model(model), m_wording(wording) {}
    void AddLogLine(const std::string& text, LogColor color, LogKind kind) override
    {
        Append(m_model, text, color, kind);
    }
    void AddAdvice(const CAdvice& advice) override;

    // Appends one line under that bound; returns its index, or a negative value
    // when the model could not store it.
    static int Append(CLogModel& model, const std::string& text, LogColor color, LogKind kind);

private:
    CLogModel& m_model;
    const CAdviceWording& m_wording;
};
