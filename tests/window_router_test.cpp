// SPDX-License-Identifier: MIT
// The window's router commands: its menu, its question about a permanent forward,
// its wording of the advice, the renewal timer and the removal of its forwards
// when it closes. The commands' lines themselves are the engine's
// (router_mapping_test.cpp).
#include "window/DialogBuilder.h"
#include "window/MainDlg.h"
#include "window/controls/IconButton.h"
#include "window/res/Resource.h"
#include "support/FakeRouterClient.h"
#include "support/window/LogView.h"
#include "support/window/RunWait.h"
#include "support/window/WindowFakes.h"

#include <QLineEdit>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <gtest/gtest.h>

using namespace testing_support;
using platform::RouterProtocol;

namespace {

const std::string kSeparator = std::string(89, '_') + "\n";

QString U(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// A window whose detection run has found 192.168.1.10 behind 203.0.113.5, with
// 8080 typed into its port field.
class WindowRouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes.http.page = "203.0.113.5\n";
        fakes.host.addresses = {Ip("192.168.1.10")};
        dlg.Create();
        dlg.OnDetect();
        ASSERT_TRUE(WaitForRun(dlg));
        ASSERT_TRUE(dlg.Findings().m_bDetectDone);
        TypePort(8080);
        router.calls.clear();
        mark = LogLines(dlg).size();
    }

    void TypePort(int port)
    {
        auto* edit = qobject_cast<QLineEdit*>(CDialogBuilder::Control(dlg, res::IDC_PORT));
        ASSERT_NE(edit, nullptr);
        edit->setText(QString::number(port));
        ASSERT_EQ(dlg.m_nPort, port);
    }

    // Runs a menu command of the window and waits for its end.
    void Command(int id)
    {
        ASSERT_TRUE(dlg.OnCommand(id));
        ASSERT_TRUE(WaitForRun(dlg));
    }

    // The lines written since the last call, without their time stamps.
    QStringList NewLines()
    {
        QStringList texts;
        const std::vector<LogLine> lines = LogLinesFrom(dlg, mark);
        mark += lines.size();
        for (const LogLine& line : lines)
            texts << (line.bytes == kSeparator ? QStringLiteral("---") : WithoutTimeStamp(line.text));
        return texts;
    }

    // Closes the window as its close button does, and waits until it has gone.
    void CloseWindow()
    {
        dlg.show();
        dlg.close();
        ASSERT_TRUE(WaitUntil([this] { return !dlg.isVisible(); }));
        ASSERT_FALSE(dlg.IsRunning());
    }

    FakeWindowPlatform fakes;
    FakeRouterClient router;
    platform::ScopedFake<platform::IRouterClient> useRouter{router};
    CMainDlg dlg;
    size_t mark = 0;
};

TEST_F(WindowRouterTest, MenuCommandsOpenAndRemoveTheTestPort)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();

    // Chosen from the log's pop-up menu, as the user does.
    fakes.desktop.menuChoice = res::ID_ROUTER_OPEN_PORT;
    dlg.OnContextMenu(nullptr, QPoint(40, 40));
    ASSERT_TRUE(WaitForRun(dlg));
    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                       U("路由器已開啟外部通訊埠 8080，對應至 192.168.1.10:8080 (UPnP)"), "---"}));
    EXPECT_TRUE(dlg.Findings().m_bRouterPortOk);
    EXPECT_EQ(dlg.Findings().m_eRouterPortOutcome, RouterPortOutcome::Opened);
    ASSERT_TRUE(dlg.Findings().m_routerMappings.Find(8080));
    const LogLine opened = LogLines(dlg).end()[-2];
    EXPECT_EQ(opened.color, 0xFF0000u);  // blue
    EXPECT_EQ(opened.kind, LogKind::Result);

    Command(res::ID_ROUTER_CLOSE_PORT);
    EXPECT_EQ(NewLines(), QStringList({U("移除路由器上通訊埠 8080 的對應..."),
                                       U("已移除路由器上通訊埠 8080 的對應 (UPnP)"), "---"}));
    EXPECT_TRUE(dlg.Findings().m_bRouterPortOk);
    EXPECT_TRUE(dlg.Findings().m_routerMappings.All().empty());
    EXPECT_EQ(router.RemovedPorts(), std::vector<int>({8080}));

    // The port of each command is what the field holds at that moment.
    TypePort(9090);
    Command(res::ID_ROUTER_OPEN_PORT);
    EXPECT_EQ(router.calls.back().port, 9090);
    EXPECT_TRUE(dlg.Findings().m_routerMappings.Find(9090));
}

