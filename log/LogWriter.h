// SPDX-License-Identifier: MIT
#pragma once

#include "log/Advice.h"
#include "log/LogColor.h"
#include "log/LogKind.h"

#include <string>

class ILogSink;

// The log's writers: every line of the message log enters through one of them.
// Line feeds and carriage returns never reach a line; they are removed. Each
// writer is told the line's kind; the colour is the window's.
class CLogWriter {
public:
    explicit CLogWriter(ILogSink& sink) : m_sink(&sink) {}

    // A time-stamped line in the given colour; `text` is the finished line.
    void AddTimedLine(LogKind kind, const std::string& text, LogColor color);
    void AddTimedLine(LogKind kind, const std::string& text, int red, int green, int blue);
    // Lines without time stamp in fixed colours; the text is a printf format.
    void AddTealLine(LogKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void AddBlueLine(LogKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void AddOliveLine(LogKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The maroon rule that ends a step (LogKind::Separator); it keeps its own line feed.
    void AddSeparatorLine();
    // Advice for the face to word (log/Advice.h).
    void AddAdvice(Advice what, int port = 0);

protected:
    ILogSink& LogSink() const { return *m_sink; }

private:
    ILogSink* m_sink;
};
