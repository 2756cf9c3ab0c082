// The window's router commands and its diagnosis block, with a fake router.
#include "app/MainDlg.h"
#include "detect/RouterQuery.h"
#include "res/Resource.h"
#include "support/FakeRouterClient.h"
#include "support/Fakes.h"
#include "support/LogView.h"

#include <QString>
#include <gtest/gtest.h>

using namespace testing_support;
using platform::RouterProtocol;

namespace {

const std::string kSeparator = std::string(89, '_') + "\n";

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
    FakeRouterClient router;
    platform::ScopedFake<platform::IRouterClient> useRouter{router};
    CMainDlg dlg;
    size_t mark = 0;
};

TEST_F(RouterMappingTest, OpensByUpnpToTheLocalAddressAndPort)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    ASSERT_TRUE(dlg.OnCommand(res::ID_ROUTER_OPEN_PORT));

    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                       U("路由器已開啟外部通訊埠 8080，對應至 192.168.1.10:8080 (UPnP)"),
                                       "---"}));
    EXPECT_TRUE(dlg.m_bRouterPortOk);
    ASSERT_EQ(router.calls.size(), 1u);
    EXPECT_EQ(router.calls[0].what, "add");
    EXPECT_EQ(router.calls[0].protocol, RouterProtocol::Upnp);
    EXPECT_EQ(router.calls[0].port, 8080);
    EXPECT_EQ(router.calls[0].internalAddress, "192.168.1.10");
    const LogLine opened = LogLines(dlg).end()[-2];
    EXPECT_EQ(opened.color, 0xFF0000u);  // blue
}

TEST_F(RouterMappingTest, FallsBackToNatPmpAndShowsThePortItGave)
{
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Answer({}, 40123);
    dlg.OpenRouterPort();
    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                       U("路由器已開啟外部通訊埠 40123，對應至 192.168.1.10:8080 (NAT-PMP)"),
                                       "---"}));

    // Removed again by the protocol that opened it.
    router.remove[RouterProtocol::NatPmp] = FakeRouterClient::Answer();
    router.calls.clear();
    dlg.CloseRouterPort();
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
    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                       U("路由器拒絕開啟通訊埠 8080，錯誤碼：718 ConflictInMappingEntry (UPnP)"),
                                       U("路由器拒絕開啟通訊埠 8080，錯誤碼：-52 network failure (NAT-PMP)"),
                                       "---"}));
    EXPECT_FALSE(dlg.m_bRouterPortOk);

    router.add.clear();
    dlg.OpenRouterPort();
    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                       U("路由器未回應 UPnP 或 NAT-PMP 的查詢，無法開啟通訊埠 8080"), "---"}));

    // Nothing was opened, so closing the window asks the router nothing.
    router.calls.clear();
    dlg.show();
    dlg.close();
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
        {true, "0.0.0.0", 8080, U("沒有本機 IP 位址，無法在路由器上開啟通訊埠")},
    };
    for (const Case& c : cases) {
        dlg.m_bDetectDone = c.detected;
        dlg.m_strLocalIP = c.local;
        dlg.m_nPort = c.port;
        dlg.OpenRouterPort();
        EXPECT_EQ(NewLines(), QStringList({c.line, "---"})) << c.port;
    }
    EXPECT_TRUE(router.calls.empty());

    dlg.m_bDetectDone = true;
    dlg.m_nPort = 70000;
    dlg.CloseRouterPort();
    EXPECT_EQ(NewLines(), QStringList({U("通訊埠 70000 無效，請輸入 1 到 65535 之間的數字"), "---"}));
    EXPECT_TRUE(router.calls.empty());
}

TEST_F(RouterMappingTest, RemovesOnlyMappingsThatVelmoraOpened)
{
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();

    // Someone else's mapping on the port: left alone.
    router.entry = {true, "192.168.1.20", 8080, "Game console"};
    dlg.CloseRouterPort();
    EXPECT_EQ(NewLines(), QStringList({U("移除路由器上通訊埠 8080 的對應..."),
                                       U("路由器上沒有 Velmora 為本機開啟的通訊埠 8080 對應"), "---"}));

    router.entry = {true, "192.168.1.10", 8080, "Some other program"};
    dlg.CloseRouterPort();
    EXPECT_EQ(NewLines()[1], U("路由器上沒有 Velmora 為本機開啟的通訊埠 8080 對應"));
    EXPECT_FALSE(dlg.m_bRouterPortOk);
    for (const FakeRouterClient::Call& call : router.calls)
        EXPECT_NE(call.what, "delete");

    // One that an earlier run of Velmora opened for this computer: removed.
    router.entry = {true, "192.168.1.10", 8080, "Velmora"};
    dlg.CloseRouterPort();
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
    }
    router.calls.clear();
    dlg.show();
    dlg.close();

    std::vector<int> removed;
    for (const FakeRouterClient::Call& call : router.calls) {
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
    dlg.CloseRouterPort();  // the router does not answer the removal
    EXPECT_EQ(NewLines().end()[-2], U("路由器未回應，無法移除通訊埠 8080 的對應 (UPnP)"));

    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    router.calls.clear();
    dlg.show();
    dlg.close();
    ASSERT_EQ(router.calls.size(), 1u);
    EXPECT_EQ(router.calls[0].what, "delete");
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
