// SPDX-License-Identifier: MIT
#pragma once

#include "platform/desktop/Desktop.h"

#include <QAction>
#include <QMenu>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace testing_support {

// Records message boxes and clipboard texts instead of showing them; answers the
// file dialog with a preset path, the text dialog with a preset text and a
// pop-up menu with the item whose command id is `menuChoice` (0: closed without
// a choice). `onMessageBox` runs inside the box's call.
class FakeDesktop final : public platform::IDesktop {
public:
    void MessageBox(QWidget*, const QString& text) override
    {
        messages.push_back(text);
        if (onMessageBox)
            onMessageBox(text);
    }
    bool AskYesNo(QWidget*, const QString& text) override
    {
        questions.push_back(text);
        return answerYes;
    }
    QString ChooseFile(QWidget*, const FileDialogRequest& request) override
    {
        requests.push_back(request);
        return chosenPath;
    }
    bool AskText(QWidget*, const TextRequest& request, QString& text) override
    {
        textRequests.push_back(request);
        if (!typedText)
            return false;
        text = *typedText;
        return true;
    }
    bool SetClipboardText(const QString& text) override
    {
        clipboard.push_back(text);
        return clipboardAvailable;
    }
    bool OpenUrl(const QString& target) override
    {
        openedUrls.push_back(target);
        return true;
    }
    QAction* TrackPopupMenu(QMenu& menu, const QPoint& point) override
    {
        ShownMenu shown{point, {}};
        QAction* chosen = nullptr;
        for (QAction* action : menu.actions()) {
            shown.items.push_back({action->text(), action->data().toInt(), action->isSeparator(),
                                   action->isEnabled()});
            if (menuChoice != 0 && !action->isSeparator() && action->data().toInt() == menuChoice)
                chosen = action;
        }
        shownMenus.push_back(shown);
        return chosen;
    }

    QStringList messages;
    std::function<void(const QString&)> onMessageBox;
    QStringList questions;  // asked by AskYesNo, answered with answerYes
    bool answerYes = false;
    std::vector<FileDialogRequest> requests;
    QString chosenPath;
    std::vector<TextRequest> textRequests;  // asked by AskText, answered with typedText
    std::optional<QString> typedText;       // nothing: the dialog is cancelled
    QStringList clipboard;
    bool clipboardAvailable = true;
    QStringList openedUrls;

    struct MenuItem {
        QString text;
        int command;
        bool separator;
        bool enabled;
    };
    struct ShownMenu {
        QPoint point;
        std::vector<MenuItem> items;
    };
    int menuChoice = 0;
    std::vector<ShownMenu> shownMenus;
};

}  // namespace testing_support
