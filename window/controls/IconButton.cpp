// SPDX-License-Identifier: MIT
#include "window/controls/IconButton.h"

#include "window/res/Artwork.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <qdrawutil.h>

namespace {

// Each axis uses two bits, and both bits together mean centred: 0x100|0x200 is 0x300 and
// 0x400|0x800 is 0xC00. Masking with the combined value therefore picks one of four cases.
constexpr std::uint32_t BS_LEFT = 0x100;
constexpr std::uint32_t BS_RIGHT = 0x200;
constexpr std::uint32_t BS_CENTER = 0x300;
constexpr std::uint32_t BS_TOP = 0x400;
constexpr std::uint32_t BS_BOTTOM = 0x800;
constexpr std::uint32_t BS_VCENTER = 0xC00;

// The width and height of the classic three-dimensional edge.
constexpr int kEdge = 2;

// Exclusive edges (x + width), unlike QRect::right(), which is x + width - 1.
int Right(const QRect& r) { return r.x() + r.width(); }
int Bottom(const QRect& r) { return r.y() + r.height(); }

// A rectangle from its four sides, the right and bottom sides exclusive.
QRect FromSides(int left, int top, int right, int bottom)
{
    return QRect(left, top, right - left, bottom - top);
}

// The classic focus rectangle: a one-pixel outline of every other pixel. Drawn
// here rather than by the style, since some styles show the focus only after
// keyboard navigation, or tint the whole button with it.
void DrawFocusRect(QPainter& painter, const QRect& rect, const QColor& color)
{
    // An empty or negative rectangle draws nothing.
    if (rect.width() <= 0 || rect.height() <= 0)
        return;
    const QBrush dots(color, Qt::Dense4Pattern);
    painter.save();
    // The pattern starts at the rectangle's own corner, so the dots line up the same wherever the
    // rectangle lies.
    painter.setBrushOrigin(rect.topLeft());
    // Four one-pixel strips: top, bottom, left and right. The corners are covered twice with the
    // same pattern.
    painter.fillRect(QRect(rect.left(), rect.top(), rect.width(), 1), dots);
    painter.fillRect(QRect(rect.left(), Bottom(rect) - 1, rect.width(), 1), dots);
    painter.fillRect(QRect(rect.left(), rect.top(), 1, rect.height()), dots);
    painter.fillRect(QRect(Right(rect) - 1, rect.top(), 1, rect.height()), dots);
    painter.restore();
}

}  // namespace

CIconButton::CIconButton(const QString& text, std::uint32_t style, QWidget* parent)
    : QPushButton(text, parent), m_dwStyle(style)
{
    // Moves over the button must arrive without a pressed mouse button, for the
    // hot look.
    setMouseTracking(true);
}

CIconButton::~CIconButton() = default;

void CIconButton::PreSubclassWindow()
{
    // Adds the bound bits and keeps every bit already set.
    ModifyStyle(0, kBoundStyle);
}

bool CIconButton::SetIcon(int id, int cx, int cy)
{
    // The pixmap is loaded at the widget's device pixel ratio. On failure m_hIcon becomes null, so
    // no icon is drawn even if one was set before, and the old size stays stored.
    m_hIcon = res::LoadArtwork(id & 0xFFFF, cx, cy, devicePixelRatioF());
    if (m_hIcon.isNull())
        return false;
    m_cxIcon = cx;
    m_cyIcon = cy;
    update();
    return true;
}

void CIconButton::ModifyStyle(std::uint32_t remove, std::uint32_t add)
{
    // Removal happens before addition, so a bit named in both ends up set.
    m_dwStyle = (m_dwStyle & ~remove) | add;
    update();
}

unsigned CIconButton::ItemState() const
{
    unsigned state = 0;
    if (isDown())
        state |= ODS_SELECTED;
    if (!isEnabled())
        state |= ODS_DISABLED;
    if (hasFocus())
        state |= ODS_FOCUS;
    return state;
}

