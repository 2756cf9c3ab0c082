// SPDX-License-Identifier: MIT
#include "window/DialogBuilder.h"

#include "platform/Codepage.h"
#include "window/res/Artwork.h"
#include "window/res/Resource.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <vector>

using namespace res;

namespace {

// The dynamic property that holds each widget's template id, which ControlId reads back.
constexpr const char* kIdProperty = "dialogControlId";

// The templates name the old desktop's dialog font. Here it is drawn with a
// Traditional Chinese face at the pixel size that the dialog font has on a
// Traditional Chinese desktop, so that the Chinese captions fit their rectangles.
QFont DialogFont(std::string_view name, int pointSize)
{
    QFont font;
    if (name == "MS Sans Serif") {
        font.setFamilies({"Noto Sans CJK TC", "Noto Sans CJK JP", "AR PL UMing TW", "Sans Serif"});
        // The pixel size is the point size plus three, so an 8-point template font is drawn at 11
        // pixels.
        font.setPixelSize(pointSize + 3);
    } else {
        // Any other face is used by name at the template's point size.
        font.setFamily(QString::fromUtf8(name.data(), static_cast<int>(name.size())));
        font.setPointSize(pointSize);
    }
    return font;
}

QString Caption(const DialogControl& control)
{
    return QString::fromUtf8(control.caption.data(), static_cast<int>(control.caption.size()));
}

QWidget* CreatePlainControl(const DialogControl& control, QWidget* parent)
{
    switch (control.kind) {
    case ControlKind::PushButton: {
        auto* button = new QPushButton(Caption(control), parent);
        return button;
    }
    case ControlKind::ListBox:
        return new QListWidget(parent);
    case ControlKind::GroupBox:
        return new QGroupBox(Caption(control), parent);
    case ControlKind::StaticText:
        return new QLabel(Caption(control), parent);
    case ControlKind::Edit:
        return new QLineEdit(parent);
    case ControlKind::StaticIcon:
        return new QLabel(parent);
    }
    return nullptr;
}

void ApplyCommonSettings(const DialogControl& control, QWidget* widget)
{
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        // Enter must not press a button: the window's OK command does nothing.
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        // The template's style bits decide read-only state, centred text and the frame, which is
        // drawn only with WS_BORDER.
        edit->setReadOnly(control.style & style::ES_READONLY);
        if (control.style & style::ES_CENTER)
            edit->setAlignment(Qt::AlignCenter);
        edit->setFrame(control.style & style::WS_BORDER);
    }
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        if (control.kind == ControlKind::StaticIcon) {
            // The icon keeps its own size and stands at the rectangle's top left.
            const QPixmap icon = LoadArtwork(control.iconId, 32, 32, qApp->devicePixelRatio());
            if (!icon.isNull())
                label->setPixmap(icon);
        }
    }
    // With WS_TABSTOP a widget takes focus by tab and click; without it, edits and buttons keep
    // Qt's default policy and other widgets take none, which keeps them out of Build's tab chain.
    if (control.style & style::WS_TABSTOP)
        widget->setFocusPolicy(Qt::StrongFocus);
    else if (!qobject_cast<QLineEdit*>(widget) && !qobject_cast<QPushButton*>(widget))
        widget->setFocusPolicy(Qt::NoFocus);
}

}  // namespace

CDialogBuilder::CDialogBuilder(const DialogTemplate& tmpl)
    : m_tmpl(tmpl), m_font(DialogFont(tmpl.fontName, tmpl.fontPointSize))
{
    QFontMetrics metrics(m_font);
    const int alphabetWidth =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // An alphabet 312 pixels wide gives 312 / 26 = 12, then (12 + 1) / 2 = 6.
    m_baseX = (alphabetWidth / 26 + 1) / 2;
    m_baseY = metrics.height();
}

QRect CDialogBuilder::MapDialogRect(int x, int y, int cx, int cy) const
{
    // Each edge is scaled on its own and the size is their difference, so neighbours that touch in
    // units touch in pixels: with m_baseX 6, x 5 and cx 5 give left 7 and right 15, and a control
    // at x 10 starts at 15.
    const int left = x * m_baseX / 4;
    const int top = y * m_baseY / 8;
    const int right = (x + cx) * m_baseX / 4;
    const int bottom = (y + cy) * m_baseY / 8;
    return QRect(left, top, right - left, bottom - top);
}

void CDialogBuilder::Build(QDialog& dialog, const Factory& factory) const
{
    dialog.setFont(m_font);
    dialog.setWindowTitle(QString::fromUtf8(m_tmpl.caption.data(), static_cast<int>(m_tmpl.caption.size())));
    dialog.setFixedSize(MapDialogRect(0, 0, m_tmpl.cx, m_tmpl.cy).size());

    QWidget* previousFocusable = nullptr;
    std::vector<std::pair<QLabel*, int>> buddies;
    for (const DialogControl& control : m_tmpl.controls) {
        // The factory is tried first; an empty factory or a nullptr result falls back to the plain
        // widget.
        QWidget* widget = factory ? factory(control, &dialog) : nullptr;
        if (!widget)
            widget = CreatePlainControl(control, &dialog);
        // The id is stored even when negative, but only non-negative ids get the ctl name that
        // Control looks up; icons without an id are named after their icon.
        widget->setProperty(kIdProperty, control.id);
        if (control.id >= 0)
            widget->setObjectName(QStringLiteral("ctl%1").arg(control.id));
        else if (control.kind == ControlKind::StaticIcon)
            widget->setObjectName(QStringLiteral("icon%1").arg(control.iconId));
        widget->setGeometry(MapDialogRect(control.x, control.y, control.cx, control.cy));
        ApplyCommonSettings(control, widget);
        // Buddies are resolved after the loop because the field a label names may come later in
        // the template.
        if (auto* label = qobject_cast<QLabel*>(widget); label && control.buddyId)
            buddies.emplace_back(label, control.buddyId);
        // Focusable widgets are chained in template order.
        if (widget->focusPolicy() != Qt::NoFocus) {
            if (previousFocusable)
                QWidget::setTabOrder(previousFocusable, widget);
            previousFocusable = widget;
        }
    }
    // A field is named by the static text beside it, for screen readers too.
    for (auto [label, buddyId] : buddies) {
        if (QWidget* field = Control(dialog, buddyId)) {
            label->setBuddy(field);
            field->setAccessibleName(label->text());
        }
    }
}

QWidget* CDialogBuilder::Control(const QWidget& dialog, int id)
{
    // Matches direct children by the ctl name that Build gives each control with a non-negative
    // id.
    return dialog.findChild<QWidget*>(QStringLiteral("ctl%1").arg(id), Qt::FindDirectChildrenOnly);
}

int CDialogBuilder::ControlId(const QWidget& control)
{
    const QVariant id = control.property(kIdProperty);
    // Widgets that Build did not tag report -1.
    return id.isValid() ? id.toInt() : -1;
}
