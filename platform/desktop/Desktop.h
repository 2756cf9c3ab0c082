// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Service.h"

#include <QString>
#include <QStringList>

class QAction;
class QMenu;
class QPoint;
class QWidget;

namespace platform {

// What the window asks of the desktop: message boxes, the file dialog, a line
// of text, the clipboard, the URL opener and pop-up menus.
class IDesktop {
public:
    virtual ~IDesktop() = default;

    // A modal message box with one OK button, the warning icon and the
    // application name as title.
    virtual void MessageBox(QWidget* parent, const QString& text) = 0;
    // A modal question with Yes and No (No the default), the question icon and
    // the application name as title; true for Yes.
    virtual bool AskYesNo(QWidget* parent, const QString& text) = 0;

    struct FileDialogRequest {
        QString title;
        QString initialName;
        QStringList filters;     // "label (*.ext)" entries, the first one selected
        bool confirmOverwrite = false;  // ask before an existing file is chosen
    };
    // The dialog for a file to write: returns the chosen path, or an empty text
    // when the dialog was cancelled.
    virtual QString ChooseFile(QWidget* parent, const FileDialogRequest& request) = 0;

    struct TextRequest {
        QString title;
        QString label;
        QString text;            // prefilled
        QString accessibleName;  // the text field's name for screen readers
    };
    // A modal dialog with one line of text, OK and Cancel: true with the text as
    // typed when OK was chosen, false when the dialog was cancelled.
    virtual bool AskText(QWidget* parent, const TextRequest& request, QString& text) = 0;

    // Replaces the clipboard's content with plain text. False when the clipboard
    // cannot be reached.
    virtual bool SetClipboardText(const QString& text) = 0;

    // Hands an "http://" or "mailto:" target to the desktop's opener.
    virtual bool OpenUrl(const QString& target) = 0;

    // Shows a pop-up menu with its top left corner at `point` (screen
    // coordinates) until it closes; returns the chosen item, or nullptr.
    virtual QAction* TrackPopupMenu(QMenu& menu, const QPoint& point) = 0;
};

// The name filters as the file dialog gets them: "*.*" stands for every file, also
// those without a dot in their names, as it does in the log's own filter list;
// the desktop's dialogs read it as names with a dot only, so it becomes "*".
QStringList DesktopNameFilters(const QStringList& filters);

inline IDesktop& Desktop() { return Service<IDesktop>::Get(); }

}  // namespace platform
