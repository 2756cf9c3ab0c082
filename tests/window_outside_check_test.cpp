// SPDX-License-Identifier: MIT
// The window's outside check: its menu command, with the check service that the
// settings file names, and without one; the dialog that sets the service and
// the settings file that keeps it.
#include "window/DialogBuilder.h"
#include "window/MainDlg.h"
#include "window/res/Resource.h"
#include "support/FakeCheckService.h"
#include "support/LoopbackSockets.h"
#include "support/window/LogView.h"
#include "support/window/RunWait.h"
#include "support/window/WindowFakes.h"

#include <QCoreApplication>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// A window whose detection run has found 192.168.1.10 behind 203.0.113.5, with
// a free loopback port typed into its port field.
class WindowOutsideCheckTest : public ::testing::Test {
protected:
    // The settings path is redirected before the window is created, so the window reads and writes
    // its service setting in this test's directory. Detection must finish before the port is
    // typed, and the log size is taken last, after every line that set-up itself writes.
    void SetUp() override
    {
        // The settings file in a directory of the test's own.
        ASSERT_TRUE(configHome.isValid());
        // User-scope native-format settings now live under configHome, which is why SettingsFile
        // below can rebuild the file's path from that directory.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome.path());
        // The fake HTTP page answers detection with kPublicOnLoopback as one line ending in a
        // newline.
        fakes.http.page = std::string(kPublicOnLoopback) + "\n";
        fakes.host.addresses = {Ip("192.168.1.10")};
        dlg.Create();
        dlg.OnDetect();
        ASSERT_TRUE(WaitForRun(dlg));
        ASSERT_TRUE(dlg.Findings().m_bDetectDone);
        // The tests later compare the checked port in the findings with this value.
        port = FreeLoopbackPort();
        auto* edit = qobject_cast<QLineEdit*>(CDialogBuilder::Control(dlg, res::IDC_PORT));
        ASSERT_NE(edit, nullptr);
        edit->setText(QString::number(port));
        // From here on, LogLinesFrom(dlg, mark) and the log-size checks see only lines that the
        // test's own commands wrote.
        mark = LogLines(dlg).size();
    }

    // The path is rebuilt from the directory and the application name, so the tests read the file
    // on disk directly and not through the window.
    QString SettingsFile() const
    {
        return configHome.filePath(QStringLiteral("Quintaro/%1.conf").arg(QCoreApplication::applicationName()));
    }
    // A fresh INI reader is made on each call, so it shows what is on disk now; it gives an
    // invalid QVariant when the key is absent.
    QVariant Stored() const { return QSettings(SettingsFile(), QSettings::IniFormat).value("Settings/CheckService"); }
    // The service's dialog from the menu, answered with `typed`.
    void SetThroughTheMenu(const QString& typed)
    {
        fakes.desktop.typedText = typed;
        fakes.desktop.menuChoice = res::ID_SET_CHECK_SERVICE;
        dlg.OnContextMenu(nullptr, QPoint(40, 40));
    }

    QTemporaryDir configHome;
    FakeWindowPlatform fakes;
    FakeCheckService service;
    platform::ScopedFake<platform::IHttpPost> useService{service};
    CMainDlg dlg;
    int port = 0;
    size_t mark = 0;
};

TEST_F(WindowOutsideCheckTest, TheMenuCommandAsksTheServiceOfTheSettingsFile)
{
    // The service is set straight on the window, with no dialog and no settings file involved.
    dlg.m_strCheckServiceURL = kService;
    fakes.desktop.menuChoice = res::ID_CHECK_FROM_OUTSIDE;
    dlg.OnContextMenu(nullptr, QPoint(40, 40));
    ASSERT_TRUE(WaitForRun(dlg));
    EXPECT_EQ(dlg.Findings().m_outsideCheck.verdict, OutsideVerdict::Proven);
    EXPECT_EQ(dlg.Findings().m_outsideCheck.port, port);
    const std::vector<LogLine> lines = LogLinesFrom(dlg, mark);
    ASSERT_GE(lines.size(), 2u);
    // The verdict is taken as the line before the last one the command wrote.
    const LogLine& verdict = lines.end()[-2];
    EXPECT_TRUE(WithoutTimeStamp(verdict.text).startsWith(QStringLiteral("外部檢測成功："))) << verdict.text.toStdString();
    EXPECT_EQ(verdict.color, kLogGreen);
    EXPECT_TRUE(fakes.desktop.messages.isEmpty());
}

