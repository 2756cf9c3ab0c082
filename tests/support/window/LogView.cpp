// SPDX-License-Identifier: MIT
#include "support/window/LogView.h"

#include "window/controls/ColorListBox.h"
#include "log/LogModel.h"
#include "platform/Codepage.h"

#include <stdexcept>

namespace testing_support {

std::vector<LogLine> LogLines(const CMainDlg& dlg)
{
    return LogLinesFrom(dlg, 0);
}

// Reads the window's own log list box, so the result is what the log shows: color from each item's
// data, kind from the list's model. A start at or beyond GetCount() yields an empty vector.
std::vector<LogLine> LogLinesFrom(const CMainDlg& dlg, size_t from)
{
    std::vector<LogLine> lines;
    const CColorListBox& log = *dlg.m_lstLog;
    for (int i = static_cast<int>(from); i < log.GetCount(); ++i) {
        std::string bytes = log.GetText(i);
        lines.push_back({bytes, platform::FromCp950(bytes), log.GetItemData(i), log.Model().GetItemKind(i)});
    }
    return lines;
}

// Takes the engine thread object that is a direct child of the window; construction throws
// logic_error when there is none.
WindowLogSink::WindowLogSink(CMainDlg& dlg)
    : m_pEngine(dlg.findChild<CEngineThread*>(QString(), Qt::FindDirectChildrenOnly))
{
    if (!m_pEngine)
        throw std::logic_error("the window holds no engine thread");
}

void WindowLogSink::AddLogLine(const std::string& text, LogColor color, LogKind kind)
{
    // Emits the engine thread object's own signal from the caller's thread, so the line takes the
    // same path as engine output; the text is copied unchanged as raw bytes.
    Q_EMIT m_pEngine->LineWritten(QByteArray::fromStdString(text), color, kind);
}

void WindowLogSink::AddAdvice(const CAdvice& advice)
{
    Q_EMIT m_pEngine->AdviceGiven(advice);
}

}  // namespace testing_support
