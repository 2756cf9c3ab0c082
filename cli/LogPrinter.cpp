// SPDX-License-Identifier: MIT
#include "cli/LogPrinter.h"

#include "log/Advice.h"
#include "log/LogWriter.h"
#include "platform/Clock.h"
#include "platform/Codepage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

CLogPrinter::CLogPrinter(std::FILE* out, Style style) : m_out(out), m_style(style) {}

// Decodes the line and formats it with the current local time, then writes and flushes at once so
// each line appears as it is logged; a failed write or flush is passed to the failure handler when
// one is set.
void CLogPrinter::AddLogLine(const std::string& text, LogColor color, LogKind kind)
{
    // The separator's line feed starts no new line, as in the window.
    QString decoded = platform::FromCp950(text);
    decoded.remove(QLatin1Char('\n'));
    const Line line{decoded.toStdString(), color, kind};

    platform::IClock& clock = platform::Clock();
    const std::string out = Format(m_style, line, clock.LocalTime(clock.Now()));
    // Cleared so that a stale error number is not reported for this write; EIO is reported when
    // neither call sets one.
    errno = 0;
    const bool written = std::fwrite(out.data(), 1, out.size(), m_out) == out.size();
    // The flush runs even after a short write, so its own failure is still seen.
    if ((std::fflush(m_out) != 0 || !written) && m_onWriteFailure)
        m_onWriteFailure(errno != 0 ? errno : EIO);
}

// The advice is written through a log writer over this printer, so its lines come back through
// AddLogLine.
void CLogPrinter::AddAdvice(const CAdvice& advice)
{
    // The advice names velmora-cli's commands where the window names its controls.
    static const CAdviceWording kWording{
        "執行 velmora-cli test 通訊埠 ",
        " velmora-cli local-test 通訊埠 進行本機測試",
        " velmora-cli close %d ",
    };
    CLogWriter writer(*this);
    WriteAdvice(writer, advice, kWording);
}

std::span<const CLogPrinter::KindColour> CLogPrinter::KindColours()
{
    // docs/CLI.md lists these with their contrast on black and on white.
    static constexpr std::array<KindColour, 7> kColours{{
        {LogKind::Banner, 90, false},    // bright black (grey)
        {LogKind::Step, 94, false},      // bright blue
        {LogKind::Result, 95, true},     // bright magenta, bold
        {LogKind::Warning, 31, false},   // red
        {LogKind::Error, 91, true},      // bright red, bold
        {LogKind::Advice, 35, false},    // magenta
        {LogKind::Separator, 90, false}, // bright black (grey)
    }};
    return kColours;
}

std::string CLogPrinter::KindSgr(LogKind kind)
{
    // Result gives "1;95"; a kind missing from the table gets "0", the reset, and prints in the
    // terminal's default colour.
    for (const KindColour& colour : KindColours()) {
        if (colour.kind == kind)
            return (colour.bold ? "1;" : "") + std::to_string(colour.sgr);
    }
    return "0";
}

CLogPrinter::Style CLogPrinter::ChooseStyle(bool json, ColorWhen when, bool terminal, const char* noColor)
{
    if (json)
        return Style::Json;
    // Only a NO_COLOR of at least one character refuses colour, and only Auto consults it.
    const bool colourRefused = noColor != nullptr && noColor[0] != '\0';
    switch (when) {
    case ColorWhen::Always:
        return Style::Colour;
    case ColorWhen::Never:
        return Style::Plain;
    case ColorWhen::Auto:
        break;
    }
    return terminal && !colourRefused ? Style::Colour : Style::Plain;
}

CLogPrinter::Style CLogPrinter::StyleFor(bool json, ColorWhen when, int fd)
{
    return ChooseStyle(json, when, isatty(fd) == 1, std::getenv("NO_COLOR"));
}

std::string CLogPrinter::Format(Style style, const Line& line, const std::tm& when)
{
    switch (style) {
    case Style::Plain:
        return Printable(line.text) + "\n";
    case Style::Colour:
        // The colour follows the line's kind, not its window colour; the closing reset keeps it
        // from running into later output.
        return "\x1b[" + KindSgr(line.kind) + "m" + Printable(line.text) + "\x1b[0m\n";
    case Style::Json: {
        // The window colour becomes #RRGGBB, e.g. red 255, green 69, blue 0 gives "#FF4500"; the
        // text is left to the JSON encoder to escape.
        const QJsonObject object{
            {QStringLiteral("time"), QString::fromStdString(IsoTime(when))},
            {QStringLiteral("color"),
             QString::fromStdString(platform::Format("#%02X%02X%02X", LogColorRed(line.color),
                                                     LogColorGreen(line.color), LogColorBlue(line.color)))},
            {QStringLiteral("kind"), QString::fromLatin1(LogKindName(line.kind))},
            {QStringLiteral("text"), QString::fromStdString(line.text)},
        };
        // Compact form keeps the object on one line, so the added line feed gives one object per
        // line.
        return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n";
    }
    }
    return {};
}

std::string CLogPrinter::Printable(std::string_view utf8)
{
    // Bytes that are not well-formed UTF-8 are replaced as well: a raw 0x9B is
    // the terminal's one-byte CSI where it reads 8-bit controls.
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    // Each pass takes one ASCII byte, one whole valid sequence, or one byte of a bad one, so the
    // bytes after a bad lead byte are examined again on their own.
    while (i < utf8.size()) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x80) {
            out += byte < 0x20 || byte == 0x7F ? '?' : utf8[i];
            ++i;
            continue;
        }
        // 0x80 to 0xC1 and 0xF5 to 0xFF start no valid sequence and give length 0.
        const size_t length = byte >= 0xC2 && byte <= 0xDF ? 2 : byte >= 0xE0 && byte <= 0xEF ? 3
                              : byte >= 0xF0 && byte <= 0xF4                                   ? 4
                                                                                                : 0;
        char32_t code = length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        // Checked before any continuation byte is read, so a sequence cut off at the end of the
        // text is never read past.
        bool wellFormed = length != 0 && i + length <= utf8.size();
        for (size_t k = 1; wellFormed && k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            wellFormed = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are no characters.
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // For E2 82 AC the loop builds 0x02, 0x82, then 0x20AC, which is at least 0x800 and kept;
        // E0 80 80 builds 0 and is rejected as overlong.
        wellFormed = wellFormed && code >= kLeast[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (!wellFormed) {
            out += '?';
            ++i;
        } else if (code <= 0x9F) {  // a C1 control
            out += '?';
            i += length;
        } else {
            out.append(utf8.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string CLogPrinter::IsoTime(const std::tm& when)
{
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &when);
    // tm_gmtoff counts seconds east of UTC: 28800 gives 480 minutes and "+08:00", while -12600
    // gives "-03:30".
    const long offset = when.tm_gmtoff;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    return std::string(text, length) +
           platform::Format("%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}