// The router takes only permanent leases: the window asks the user, in a yes/no
// box, and words the advice on removing the forward with its own menu command.
TEST_F(WindowRouterTest, PermanentForwardOnlyWhenTheUserSaysYes)
{
    const QString question =
        U("路由器只接受永久的轉送：通訊埠 8080 的轉送不會在一小時後自動到期，Velmora 會在視窗關閉時移除它；"
          "若 Velmora 未能移除，必須以「移除路由器上的測試通訊埠」命令或 velmora-cli close 8080 移除。\n\n"
          "是否仍要開啟永久的轉送？");
    router.onlyPermanent = true;
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Answer({}, 8080);
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();

    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes);
        fakes.desktop.answerYes = yes;
        fakes.desktop.questions.clear();
        router.calls.clear();
        Command(res::ID_ROUTER_OPEN_PORT);
        EXPECT_EQ(fakes.desktop.questions, QStringList({question}));
        std::vector<std::uint32_t> leases;
        for (const FakeRouterClient::Call& call : router.calls)
            if (call.what == "add")
                leases.push_back(call.lease);
        const QStringList lines = NewLines();
        if (!yes) {
            EXPECT_EQ(leases, std::vector<std::uint32_t>({3600u}));
            EXPECT_EQ(lines, QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                          U("路由器只接受永久的轉送，未開啟通訊埠 8080 (UPnP)"), "---"}));
            EXPECT_EQ(dlg.Findings().m_eRouterPortOutcome, RouterPortOutcome::PermanentDeclined);
            EXPECT_TRUE(dlg.Findings().m_routerMappings.All().empty());
            continue;
        }
        EXPECT_EQ(leases, std::vector<std::uint32_t>({3600u, 0u}));
        EXPECT_EQ(lines, QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                      U("路由器已開啟外部通訊埠 8080，對應至 192.168.1.10:8080 (UPnP)"),
                                      U("這項轉送是永久的，不會自動到期；請以「移除路由器上的測試通訊埠」命令或 "
                                        "velmora-cli close 8080 移除"),
                                      "---"}));
        const LogLine advice = LogLines(dlg).end()[-2];
        EXPECT_EQ(advice.color, 0x0000FFu);  // red
        EXPECT_EQ(advice.kind, LogKind::Warning);
        EXPECT_NE(advice.text, WithoutTimeStamp(advice.text));  // time-stamped
        EXPECT_EQ(dlg.Findings().m_eRouterPortOutcome, RouterPortOutcome::Opened);
    }

    // Still the window's own forward: removed when the window closes.
    router.calls.clear();
    CloseWindow();
    EXPECT_EQ(router.RemovedPorts(), std::vector<int>({8080}));
}

TEST_F(WindowRouterTest, RenewalTimerRunsWhileForwardsAreHeld)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Answer({}, 9090);
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    router.remove[RouterProtocol::NatPmp] = FakeRouterClient::Answer();
    EXPECT_TRUE(dlg.m_tmrRouterRenewal == nullptr || !dlg.m_tmrRouterRenewal->isActive());

    Command(res::ID_ROUTER_OPEN_PORT);
    router.upnpSilent = true;  // the second port goes by NAT-PMP
    TypePort(9090);
    Command(res::ID_ROUTER_OPEN_PORT);
    router.upnpSilent = false;
    NewLines();
    ASSERT_NE(dlg.m_tmrRouterRenewal, nullptr);
    EXPECT_TRUE(dlg.m_tmrRouterRenewal->isActive());
    EXPECT_EQ(dlg.m_tmrRouterRenewal->interval(), 1800 * 1000);

    // The timer's time has come: the leases are renewed on the engine thread.
    router.calls.clear();
    ASSERT_TRUE(QMetaObject::invokeMethod(dlg.m_tmrRouterRenewal, "timeout"));
    ASSERT_TRUE(WaitUntil([this] { return LogLines(dlg).size() >= mark + 2 && !dlg.IsRunning(); }));
    EXPECT_EQ(NewLines(), QStringList({U("已延長路由器上通訊埠 8080 的轉送租期 (UPnP)"),
                                       U("已延長路由器上通訊埠 9090 的轉送租期 (NAT-PMP)")}));
    int adds = 0;
    for (const FakeRouterClient::Call& call : router.calls) {
        if (call.what == "add") {
            ++adds;
            EXPECT_EQ(call.lease, 3600u);
        }
    }
    EXPECT_EQ(adds, 2);
    EXPECT_TRUE(dlg.m_tmrRouterRenewal->isActive());

    // Once the window holds no forward, the timer stops.
    Command(res::ID_ROUTER_CLOSE_PORT);
    EXPECT_TRUE(dlg.m_tmrRouterRenewal->isActive());
    TypePort(8080);
    Command(res::ID_ROUTER_CLOSE_PORT);
    EXPECT_TRUE(dlg.Findings().m_routerMappings.All().empty());
    EXPECT_FALSE(dlg.m_tmrRouterRenewal->isActive());
}