TEST_F(WindowOutsideCheckTest, WithoutAServiceTheCommandOffersTheServicesDialog)
{
    // With a service built into the program, the command would never find the service unset, so
    // this path could not be reached.
    if (!DefaultCheckServiceURL().empty())
        GTEST_SKIP() << "this build names a check service";
    // Cancelled: nothing is asked, nothing is stored.
    fakes.desktop.menuChoice = res::ID_CHECK_FROM_OUTSIDE;
    // typedText is still unset here, so the fake dialog answers as cancelled.
    dlg.OnContextMenu(nullptr, QPoint(40, 40));
    ASSERT_EQ(fakes.desktop.textRequests.size(), 1u);
    EXPECT_TRUE(fakes.desktop.textRequests[0].label.startsWith(QStringLiteral("尚未設定外部檢測服務。")));
    EXPECT_TRUE(fakes.desktop.messages.isEmpty());
    EXPECT_FALSE(dlg.IsRunning());
    EXPECT_EQ(LogLines(dlg).size(), mark);
    EXPECT_TRUE(service.requests.empty());
    EXPECT_FALSE(Stored().isValid());

    // A service typed there is stored and the check runs with it.
    fakes.desktop.typedText = QString::fromLatin1(kService);
    // menuChoice is still the outside-check command; this time the dialog returns kService.
    dlg.OnContextMenu(nullptr, QPoint(40, 40));
    ASSERT_TRUE(WaitForRun(dlg));
    EXPECT_EQ(Stored().toString(), QLatin1String(kService));
    EXPECT_EQ(dlg.Findings().m_outsideCheck.verdict, OutsideVerdict::Proven);
    ASSERT_FALSE(service.requests.empty());
    // The first request must begin with the service URL, then "/v1/token" and a space.
    EXPECT_TRUE(service.requests[0].starts_with(std::string(kService) + "/v1/token ")) << service.requests[0];
}

TEST_F(WindowOutsideCheckTest, TheMenuEntryOpensTheServicesDialogWithTheCurrentURL)
{
    // The dialog must open pre-filled with the URL that the window holds now.
    dlg.m_strCheckServiceURL = "https://check.example:8443";
    SetThroughTheMenu(QStringLiteral("https://check.example:8443"));
    ASSERT_FALSE(fakes.desktop.shownMenus.empty());
    const auto& items = fakes.desktop.shownMenus.back().items;
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const FakeDesktop::MenuItem& item) {
        return item.command == res::ID_SET_CHECK_SERVICE && item.text == QStringLiteral("設定外部檢測服務…") &&
               item.enabled;
    }));
    ASSERT_EQ(fakes.desktop.textRequests.size(), 1u);
    const platform::IDesktop::TextRequest& request = fakes.desktop.textRequests[0];
    EXPECT_EQ(request.title, QStringLiteral("設定外部檢測服務"));
    EXPECT_EQ(request.text, QStringLiteral("https://check.example:8443"));
    // The unset-service wording belongs only to the outside-check path, not to this menu entry.
    EXPECT_FALSE(request.label.startsWith(QStringLiteral("尚未設定")));
    EXPECT_FALSE(request.accessibleName.isEmpty());
    // Setting the service runs nothing.
    EXPECT_FALSE(dlg.IsRunning());
    EXPECT_TRUE(service.requests.empty());
}

