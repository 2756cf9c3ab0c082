// SPDX-License-Identifier: MIT
// The engine's router commands and the diagnosis block, with a fake router.
#include "engine/VelmoraEngine.h"
#include "log/LogWriter.h"
#include "router/NatDiagnosis.h"
#include "router/RouterPort.h"
#include "router/RouterQuery.h"
#include "support/FakePlatform.h"
#include "support/FakeRouterClient.h"
#include "support/RecordingEvents.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <optional>
#include <gtest/gtest.h>

using namespace testing_support;
using platform::RouterProtocol;

namespace {

// The raw bytes of the separator line: 89 underscores and a newline. It is compared against
// line.bytes, not the displayed text.
const std::string kSeparator = std::string(89, '_') + "\n";

// Converts the UTF-8 literals of the expected non-ASCII lines into QString for comparison.
QString U(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// The texts of recorded lines without their time stamps, the separator as "---".
QStringList Texts(const std::vector<LogLine>& lines)
{
    QStringList texts;
    for (const LogLine& line : lines)
        texts << (line.bytes == kSeparator ? QStringLiteral("---") : WithoutTimeStamp(line.text));
    return texts;
}

// An engine whose detection run has found 192.168.1.10 behind 203.0.113.5, the
// port field at 8080, and a router that answers as each test presets it.
class RouterMappingTest : public ::testing::Test {
protected:
    // Runs a full detection through the fakes, because the router commands refuse to act until
    // detection is done and a local address is known. The engine's events and the router's calls
    // are then cleared, so that each test sees only what its own commands produce.
    void SetUp() override
    {
        // The page the detection reads its public address from; the host's address list supplies
        // the local one.
        fakes.http.page = "203.0.113.5\n";
        SetLocalAddresses({"192.168.1.10"});
        engine.Detect(settings);
        ASSERT_TRUE(engine.Findings().m_bDetectDone);
        ASSERT_EQ(engine.Findings().m_strLocalIP, "192.168.1.10");
        settings.m_nPort = 8080;
        events.Clear();
        router.calls.clear();
    }

    // This computer's addresses as the host reports them from now on.
    void SetLocalAddresses(std::initializer_list<const char*> addresses)
    {
        // Cleared first, so each call replaces the list; an empty list leaves the computer with no
        // local address.
        fakes.host.addresses.clear();
        for (const char* text : addresses)
            fakes.host.addresses.push_back(Ip(text));
    }

    // The lines written since the last call, without their time stamps.
    QStringList NewLines()
    {
        // Advances mark past the returned lines, so each call yields only lines written since the
        // previous one. A test that clears events must also reset mark to 0.
        const std::vector<LogLine> lines = events.LinesFrom(mark);
        mark += lines.size();
        return Texts(lines);
    }

    const CEngineFindings& Found() const { return engine.Findings(); }

    // Declared first so that the platform fakes are in place before the engine below is
    // constructed.
    FakePlatform fakes;
    FakeRouterClient router;
    // Installs the fake router as the router client for as long as the fixture object lives.
    platform::ScopedFake<platform::IRouterClient> useRouter{router};
    RecordingEvents events;
    // Built after events, which it writes to, since members are constructed in declaration order.
    CVelmoraEngine engine{events};
    CEngineSettings settings;
    size_t mark = 0;
};

TEST_F(RouterMappingTest, OpensByUpnpToTheLocalAddressAndPort)
{
    // The only UPnP add that succeeds here gives external port 8080, the same port that was asked
    // for.
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    engine.OpenRouterPort(settings);

    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                       U("路由器已開啟外部通訊埠 8080，對應至 192.168.1.10:8080 (UPnP)"),
                                       "---"}));
    EXPECT_TRUE(Found().m_bRouterPortOk);
    EXPECT_EQ(Found().m_eRouterPortOutcome, RouterPortOutcome::Opened);
    // Asked first whether the port is already forwarded.
    ASSERT_EQ(router.calls.size(), 2u);
    EXPECT_EQ(router.calls[0].what, "find");
    EXPECT_EQ(router.calls[1].what, "add");
    EXPECT_EQ(router.calls[1].protocol, RouterProtocol::Upnp);
    EXPECT_EQ(router.calls[1].port, 8080);
    EXPECT_EQ(router.calls[1].internalAddress, "192.168.1.10");
    // An ordinary forward asks for a 3600-second lease.
    EXPECT_EQ(router.calls[1].lease, 3600u);
    const std::vector<LogLine> lines = events.Lines();
    // end()[-2] is the result line, the one just before the closing separator.
    const LogLine& opened = lines.end()[-2];
    EXPECT_EQ(opened.color, 0xFF0000u);  // blue
    EXPECT_EQ(opened.kind, LogKind::Result);
    EXPECT_NE(opened.text, WithoutTimeStamp(opened.text));  // time-stamped
    // The owner hears of the forward it now holds.
    ASSERT_FALSE(events.Reports().empty());
    // The mapping list is also carried in the report sent to the owner, with its lease.
    ASSERT_TRUE(events.Reports().back().m_routerMappings.Find(8080));
    EXPECT_EQ(events.Reports().back().m_routerMappings.Find(8080)->leaseSeconds, 3600u);
}

