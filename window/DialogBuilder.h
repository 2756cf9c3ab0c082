// SPDX-License-Identifier: MIT
#pragma once

#include "window/res/DialogTemplate.h"

#include <QFont>
#include <QRect>
#include <functional>

class QDialog;
class QWidget;

// Turns a dialog template into child widgets of a dialog. Positions and sizes are
// converted from dialog units with the dialog font's base units, as the desktop
// platform of the templates does: x pixels = units x average character width / 4,
// y pixels = units x character height / 8.
class CDialogBuilder {
public:
    // Returns a widget of a custom class for a control, or nullptr for the plain
    // widget of the control's kind.
    using Factory = std::function<QWidget*(const res::DialogControl&, QWidget* parent)>;

    explicit CDialogBuilder(const res::DialogTemplate& tmpl);

    const QFont& Font() const { return m_font; }
    QRect MapDialogRect(int x, int y, int cx, int cy) const;

    // Sets the dialog's font, caption and fixed size and creates its controls in
    // template order, which is also their tab order.
    void Build(QDialog& dialog, const Factory& factory) const;

    // The control with the given id, or nullptr.
    static QWidget* Control(const QWidget& dialog, int id);
    static int ControlId(const QWidget& control);

private:
    const res::DialogTemplate& m_tmpl;
    QFont m_font;
    int m_baseX = 0;  // average character width in pixels
    int m_baseY = 0;  // character height in pixels
};
