// SPDX-License-Identifier: MIT
// The window's router commands and its diagnosis block, with a fake router.
#include "window/MainDlg.h"
#include "router/RouterQuery.h"
#include "window/res/Resource.h"
#include "support/FakeRouterClient.h"
#include "support/Fakes.h"
#include "support/window/LogView.h"
#include "platform/HostAddresses.h"
#include "support/window/RunWait.h"

#include <QTimer>

#include <QString>
#include <optional>
#include <gtest/gtest.h>

using namespace testing_support;
using platform::RouterProtocol;

namespace {

const std::string kSeparator = std::string(89, '_') + "\n";

// This computer's addresses as the host reports them now.
class FakeHost final : public platform::IHostAddresses {
public:
    bool HostName(std::string& name) override
    {
        name = "pc";
        return true;
    }
    bool Addresses(const std::string&, std::vector<platform::Ipv4>& out) override
    {
        out.clear();
        for (const char* text : addresses)
            out.push_back(*platform::ParseAddressText(text));
        return !out.empty();
    }
    std::vector<const char*> addresses{"192.168.1.10"};
};

class RouterMappingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dlg.Create();
        dlg.m_bDetectDone = true;
        dlg.m_strPublicIP = "203.0.113.5";
        dlg.m_strLocalIP = "192.168.1.10";
        dlg.m_nPort = 8080;
        mark = LogLines(dlg).size();
    }

    // The lines written since the last call, without their time stamps.
    QStringList NewLines()
    {
        QStringList texts;
        const auto lines = LogLinesFrom(dlg, mark);
        mark = LogLines(dlg).size();
        for (const LogLine& line : lines)
            texts << (line.bytes == kSeparator ? QStringLiteral("---") : WithoutTimeStamp(line.text));
        return texts;
    }

    static QString U(const char* utf8) { return QString::fromUtf8(utf8); }

    FakeDesktop desktop;
    platform::ScopedFake<platform::IDesktop> useDesktop{desktop};
    FakeHost host;
    platform::ScopedFake<platform::IHostAddresses> useHost{host};
    FakeRouterClient router;
    platform::ScopedFake<platform::IRouterClient> useRouter{router};
    CMainDlg dlg;
    size_t mark = 0;
};

TEST_F(RouterMappingTest, OpensByUpnpToTheLocalAddressAndPort)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    ASSERT_TRUE(dlg.OnCommand(res::ID_ROUTER_OPEN_PORT));
    EXPECT_TRUE(testing_support::WaitForRun(dlg));

    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                       U("路由器已開啟外部通訊埠 8080，對應至 192.168.1.10:8080 (UPnP)"),
                                       "---"}));
    EXPECT_TRUE(dlg.m_bRouterPortOk);
    // Asked first whether the port is already forwarded.
    ASSERT_EQ(router.calls.size(), 2u);
    EXPECT_EQ(router.calls[0].what, "find");
    EXPECT_EQ(router.calls[1].what, "add");
    EXPECT_EQ(router.calls[1].protocol, RouterProtocol::Upnp);
    EXPECT_EQ(router.calls[1].port, 8080);
    EXPECT_EQ(router.calls[1].internalAddress, "192.168.1.10");
    EXPECT_EQ(router.calls[1].lease, 3600u);
    const LogLine opened = LogLines(dlg).end()[-2];
    EXPECT_EQ(opened.color, 0xFF0000u);  // blue
}

TEST_F(RouterMappingTest, FallsBackToNatPmpAndSaysPlainlyThatItGaveAnotherPort)
{
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Answer({}, 40123);
    dlg.OpenRouterPort();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                       U("路由器已開啟外部通訊埠 40123，對應至 192.168.1.10:8080 (NAT-PMP)"),
                                       U("注意：路由器開啟的外部通訊埠 40123 與要求的通訊埠 8080 不同，從外部必須連到通訊埠 40123"),
                                       "---"}));
    EXPECT_FALSE(dlg.m_bRouterPortOk);
    EXPECT_EQ(dlg.m_eRouterPortOutcome, CMainDlg::RouterPortOutcome::OpenedOtherPort);

    // Removed again by the protocol that opened it, without asking UPnP.
    router.remove[RouterProtocol::NatPmp] = FakeRouterClient::Answer();
    router.calls.clear();
    dlg.CloseRouterPort();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), QStringList({U("移除路由器上通訊埠 8080 的對應..."),
                                       U("已移除路由器上通訊埠 8080 的對應 (NAT-PMP)"), "---"}));
    ASSERT_EQ(router.calls.size(), 1u);
    EXPECT_EQ(router.calls[0].what, "delete");
    EXPECT_EQ(router.calls[0].protocol, RouterProtocol::NatPmp);
}