TEST_F(RouterMappingTest, FallsBackToNatPmpAndSaysPlainlyThatItGaveAnotherPort)
{
    // With no UPnP answer scripted, the add falls through to NAT-PMP, which grants a different
    // external port.
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Answer({}, 40123);
    engine.OpenRouterPort(settings);
    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                       U("路由器已開啟外部通訊埠 40123，對應至 192.168.1.10:8080 (NAT-PMP)"),
                                       U("注意：路由器開啟的外部通訊埠 40123 與要求的通訊埠 8080 不同，從外部必須連到通訊埠 40123"),
                                       "---"}));
    // A forward exists, but on a port other than the one requested, so the port is not counted as
    // OK.
    EXPECT_FALSE(Found().m_bRouterPortOk);
    EXPECT_EQ(Found().m_eRouterPortOutcome, RouterPortOutcome::OpenedOtherPort);
    const LogLine warning = events.Lines().end()[-2];
    EXPECT_EQ(warning.kind, LogKind::Warning);
    EXPECT_EQ(warning.color, 0x0000FFu);  // red

    // Removed again by the protocol that opened it, without asking UPnP.
    router.remove[RouterProtocol::NatPmp] = FakeRouterClient::Answer();
    router.calls.clear();
    engine.CloseRouterPort(settings);
    EXPECT_EQ(NewLines(), QStringList({U("移除路由器上通訊埠 8080 的對應..."),
                                       U("已移除路由器上通訊埠 8080 的對應 (NAT-PMP)"), "---"}));
    ASSERT_EQ(router.calls.size(), 1u);
    EXPECT_EQ(router.calls[0].what, "delete");
    EXPECT_EQ(router.calls[0].protocol, RouterProtocol::NatPmp);
    // A successful removal sets the flag back to true and empties the recorded mappings.
    EXPECT_TRUE(Found().m_bRouterPortOk);
    EXPECT_TRUE(Found().m_routerMappings.All().empty());
}

TEST_F(RouterMappingTest, SaysWhyThePortCouldNotBeOpened)
{
    // Both protocols refuse. Each refusal gets its own line with its code and text, UPnP first and
    // then NAT-PMP.
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Refusal(718, "ConflictInMappingEntry");
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Refusal(-52, "network failure");
    engine.OpenRouterPort(settings);
    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                       U("路由器拒絕開啟通訊埠 8080，錯誤碼：718 ConflictInMappingEntry (UPnP)"),
                                       U("路由器拒絕開啟通訊埠 8080，錯誤碼：-52 network failure (NAT-PMP)"),
                                       "---"}));
    EXPECT_FALSE(Found().m_bRouterPortOk);
    EXPECT_EQ(Found().m_eRouterPortOutcome, RouterPortOutcome::Failed);

    // With no add answer on either protocol, a single line reports that the router is silent.
    router.add.clear();
    engine.OpenRouterPort(settings);
    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                       U("路由器未回應 UPnP 或 NAT-PMP 的查詢，無法開啟通訊埠 8080"), "---"}));
    EXPECT_EQ(Found().m_eRouterPortOutcome, RouterPortOutcome::Failed);

    // Nothing was opened, so the end of the session asks the router nothing.
    router.calls.clear();
    // Only recorded mappings are removed at the end of the session, and a failed open records
    // none.
    engine.RemoveRouterMappings();
    EXPECT_TRUE(router.calls.empty());
    EXPECT_TRUE(NewLines().isEmpty());
}

