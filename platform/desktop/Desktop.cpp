// SPDX-License-Identifier: MIT
#include "platform/desktop/Desktop.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QUrl>

namespace platform {

QStringList DesktopNameFilters(const QStringList& filters)
{
    QStringList out;
    // Each filter is taken by value so that the copy can be edited.
    for (QString filter : filters) {
        // Only an exact trailing "(*.*)" is replaced. "Log (*.*)" becomes "Log (*)", while "Text
        // (*.txt)" stays as it is.
        if (filter.endsWith(QStringLiteral("(*.*)")))
            filter.replace(filter.size() - 5, 5, QStringLiteral("(*)"));
        out.push_back(filter);
    }
    return out;
}

namespace {

class CQtDesktop final : public IDesktop {
public:
    void MessageBox(QWidget* parent, const QString& text) override
    {
        QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), text,
                        QMessageBox::Ok, parent);
        // exec() runs a nested event loop until the box closes.
        box.exec();
    }

    bool AskYesNo(QWidget* parent, const QString& text) override
    {
        QMessageBox box(QMessageBox::Question, QApplication::applicationName(), text,
                        QMessageBox::Yes | QMessageBox::No, parent);
        // Defaulting to No means pressing Enter without a choice declines.
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    }

    QString ChooseFile(QWidget* parent, const FileDialogRequest& request) override
    {
        // The save variant: the open variant of the GTK file chooser and of the
        // desktop portal refuses the name of a file that does not exist yet.
        QFileDialog dialog(parent, request.title);
        // AnyFile lets the user type the name of a file that does not exist yet.
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        const QStringList filters = DesktopNameFilters(request.filters);
        dialog.setNameFilters(filters);
        if (!filters.isEmpty())
            dialog.selectNameFilter(filters.first());
        dialog.selectFile(request.initialName);
        // A save dialog confirms overwrites unless this option is set, so the option is set only
        // when the request does not want the question.
        if (!request.confirmOverwrite)
            dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
        // A cancelled dialog, or one with no selection, yields the empty text the interface
        // promises.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return {};
        return dialog.selectedFiles().first();
    }

    bool AskText(QWidget* parent, const TextRequest& request, QString& text) override
    {
        QInputDialog dialog(parent);
        dialog.setInputMode(QInputDialog::TextInput);
        dialog.setWindowTitle(request.title);
        dialog.setLabelText(request.label);
        dialog.setTextValue(request.text);
        dialog.setAccessibleName(request.title);
        // Reaches the dialog's own line edit; when none is found, only the dialog gets an
        // accessible name.
        if (auto* edit = dialog.findChild<QLineEdit*>())
            edit->setAccessibleName(request.accessibleName);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        text = dialog.textValue();
        return true;
    }

    bool SetClipboardText(const QString& text) override
    {
        QClipboard* clipboard = QGuiApplication::clipboard();
        // Without a clipboard the text is dropped and false is reported.
        if (!clipboard)
            return false;
        clipboard->setText(text);
        return true;
    }

    bool OpenUrl(const QString& target) override
    {
        return QDesktopServices::openUrl(QUrl(target));
    }

    QAction* TrackPopupMenu(QMenu& menu, const QPoint& point) override
    {
        // QMenu::exec blocks until the menu closes and returns null when it is dismissed without a
        // choice.
        return menu.exec(point);
    }
};

}  // namespace

template <>
IDesktop& Service<IDesktop>::Real()
{
    // Created on first use and never deleted, so it remains valid during program shutdown.
    static CQtDesktop* const real = new CQtDesktop;
    return *real;
}

}  // namespace platform
