// SPDX-License-Identifier: MIT
#pragma once

#include "log/LogSink.h"
#include "support/RecordingEvents.h"
#include "window/MainDlg.h"

#include <vector>

namespace testing_support {

// The window's log lines, oldest first.
std::vector<LogLine> LogLines(const CMainDlg& dlg);

// The lines written since the log held `from` lines.
std::vector<LogLine> LogLinesFrom(const CMainDlg& dlg, size_t from);

// Hands lines and advice to the window as its engine thread hands them over,
// but on the window's own thread, so that each has reached the log when the
// call returns: for tests of how the window keeps, shows, words and exports
// what its commands write. Construct a CLogWriter on it.
class WindowLogSink final : public ILogSink {
public:
    explicit WindowLogSink(CMainDlg& dlg);
    void AddLogLine(const std::string& text, LogColor color, LogKind kind) override;
    void AddAdvice(const CAdvice& advice) override;

private:
    CEngineThread* m_pEngine;
};

}  // namespace testing_support
