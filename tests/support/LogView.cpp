// SPDX-License-Identifier: MIT
#include "support/LogView.h"

#include "controls/ColorListBox.h"
#include "log/LogModel.h"
#include "platform/Codepage.h"

#include <QRegularExpression>

namespace testing_support {

std::vector<LogLine> LogLines(const CMainDlg& dlg)
{
    return LogLinesFrom(dlg, 0);
}

std::vector<LogLine> LogLinesFrom(const CMainDlg& dlg, size_t from)
{
    std::vector<LogLine> lines;
    const CColorListBox& log = *dlg.m_lstLog;
    // A `from` at or beyond the current count gives an empty list.
    for (int i = static_cast<int>(from); i < log.GetCount(); ++i) {
        std::string bytes = log.GetText(i);
        // Keeps both the stored code page 950 bytes and their decoded text, with the color from
        // the item data and the kind from the log's model.
        lines.push_back({bytes, platform::FromCp950(bytes), log.GetItemData(i), log.Model().GetItemKind(i)});
    }
    return lines;
}

std::string Big5(const char* utf8)
{
    return platform::Cp950(utf8);
}

QString WithoutTimeStamp(const QString& line)
{
    // Anchored at the start, with exactly two digits per field and a trailing space. Compiled once
    // and shared by all calls.
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    QString out = line;
    out.remove(stamp);
    return out;
}

}  // namespace testing_support
