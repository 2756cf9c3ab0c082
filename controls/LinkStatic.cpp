#include "controls/LinkStatic.h"

#include "platform/Desktop.h"
#include "res/Artwork.h"
#include "res/Resource.h"

#include <QMouseEvent>
#include <QPalette>

namespace {

constexpr int kCursorSize = 32;
// The tip of the pointing finger in the hand cursor's artwork.
constexpr int kHotSpotX = 10;
constexpr int kHotSpotY = 1;

}  // namespace

CLinkStatic::CLinkStatic(const QString& text, QWidget* parent)
    : QLabel(text, parent), m_strURL(QStringLiteral("http://www.quintaro.com/"))
{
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
    repaint();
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
    if (event->button() == Qt::LeftButton) {
        if (m_strURL.isEmpty())
            m_strURL = text();
        platform::Desktop().OpenUrl(m_strURL);
    }
    QLabel::mousePressEvent(event);
}