TEST_F(WindowOutsideCheckTest, TheDialogSetsAndClearsTheServiceAndABadURLChangesNothing)
{
    // Leading and trailing spaces are trimmed before the URL is kept and stored.
    SetThroughTheMenu(QStringLiteral("  https://check.example/base  "));
    EXPECT_EQ(dlg.m_strCheckServiceURL, "https://check.example/base");
    EXPECT_EQ(Stored().toString(), QStringLiteral("https://check.example/base"));
    EXPECT_TRUE(fakes.desktop.messages.isEmpty());

    // Each entry is rejected: a wrong scheme, no scheme, no host, an empty host before a port, a
    // mailto address, or a port that is not a number.
    const char* const bad[] = {"ftp://check.example", "check.example", "http://", "https://:8443/x",
                               "mailto:someone@check.example", "http://check.example:port/"};
    for (const char* typed : bad) {
        SCOPED_TRACE(typed);
        fakes.desktop.messages.clear();
        SetThroughTheMenu(QString::fromLatin1(typed));
        // messages is cleared on each pass, so exactly one complaint is expected per rejected
        // entry.
        ASSERT_EQ(fakes.desktop.messages.size(), 1);
        EXPECT_TRUE(fakes.desktop.messages[0].contains(QStringLiteral("不是有效的外部檢測服務網址")))
            << fakes.desktop.messages[0].toStdString();
        EXPECT_EQ(dlg.m_strCheckServiceURL, "https://check.example/base");
        EXPECT_EQ(Stored().toString(), QStringLiteral("https://check.example/base"));
    }

    // Cancelled: nothing changes either.
    fakes.desktop.messages.clear();
    // With typedText reset the dialog is cancelled; menuChoice is still the set-service entry from
    // the last call.
    fakes.desktop.typedText.reset();
    dlg.OnContextMenu(nullptr, QPoint(40, 40));
    EXPECT_EQ(Stored().toString(), QStringLiteral("https://check.example/base"));
    EXPECT_TRUE(fakes.desktop.messages.isEmpty());

    // A blank entry clears the service: the member becomes empty and the key is removed.
    SetThroughTheMenu(QStringLiteral(" "));
    EXPECT_TRUE(fakes.desktop.messages.isEmpty());
    EXPECT_EQ(dlg.m_strCheckServiceURL, "");
    EXPECT_FALSE(Stored().isValid());
    // Removing the key leaves the file itself in place.
    EXPECT_TRUE(QFile::exists(SettingsFile()));
}

TEST_F(WindowOutsideCheckTest, TheServiceSetInTheWindowIsTheNextWindowsService)
{
    SetThroughTheMenu(QString::fromLatin1(kService));
    // From here on, any dialog in this test answers as cancelled.
    fakes.desktop.typedText.reset();

    // A new window reads the stored URL when it is created.
    CMainDlg next;
    next.Create();
    EXPECT_EQ(next.m_strCheckServiceURL, kService);
    // A stored text that is no service's URL is as if unset.
    QSettings(SettingsFile(), QSettings::IniFormat).setValue("Settings/CheckService", "gopher://check.example");
    CMainDlg third;
    third.Create();
    EXPECT_EQ(third.m_strCheckServiceURL, "");

    // The first window's next command uses the service it was given.
    fakes.desktop.menuChoice = res::ID_CHECK_FROM_OUTSIDE;
    dlg.OnContextMenu(nullptr, QPoint(40, 40));
    ASSERT_TRUE(WaitForRun(dlg));
    // The single text request is the one from SetThroughTheMenu; with a service set, the command
    // asks for nothing.
    EXPECT_TRUE(fakes.desktop.textRequests.size() == 1u);
    ASSERT_FALSE(service.requests.empty());
    EXPECT_TRUE(service.requests[0].starts_with(std::string(kService) + "/v1/token ")) << service.requests[0];
}

}  // namespace
