// SPDX-License-Identifier: MIT
#include "window/MainApp.h"
#include "window/MainDlg.h"
#include "support/window/FakeDesktop.h"
#include "support/window/RunWait.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// Looks at every top-level widget, visible or not, so a main window that exists but is hidden
// still counts.
bool AnyMainWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<CMainDlg*>(w))
            return true;
    return false;
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(configHome.isValid());
        // Each test gets its own empty temporary directory as the user-scope settings home, so no
        // test sees another's stored version or the real configuration.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome.path());
        // Records whether a main window existed when a message box came up.
        desktop.onMessageBox = [this](const QString&) { windowDuringMessage = AnyMainWindow(); };
    }

    QString SettingsFile() const
    {
        // Gives a path such as <temp>/Quintaro/<application name>.conf, which the tests open as an
        // INI file to read what the application stored.
        return configHome.filePath(QStringLiteral("Quintaro/%1.conf").arg(QCoreApplication::applicationName()));
    }

    // Closes the main window as soon as its modal loop runs.
    void CloseWindowWhenShown()
    {
        // A zero-delay timer fires only once an event loop runs. Here that is the loop that
        // InitInstance starts for the window, so the first visible CMainDlg is closed from inside
        // it.
        QTimer::singleShot(0, [this] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* dlg = qobject_cast<CMainDlg*>(w); dlg && dlg->isVisible()) {
                    windowShown = true;
                    dlg->close();
                    return;
                }
        });
    }

    QTemporaryDir configHome;
    FakeDesktop desktop;
    // Declared after `desktop`, so the fake is installed after `desktop` is built and removed
    // before `desktop` is destroyed.
    platform::ScopedFake<platform::IDesktop> useDesktop{desktop};
    bool windowDuringMessage = false;
    bool windowShown = false;
};

TEST_F(StartupTest, RunsTheWindowAndWritesTheVersionAfterItCloses)
{
    CloseWindowWhenShown();
    CMainApp app;
    EXPECT_FALSE(app.InitInstance());
    EXPECT_TRUE(windowShown);
    EXPECT_TRUE(desktop.messages.isEmpty());

    // The file must exist after InitInstance returns, that is, after the window has closed.
    ASSERT_TRUE(QFile::exists(SettingsFile())) << SettingsFile().toStdString();
    QSettings stored(SettingsFile(), QSettings::IniFormat);
    EXPECT_EQ(stored.value("Settings/Version").toInt(), 1);
    // The version is the only key written.
    EXPECT_EQ(stored.allKeys(), QStringList{"Settings/Version"});
}

TEST_F(StartupTest, EarlierContentOfTheVersionIsReplaced)
{
    {
        QSettings earlier(SettingsFile(), QSettings::IniFormat);
        // The inner scope destroys this QSettings, which writes the old value to disk before the
        // application reads it.
        earlier.setValue("Settings/Version", "not a number");
    }
    CloseWindowWhenShown();
    CMainApp app;
    app.InitInstance();
    QSettings stored(SettingsFile(), QSettings::IniFormat);
    // Read back as the text "1", this shows the non-numeric value was overwritten rather than
    // kept.
    EXPECT_EQ(stored.value("Settings/Version").toString(), QStringLiteral("1"));
}

TEST_F(StartupTest, NamesItsDesktopEntryAndTranslatesQtsOwnTextsWhileTheWindowRuns)
{
    // Cleared first, so the check below can only pass if startup set the name.
    QGuiApplication::setDesktopFileName(QString());
    QString okWhileShown;
    // This runs inside the window's loop, so the button text shows which translations were
    // installed while the window was up.
    QTimer::singleShot(0, [&] {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Velmora"), QStringLiteral("text"), QMessageBox::Ok);
        okWhileShown = box.button(QMessageBox::Ok)->text();
    });
    CloseWindowWhenShown();
    {
        // The inner scope destroys the application before the checks, so the last check sees the
        // state after its teardown.
        CMainApp app;
        app.InitInstance();
    }
    EXPECT_TRUE(windowShown);
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("com.quintaro.Velmora"));

    const QString catalogue = CQtTranslations::DefaultDirectory() + QStringLiteral("/qt_zh_TW.qm");
    if (!QFileInfo::exists(catalogue))
        GTEST_SKIP() << catalogue.toStdString() << " is missing (Debian package qt6-translations-l10n)";
    // The Ok text while the window ran matches the Traditional Chinese catalogue.
    EXPECT_EQ(okWhileShown, QStringLiteral("確定"));
    // Removed with the application object.
    QMessageBox after(QMessageBox::Warning, QStringLiteral("Velmora"), QStringLiteral("text"), QMessageBox::Ok);
    // With the application gone, the same button falls back to Qt's untranslated text.
    EXPECT_EQ(after.button(QMessageBox::Ok)->text(), QStringLiteral("OK"));
}

}  // namespace