TEST_F(RouterMappingTest, RefusesWithoutDetectionAddressOrValidPort)
{
    // Each case gives whether detection ran, the local address (if any), the port, and the
    // expected error line.
    struct Case {
        bool detected;
        std::optional<const char*> local;
        int port;
        QString line;
    };
    // Ports 0, 65536 and -80 fall outside 1..65535; the last case has detection done but no local
    // address at the moment of the command.
    const Case cases[] = {
        {false, "192.168.1.10", 8080, U("請先完成 IP 檢測工作，以取得系統 IP 資訊...")},
        {true, "192.168.1.10", 0, U("通訊埠 0 無效，請輸入 1 到 65535 之間的數字")},
        {true, "192.168.1.10", 65536, U("通訊埠 65536 無效，請輸入 1 到 65535 之間的數字")},
        {true, "192.168.1.10", -80, U("通訊埠 -80 無效，請輸入 1 到 65535 之間的數字")},
        {true, std::nullopt, 8080, U("沒有本機 IP 位址，無法在路由器上開啟通訊埠")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        if (c.local)
            SetLocalAddresses({*c.local});
        else
            SetLocalAddresses({});
        // An engine that has run no detection yet.
        RecordingEvents fresh;
        // A new engine for each case; its findings report no detection done.
        CVelmoraEngine undetected(fresh);
        CVelmoraEngine& used = c.detected ? engine : undetected;
        RecordingEvents& record = c.detected ? events : fresh;
        // The count is taken before the call, so only this call's lines are compared even though
        // events keeps growing.
        const size_t before = record.Count();
        CEngineSettings chosen = settings;
        chosen.m_nPort = c.port;
        used.OpenRouterPort(chosen);
        EXPECT_EQ(Texts(record.LinesFrom(before)), QStringList({c.line, "---"}));
        EXPECT_EQ(record.Lines()[before].color, 0x0000FFu);  // red
        EXPECT_EQ(record.Lines()[before].kind, LogKind::Error);
        EXPECT_EQ(used.Findings().m_eRouterPortOutcome, RouterPortOutcome::Failed);
        EXPECT_FALSE(used.Findings().m_bRouterPortOk);
    }
    // None of the refused commands reached the router.
    EXPECT_TRUE(router.calls.empty());

    // Moves mark past the loop's lines, so NewLines returns only the close command's output.
    mark = events.Count();
    settings.m_nPort = 70000;
    engine.CloseRouterPort(settings);
    EXPECT_EQ(NewLines(), QStringList({U("通訊埠 70000 無效，請輸入 1 到 65535 之間的數字"), "---"}));
    EXPECT_TRUE(router.calls.empty());

    RecordingEvents fresh;
    CVelmoraEngine undetected(fresh);
    // Here the port is still 70000, yet the error is about detection. Closing checks for detection
    // before it checks the port range.
    undetected.CloseRouterPort(settings);
    EXPECT_EQ(Texts(fresh.Lines()), QStringList({U("請先完成 IP 檢測工作，以取得系統 IP 資訊..."), "---"}));
    EXPECT_TRUE(router.calls.empty());
}

TEST_F(RouterMappingTest, RemovesOnlyMappingsThatVelmoraOpened)
{
    // A delete would succeed if one were sent; the delete calls checked below show when one is
    // not.
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();

    // Someone else's mapping on the port: left alone.
    router.entries[8080] = {true, true, "192.168.1.20", 8080, "Game console", 0};
    engine.CloseRouterPort(settings);
    EXPECT_EQ(NewLines(), QStringList({U("移除路由器上通訊埠 8080 的對應..."),
                                       U("路由器上沒有 Velmora 為本機開啟的通訊埠 8080 對應"), "---"}));

    // This computer's address, but a description not written by this program: still not removed.
    router.entries[8080] = {true, true, "192.168.1.10", 8080, "Some other program", 0};
    engine.CloseRouterPort(settings);
    EXPECT_EQ(NewLines()[1], U("路由器上沒有 Velmora 為本機開啟的通訊埠 8080 對應"));
    // When nothing is removed, the port is not reported OK.
    EXPECT_FALSE(Found().m_bRouterPortOk);
    for (const FakeRouterClient::Call& call : router.calls)
        EXPECT_NE(call.what, "delete");

    // One that an earlier run of Velmora opened for this computer: removed.
    router.entries[8080] = {true, true, "192.168.1.10", 8080, "Velmora", 3000};
    engine.CloseRouterPort(settings);
    EXPECT_EQ(NewLines(), QStringList({U("移除路由器上通訊埠 8080 的對應..."),
                                       U("已移除路由器上通訊埠 8080 的對應 (UPnP)"), "---"}));
    EXPECT_EQ(router.calls.back().what, "delete");
    EXPECT_TRUE(Found().m_bRouterPortOk);
}

TEST_F(RouterMappingTest, TheEndOfTheSessionRemovesEveryMappingOpened)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    // Opening 8080 a second time adds no second record, so two mappings remain.
    for (int port : {8080, 9090, 8080}) {
        settings.m_nPort = port;
        engine.OpenRouterPort(settings);
    }
    ASSERT_EQ(Found().m_routerMappings.All().size(), 2u);
    NewLines();
    router.calls.clear();
    engine.RemoveRouterMappings();

    for (const FakeRouterClient::Call& call : router.calls)
        EXPECT_TRUE(call.what == "find" || call.what == "delete") << call.what;
    // Each recorded port is checked with find and then deleted once. The lines are checked with
    // contains, so their order is left open.
    EXPECT_EQ(router.RemovedPorts(), std::vector<int>({8080, 9090}));
    const QStringList lines = NewLines();
    EXPECT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.contains(U("已移除路由器上通訊埠 8080 的對應 (UPnP)"))) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains(U("已移除路由器上通訊埠 9090 的對應 (UPnP)"))) << lines.join('\n').toStdString();
    EXPECT_TRUE(Found().m_routerMappings.All().empty());
    ASSERT_FALSE(events.Reports().empty());
    // The last report already shows the emptied mapping list.
    EXPECT_TRUE(events.Reports().back().m_routerMappings.All().empty());

    // Nothing is left to remove the second time.
    router.calls.clear();
    engine.RemoveRouterMappings();
    EXPECT_TRUE(router.calls.empty());
}

