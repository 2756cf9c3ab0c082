// SPDX-License-Identifier: MIT
#pragma once

#include "app/MainDlg.h"
#include "log/LogColor.h"
#include "log/LogKind.h"

#include <QString>
#include <string>
#include <vector>

namespace testing_support {

struct LogLine {
    std::string bytes;  // code page 950, as stored
    QString text;       // decoded
    LogColor color;
    LogKind kind;
};

// The log's lines, oldest first.
std::vector<LogLine> LogLines(const CMainDlg& dlg);

// The lines written since the log held `from` lines.
std::vector<LogLine> LogLinesFrom(const CMainDlg& dlg, size_t from);

// A code page 950 text from UTF-8, for comparing with stored lines.
std::string Big5(const char* utf8);

// Drops a leading "[hh:mm:ss] " time stamp, if the line has one.
QString WithoutTimeStamp(const QString& line);

}  // namespace testing_support