QRect CIconButton::IconPlacement(const QRect& item, std::uint32_t style, int cx, int cy)
{
    int left = item.x();
    // 5-pixel horizontal margin. For item (0,0,100,30) and cx 16: left gives 5, right gives
    // 100-5-16 = 79, centre gives (100-16)/2 = 42. With no horizontal bits the icon sits at
    // item.x().
    switch (style & BS_CENTER) {
    case BS_LEFT:
        left = item.x() + 5;
        break;
    case BS_RIGHT:
        left = Right(item) - 5 - cx;
        break;
    case BS_CENTER:
        left = item.x() + (item.width() - cx) / 2;
        break;
    }
    int top = item.y();
    // 4-pixel vertical margin. For height 30 and cy 16: top gives 4, bottom gives 30-4-16 = 10,
    // centre gives (30-16)/2 = 7. With no vertical bits the icon sits at item.y().
    switch (style & BS_VCENTER) {
    case BS_TOP:
        top = item.y() + 4;
        break;
    case BS_BOTTOM:
        top = Bottom(item) - 4 - cy;
        break;
    case BS_VCENTER:
        top = item.y() + (item.height() - cy) / 2;
        break;
    }
    return QRect(left, top, cx, cy);
}

QRect CIconButton::TextPlacement(const QRect& item, const QRect& icon, std::uint32_t style, const QSize& text)
{
    QRect area = item;
    // The text area is right of a left icon, left of a right icon, or below a centred icon. With
    // no horizontal bits the text area is the whole item.
    switch (style & BS_CENTER) {
    case BS_LEFT:
        area = FromSides(Right(icon), item.y(), Right(item), Bottom(item));
        break;
    case BS_RIGHT:
        area = FromSides(item.x(), item.y(), icon.x(), Bottom(item));
        break;
    case BS_CENTER:
        area = FromSides(item.x(), Bottom(icon), Right(item), Bottom(item));
        break;
    }
    QRect result(area.topLeft(), text);
    // Vertical centre places the text in the middle of the area, then raises it one pixel. Top or
    // bottom centres it horizontally and lines its middle up with the icon's, measured from the
    // area's top: icon y 7, height 16, text height 14 gives 7+8-7 = 8. With no vertical bits the
    // text stays at the area's top-left corner.
    switch (style & BS_VCENTER) {
    case BS_VCENTER:
        result.translate((area.width() - text.width()) / 2, (area.height() - text.height()) / 2);
        result.translate(0, -1);
        break;
    case BS_TOP:
    case BS_BOTTOM:
        result.translate((area.width() - text.width()) / 2, icon.y() + icon.height() / 2 - text.height() / 2);
        break;
    }
    return result;
}

int CIconButton::ThemeState(unsigned itemState, bool hover)
{
    // Order matters: a disabled button shows disabled even while pressed, and hover wins over
    // focus.
    if (itemState & ODS_DISABLED)
        return CThemeHelper::PBS_DISABLED;
    if (itemState & ODS_SELECTED)
        return CThemeHelper::PBS_PRESSED;
    if (hover)
        return CThemeHelper::PBS_HOT;
    if (itemState & ODS_FOCUS)
        return CThemeHelper::PBS_DEFAULTED;
    return CThemeHelper::PBS_NORMAL;
}

QRect CIconButton::FocusRect(const QRect& item)
{
    // With kEdge 2, each side moves in by 4: the item (0,0,100,30) becomes (4,4) with size 92x22.
    return FromSides(item.x() + 2 * kEdge, item.y() + 2 * kEdge, Right(item) - 2 * kEdge, Bottom(item) - 2 * kEdge);
}

