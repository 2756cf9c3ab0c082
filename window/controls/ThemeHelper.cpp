// SPDX-License-Identifier: MIT
#include "window/controls/ThemeHelper.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>
#include <cstring>

CThemeHelper::CThemeHelper()
{
    // Fills the process-wide cache now, so the style is examined when the helper is made rather
    // than at the first paint.
    IsThemeLibraryAvailable();
}

CThemeHelper::~CThemeHelper() = default;

bool CThemeHelper::IsClassicStyle(const QStyle* style)
{
    // A null style counts as classic, so the caller falls back to unthemed drawing.
    return !style || style->name().compare(QLatin1String("windows"), Qt::CaseInsensitive) == 0;
}

bool CThemeHelper::IsThemeLibraryAvailable()
{
    // Decided on the first call only. For example, a themed application style gives 1 and
    // "windows" gives 0, and later style changes are not seen.
    if (s_nThemeLibrary == -1)
        s_nThemeLibrary = IsClassicStyle(QApplication::style()) ? 0 : 1;
    return s_nThemeLibrary == 1;
}

QStyle* CThemeHelper::OpenThemeData(const QWidget* widget, const char* classList) const
{
    // Only the "BUTTON" class is themed, and classList must not be null because it goes to strcmp.
    if (!IsThemeLibraryAvailable() || !widget || std::strcmp(classList, "BUTTON") != 0)
        return nullptr;
    QStyle* style = widget->style();
    // Checks the widget's own style, which can differ from the application's.
    return IsClassicStyle(style) ? nullptr : style;
}

void CThemeHelper::DrawThemeBackground(QStyle* theme, QPainter& painter, const QWidget* widget, int part,
                                       int state, const QRect& rect) const
{
    // Parts other than the push button draw nothing.
    if (!IsThemeLibraryAvailable() || !theme || part != BP_PUSHBUTTON)
        return;
    QStyleOptionButton option;
    option.initFrom(widget);
    option.rect = rect;
    // initFrom copies the widget's real hover, focus and enabled flags. Clearing them makes the
    // look depend only on `state`.
    option.state &= ~(QStyle::State_MouseOver | QStyle::State_HasFocus | QStyle::State_Sunken |
                      QStyle::State_Raised | QStyle::State_Enabled);
    option.state |= QStyle::State_Enabled;
    option.features = QStyleOptionButton::None;
    switch (state) {
    case PBS_HOT:
        option.state |= QStyle::State_MouseOver | QStyle::State_Raised;
        break;
    case PBS_PRESSED:
        option.state |= QStyle::State_Sunken;
        break;
    case PBS_DISABLED:
        option.state &= ~QStyle::State_Enabled;
        option.state |= QStyle::State_Raised;
        // Draws the bevel with the disabled colours as well as without State_Enabled.
        option.palette.setCurrentColorGroup(QPalette::Disabled);
        break;
    case PBS_DEFAULTED:
        option.state |= QStyle::State_Raised;
        option.features |= QStyleOptionButton::DefaultButton;
        break;
    // PBS_NORMAL and any unknown value are drawn as a plain raised button.
    default:
        option.state |= QStyle::State_Raised;
        break;
    }
    theme->drawControl(QStyle::CE_PushButtonBevel, &option, &painter, widget);
}

bool CThemeHelper::CloseThemeData(QStyle* theme) const
{
    // Nothing is released here; the result only says whether `theme` came from a themed style.
    return IsThemeLibraryAvailable() && theme != nullptr;
}
