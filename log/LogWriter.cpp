// The log's writers: every line of the message log enters through one of them.
// The log keeps at most 251 lines (a write first drops the oldest line when more
// than 250 are held), and the line just written becomes the selected one.

#include "app/MainDlg.h"
#include "controls/ColorListBox.h"
#include "platform/Clock.h"
#include "platform/Codepage.h"

#include <algorithm>
#include <cstdarg>
#include <ctime>

namespace {

constexpr int kKeepBeforeWrite = 250;

constexpr LogColor kTeal = MakeLogColor(0, 128, 128);
constexpr LogColor kBlue = MakeLogColor(0, 0, 255);
constexpr LogColor kOlive = MakeLogColor(128, 128, 0);
constexpr LogColor kDarkRed = MakeLogColor(128, 0, 0);

// Line feeds and carriage returns never reach a line: removed, not replaced.
std::string WithoutLineBreaks(std::string text)
{
    std::erase(text, '\n');
    std::erase(text, '\r');
    return text;
}

void DropOldestIfFull(CColorListBox& log)
{
    if (log.GetCount() > kKeepBeforeWrite)
        log.DeleteString(0);
}

void AppendAndSelect(CColorListBox& log, const std::string& text, LogColor color)
{
    const int index = log.AddColorString(text, color);
    log.SetCurSel(index);
}

std::string TimeStamp()
{
    platform::IClock& clock = platform::Clock();
    const std::tm local = clock.LocalTime(clock.Now());
    char stamp[16];
    const size_t length = std::strftime(stamp, sizeof stamp, "[%H:%M:%S] ", &local);
    return std::string(stamp, length);
}

}  // namespace

void CMainDlg::AddTimedLine(const std::string& text, int red, int green, int blue)
{
    const std::string cleaned = WithoutLineBreaks(text);
    DropOldestIfFull(*m_lstLog);
    AppendAndSelect(*m_lstLog, TimeStamp() + cleaned,
                    MakeLogColor(static_cast<unsigned>(red), static_cast<unsigned>(green),
                                 static_cast<unsigned>(blue)));
}

#define VELMORA_FIXED_COLOUR_WRITER(name, color)                            \
    void CMainDlg::name(const char* format, ...)                             \
    {                                                                        \
        va_list args;                                                        \
        va_start(args, format);                                              \
        const std::string text = platform::FormatV(format, args);           \
        va_end(args);                                                        \
        const std::string cleaned = WithoutLineBreaks(text);                 \
        DropOldestIfFull(*m_lstLog);                                         \
        AppendAndSelect(*m_lstLog, cleaned, color);                          \
    }

VELMORA_FIXED_COLOUR_WRITER(AddTealLine, kTeal)
VELMORA_FIXED_COLOUR_WRITER(AddBlueLine, kBlue)
VELMORA_FIXED_COLOUR_WRITER(AddOliveLine, kOlive)

#undef VELMORA_FIXED_COLOUR_WRITER

void CMainDlg::AddSeparatorLine()
{
    static const std::string kSeparator = std::string(89, '_') + '\n';
    DropOldestIfFull(*m_lstLog);
    AppendAndSelect(*m_lstLog, kSeparator, kDarkRed);
}