TEST_F(WindowRouterTest, ClosingTheWindowRemovesEveryForwardItOpened)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    for (int port : {8080, 9090, 8080}) {
        TypePort(port);
        Command(res::ID_ROUTER_OPEN_PORT);
    }
    NewLines();
    router.calls.clear();
    CloseWindow();

    for (const FakeRouterClient::Call& call : router.calls)
        EXPECT_TRUE(call.what == "find" || call.what == "delete") << call.what;
    EXPECT_EQ(router.RemovedPorts(), std::vector<int>({8080, 9090}));
    // The clean-up's lines are shown while the window goes.
    const QStringList lines = NewLines();
    EXPECT_TRUE(lines.contains(U("已移除路由器上通訊埠 8080 的對應 (UPnP)"))) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains(U("已移除路由器上通訊埠 9090 的對應 (UPnP)"))) << lines.join('\n').toStdString();
    EXPECT_FALSE(dlg.m_tmrRouterRenewal->isActive());
}

TEST_F(WindowRouterTest, RemovalThatTheRouterDidNotAnswerIsTriedAgainAtClose)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    Command(res::ID_ROUTER_OPEN_PORT);
    Command(res::ID_ROUTER_CLOSE_PORT);  // the router does not answer the removal
    EXPECT_EQ(NewLines().end()[-2], U("路由器未回應，無法移除通訊埠 8080 的對應 (UPnP)"));

    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    router.calls.clear();
    CloseWindow();
    ASSERT_EQ(router.calls.size(), 2u);
    EXPECT_EQ(router.calls[0].what, "find");  // still ours?
    EXPECT_EQ(router.calls[1].what, "delete");
}

// What the window did not open is not the window's to remove: a failed open, a
// port that something else already forwards, a declined permanent forward.
TEST_F(WindowRouterTest, ClosingWithoutForwardsOfItsOwnAsksTheRouterNothing)
{
    router.entries[8080] = {true, true, "192.168.1.20", 8080, "Game console", 0};
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    Command(res::ID_ROUTER_OPEN_PORT);
    EXPECT_EQ(dlg.Findings().m_eRouterPortOutcome, RouterPortOutcome::AlreadyForwarded);

    TypePort(9090);
    router.onlyPermanent = true;
    fakes.desktop.answerYes = false;
    Command(res::ID_ROUTER_OPEN_PORT);
    EXPECT_EQ(fakes.desktop.questions.size(), 1);
    EXPECT_EQ(dlg.Findings().m_eRouterPortOutcome, RouterPortOutcome::PermanentDeclined);

    router.onlyPermanent = false;
    router.add.clear();
    Command(res::ID_ROUTER_OPEN_PORT);
    EXPECT_EQ(dlg.Findings().m_eRouterPortOutcome, RouterPortOutcome::Failed);
    EXPECT_TRUE(dlg.m_tmrRouterRenewal == nullptr || !dlg.m_tmrRouterRenewal->isActive());

    router.calls.clear();
    CloseWindow();
    EXPECT_TRUE(router.calls.empty());
    EXPECT_EQ(router.entries.count(8080), 1u);
}

// The session ends under the window (the application quits, the display is
// lost): the forwards go at once, without the event loop.
TEST_F(WindowRouterTest, EndingTheSessionRemovesTheForwardsAtOnce)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    Command(res::ID_ROUTER_OPEN_PORT);
    router.calls.clear();
    dlg.EndSession();
    EXPECT_EQ(router.RemovedPorts(), std::vector<int>({8080}));
    EXPECT_EQ(router.entries.count(8080), 0u);

    // Nothing runs on an ended session, and nothing is removed twice; the
    // buttons stay usable and the window still closes.
    router.calls.clear();
    dlg.OnCommand(res::ID_ROUTER_CLOSE_PORT);
    EXPECT_FALSE(dlg.IsRunning());
    EXPECT_TRUE(dlg.m_btnDetect->isEnabled());
    dlg.EndSession();
    EXPECT_TRUE(router.calls.empty());
    CloseWindow();
    EXPECT_FALSE(dlg.isVisible());
}

}  // namespace