TEST_F(RouterMappingTest, RemovalThatTheRouterDoesNotAnswerIsTriedAgainAtTheEnd)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    engine.OpenRouterPort(settings);
    // No remove answer is scripted yet, so the router stays silent on this removal.
    engine.CloseRouterPort(settings);  // the router does not answer the removal
    EXPECT_EQ(NewLines().end()[-2], U("路由器未回應，無法移除通訊埠 8080 的對應 (UPnP)"));
    EXPECT_FALSE(Found().m_bRouterPortOk);
    // The unanswered removal keeps the mapping recorded, so it is retried at the end of the
    // session.
    EXPECT_TRUE(Found().m_routerMappings.Find(8080));

    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    router.calls.clear();
    engine.RemoveRouterMappings();
    ASSERT_EQ(router.calls.size(), 2u);
    EXPECT_EQ(router.calls[0].what, "find");  // still ours?
    EXPECT_EQ(router.calls[1].what, "delete");
    EXPECT_EQ(NewLines(), QStringList({U("已移除路由器上通訊埠 8080 的對應 (UPnP)")}));
}

// A router answers an add for an already forwarded port with success; Velmora
// must not take such a forward over, whoever holds it.
TEST_F(RouterMappingTest, AlreadyForwardedPortIsNeitherAddedNorRecorded)
{
    struct Case {
        platform::RouterMappingEntry entry;
        QString line;
    };
    // The cases cover another computer, this computer on another internal port, and this computer
    // with the program's own description; in every case only the find call is made.
    const Case cases[] = {
        {{true, true, "192.168.1.20", 8080, "Game console", 0},
         U("路由器上的通訊埠 8080 已轉送至 192.168.1.20:8080 (Game console)，Velmora 不會新增或變更這項轉送")},
        {{true, true, "192.168.1.10", 51413, "Transmission at 51413", 3600},
         U("路由器上的通訊埠 8080 已轉送至 192.168.1.10:51413 (Transmission at 51413)，Velmora 不會新增或變更這項轉送")},
        // Opened by an earlier run of velmora-cli open: still not this engine's.
        {{true, true, "192.168.1.10", 8080, "Velmora", 1200},
         U("路由器上的通訊埠 8080 已轉送至 192.168.1.10:8080 (Velmora)，Velmora 不會新增或變更這項轉送")},
    };
    // Adds on both protocols and a UPnP remove would succeed. The single find call shows that none
    // of them is used for a port that is already forwarded.
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Answer({}, 8080);
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    for (const Case& c : cases) {
        router.entries[8080] = c.entry;
        router.calls.clear();
        engine.OpenRouterPort(settings);
        EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                           c.line, "---"}));
        EXPECT_FALSE(Found().m_bRouterPortOk);
        EXPECT_EQ(Found().m_eRouterPortOutcome, RouterPortOutcome::AlreadyForwarded);
        ASSERT_EQ(router.calls.size(), 1u);
        EXPECT_EQ(router.calls[0].what, "find");
    }
    // Nothing was recorded, so the end of the session leaves the forward alone.
    EXPECT_TRUE(Found().m_routerMappings.All().empty());
    router.calls.clear();
    engine.RemoveRouterMappings();
    EXPECT_TRUE(router.calls.empty());
    // The existing forward stays on the router.
    EXPECT_EQ(router.entries.count(8080), 1u);
}

