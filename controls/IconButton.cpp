/*
 * A push button that holds its template's style bits itself; ModifyStyle clears the removed bits
 * before setting the added ones, then repaints.
 */
#include "controls/IconButton.h"

CIconButton::CIconButton(const QString& text, std::uint32_t style, QWidget* parent)
    : QPushButton(text, parent), m_dwStyle(style)
{
}

void CIconButton::PreSubclassWindow() {}

bool CIconButton::SetIcon(int, int, int)
{
    return false;
}

void CIconButton::ModifyStyle(std::uint32_t remove, std::uint32_t add)
{
    // Removal comes first, so a bit named in both masks ends up set.
    m_dwStyle = (m_dwStyle & ~remove) | add;
    update();
}
