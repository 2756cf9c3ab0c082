// SPDX-License-Identifier: MIT
#include "log/LogModelSink.h"

#include "log/LogModel.h"
#include "log/LogWriter.h"

namespace {

constexpr int kKeepBeforeWrite = 250;

}  // namespace

int CLogModelSink::Append(CLogModel& model, const std::string& text, LogColor color, LogKind kind)
{
    // When 251 lines are held, the oldest is dropped before the append, so the count returns to
    // 251. With 250 held, nothing is dropped.
    if (model.GetCount() > kKeepBeforeWrite)
        model.DeleteString(0);
    const int index = model.AddString(text);
    if (index >= 0) {
        // The kind is set before the colour, so LineColored listeners already see the line's final
        // kind.
        model.SetItemKind(index, kind);
        model.SetItemData(index, color);
    }
    return index;
}

void CLogModelSink::AddAdvice(const CAdvice& advice)
{
    CLogWriter writer(*this);
    WriteAdvice(writer, advice, m_wording);
}
