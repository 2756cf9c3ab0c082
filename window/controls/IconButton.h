// SPDX-License-Identifier: MIT
#pragma once

#include "window/controls/ThemeHelper.h"

#include <QPixmap>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <cstdint>

// The main window's push buttons (detect, mapping test, local test): an icon and
// one line of text placed by the button's alignment style bits, a pressed look
// that moves both by one pixel, a focus rectangle, and the hot look of the
// visual style while the pointer is over the button.
class CIconButton : public QPushButton {
    Q_OBJECT
public:
    // Item-state bits of one paint.
    enum : unsigned { ODS_SELECTED = 0x1, ODS_DISABLED = 0x4, ODS_FOCUS = 0x10 };
    // Style bits that the button adds when it is bound: owner-drawn, icon, left,
    // top and bottom.
    static constexpr std::uint32_t kBoundStyle = 0xD4B;

    // `style` holds the template's button style bits (alignment and the like).
    CIconButton(const QString& text, std::uint32_t style, QWidget* parent = nullptr);
    ~CIconButton() override;

    // Called once when the window binds the button to its template control.
    virtual void PreSubclassWindow();

    // Loads icon resource `id` (its low 16 bits) at cx x cy pixels; false when it
    // cannot be loaded, and the button then shows its text only.
    bool SetIcon(int id, int cx, int cy);

    std::uint32_t GetStyle() const { return m_dwStyle; }
    void ModifyStyle(std::uint32_t remove, std::uint32_t add);

    // The item-state bits that a paint would use now.
    unsigned ItemState() const;
    bool IsHovering() const { return m_bHover; }
    bool HasIcon() const { return !m_hIcon.isNull(); }

    // Paints the whole button into `item` for the given item state.
    void DrawItem(QPainter& painter, const QRect& item, unsigned itemState);

    // Placement rules; rectangles are in the item's coordinates and halves
    // truncate toward zero.
    static QRect IconPlacement(const QRect& item, std::uint32_t style, int cx, int cy);
    static QRect TextPlacement(const QRect& item, const QRect& icon, std::uint32_t style, const QSize& text);
    // The themed look for an item state: the first of disabled, pressed, hot,
    // defaulted (focused) that applies, else normal.
    static int ThemeState(unsigned itemState, bool hover);
    // The focus rectangle: the item shrunk by twice the edge size on each side.
    static QRect FocusRect(const QRect& item);

    struct Layout {
        QRect icon;  // where the icon is drawn; empty without an icon
        QRect text;
    };
    // Icon and text as one paint draws them, the pressed shift included.
    Layout ComputeLayout(const QRect& item, unsigned itemState) const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

    void OnMouseMove();
    void OnMouseLeave();

private:
    QPixmap m_hIcon;
    int m_cxIcon = 0;
    int m_cyIcon = 0;
    CThemeHelper m_theme;
    bool m_bHover = false;
    std::uint32_t m_dwStyle;
};
