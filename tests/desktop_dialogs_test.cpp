// SPDX-License-Identifier: MIT
// The real desktop layer: the file dialog and the pop-up menu, driven the way a
// user would, with a bound on every wait.

#include "window/controls/Menu.h"
#include "platform/desktop/Desktop.h"
#include "window/res/Resource.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

// The one bound for every wait here, in milliseconds: how long the poll looks for the widget, and
// how long a shown widget may stay open after its action.
constexpr int kPatienceMs = 10000;

// Runs `act` on the first widget of type W that becomes the active modal or
// pop-up widget. Whatever is still open after the bound is closed, so that no
// modal loop can hang the test.
template <class W>
void WhenShown(std::function<void(W&)> act, bool& seen)
{
    // Timer and clock live on the heap because this returns at once; the polling only runs later,
    // inside the modal or pop-up loop that the call under test starts and blocks in.
    auto* timer = new QTimer;
    auto* clock = new QElapsedTimer;
    clock->start();
    timer->setInterval(10);
    // `seen` is captured by reference, so the caller's flag must outlive the poll; each test keeps
    // it on its stack across the blocking call that follows.
    QObject::connect(timer, &QTimer::timeout, [timer, clock, act, &seen] {
        // A menu opened by its own loop is a pop-up, not a modal widget, so pop-ups are looked for
        // first.
        QWidget* top = QApplication::activePopupWidget();
        if (!top)
            top = QApplication::activeModalWidget();
        // The timer is stopped before `act` runs, so a slow action cannot lead a later tick to run
        // `act` a second time on the same widget.
        if (auto* widget = qobject_cast<W*>(top)) {
            seen = true;
            timer->stop();
            timer->deleteLater();
            delete clock;
            act(*widget);
            // Should the action leave the widget open, it is closed in the end.
            QTimer::singleShot(kPatienceMs, widget, [widget] { widget->close(); });
            return;
        }
        // When no W has shown within the bound, whatever is on top is closed so that the blocked
        // call returns; `seen` stays false and the test's own check fails.
        if (clock->elapsed() > kPatienceMs) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            if (top)
                top->close();
        }
    });
    timer->start();
}

TEST(DesktopDialogs, FileDialogOffersTheRequestAndAcceptsANewName)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The file does not exist yet, so accepting it in save mode raises no overwrite question.
    const QString wanted = dir.filePath(QStringLiteral("not-there-yet.log"));

    platform::IDesktop::FileDialogRequest request;
    request.title = QString::fromUtf8("選取輸出檔案路徑與檔案名稱");
    request.initialName = QStringLiteral("trace.txt");
    request.filters = {QString::fromUtf8("文字檔 (*.txt)"), QString::fromUtf8("所有檔案 (*.*)")};
    request.confirmOverwrite = true;

    QString title, selectedFilter, offeredName;
    QStringList filters;
    bool anyFile = false, saveMode = false, confirms = false, seen = false;
    // Armed before ChooseFile, which blocks in the dialog's modal loop; the checks run from inside
    // that loop.
    WhenShown<QFileDialog>(
        [&](QFileDialog& dialog) {
            title = dialog.windowTitle();
            filters = dialog.nameFilters();
            selectedFilter = dialog.selectedNameFilter();
            anyFile = dialog.fileMode() == QFileDialog::AnyFile;
            saveMode = dialog.acceptMode() == QFileDialog::AcceptSave;
            confirms = !dialog.testOption(QFileDialog::DontConfirmOverwrite);
            // Read before selectFile replaces it: the initial name should be offered inside some
            // directory.
            offeredName = dialog.selectedFiles().value(0);
            dialog.selectFile(wanted);
            static_cast<QDialog&>(dialog).accept();
        },
        seen);
    const QString chosen = platform::Service<platform::IDesktop>::Real().ChooseFile(nullptr, request);

    ASSERT_TRUE(seen);
    EXPECT_EQ(title, request.title);
    // The second filter comes back as "(*)" rather than "(*.*)", the rewrite checked case by case
    // in the next test.
    EXPECT_EQ(filters, (QStringList{QString::fromUtf8("文字檔 (*.txt)"), QString::fromUtf8("所有檔案 (*)")}));
    EXPECT_EQ(selectedFilter, request.filters.first());
    EXPECT_TRUE(anyFile);
    EXPECT_TRUE(saveMode);
    EXPECT_TRUE(confirms);
    EXPECT_TRUE(offeredName.endsWith(QStringLiteral("/trace.txt"))) << offeredName.toStdString();
    EXPECT_EQ(chosen, wanted);
}