TEST_F(RouterMappingTest, SaysWhyThePortCouldNotBeOpened)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Refusal(718, "ConflictInMappingEntry");
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Refusal(-52, "network failure");
    dlg.OpenRouterPort();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                       U("路由器拒絕開啟通訊埠 8080，錯誤碼：718 ConflictInMappingEntry (UPnP)"),
                                       U("路由器拒絕開啟通訊埠 8080，錯誤碼：-52 network failure (NAT-PMP)"),
                                       "---"}));
    EXPECT_FALSE(dlg.m_bRouterPortOk);

    router.add.clear();
    dlg.OpenRouterPort();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                       U("路由器未回應 UPnP 或 NAT-PMP 的查詢，無法開啟通訊埠 8080"), "---"}));

    // Nothing was opened, so closing the window asks the router nothing.
    router.calls.clear();
    dlg.show();
    dlg.close();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_TRUE(router.calls.empty());
}

TEST_F(RouterMappingTest, RefusesWithoutDetectionAddressOrValidPort)
{
    struct Case {
        bool detected;
        const char* local;
        int port;
        QString line;
    };
    const Case cases[] = {
        {false, "192.168.1.10", 8080, U("請先完成 IP 檢測工作，以取得系統 IP 資訊...")},
        {true, "192.168.1.10", 0, U("通訊埠 0 無效，請輸入 1 到 65535 之間的數字")},
        {true, "192.168.1.10", 65536, U("通訊埠 65536 無效，請輸入 1 到 65535 之間的數字")},
        {true, "192.168.1.10", -80, U("通訊埠 -80 無效，請輸入 1 到 65535 之間的數字")},
        {true, nullptr, 8080, U("沒有本機 IP 位址，無法在路由器上開啟通訊埠")},
    };
    for (const Case& c : cases) {
        dlg.m_bDetectDone = c.detected;
        host.addresses.clear();
        if (c.local)
            host.addresses.push_back(c.local);
        dlg.m_nPort = c.port;
        dlg.OpenRouterPort();
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
        EXPECT_EQ(NewLines(), QStringList({c.line, "---"})) << c.port;
    }
    EXPECT_TRUE(router.calls.empty());

    dlg.m_bDetectDone = true;
    dlg.m_nPort = 70000;
    dlg.CloseRouterPort();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), QStringList({U("通訊埠 70000 無效，請輸入 1 到 65535 之間的數字"), "---"}));
    EXPECT_TRUE(router.calls.empty());
}

TEST_F(RouterMappingTest, RemovesOnlyMappingsThatVelmoraOpened)
{
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();

    // Someone else's mapping on the port: left alone.
    router.entries[8080] = {true, true, "192.168.1.20", 8080, "Game console", 0};
    dlg.CloseRouterPort();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), QStringList({U("移除路由器上通訊埠 8080 的對應..."),
                                       U("路由器上沒有 Velmora 為本機開啟的通訊埠 8080 對應"), "---"}));

    router.entries[8080] = {true, true, "192.168.1.10", 8080, "Some other program", 0};
    dlg.CloseRouterPort();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines()[1], U("路由器上沒有 Velmora 為本機開啟的通訊埠 8080 對應"));
    EXPECT_FALSE(dlg.m_bRouterPortOk);
    for (const FakeRouterClient::Call& call : router.calls)
        EXPECT_NE(call.what, "delete");

    // One that an earlier run of Velmora opened for this computer: removed.
    router.entries[8080] = {true, true, "192.168.1.10", 8080, "Velmora", 3000};
    dlg.CloseRouterPort();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), QStringList({U("移除路由器上通訊埠 8080 的對應..."),
                                       U("已移除路由器上通訊埠 8080 的對應 (UPnP)"), "---"}));
    EXPECT_EQ(router.calls.back().what, "delete");
    EXPECT_TRUE(dlg.m_bRouterPortOk);
}

TEST_F(RouterMappingTest, ClosingTheWindowRemovesEveryMappingItOpened)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    for (int port : {8080, 9090, 8080})
    {
        dlg.m_nPort = port;
        dlg.OpenRouterPort();
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
    }
    router.calls.clear();
    dlg.show();
    dlg.close();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));

    std::vector<int> removed;
    for (const FakeRouterClient::Call& call : router.calls) {
        if (call.what == "find")
            continue;
        EXPECT_EQ(call.what, "delete");
        removed.push_back(call.port);
    }
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, std::vector<int>({8080, 9090}));
}

