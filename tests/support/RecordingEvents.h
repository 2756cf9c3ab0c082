// SPDX-License-Identifier: MIT
#pragma once

#include "engine/EngineEvents.h"
#include "engine/EngineFindings.h"
#include "log/LogColor.h"
#include "log/LogKind.h"

#include <QString>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

struct LogLine {
    std::string bytes;  // code page 950, as written
    QString text;       // decoded
    LogColor color;
    LogKind kind;
};

// A code page 950 text from UTF-8, for comparing with written lines.
std::string Big5(const char* utf8);

// Drops a leading "[hh:mm:ss] " time stamp, if the line has one.
QString WithoutTimeStamp(const QString& line);

// How a RecordingEvents shows a piece of advice among the lines: the face words
// it, so an engine's record holds only which advice came, and where.
QString AdviceMark(const CAdvice& advice);

// The engine's events, recorded: every line and piece of advice in order, every
// report of the findings, every permanent-lease question (answered with
// `answerYes`). Safe to fill from another thread.
class RecordingEvents : public IEngineEvents {
public:
    void AddLogLine(const std::string& text, LogColor color, LogKind kind) override;
    void AddAdvice(const CAdvice& advice) override;
    void FindingsChanged(const CEngineFindings& findings) override;
    bool AskPermanentLease(std::uint16_t port) override;

    std::vector<LogLine> Lines() const;
    // The lines written since the record held `from` lines.
    std::vector<LogLine> LinesFrom(std::size_t from) const;
    std::size_t Count() const;
    std::vector<CAdvice> Advice() const;
    std::vector<CEngineFindings> Reports() const;
    std::vector<std::uint16_t> Questions() const;
    void Clear();

    bool answerYes = false;

private:
    mutable std::mutex m_mutex;
    std::vector<LogLine> m_lines;
    std::vector<CAdvice> m_advice;
    std::vector<CEngineFindings> m_reports;
    std::vector<std::uint16_t> m_questions;
};

}  // namespace testing_support
