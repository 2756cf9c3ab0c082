// SPDX-License-Identifier: MIT
#include "support/window/LogView.h"

#include "window/controls/ColorListBox.h"
#include "log/LogModel.h"
#include "platform/Codepage.h"


namespace testing_support {

std::vector<LogLine> LogLines(const CMainDlg& dlg)
{
    return LogLinesFrom(dlg, 0);
}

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

}  // namespace testing_support