TEST_F(RouterMappingTest, RemovalThatTheRouterDoesNotAnswerIsTriedAgainAtClose)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    dlg.OpenRouterPort();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    dlg.CloseRouterPort();  // the router does not answer the removal
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines().end()[-2], U("路由器未回應，無法移除通訊埠 8080 的對應 (UPnP)"));

    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    router.calls.clear();
    dlg.show();
    dlg.close();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    ASSERT_EQ(router.calls.size(), 2u);
    EXPECT_EQ(router.calls[0].what, "find");  // still ours?
    EXPECT_EQ(router.calls[1].what, "delete");
}

// A router answers an add for an already forwarded port with success; Velmora
// must not take such a forward over, whoever holds it.
TEST_F(RouterMappingTest, AlreadyForwardedPortIsNeitherAddedNorRecorded)
{
    struct Case {
        platform::RouterMappingEntry entry;
        QString line;
    };
    const Case cases[] = {
        {{true, true, "192.168.1.20", 8080, "Game console", 0},
         U("路由器上的通訊埠 8080 已轉送至 192.168.1.20:8080 (Game console)，Velmora 不會新增或變更這項轉送")},
        {{true, true, "192.168.1.10", 51413, "Transmission at 51413", 3600},
         U("路由器上的通訊埠 8080 已轉送至 192.168.1.10:51413 (Transmission at 51413)，Velmora 不會新增或變更這項轉送")},
        // Opened by an earlier run of velmora-cli open: still not this window's.
        {{true, true, "192.168.1.10", 8080, "Velmora", 1200},
         U("路由器上的通訊埠 8080 已轉送至 192.168.1.10:8080 (Velmora)，Velmora 不會新增或變更這項轉送")},
    };
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Answer({}, 8080);
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    for (const Case& c : cases) {
        router.entries[8080] = c.entry;
        router.calls.clear();
        dlg.OpenRouterPort();
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
        EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                           c.line, "---"}));
        EXPECT_FALSE(dlg.m_bRouterPortOk);
        EXPECT_EQ(dlg.m_eRouterPortOutcome, CMainDlg::RouterPortOutcome::AlreadyForwarded);
        ASSERT_EQ(router.calls.size(), 1u);
        EXPECT_EQ(router.calls[0].what, "find");
    }
    // Nothing was recorded, so closing the window leaves the forward alone.
    router.calls.clear();
    dlg.show();
    dlg.close();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_TRUE(router.calls.empty());
    EXPECT_EQ(router.entries.count(8080), 1u);
}

TEST_F(RouterMappingTest, RecordedForwardThatIsNoLongerOursIsForgottenNotRemoved)
{
    struct Case {
        std::optional<platform::RouterMappingEntry> now;  // what the router holds when the window removes it
        QString line;
    };
    const Case cases[] = {
        {platform::RouterMappingEntry{true, true, "192.168.1.20", 8080, "Game console", 0},
         U("路由器上通訊埠 8080 的轉送已不是 Velmora 為本機開啟的 (轉送至 192.168.1.20:8080，Game console)，不予變更")},
        {platform::RouterMappingEntry{true, true, "192.168.1.10", 8080, "uTorrent", 0},
         U("路由器上通訊埠 8080 的轉送已不是 Velmora 為本機開啟的 (轉送至 192.168.1.10:8080，uTorrent)，不予變更")},
        {std::nullopt, U("路由器上通訊埠 8080 的轉送已到期或已被移除 (UPnP)")},
    };
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    for (const Case& c : cases) {
        dlg.OpenRouterPort();
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
        ASSERT_TRUE(dlg.m_bRouterPortOk);
        NewLines();
        // The lease lapsed while the window was open and another program took the port.
        router.entries.erase(8080);
        if (c.now)
            router.entries[8080] = *c.now;
        router.calls.clear();
        dlg.CloseRouterPort();
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
        EXPECT_EQ(NewLines(), QStringList({U("移除路由器上通訊埠 8080 的對應..."), c.line, "---"}));
        EXPECT_FALSE(dlg.m_bRouterPortOk);
        for (const FakeRouterClient::Call& call : router.calls)
            EXPECT_NE(call.what, "delete");
        EXPECT_FALSE(dlg.m_routerMappings.Find(8080));
        router.entries.erase(8080);
    }
}