TEST_F(RouterMappingTest, RecordedForwardThatIsNoLongerOursIsForgottenNotRemoved)
{
    struct Case {
        std::optional<platform::RouterMappingEntry> now;  // what the router holds when it is removed
        QString line;
    };
    const Case cases[] = {
        {platform::RouterMappingEntry{true, true, "192.168.1.20", 8080, "Game console", 0},
         U("路由器上通訊埠 8080 的轉送已不是 Velmora 為本機開啟的 (轉送至 192.168.1.20:8080，Game console)，不予變更")},
        {platform::RouterMappingEntry{true, true, "192.168.1.10", 8080, "uTorrent", 0},
         U("路由器上通訊埠 8080 的轉送已不是 Velmora 為本機開啟的 (轉送至 192.168.1.10:8080，uTorrent)，不予變更")},
        {std::nullopt, U("路由器上通訊埠 8080 的轉送已到期或已被移除 (UPnP)")},
    };
    // Each iteration opens afresh, swaps what the router holds, then closes.
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    for (const Case& c : cases) {
        engine.OpenRouterPort(settings);
        ASSERT_TRUE(Found().m_bRouterPortOk);
        NewLines();
        // The lease lapsed meanwhile and another program took the port.
        router.entries.erase(8080);
        // A nullopt case leaves the port empty, which is reported as lapsed or removed, with the
        // protocol named.
        if (c.now)
            router.entries[8080] = *c.now;
        router.calls.clear();
        engine.CloseRouterPort(settings);
        EXPECT_EQ(NewLines(), QStringList({U("移除路由器上通訊埠 8080 的對應..."), c.line, "---"}));
        EXPECT_FALSE(Found().m_bRouterPortOk);
        for (const FakeRouterClient::Call& call : router.calls)
            EXPECT_NE(call.what, "delete");
        // In all three cases the record is dropped without a delete being sent.
        EXPECT_FALSE(Found().m_routerMappings.Find(8080));
        // Cleared so that the next iteration's open finds the port free.
        router.entries.erase(8080);
    }
}

