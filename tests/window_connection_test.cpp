// SPDX-License-Identifier: MIT
// The connection tests as the window runs them: its buttons post the tests to
// the engine's thread, the window shows their lines and words their advice as
// it did, and it goes on answering while a test waits on the network.

#include "window/DialogBuilder.h"
#include "window/MainDlg.h"
#include "window/controls/IconButton.h"
#include "window/res/Resource.h"
#include "support/FakePlatform.h"
#include "support/ForwardingSockets.h"
#include "support/LoopbackSockets.h"
#include "support/window/LogView.h"
#include "support/window/RunWait.h"
#include "support/window/WindowFakes.h"

#include <QLineEdit>
#include <cerrno>
#include <gtest/gtest.h>

using namespace testing_support;

void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

QString Line(const QString& text, LogColor color)
{
    return text + QStringLiteral(" @") + QString::number(color, 16);
}

QString Server(int port) { return Line(QStringLiteral("正在開啟Server通訊端，通訊埠 %1").arg(port), kLogBlue); }
QString InUse(int port) { return Line(QStringLiteral("通訊埠 %1 已被其他程式使用，測試結果可能不正確").arg(port), kLogRed); }
QString Announce(int port)
{
    return Line(QStringLiteral("進行連線測試，IP: %1 ，通訊埠：%2").arg(QLatin1String(kPublicOnLoopback)).arg(port),
                kLogBlue);
}
QString LocalAnnounce(int port)
{
    return Line(QStringLiteral("進行本機連線測試，IP: 127.0.0.1 ，通訊埠：%1").arg(port), kLogBlue);
}
const QString kSuccess = Line(QStringLiteral("連線測試成功，系統回覆時間： Tue Nov 14 22:13:20 2023"), kLogBlue);
QString SocketError(int error) { return Line(QStringLiteral("通訊端發生錯誤:%1").arg(error), kLogRed); }
const QString kSeparator = Line(QString(89, QLatin1Char('_')) + QLatin1Char('\n'), kLogMaroon);
// After a failed mapping test: the advice about routers without NAT loopback,
// in the window's words.
const QString kLoopback = Line(QStringLiteral("若路由器不支援 NAT 迴路 (NAT loopback)，即使 IP 對應正確，從內部網路進行的測試仍會失敗，請改由網路外部進行測試。"),
                               kLogTeal);

// Connections to kPublicOnLoopback reach 127.0.0.1; while `gate` is shut, each
// connection waits before it is made.
class GatedSockets final : public ForwardingSocketLayer {
public:
    int Connect(int fd, const sockaddr* a, socklen_t l, std::chrono::milliseconds g) override
    {
        if (!gate.Pass()) {
            errno = ETIMEDOUT;
            return -1;
        }
        return PublicAddressOnLoopback::Instance().Connect(fd, a, l, g);
    }
    CallGate gate;
};

// The window after a detection run on a computer whose local address is
// 127.0.0.1 and whose public address forwards every port to it. The fake clock
// stands at 1700000000, Tue Nov 14 22:13:20 2023 UTC.
class WindowConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes.http.page = std::string(kPublicOnLoopback) + "\n";
        fakes.host.addresses = {Ip("127.0.0.1")};
        dlg.Create();
        dlg.OnDetect();
        ASSERT_TRUE(WaitForRun(dlg));
        ASSERT_TRUE(dlg.Findings().m_bDetectDone);
        ASSERT_EQ(dlg.m_strPublicIP, kPublicOnLoopback);
        ASSERT_EQ(dlg.m_strLocalIP, "127.0.0.1");
        before = LogLines(dlg).size();
    }
    std::vector<QString> NewLines()
    {
        std::vector<QString> texts;
        for (const LogLine& line : LogLinesFrom(dlg, before))
            texts.push_back(Line(WithoutTimeStamp(line.text), line.color));
        before = LogLines(dlg).size();
        return texts;
    }
    QLineEdit* PortField() { return qobject_cast<QLineEdit*>(CDialogBuilder::Control(dlg, res::IDC_PORT)); }
    std::vector<bool> ButtonsEnabled() const
    {
        return {dlg.m_btnDetect->isEnabled(), dlg.m_btnMappingTest->isEnabled(), dlg.m_btnLocalTest->isEnabled()};
    }

    FakeWindowPlatform fakes;
    GatedSockets sockets;
    platform::ScopedFake<platform::ISocketLayer> useSockets{sockets};
    // Last: its engine stops the listeners before the fakes that they use go.
    CMainDlg dlg;
    std::size_t before = 0;
};

