// SPDX-License-Identifier: MIT
#include "window/controls/LinkStatic.h"

#include "window/controls/LinkStaticAccessible.h"
#include "platform/desktop/Desktop.h"
#include "window/res/Artwork.h"
#include "window/res/Resource.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace {

constexpr int kCursorSize = 32;
// The tip of the pointing finger in the hand cursor's artwork.
constexpr int kHotSpotX = 10;
constexpr int kHotSpotY = 1;

}  // namespace

CLinkStatic::CLinkStatic(const QString& text, QWidget* parent)
    : QLabel(text, parent), m_strURL(QStringLiteral("http://www.quintaro.com/"))
{
    CLinkStaticAccessible::InstallFactory();
    setTextFormat(Qt::PlainText);
    setAutoFillBackground(false);
    const QPixmap hand = res::LoadArtwork(res::IDC_HAND, kCursorSize, kCursorSize);
    if (!hand.isNull()) {
        m_hCursor = QCursor(hand, kHotSpotX, kHotSpotY);
        m_bHasCursor = true;
        setCursor(m_hCursor);
    } else {
        setCursor(Qt::ArrowCursor);
    }
    ApplyTextColor();
}

CLinkStatic::~CLinkStatic() = default;

void CLinkStatic::PreSubclassWindow()
{
    m_fontUnderline = font();
    m_fontUnderline.setUnderline(true);
    setFont(m_fontUnderline);
    // A link that only the mouse can open would shut out keyboard users.
    setFocusPolicy(Qt::StrongFocus);
    repaint();
}

void CLinkStatic::Open()
{
    if (m_strURL.isEmpty())
        m_strURL = text();
    platform::Desktop().OpenUrl(m_strURL);
}

void CLinkStatic::ApplyTextColor()
{
    // The same blue in every colour group; a palette set on the label itself
    // outlasts changes of the desktop's colours.
    const QColor blue(LogColorRed(m_crText), LogColorGreen(m_crText), LogColorBlue(m_crText));
    QPalette pal = palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        pal.setColor(group, QPalette::WindowText, blue);
    setPalette(pal);
}

void CLinkStatic::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        Open();
    QLabel::mousePressEvent(event);
}

void CLinkStatic::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (!event->isAutoRepeat())
            Open();
        // Accepted also when repeated, so that Enter never reaches the window.
        event->accept();
        return;
    default:
        QLabel::keyPressEvent(event);
    }
}

void CLinkStatic::paintEvent(QPaintEvent* event)
{
    QLabel::paintEvent(event);
    if (!hasFocus())
        return;
    // The label has no other mark of the keyboard focus: a rectangle around its text.
    QPainter painter(this);
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = fontMetrics().boundingRect(contentsRect(), int(alignment()), text()).adjusted(-1, 0, 1, 1) &
                 rect();
    focus.backgroundColor = palette().color(QPalette::Window);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
}