// UPnP error 725: the router takes only permanent leases. The forward is made
// permanent only when the owner's answer (the window asks the user) or the
// settings (velmora-cli's option) say so; the advice on removing it comes typed.
TEST_F(RouterMappingTest, PermanentForwardOnlyWhenAllowed)
{
    // For each policy: the owner's answer, whether the question is expected, and whether a
    // permanent forward is expected.
    struct Case {
        PermanentLeases policy;
        bool answer;  // the owner's answer to the question
        bool asked;
        bool opened;
    };
    const Case cases[] = {
        {PermanentLeases::Ask, false, true, false},
        {PermanentLeases::Ask, true, true, true},
        {PermanentLeases::Refuse, true, false, false},
        {PermanentLeases::Allow, false, false, true},
    };
    // The fake router accepts only leases of 0. The first add, at 3600 seconds, is refused, which
    // leads to the permanent-lease path.
    router.onlyPermanent = true;
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Answer({}, 8080);
    router.remove[RouterProtocol::Upnp] = FakeRouterClient::Answer();
    for (const Case& c : cases) {
        // A distinct label per case for failure output, combining policy and answer.
        SCOPED_TRACE(static_cast<int>(c.policy) * 10 + c.answer);
        settings.m_ePermanentLeases = c.policy;
        events.answerYes = c.answer;
        events.Clear();
        // events.Clear() discards the recorded lines, so mark must restart at 0 to match.
        mark = 0;
        router.calls.clear();
        engine.OpenRouterPort(settings);
        // The question is asked only under the Ask policy, and it carries the port.
        EXPECT_EQ(events.Questions(), c.asked ? std::vector<std::uint16_t>{8080} : std::vector<std::uint16_t>{});
        const QStringList lines = NewLines();
        std::vector<std::uint32_t> leases;
        for (const FakeRouterClient::Call& call : router.calls)
            if (call.what == "add")
                leases.push_back(call.lease);
        if (c.opened) {
            // The leases go 3600, refused, then 0, both over UPnP.
            EXPECT_EQ(leases, std::vector<std::uint32_t>({3600u, 0u}));
            // The advice appears both as a marker line in the log and as a typed advice event.
            const CAdvice advice{Advice::RemovePermanentForward, 8080};
            EXPECT_EQ(lines, QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                          U("路由器已開啟外部通訊埠 8080，對應至 192.168.1.10:8080 (UPnP)"),
                                          AdviceMark(advice), "---"}));
            ASSERT_EQ(events.Advice().size(), 1u);
            EXPECT_EQ(events.Advice()[0].what, Advice::RemovePermanentForward);
            EXPECT_EQ(events.Advice()[0].port, 8080);
            EXPECT_EQ(Found().m_eRouterPortOutcome, RouterPortOutcome::Opened);
            EXPECT_TRUE(Found().m_bRouterPortOk);
            ASSERT_TRUE(Found().m_routerMappings.Find(8080));
            EXPECT_EQ(Found().m_routerMappings.Find(8080)->leaseSeconds, 0u);
            // It is still this engine's: removed when asked (and at the end of the session).
            engine.CloseRouterPort(settings);
            EXPECT_EQ(NewLines()[1], U("已移除路由器上通訊埠 8080 的對應 (UPnP)"));
        } else {
            // No permanent add, and no NAT-PMP forward behind the user's back.
            EXPECT_EQ(leases, std::vector<std::uint32_t>({3600u}));
            EXPECT_EQ(lines, QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                          U("路由器只接受永久的轉送，未開啟通訊埠 8080 (UPnP)"), "---"}));
            EXPECT_TRUE(events.Advice().empty());
            EXPECT_EQ(Found().m_eRouterPortOutcome, RouterPortOutcome::PermanentDeclined);
            EXPECT_FALSE(Found().m_bRouterPortOk);
            EXPECT_FALSE(Found().m_routerMappings.Find(8080));
        }
    }
}

// The step itself, without an owner to ask: no question means no permanent forward.
TEST_F(RouterMappingTest, WithoutAQuestionThereIsNoPermanentForward)
{
    router.onlyPermanent = true;
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    RecordingEvents sink;
    CLogWriter log(sink);
    CRouterMappings mappings;
    // With a null asker, no question can be asked, so the permanent add is declined, as under
    // Refuse. The local address in the line comes from the fixture's fakes.
    EXPECT_EQ(::OpenRouterPort(log, mappings, true, 8080, nullptr), RouterPortOutcome::PermanentDeclined);
    EXPECT_TRUE(mappings.All().empty());
    EXPECT_EQ(Texts(sink.Lines()), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 192.168.1.10 ..."),
                                                U("路由器只接受永久的轉送，未開啟通訊埠 8080 (UPnP)"), "---"}));
}

TEST_F(RouterMappingTest, ForwardsGoToTheLocalAddressOfTheMomentOfTheCommand)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    // Changed after detection: the forward uses the address read when the command runs.
    SetLocalAddresses({"10.1.2.3"});  // moved to another network since the detection
    engine.OpenRouterPort(settings);
    EXPECT_EQ(NewLines(), QStringList({U("在路由器上開啟通訊埠 8080 (TCP)，對應至本機 IP: 10.1.2.3 ..."),
                                       U("路由器已開啟外部通訊埠 8080，對應至 10.1.2.3:8080 (UPnP)"), "---"}));
    EXPECT_EQ(router.calls.back().internalAddress, "10.1.2.3");
    // The detection's finding is not overwritten by the command.
    EXPECT_EQ(Found().m_strLocalIP, "192.168.1.10");
}

