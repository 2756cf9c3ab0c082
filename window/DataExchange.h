// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <string>

class QWidget;

// Copies the window state into the controls (toward the controls) or reads the
// controls back into it (save and validate). A field that fails validation shows
// the framework's prompt, gets the focus back with all its text selected, and
// ends the exchange with CDataExchangeFailure.
class CDataExchange {
public:
    CDataExchange(QWidget& dialog, bool saveAndValidate)
        : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(&dialog)
    {
    }

    const bool m_bSaveAndValidate;
    QWidget* const m_pDlgWnd;

    QWidget* PrepareCtrl(int id);
    [[noreturn]] void Fail();

private:
    QWidget* m_pLastControl = nullptr;
};

struct CDataExchangeFailure {};

// The prompt shown when an integer field holds no integer.
extern const char* const kPromptEnterInteger;

// Parses a signed 32-bit decimal integer surrounded by optional blanks (spaces
// and tabs), with an optional sign. False for anything else, including an empty
// text and a number outside the 32-bit range.
bool ParseInt32(const QString& text, int& value);

void DDX_Text(CDataExchange* pDX, int id, std::string& value);  // code page 950 text
void DDX_Text(CDataExchange* pDX, int id, int& value);          // decimal integer

// Binds a member to the template control `id`. The first binding lets a custom
// control prepare itself (PreSubclassWindow).
template <class Control>
void DDX_Control(CDataExchange* pDX, int id, Control*& member)
{
    if (member)
        return;
    member = qobject_cast<Control*>(pDX->PrepareCtrl(id));
    if constexpr (requires { member->PreSubclassWindow(); }) {
        if (member)
            member->PreSubclassWindow();
    }
}
