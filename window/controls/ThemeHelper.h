// SPDX-License-Identifier: MIT
#pragma once

#include <QRect>

class QPainter;
class QStyle;
class QWidget;

// Draws a push button's background with the visual style of the desktop. The
// style counts as available when the application's style is a themed one (any
// but Qt's classic "Windows" style); that is decided once per process.
class CThemeHelper {
public:
    // The looks of a themed push button.
    enum { BP_PUSHBUTTON = 1 };
    enum { PBS_NORMAL = 1, PBS_HOT = 2, PBS_PRESSED = 3, PBS_DISABLED = 4, PBS_DEFAULTED = 5 };

    CThemeHelper();
    virtual ~CThemeHelper();

    static bool IsThemeLibraryAvailable();

    // The theme of `widget` for controls of `classList`, or nullptr when the
    // widget is drawn in the classic style.
    QStyle* OpenThemeData(const QWidget* widget, const char* classList) const;
    void DrawThemeBackground(QStyle* theme, QPainter& painter, const QWidget* widget, int part, int state,
                             const QRect& rect) const;
    bool CloseThemeData(QStyle* theme) const;

    // Non-null only while a themed paint is in progress.
    QStyle* m_hTheme = nullptr;

private:
    static bool IsClassicStyle(const QStyle* style);
    static inline int s_nThemeLibrary = -1;  // -1 not yet examined, 0 absent, 1 present
};