// UPnP error 725: the router takes only permanent leases. The forward is made
// permanent only when the user (the window) or the option (velmora-cli) says so.
TEST_F(RouterMappingTest, PermanentForwardOnlyWhenAllowed)
{
    using Policy = CMainDlg::PermanentLeases;
    struct Case {
        Policy policy;
        bool answer;  // the user's answer to the question
        bool asked;
        bool opened;
    };
    const Case cases[] = {
        {Policy::Ask, false, true, false},
        {Policy::Ask, true, true, true},
        {Policy::Refuse, true, false, false},
        {Policy::Allow, false, false, true},
    };
    router.onlyPermanent = true;
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Answer({}, 8080);
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy) * 10 + c.answer);
        dlg.m_ePermanentLeases = c.policy;
        desktop.answerYes = c.answer;
        desktop.questions.clear();
        router.calls.clear();
        dlg.OpenRouterPort();
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
        EXPECT_EQ(desktop.questions.size(), c.asked ? 1 : 0);
        if (c.asked)
            EXPECT_TRUE(desktop.questions[0].contains(QStringLiteral("velmora-cli close 8080")));
        const QStringList lines = NewLines();
        std::vector<std::uint32_t> leases;
        for (const FakeRouterClient::Call& call : router.calls)
            if (call.what == "add")
                leases.push_back(call.lease);
        if (c.opened) {
            EXPECT_EQ(leases, std::vector<std::uint32_t>({3600u, 0u}));
            EXPECT_EQ(lines, QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                          U("路由器已開啟外部通訊埠 8080，對應至 192.168.1.10:8080 (UPnP)"),
                                          U("這項轉送是永久的，不會自動到期；請以「移除路由器上的測試通訊埠」命令或 velmora-cli close 8080 移除"),
                                          "---"}));
            EXPECT_EQ(dlg.m_eRouterPortOutcome, CMainDlg::RouterPortOutcome::Opened);
            // It is still this window's: removed when asked (and when the window closes).
            dlg.CloseRouterPort();
            EXPECT_TRUE(testing_support::WaitForRun(dlg));
            EXPECT_EQ(NewLines()[1], U("已移除路由器上通訊埠 8080 的對應 (UPnP)"));
        } else {
            // No permanent add, and no NAT-PMP forward behind the user's back.
            EXPECT_EQ(leases, std::vector<std::uint32_t>({3600u}));
            EXPECT_EQ(lines, QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                          U("路由器只接受永久的轉送，未開啟通訊埠 8080 (UPnP)"), "---"}));
            EXPECT_EQ(dlg.m_eRouterPortOutcome, CMainDlg::RouterPortOutcome::PermanentDeclined);
            EXPECT_FALSE(dlg.m_routerMappings.Find(8080));
        }
    }
}

TEST_F(RouterMappingTest, ForwardsGoToTheLocalAddressOfTheMomentOfTheCommand)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    host.addresses = {"10.1.2.3"};  // moved to another network since the detection
    dlg.OpenRouterPort();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 10.1.2.3 ..."),
                                       U("路由器已開啟外部通訊埠 8080，對應至 10.1.2.3:8080 (UPnP)"), "---"}));
    EXPECT_EQ(router.calls.back().internalAddress, "10.1.2.3");
    EXPECT_EQ(dlg.m_strLocalIP, "192.168.1.10");
}