TEST_F(WindowConnectionTest, TheTestsShowTheirLinesAndThePortTheyUsed)
{
    const std::uint16_t port = FreeLoopbackPort();
    dlg.m_nPort = port;
    dlg.OnMappingTest();
    ASSERT_TRUE(WaitForRun(dlg));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), Announce(port), kSuccess, kSeparator}));
    EXPECT_EQ(dlg.Findings().m_connection.outcome, ConnectionOutcome::Reachable);
    EXPECT_EQ(PortField()->text(), QString::number(port));

    // The same port again: the first listener answers.
    dlg.OnLocalTest();
    ASSERT_TRUE(WaitForRun(dlg));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), LocalAnnounce(port), kSuccess, kSeparator}));
    EXPECT_EQ(PortField()->text(), QString::number(port));
}

TEST_F(WindowConnectionTest, AFailedMappingTestBringsTheNatLoopbackAdviceInTheWindowsWords)
{
    // Another program holds the port without listening: nobody accepts.
    const Fd holder = BoundLoopbackSocket(0, false);
    const std::uint16_t port = LocalPort(holder.Get());
    dlg.m_nPort = port;
    dlg.OnMappingTest();
    ASSERT_TRUE(WaitForRun(dlg));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), InUse(port), Announce(port), SocketError(ECONNREFUSED),
                                                kLoopback, kSeparator}));
    EXPECT_EQ(dlg.Findings().m_connection.outcome, ConnectionOutcome::SocketError);
    EXPECT_EQ(dlg.Findings().m_connection.error, ECONNREFUSED);
}

TEST_F(WindowConnectionTest, TheWindowAnswersWhileATestWaitsOnTheNetwork)
{
    const std::uint16_t port = FreeLoopbackPort();
    dlg.m_nPort = port;
    sockets.gate.Shut();
    dlg.OnMappingTest();

    // The engine waits in the connection; the window shows what came so far and
    // keeps the buttons from starting a second command inside it.
    ASSERT_TRUE(WaitUntil([&] { return sockets.gate.Held() == 1 && LogLinesFrom(dlg, before).size() == 2; }));
    EXPECT_TRUE(dlg.IsRunning());
    EXPECT_EQ(ButtonsEnabled(), (std::vector<bool>{false, false, false}));
    std::vector<QString> sofar;
    for (const LogLine& line : LogLinesFrom(dlg, before))
        sofar.push_back(Line(WithoutTimeStamp(line.text), line.color));
    EXPECT_EQ(sofar, (std::vector<QString>{Server(port), Announce(port)}));
    dlg.OnLocalTest();
    dlg.OnDetect();
    // The window takes typing meanwhile.
    const std::uint16_t next = FreeLoopbackPort();
    PortField()->setText(QString::number(next));
    EXPECT_EQ(dlg.m_nPort, next);

    sockets.gate.Open();
    ASSERT_TRUE(WaitForRun(dlg));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), Announce(port), kSuccess, kSeparator}));
    EXPECT_EQ(ButtonsEnabled(), (std::vector<bool>{true, true, true}));

    // Commands run in the order they were posted: had a press during the test
    // posted one, its lines would come before those of the next test.
    dlg.OnMappingTest();
    ASSERT_TRUE(WaitForRun(dlg));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(next), Announce(next), kSuccess, kSeparator}));
}

}  // namespace