// Only a pattern that is exactly "*.*" is widened to "*". "*.*.bak" and patterns with a real
// extension stay as given, and an empty list stays empty.
TEST(DesktopDialogs, AllFilesMeansEveryFileAlsoWithoutADot)
{
    const std::pair<QStringList, QStringList> cases[] = {
        {{QString::fromUtf8("所有檔案 (*.*)")}, {QString::fromUtf8("所有檔案 (*)")}},
        {{QStringLiteral("Text (*.txt)"), QStringLiteral("Logs (*.log *.txt)")},
         {QStringLiteral("Text (*.txt)"), QStringLiteral("Logs (*.log *.txt)")}},
        {{QStringLiteral("Backups (*.*.bak)")}, {QStringLiteral("Backups (*.*.bak)")}},
        {{}, {}},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(platform::DesktopNameFilters(in), out) << in.join(QLatin1Char('|')).toStdString();
}

// A default request is enough here; a rejected dialog must give an empty path.
TEST(DesktopDialogs, CancelledFileDialogGivesNoPath)
{
    bool seen = false;
    WhenShown<QFileDialog>([](QFileDialog& dialog) { dialog.reject(); }, seen);
    const QString chosen = platform::Service<platform::IDesktop>::Real().ChooseFile(nullptr, {});
    EXPECT_TRUE(seen);
    EXPECT_TRUE(chosen.isEmpty());
}

TEST(DesktopDialogs, TextDialogShowsTheRequestAndGivesTheTypedTextOrNothing)
{
    platform::IDesktop::TextRequest request;
    request.title = QString::fromUtf8("設定外部檢測服務");
    request.label = QString::fromUtf8("網址：");
    request.text = QStringLiteral("https://check.example");
    request.accessibleName = QString::fromUtf8("外部檢測服務網址");
    // Both endings are run. `typed` starts as "unchanged", so the rejected case shows that AskText
    // leaves the out-parameter alone.
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        bool seen = false;
        QString title;
        QString prefilled;
        QString fieldName;
        WhenShown<QInputDialog>(
            [&](QInputDialog& dialog) {
                title = dialog.windowTitle();
                prefilled = dialog.textValue();
                // If no line edit is found, `fieldName` stays empty and the accessible-name check
                // fails.
                if (auto* edit = dialog.findChild<QLineEdit*>())
                    fieldName = edit->accessibleName();
                dialog.setTextValue(QStringLiteral("http://other.example/port/"));
                if (accept)
                    dialog.accept();
                else
                    dialog.reject();
            },
            seen);
        QString typed = QStringLiteral("unchanged");
        const bool answered = platform::Service<platform::IDesktop>::Real().AskText(nullptr, request, typed);
        EXPECT_TRUE(seen);
        EXPECT_EQ(title, request.title);
        EXPECT_EQ(prefilled, request.text);
        EXPECT_EQ(fieldName, request.accessibleName);
        EXPECT_EQ(answered, accept);
        EXPECT_EQ(typed, accept ? QStringLiteral("http://other.example/port/") : QStringLiteral("unchanged"));
    }
}

TEST(DesktopDialogs, PopupMenuReturnsTheChosenItemOrNothing)
{
    // Zero stands for choosing nothing: the menu is closed without a click, and the null result
    // must map to command 0.
    for (int wanted : {static_cast<int>(res::ID_LOG_SAVE), 0}) {
        SCOPED_TRACE(wanted);
        CMenu menu;
        ASSERT_TRUE(menu.LoadMenu(res::IDR_LOG_MENU));
        QMenu* popup = menu.GetSubMenu(0);
        ASSERT_NE(popup, nullptr);
        bool seen = false;
        QPoint shownAt;
        WhenShown<QMenu>(
            [&](QMenu& shown) {
                shownAt = shown.pos();
                for (QAction* action : shown.actions()) {
                    if (wanted != 0 && CMenu::CommandId(action) == wanted) {
                        // A click on the item, as the user makes it.
                        const QPointF at = shown.actionGeometry(action).center();
                        QMouseEvent press(QEvent::MouseButtonPress, at, shown.mapToGlobal(at), Qt::LeftButton,
                                          Qt::LeftButton, Qt::NoModifier);
                        QApplication::sendEvent(&shown, &press);
                        QMouseEvent release(QEvent::MouseButtonRelease, at, shown.mapToGlobal(at), Qt::LeftButton,
                                            Qt::NoButton, Qt::NoModifier);
                        QApplication::sendEvent(&shown, &release);
                        // If the click did not close the menu, it is closed here so that
                        // TrackPopupMenu returns.
                        if (shown.isVisible())
                            shown.close();
                        return;
                    }
                }
                shown.close();
            },
            seen);
        // Blocks until the menu closes. The menu's position must then equal the point passed in.
        QAction* chosen = platform::Service<platform::IDesktop>::Real().TrackPopupMenu(*popup, QPoint(40, 30));
        EXPECT_TRUE(seen);
        EXPECT_EQ(shownAt, QPoint(40, 30));
        EXPECT_EQ(CMenu::CommandId(chosen), wanted);
    }
}

// An id with no menu behind it fails to load and yields no submenu. After a good load, the log
// menu has no submenu at index 1.
TEST(MenuResource, UnknownMenuDoesNotLoad)
{
    CMenu menu;
    EXPECT_FALSE(menu.LoadMenu(res::IDR_LOG_MENU + 1));
    EXPECT_EQ(menu.GetSubMenu(0), nullptr);
    ASSERT_TRUE(menu.LoadMenu(res::IDR_LOG_MENU));
    EXPECT_EQ(menu.GetSubMenu(1), nullptr);
}

}  // namespace
