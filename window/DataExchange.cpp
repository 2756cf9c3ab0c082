// SPDX-License-Identifier: MIT
#include "window/DataExchange.h"

#include "window/DialogBuilder.h"
#include "platform/Codepage.h"
#include "platform/desktop/Desktop.h"

#include <QLineEdit>
#include <climits>

const char* const kPromptEnterInteger = "請輸入一個整數。";

QWidget* CDataExchange::PrepareCtrl(int id)
{
    // Remembered so that Fail can return the focus to the field that failed.
    m_pLastControl = CDialogBuilder::Control(*m_pDlgWnd, id);
    return m_pLastControl;
}

void CDataExchange::Fail()
{
    // Only a line edit gets the focus and selection back; any control still ends the exchange by
    // the throw.
    if (auto* edit = qobject_cast<QLineEdit*>(m_pLastControl)) {
        edit->setFocus(Qt::OtherFocusReason);
        edit->selectAll();
    }
    throw CDataExchangeFailure{};
}

bool ParseInt32(const QString& text, int& value)
{
    const auto isBlank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    const qsizetype firstDigit = i;
    long long magnitude = 0;
    while (i < n && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9')) {
        magnitude = magnitude * 10 + (text[i].unicode() - '0');
        // The bound INT_MAX + 1 lets 2147483648 through for "-2147483648", and it stops long digit
        // runs before the long long can overflow.
        if (magnitude > static_cast<long long>(INT_MAX) + 1)
            return false;
        ++i;
    }
    // A text with no digits at all, such as an empty text or a lone sign, is rejected.
    if (i == firstDigit)
        return false;
    while (i < n && isBlank(text[i]))
        ++i;
    if (i != n)
        return false;
    const long long signedValue = negative ? -magnitude : magnitude;
    // Catches "+2147483648", whose magnitude passed the loop's bound.
    if (signedValue > INT_MAX || signedValue < INT_MIN)
        return false;
    value = static_cast<int>(signedValue);
    return true;
}

void DDX_Text(CDataExchange* pDX, int id, std::string& value)
{
    auto* edit = qobject_cast<QLineEdit*>(pDX->PrepareCtrl(id));
    // A missing control, or one that is not a line edit, leaves both sides unchanged.
    if (!edit)
        return;
    if (pDX->m_bSaveAndValidate)
        value = platform::ToCp950(edit->text());
    else
        edit->setText(platform::FromCp950(value));
}

void DDX_Text(CDataExchange* pDX, int id, int& value)
{
    auto* edit = qobject_cast<QLineEdit*>(pDX->PrepareCtrl(id));
    if (!edit)
        return;
    if (!pDX->m_bSaveAndValidate) {
        edit->setText(QString::number(value));
        return;
    }
    int parsed = 0;
    if (!ParseInt32(edit->text(), parsed)) {
        platform::Desktop().MessageBox(pDX->m_pDlgWnd, QString::fromUtf8(kPromptEnterInteger));
        // Fail throws, so value keeps its old content when the text is not an integer.
        pDX->Fail();
    }
    value = parsed;
}