CIconButton::Layout CIconButton::ComputeLayout(const QRect& item, unsigned itemState) const
{
    // The pressed look moves the icon and the text one pixel right and one pixel down.
    const QPoint shift = (itemState & ODS_SELECTED) ? QPoint(1, 1) : QPoint(0, 0);
    // Without an icon, a zero rectangle at the origin is passed on. With left alignment the text
    // area then starts at x 0.
    QRect icon(0, 0, 0, 0);
    if (!m_hIcon.isNull())
        icon = IconPlacement(item, m_dwStyle, m_cxIcon, m_cyIcon);
    // Measured with the same mnemonic flag that drawItemText uses, so an '&' is not counted as a
    // drawn character.
    const QSize textSize = fontMetrics().size(Qt::TextSingleLine | Qt::TextShowMnemonic, text());
    Layout layout;
    layout.text = TextPlacement(item, icon, m_dwStyle, textSize).translated(shift);
    layout.icon = m_hIcon.isNull() ? QRect() : icon.translated(shift);
    return layout;
}

void CIconButton::DrawItem(QPainter& painter, const QRect& item, unsigned itemState)
{
    const bool selected = itemState & ODS_SELECTED;
    const bool disabled = itemState & ODS_DISABLED;

    // The whole item is filled with the button colour before the themed or classic frame is drawn.
    painter.fillRect(item, palette().color(QPalette::Button));

    bool themed = false;
    // The theme is opened and closed on every paint; the handle is cleared only when closing
    // succeeds. Without a theme, the classic Qt frame is drawn instead.
    if (CThemeHelper::IsThemeLibraryAvailable())
        m_theme.m_hTheme = m_theme.OpenThemeData(this, "BUTTON");
    if (m_theme.m_hTheme) {
        m_theme.DrawThemeBackground(m_theme.m_hTheme, painter, this, CThemeHelper::BP_PUSHBUTTON,
                                    ThemeState(itemState, m_bHover), item);
        if (m_theme.CloseThemeData(m_theme.m_hTheme))
            m_theme.m_hTheme = nullptr;
        themed = true;
    }
    if (!themed) {
        const QBrush face = palette().brush(QPalette::Button);
        // A selected (pressed) state draws the classic frame sunken.
        qDrawWinButton(&painter, item, palette(), selected, &face);
    }

    const Layout layout = ComputeLayout(item, itemState);
    if (!m_hIcon.isNull()) {
        QPixmap icon = m_hIcon;
        // The disabled icon is generated by the style from the loaded pixmap on each paint.
        if (disabled) {
            QStyleOption option;
            option.initFrom(this);
            icon = style()->generatedIconPixmap(QIcon::Disabled, m_hIcon, &option);
        }
        painter.drawPixmap(layout.icon.topLeft(), icon);
    }

    // Passing !disabled lets the style draw the text in its disabled colour.
    style()->drawItemText(&painter, layout.text,
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextShowMnemonic, palette(),
                          !disabled, text(), QPalette::ButtonText);

    if (itemState & ODS_FOCUS)
        DrawFocusRect(painter, FocusRect(item), palette().color(QPalette::ButtonText));
}

bool CIconButton::event(QEvent* event)
{
    // The attribute is cleared after the base handling of polish and style changes, since those
    // are where a style turns hover on.
    const bool result = QPushButton::event(event);
    // Styles that light buttons up under the pointer ask for hover events and
    // repaint on them; this button tracks the pointer itself.
    if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange)
        setAttribute(Qt::WA_Hover, false);
    return result;
}

void CIconButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Paints the whole widget for the state at this moment.
    DrawItem(painter, rect(), ItemState());
}

void CIconButton::mouseMoveEvent(QMouseEvent* event)
{
    // Not passed on to the button's own move handling.
    OnMouseMove();
    // Accepted, so the move does not reach the parent widget either.
    event->accept();
}

void CIconButton::leaveEvent(QEvent* event)
{
    OnMouseLeave();
    QPushButton::leaveEvent(event);
}

void CIconButton::OnMouseMove()
{
    // Repaints only when the hover state changes, and immediately (repaint, not update).
    if (m_bHover)
        return;
    m_bHover = true;
    // The window system reports the pointer's leaving by itself (leaveEvent).
    repaint();
}

void CIconButton::OnMouseLeave()
{
    if (!m_bHover)
        return;
    // Same guard: leaving a button that never showed hover repaints nothing.
    m_bHover = false;
    repaint();
}
