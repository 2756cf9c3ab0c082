// SPDX-License-Identifier: MIT
#pragma once

#include "log/LogColor.h"
#include "log/LogKind.h"
#include "log/LogSink.h"

#include <span>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// velmora-cli's log sink: prints each line as it is written, decoded from code
// page 950 to UTF-8, in the terminal colour of its kind, plain, or as one JSON
// object per line. Advice names velmora-cli's commands.
class CLogPrinter final : public ILogSink {
public:
    enum class Style { Plain, Colour, Json };
    // The --color option: colour on a terminal only, always, or never.
    enum class ColorWhen { Auto, Always, Never };

    struct Line {
        std::string text;  // UTF-8, as the log list shows it
        LogColor color = 0;  // the window's colour, which the JSON form names
        LogKind kind = LogKind::Step;
    };

    // The terminal colour of a kind of line: one of the 16 standard colours (SGR
    // 30-37, 90-97), bold or not, chosen to read on dark and on light backgrounds.
    struct KindColour {
        LogKind kind;
        int sgr;
        bool bold;
    };
    static std::span<const KindColour> KindColours();
    // The SGR parameters of the kind's colour: "94", "1;91".
    static std::string KindSgr(LogKind kind);

    CLogPrinter(std::FILE* out, Style style);
    CLogPrinter(const CLogPrinter&) = delete;
    CLogPrinter& operator=(const CLogPrinter&) = delete;

    void AddLogLine(const std::string& text, LogColor color, LogKind kind) override;
    void AddAdvice(const CAdvice& advice) override;

    // Called with the error number when a line cannot be written out (a full
    // disk, a closed pipe); the printer itself goes on.
    void SetWriteFailureHandler(std::function<void(int)> handler) { m_onWriteFailure = std::move(handler); }

    // Auto: colour only on a terminal, and never when NO_COLOR holds a value.
    // Always colours even into a pipe and despite NO_COLOR, as an explicit
    // option outranks the environment. JSON is never coloured.
    static Style ChooseStyle(bool json, ColorWhen when, bool terminal, const char* noColor);
    // The style for output to `fd`, after the process's environment.
    static Style StyleFor(bool json, ColorWhen when, int fd);
    // One output line, ending in a line feed. `when` is the local time the line
    // was written; only the JSON form shows it.
    static std::string Format(Style style, const Line& line, const std::tm& when);
    // The text with every control character (C0, DEL, C1) replaced by '?', so that
    // a line cannot move the cursor or change the terminal's state.
    static std::string Printable(std::string_view utf8);
    // Local time in ISO 8601 with its offset from UTC: 2026-01-01T09:05:03+08:00.
    static std::string IsoTime(const std::tm& when);

private:
    std::FILE* m_out;
    Style m_style;
    std::function<void(int)> m_onWriteFailure;
};