TEST_F(RouterMappingTest, LeasesAreRenewedAndALapsedOneIsNoticed)
{
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    // NAT-PMP would grant 9090; it is used only while UPnP is silent.
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Answer({}, 9090);
    engine.OpenRouterPort(settings);
    router.upnpSilent = true;  // the second port goes by NAT-PMP
    settings.m_nPort = 9090;
    engine.OpenRouterPort(settings);
    router.upnpSilent = false;
    NewLines();
    ASSERT_EQ(Found().m_routerMappings.All().size(), 2u);

    router.calls.clear();
    // Renewing sends exactly one report, however many mappings it touches.
    const size_t reports = events.Reports().size();
    engine.RenewRouterMappings();
    EXPECT_EQ(NewLines(), QStringList({U("已延長路由器上通訊埠 8080 的轉送租期 (UPnP)"),
                                       U("已延長路由器上通訊埠 9090 的轉送租期 (NAT-PMP)")}));
    EXPECT_EQ(events.Reports().size(), reports + 1);
    int adds = 0;
    for (const FakeRouterClient::Call& call : router.calls) {
        if (call.what == "add") {
            ++adds;
            // A renewal repeats the add with a 3600-second lease to the recorded internal address.
            EXPECT_EQ(call.lease, 3600u);
            EXPECT_EQ(call.internalAddress, "192.168.1.10");
        }
    }
    EXPECT_EQ(adds, 2);

    // The UPnP forward lapsed (the router was restarted) and the NAT-PMP one
    // now comes back on another port.
    router.entries.erase(8080);
    // The NAT-PMP renewal now returns port 40000, which replaces the recorded external port for
    // 9090.
    router.add[RouterProtocol::NatPmp] = FakeRouterClient::Answer({}, 40000);
    engine.RenewRouterMappings();
    EXPECT_EQ(NewLines(), QStringList({U("路由器上通訊埠 8080 的轉送已到期或已被移除 (UPnP)"),
                                       U("路由器上通訊埠 9090 的轉送已到期，路由器改以外部通訊埠 40000 轉送 (NAT-PMP)")}));
    EXPECT_FALSE(Found().m_routerMappings.Find(8080));
    ASSERT_TRUE(Found().m_routerMappings.Find(9090));
    EXPECT_EQ(Found().m_routerMappings.Find(9090)->externalPort, 40000);
    // The report sent after the renewal no longer lists the dropped 8080.
    EXPECT_FALSE(events.Reports().back().m_routerMappings.Find(8080));

    // Closes 9090, the port currently in settings, through its recorded NAT-PMP protocol.
    router.remove[RouterProtocol::NatPmp] = FakeRouterClient::Answer();
    engine.CloseRouterPort(settings);
    EXPECT_TRUE(Found().m_routerMappings.All().empty());
    EXPECT_TRUE(events.Reports().back().m_routerMappings.All().empty());
}

// A permanent forward has no lease: renewing asks whether it is still ours and
// adds nothing.
TEST_F(RouterMappingTest, APermanentForwardIsNotRenewed)
{
    router.onlyPermanent = true;
    router.add[RouterProtocol::Upnp] = FakeRouterClient::Answer({}, 8080);
    // Allow skips the question and records a forward with a lease of 0.
    settings.m_ePermanentLeases = PermanentLeases::Allow;
    engine.OpenRouterPort(settings);
    ASSERT_TRUE(Found().m_routerMappings.Find(8080));
    NewLines();
    router.calls.clear();
    engine.RenewRouterMappings();
    ASSERT_EQ(router.calls.size(), 1u);
    EXPECT_EQ(router.calls[0].what, "find");
    // A renewal that changes nothing writes no line.
    EXPECT_TRUE(NewLines().isEmpty());
    EXPECT_TRUE(Found().m_routerMappings.Find(8080));
}

// velmora-cli close after an earlier open that went by NAT-PMP: nothing on UPnP,
// so NAT-PMP is asked to remove this computer's own mapping.
TEST_F(RouterMappingTest, UnrecordedNatPmpForwardIsRemovedByNatPmp)
{
    // Only NAT-PMP can remove; no mapping is recorded and UPnP holds no entry for the port.
    router.remove[RouterProtocol::NatPmp] = FakeRouterClient::Answer();
    engine.CloseRouterPort(settings);
    EXPECT_EQ(NewLines(), QStringList({U("移除路由器上通訊埠 8080 的對應..."),
                                       U("已移除路由器上通訊埠 8080 的對應 (NAT-PMP)"), "---"}));
    EXPECT_TRUE(Found().m_bRouterPortOk);
    EXPECT_EQ(router.calls.back().what, "delete");
    EXPECT_EQ(router.calls.back().protocol, RouterProtocol::NatPmp);
}

