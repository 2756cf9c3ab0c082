// SPDX-License-Identifier: MIT
#include "log/LogWriter.h"

#include "log/LogSink.h"
#include "platform/Clock.h"
#include "platform/Codepage.h"

#include <algorithm>
#include <cstdarg>
#include <ctime>

namespace {

// Takes its own copy and erases every line feed and carriage return anywhere in the text, not only
// at the end. For example, "a\r\nb" becomes "ab".
std::string WithoutLineBreaks(std::string text)
{
    std::erase(text, '\n');
    std::erase(text, '\r');
    return text;
}

// Formats the platform clock's local time as "[%H:%M:%S] ", e.g. "[09:05:07] ". That is 11 bytes,
// well within the 16-byte buffer. strftime's returned length excludes the terminator.
std::string TimeStamp()
{
    platform::IClock& clock = platform::Clock();
    const std::tm local = clock.LocalTime(clock.Now());
    char stamp[16];
    const size_t length = std::strftime(stamp, sizeof stamp, "[%H:%M:%S] ", &local);
    return std::string(stamp, length);
}

}  // namespace

void CLogWriter::AddTimedLine(LogKind kind, const std::string& text, LogColor color)
{
    // Line breaks are stripped from the caller's text only, and the time stamp is put in front
    // afterwards.
    m_sink->AddLogLine(TimeStamp() + WithoutLineBreaks(text), color, kind);
}

void CLogWriter::AddTimedLine(LogKind kind, const std::string& text, int red, int green, int blue)
{
    AddTimedLine(kind, text, MakeLogColor(static_cast<unsigned>(red), static_cast<unsigned>(green),
                                    static_cast<unsigned>(blue)));
}

// Each writer formats its printf arguments between va_start and va_end. It strips line breaks and
// sends the line in its fixed colour, without a time stamp.
#define VELMORA_FIXED_COLOUR_WRITER(name, color)                  \
    void CLogWriter::name(LogKind kind, const char* format, ...)   \
    {                                                              \
        va_list args;                                              \
        va_start(args, format);                                    \
        const std::string text = platform::FormatV(format, args); \
        va_end(args);                                              \
        m_sink->AddLogLine(WithoutLineBreaks(text), color, kind);  \
    }

VELMORA_FIXED_COLOUR_WRITER(AddTealLine, kLogTeal)
VELMORA_FIXED_COLOUR_WRITER(AddBlueLine, kLogBlue)
VELMORA_FIXED_COLOUR_WRITER(AddOliveLine, kLogOlive)

#undef VELMORA_FIXED_COLOUR_WRITER

void CLogWriter::AddSeparatorLine()
{
    // Built once: 89 underscores and a line feed, 90 bytes in all. It skips WithoutLineBreaks, so
    // the line feed stays in the stored bytes.
    static const std::string kSeparator = std::string(89, '_') + '\n';
    m_sink->AddLogLine(kSeparator, kLogMaroon, LogKind::Separator);
}

void CLogWriter::AddAdvice(Advice what, int port)
{
    // The advice goes to the sink still typed; the sink words it into lines of its own.
    m_sink->AddAdvice({what, port});
}