TEST_F(RouterMappingTest, LeasesAreRenewedAndALapsedOneIsNoticed)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Answer({}, 9090);
    dlg.OpenRouterPort();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    router.upnpSilent = true;  // the second port goes by NAT-PMP
    dlg.m_nPort = 9090;
    dlg.OpenRouterPort();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    router.upnpSilent = false;
    NewLines();
    ASSERT_NE(dlg.m_tmrRouterRenewal, nullptr);
    EXPECT_TRUE(dlg.m_tmrRouterRenewal->isActive());
    EXPECT_EQ(dlg.m_tmrRouterRenewal->interval(), 1800 * 1000);

    router.calls.clear();
    dlg.RenewRouterMappings();
    EXPECT_EQ(NewLines(), QStringList({U("已延長路由器上通訊埠 8080 的轉送租期 (UPnP)"),
                                       U("已延長路由器上通訊埠 9090 的轉送租期 (NAT-PMP)")}));
    int adds = 0;
    for (const FakeRouterClient::Call& call : router.calls) {
        if (call.what == "add") {
            ++adds;
            EXPECT_EQ(call.lease, 3600u);
            EXPECT_EQ(call.internalAddress, "192.168.1.10");
        }
    }
    EXPECT_EQ(adds, 2);

    // The UPnP forward lapsed (the router was restarted) and the NAT-PMP one
    // now comes back on another port.
    router.entries.erase(8080);
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Answer({}, 40000);
    dlg.RenewRouterMappings();
    EXPECT_EQ(NewLines(), QStringList({U("路由器上通訊埠 8080 的轉送已到期或已被移除 (UPnP)"),
                                       U("路由器上通訊埠 9090 的轉送已到期，路由器改以外部通訊埠 40000 轉送 (NAT-PMP)")}));
    EXPECT_FALSE(dlg.m_routerMappings.Find(8080));
    ASSERT_TRUE(dlg.m_routerMappings.Find(9090));
    EXPECT_EQ(dlg.m_routerMappings.Find(9090)->externalPort, 40000);

    router.remove[RouterProtocol::NatPmp] = FakeRouterClient::Answer();
    dlg.CloseRouterPort();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_TRUE(dlg.m_routerMappings.All().empty());
    EXPECT_FALSE(dlg.m_tmrRouterRenewal->isActive());
}

// velmora-cli close after an earlier open that went by NAT-PMP: nothing on UPnP,
// so NAT-PMP is asked to remove this computer's own mapping.
TEST_F(RouterMappingTest, UnrecordedNatPmpForwardIsRemovedByNatPmp)
{
    router.remove[RouterProtocol::NatPmp] = FakeRouterClient::Answer();
    dlg.CloseRouterPort();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), QStringList({U("移除路由器上通訊埠 8080 的對應..."),
                                       U("已移除路由器上通訊埠 8080 的對應 (NAT-PMP)"), "---"}));
    EXPECT_TRUE(dlg.m_bRouterPortOk);
    EXPECT_EQ(router.calls.back().what, "delete");
    EXPECT_EQ(router.calls.back().protocol, RouterProtocol::NatPmp);
}

// --- the diagnosis block ---

TEST_F(RouterMappingTest, DiagnosisBlockIsTheRouterLineAdviceAndASeparator)
{
    dlg.m_vecTraceHops = {"192.168.1.1", "10.0.0.1", "203.0.113.1"};
    dlg.WriteNatDiagnosis({true, RouterProtocol::Upnp, "10.0.0.2"});
    const auto lines = LogLinesFrom(dlg, mark);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(WithoutTimeStamp(lines[0].text), U("路由器回報的外部 IP 位址：10.0.0.2 (UPnP)"));
    EXPECT_NE(lines[0].text, WithoutTimeStamp(lines[0].text));  // time-stamped
    EXPECT_EQ(lines[1].text,
              U("路由器的外部 IP 位址是虛擬 IP，路由器前方還有另一台 NAT 裝置，兩台裝置都必須完成 IP 對應。"));
    EXPECT_EQ(lines[1].color, 0x808000u);  // teal
    EXPECT_EQ(lines[2].bytes, kSeparator);
}

TEST_F(RouterMappingTest, DiagnosisWithSilentRouterAndNoNat)
{
    dlg.m_strLocalIP = "203.0.113.5";
    dlg.m_vecTraceHops = {"203.0.113.1"};
    dlg.WriteNatDiagnosis(RouterAnswer{});
    EXPECT_EQ(NewLines(), QStringList({U("路由器未回應 UPnP 或 NAT-PMP 的查詢"),
                                       U("本機 IP 就是真實 IP，不需要 IP 對應，只需在防火牆開放測試的通訊埠。"),
                                       "---"}));
}

TEST_F(RouterMappingTest, QueryAsksBothProtocolsAndCombinesTheirAnswers)
{
    router.address[RouterProtocol::Upnp] = FakeRouterClient::Answer("0.0.0.0");
    router.address[RouterProtocol::NatPmp] = FakeRouterClient::Answer("100.64.0.2");
    RouterAnswer answer;
    {
        CRouterQuery query;
        answer = query.Answer();
    }
    EXPECT_TRUE(answer.answered);
    EXPECT_EQ(answer.protocol, RouterProtocol::NatPmp);
    EXPECT_EQ(answer.externalAddress, "100.64.0.2");
    ASSERT_EQ(router.calls.size(), 2u);
    EXPECT_EQ(router.calls[0].what, "address");
    EXPECT_NE(router.calls[0].protocol, router.calls[1].protocol);
}

}  // namespace