// --- the diagnosis block ---

TEST(RouterDiagnosisBlock, IsTheRouterLineAdviceAndASeparator)
{
    FakePlatform fakes;
    RecordingEvents sink;
    CLogWriter log(sink);
    WriteNatDiagnosis(log, {true, RouterProtocol::Upnp, "10.0.0.2"}, "203.0.113.5", "192.168.1.10",
                      {"192.168.1.1", "10.0.0.1", "203.0.113.1"});
    const std::vector<LogLine> lines = sink.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(WithoutTimeStamp(lines[0].text), U("路由器回報的外部 IP 位址：10.0.0.2 (UPnP)"));
    EXPECT_NE(lines[0].text, WithoutTimeStamp(lines[0].text));  // time-stamped
    // Compared without stripping: the advice line carries no time stamp, unlike the router line
    // above it.
    EXPECT_EQ(lines[1].text,
              U("路由器的外部 IP 位址是虛擬 IP，路由器前方還有另一台 NAT 裝置，兩台裝置都必須完成 IP 對應。"));
    EXPECT_EQ(lines[1].color, 0x808000u);  // teal
    EXPECT_EQ(lines[1].kind, LogKind::Advice);
    // The separator is checked by its raw bytes.
    EXPECT_EQ(lines[2].bytes, kSeparator);
}

TEST(RouterDiagnosisBlock, SilentRouterAndNoNat)
{
    FakePlatform fakes;
    RecordingEvents sink;
    CLogWriter log(sink);
    // A default RouterAnswer means the router did not answer. Equal public and local addresses
    // mean there is no NAT.
    WriteNatDiagnosis(log, RouterAnswer{}, "203.0.113.5", "203.0.113.5", {"203.0.113.1"});
    EXPECT_EQ(Texts(sink.Lines()), QStringList({U("路由器未回應 UPnP 或 NAT-PMP 的查詢"),
                                                U("本機 IP 就是真實 IP，不需要 IP 對應，只需在防火牆開放測試的通訊埠。"),
                                                "---"}));
}

// The engine's detection run ends with the block, from the router's answer that
// it asked for alongside, and keeps the answer and the findings.
TEST(RouterDiagnosisBlock, EndsTheEnginesDetectionRun)
{
    FakePlatform fakes;
    fakes.http.page = "203.0.113.5\n";
    fakes.host.addresses = {Ip("192.168.1.10")};
    FakeRouterClient router;
    platform::ScopedFake<platform::IRouterClient> useRouter{router};
    router.address[RouterProtocol::Upnp] = FakeRouterClient::Answer("100.64.0.2");
    RecordingEvents events;
    CVelmoraEngine engine(events);
    engine.Detect(CEngineSettings{});

    const QStringList lines = Texts(events.Lines());
    // The block is the last three lines of the detection run.
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.end()[-3], U("路由器回報的外部 IP 位址：100.64.0.2 (UPnP)"));
    EXPECT_EQ(lines.end()[-2], U("路由器的外部 IP 位址屬於電信業者的 NAT (100.64.0.0/10)，網際網路無法連入本機，請向業者申請真實 IP 位址。"));
    EXPECT_EQ(lines.back(), "---");
    const CEngineFindings& found = engine.Findings();
    EXPECT_TRUE(found.m_bDetectDone);
    EXPECT_TRUE(found.m_routerAnswer.answered);
    EXPECT_EQ(found.m_routerAnswer.externalAddress, "100.64.0.2");
    EXPECT_EQ(found.m_natFindings, std::vector<NatFinding>({NatFinding::CarrierNat}));
    ASSERT_FALSE(events.Reports().empty());
    EXPECT_TRUE(events.Reports().back().m_bDetectDone);
}

TEST(RouterQueryTest, AsksBothProtocolsAndCombinesTheirAnswers)
{
    FakeRouterClient router;
    platform::ScopedFake<platform::IRouterClient> useRouter{router};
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
    // Only that the two address calls used different protocols is checked, not their order.
    EXPECT_NE(router.calls[0].protocol, router.calls[1].protocol);
}

}  // namespace
