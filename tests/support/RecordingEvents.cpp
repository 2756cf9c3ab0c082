// SPDX-License-Identifier: MIT
#include "support/RecordingEvents.h"

#include "platform/Codepage.h"

#include <QRegularExpression>

namespace testing_support {

// Gives the code page 950 bytes that LogLine::bytes holds, so a test can compare written lines
// byte for byte.
std::string Big5(const char* utf8)
{
    return platform::Cp950(utf8);
}

QString WithoutTimeStamp(const QString& line)
{
    // Anchored at the start, with exactly two digits per field and a trailing space: "[09:05:00]
    // done" becomes "done", while "x [09:05:00] done" is left as it is.
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    QString out = line;
    out.remove(stamp);
    return out;
}

QString AdviceMark(const CAdvice& advice)
{
    // Indexed by advice.what cast to int, so entry n names the enumerator whose value is n; a
    // NatLoopback-named value 1 with port 8080 gives "<advice NatLoopback 8080>".
    static const char* const kNames[] = {"MapThenTest", "NatLoopback", "RemovePermanentForward"};
    return QStringLiteral("<advice %1 %2>").arg(QLatin1String(kNames[static_cast<int>(advice.what)])).arg(advice.port);
}

void RecordingEvents::AddLogLine(const std::string& text, LogColor color, LogKind kind)
{
    const std::lock_guard lock(m_mutex);
    // Keeps the raw bytes and their decoded text side by side, under the lock because the engine
    // may call from its own thread.
    m_lines.push_back({text, platform::FromCp950(text), color, kind});
}

void RecordingEvents::AddAdvice(const CAdvice& advice)
{
    const std::lock_guard lock(m_mutex);
    m_advice.push_back(advice);
    const QString mark = AdviceMark(advice);
    // Advice is also recorded as a line, so the order of lines shows where each piece of advice
    // came among the log lines.
    m_lines.push_back({mark.toStdString(), mark, kLogTeal, LogKind::Advice});
}

void RecordingEvents::FindingsChanged(const CEngineFindings& findings)
{
    const std::lock_guard lock(m_mutex);
    m_reports.push_back(findings);
}

// Every question is recorded, repeated ports included, and each gets the current answerYes.
bool RecordingEvents::AskPermanentLease(std::uint16_t port)
{
    const std::lock_guard lock(m_mutex);
    m_questions.push_back(port);
    return answerYes;
}

std::vector<LogLine> RecordingEvents::Lines() const
{
    return LinesFrom(0);
}

// A start at or beyond the count gives an empty vector; taking Count() before an action and
// passing it here yields just the lines that action wrote.
std::vector<LogLine> RecordingEvents::LinesFrom(std::size_t from) const
{
    const std::lock_guard lock(m_mutex);
    if (from >= m_lines.size())
        return {};
    return {m_lines.begin() + static_cast<std::ptrdiff_t>(from), m_lines.end()};
}

std::size_t RecordingEvents::Count() const
{
    const std::lock_guard lock(m_mutex);
    return m_lines.size();
}

// Like the other accessors, returns a copy made under the lock, so the caller can look at it while
// the engine keeps adding.
std::vector<CAdvice> RecordingEvents::Advice() const
{
    const std::lock_guard lock(m_mutex);
    return m_advice;
}

std::vector<CEngineFindings> RecordingEvents::Reports() const
{
    const std::lock_guard lock(m_mutex);
    return m_reports;
}

std::vector<std::uint16_t> RecordingEvents::Questions() const
{
    const std::lock_guard lock(m_mutex);
    return m_questions;
}

// Empties all four records but leaves answerYes as it was.
void RecordingEvents::Clear()
{
    const std::lock_guard lock(m_mutex);
    m_lines.clear();
    m_advice.clear();
    m_reports.clear();
    m_questions.clear();
}

}  // namespace testing_support
