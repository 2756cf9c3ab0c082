// SPDX-License-Identifier: MIT
// The detection run on the bare engine: its lines and colours, the typed advice
// where the public and the local address differ, the findings, and the reports
// of the findings after each step.

#include "engine/VelmoraEngine.h"
#include "platform/Cancellation.h"
#include "support/FakePlatform.h"
#include "support/FakeRouterClient.h"
#include "support/RecordingEvents.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace testing_support;

namespace {

const QString kSeparator = QString(89, QLatin1Char('_')) + QLatin1Char('\n');

struct Line {
    QString text;
    LogColor colour;
    bool operator==(const Line&) const = default;
};

void PrintTo(const Line& line, std::ostream* os)
{
    *os << line.text.toStdString() << " #" << std::hex << line.colour;
}

// Where the run gives its advice, the record holds which advice came.
const Line kAdvice = {AdviceMark({Advice::MapThenTest, 0}), kLogTeal};
const Line kSeparatorLine = {kSeparator, kLogMaroon};

const QString kNoPublic = QStringLiteral("無法取得真實 IP 位址，請確定您可以連上網際網路！");
const QString kNoGateway = QStringLiteral("無法透過路由追蹤取得 IP 位址！");
const QString kNoLocal = QStringLiteral("無法取得本機 IP 位址！");

// The engine's events, noting how many lines had been written at each report of
// the findings, so that a report can be placed among the lines.
class StepEvents : public RecordingEvents {
public:
    void FindingsChanged(const CEngineFindings& findings) override
    {
        {
            const std::lock_guard lock(m_mutex);
            m_linesAtReport.push_back(Count());
        }
        RecordingEvents::FindingsChanged(findings);
    }
    std::vector<std::size_t> LinesAtReport() const
    {
        const std::lock_guard lock(m_mutex);
        return m_linesAtReport;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::size_t> m_linesAtReport;
};

class DetectionTest : public ::testing::Test, protected FakePlatform {
protected:
    void SetUp() override
    {
        TypicalHomeNetwork();
    }

    void MarkLog() { m_before = events.Count(); }

    std::vector<Line> Written() const
    {
        std::vector<Line> lines;
        for (const LogLine& line : events.LinesFrom(m_before))
            lines.push_back({WithoutTimeStamp(line.text), line.color});
        return lines;
    }

    static int Count(const std::vector<Line>& lines, const Line& wanted)
    {
        return static_cast<int>(std::count(lines.begin(), lines.end(), wanted));
    }

    StepEvents events;
    CVelmoraEngine engine{events};
    CEngineSettings settings;

private:
    std::size_t m_before = 0;
};

const std::vector<Line> kTypicalRun = {
    {QStringLiteral("開始偵測 IP 位址..."), kLogNavy},
    kSeparatorLine,
    {QStringLiteral("由遠端伺服器取得對外真實 IP 位址..."), kLogOrangeRed},
    {QStringLiteral("連線至遠端伺服器 http://checkip.amazonaws.com ..."), kLogOrange},
    {QStringLiteral("下載網站資料..."), kLogOrange},
    {QStringLiteral("解析 HTML..."), kLogOrange},
    {QStringLiteral("取得IP 203.0.113.5"), kLogOrange},
    kSeparatorLine,
    {QStringLiteral("使用路由追蹤方式取得閘道 IP 位址..."), kLogPurple},
    {QStringLiteral("路由追蹤至： dns.google [198.51.100.80]"), kLogMagenta},
    {QStringLiteral("  1  Reply from 192.168.1.1: bytes=0 time=3ms TTL=1"), kLogMagenta},
    {QStringLiteral("  2  Reply from 203.0.113.1: bytes=0 time=3ms TTL=2"), kLogMagenta},
    {QStringLiteral("取得 IP 資訊： 203.0.113.1"), kLogMagenta},
    kSeparatorLine,
    {QStringLiteral("取得本機 IP 位址..."), kLogDarkGreen},
    {QStringLiteral("取得本機IP位址： 192.168.1.10"), kLogGreen},
    {QStringLiteral(" - - 這不是有效的網際網路真實 IP！"), kLogBlue},
    kSeparatorLine,
    kAdvice,
    kSeparatorLine,
    // The router's block after the run; no router answers in this test.
    {QStringLiteral("路由器未回應 UPnP 或 NAT-PMP 的查詢"), kLogMaroon},
    kSeparatorLine,
};

TEST_F(DetectionTest, TypicalRouterSetupWritesTheWholeRunAndTheAdvice)
{
    engine.Detect(settings);

    EXPECT_EQ(Written(), kTypicalRun);
    const std::vector<CAdvice> advice = events.Advice();
    ASSERT_EQ(advice.size(), 1u);
    EXPECT_EQ(advice[0].what, Advice::MapThenTest);
    EXPECT_EQ(advice[0].port, 0);
    const std::vector<LogLine> lines = events.Lines();
    const auto mark = std::find_if(lines.begin(), lines.end(), [](const LogLine& l) { return l.text == kAdvice.text; });
    ASSERT_NE(mark, lines.end());
    EXPECT_EQ(mark->kind, LogKind::Advice);

    const CEngineFindings& found = engine.Findings();
    EXPECT_EQ(found.m_strPublicIP, "203.0.113.5");
    EXPECT_EQ(found.m_strGatewayIP, "203.0.113.1");
    EXPECT_EQ(found.m_strLocalIP, "192.168.1.10");
    EXPECT_EQ(found.m_vecTraceHops, (std::vector<std::string>{"192.168.1.1", "203.0.113.1"}));
    EXPECT_FALSE(found.m_routerAnswer.answered);
    EXPECT_TRUE(found.m_natFindings.empty());
    EXPECT_TRUE(found.m_bDetectDone);
    // The last report is the findings as they stand.
    const std::vector<CEngineFindings> reports = events.Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports.back().m_bDetectDone);
    EXPECT_EQ(reports.back().m_strPublicIP, "203.0.113.5");
    EXPECT_EQ(reports.back().m_vecTraceHops, found.m_vecTraceHops);
    // A run asks the user nothing.
    EXPECT_TRUE(events.Questions().empty());
}

// The findings are reported at the end of each of the three steps, before its
// separator, and once more at the end of the run; each report holds what was
// found by then.
TEST_F(DetectionTest, FindingsAreReportedAfterEachStep)
{
    engine.Detect(settings);

    struct Report {
        QString lastLine;  // the step's last line before the report
        std::string publicIP, gatewayIP, localIP;
        std::size_t hops;
        bool done;
    };
    const Report expected[] = {
        {QStringLiteral("取得IP 203.0.113.5"), "203.0.113.5", "", "", 0, false},
        {QStringLiteral("取得 IP 資訊： 203.0.113.1"), "203.0.113.5", "203.0.113.1", "", 2, false},
        {QStringLiteral(" - - 這不是有效的網際網路真實 IP！"), "203.0.113.5", "203.0.113.1", "192.168.1.10", 2, false},
        {kSeparator, "203.0.113.5", "203.0.113.1", "192.168.1.10", 2, true},
    };
    const std::vector<CEngineFindings> reports = events.Reports();
    const std::vector<std::size_t> at = events.LinesAtReport();
    const std::vector<Line> written = Written();
    ASSERT_EQ(reports.size(), std::size(expected));
    ASSERT_EQ(at.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        ASSERT_GE(at[i], 1u);
        ASSERT_LE(at[i], written.size());
        EXPECT_EQ(written[at[i] - 1].text, expected[i].lastLine);
        EXPECT_EQ(reports[i].m_strPublicIP, expected[i].publicIP);
        EXPECT_EQ(reports[i].m_strGatewayIP, expected[i].gatewayIP);
        EXPECT_EQ(reports[i].m_strLocalIP, expected[i].localIP);
        EXPECT_EQ(reports[i].m_vecTraceHops.size(), expected[i].hops);
        EXPECT_EQ(reports[i].m_bDetectDone, expected[i].done);
    }
    // The step reports come before the separator that ends their step; the last
    // comes after everything.
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(written[at[i]], kSeparatorLine) << i;
    EXPECT_EQ(at.back(), written.size());
}

// How the run ends when lookups fail or agree.
struct OutcomeCase {
    const char* name;
    std::optional<std::string> page;  // nullopt: the download fails
    bool traceAnswers;
    std::vector<const char*> localAddresses;
    std::string publicIP, gatewayIP, localIP;
    std::vector<QString> failureLines;  // the maroon lines, in order
    bool advice;
    std::vector<NatFinding> natFindings;
};

void PrintTo(const OutcomeCase& c, std::ostream* os)
{
    *os << c.name;
}

class DetectionOutcomeTest : public DetectionTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(DetectionOutcomeTest, FindingsFailureLinesAndAdvice)
{
    const OutcomeCase& c = GetParam();
    http.page = c.page;
    if (!c.traceAnswers)
        icmp.answers.clear();
    host.addresses.clear();
    for (const char* address : c.localAddresses)
        host.addresses.push_back(Ip(address));

    engine.Detect(settings);

    const CEngineFindings& found = engine.Findings();
    EXPECT_EQ(found.m_strPublicIP, c.publicIP);
    EXPECT_EQ(found.m_strGatewayIP, c.gatewayIP);
    EXPECT_EQ(found.m_strLocalIP, c.localIP);
    EXPECT_EQ(found.m_natFindings, c.natFindings);
    EXPECT_TRUE(found.m_bDetectDone);

    std::vector<Line> written = Written();
    // The run's own lines end where the router's block begins.
    const auto block = std::find_if(written.begin(), written.end(), [](const Line& line) {
        return line.text.startsWith(QStringLiteral("路由器"));
    });
    ASSERT_NE(block, written.end());
    written.erase(block, written.end());
    std::vector<QString> failures;
    for (const Line& line : written) {
        if (line.colour == kLogMaroon && line.text != kSeparator && !line.text.startsWith(QStringLiteral("Destination")))
            failures.push_back(line.text);
    }
    EXPECT_EQ(failures, c.failureLines);
    EXPECT_EQ(Count(written, kAdvice), c.advice ? 1 : 0);
    EXPECT_EQ(events.Advice().size(), c.advice ? 1u : 0u);
    EXPECT_EQ(Count(written, kSeparatorLine), c.advice ? 5 : 4);
    EXPECT_EQ(written.back(), kSeparatorLine);
    if (c.advice) {
        // The advice stands between the last two separators.
        ASSERT_GE(written.size(), 3u);
        EXPECT_EQ(std::vector<Line>(written.end() - 3, written.end()),
                  (std::vector<Line>{kSeparatorLine, kAdvice, kSeparatorLine}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DetectionOutcomeTest,
    ::testing::Values(
        OutcomeCase{"OwnPublicAddressNeedsNoAdvice", "203.0.113.5", true, {"203.0.113.5"}, "203.0.113.5",
                    "203.0.113.1", "203.0.113.5", {}, false, {NatFinding::NoNat}},
        OutcomeCase{"NoNetwork", std::nullopt, false, {"192.168.1.10"}, "0.0.0.0", "0.0.0.0", "192.168.1.10",
                    {kNoPublic, kNoGateway}, true, {}},
        OutcomeCase{"PublicAndLocalBothFail", std::nullopt, true, {}, "0.0.0.0", "203.0.113.1", "0.0.0.0",
                    {kNoPublic, kNoLocal}, false, {}},
        OutcomeCase{"PageWithoutAnAddress", "<html>no address here</html>", true, {"192.168.1.10"}, "0.0.0.0",
                    "203.0.113.1", "192.168.1.10", {kNoPublic}, true, {}},
        OutcomeCase{"OnlyTheLocalLookupFails", "203.0.113.5", true, {}, "203.0.113.5", "203.0.113.1", "0.0.0.0",
                    {kNoLocal}, true, {}}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST_F(DetectionTest, ASecondRunReplacesEveryFinding)
{
    engine.Detect(settings);
    ASSERT_EQ(engine.Findings().m_strPublicIP, "203.0.113.5");

    http.page.reset();
    resolver.hosts.clear();  // the trace host no longer resolves
    icmp.answers.clear();
    icmp.requests.clear();
    host.addresses = {Ip("10.1.2.3")};
    MarkLog();
    engine.Detect(settings);

    const CEngineFindings& found = engine.Findings();
    EXPECT_EQ(found.m_strPublicIP, "0.0.0.0");
    EXPECT_EQ(found.m_strGatewayIP, "0.0.0.0");
    EXPECT_EQ(found.m_strLocalIP, "10.1.2.3");
    EXPECT_EQ(found.m_vecTraceHops, std::vector<std::string>(10));
    EXPECT_TRUE(found.m_bDetectDone);
    const std::vector<Line> written = Written();
    EXPECT_EQ(Count(written, {QStringLiteral("資料下載失敗"), kLogRed}), 1);
    EXPECT_EQ(Count(written, {kNoPublic, kLogMaroon}), 1);
    EXPECT_EQ(Count(written, {kNoGateway, kLogMaroon}), 1);
    EXPECT_EQ(Count(written, {QStringLiteral("路由追蹤至： dns.google [dns.google]"), kLogMagenta}), 1);
    EXPECT_EQ(Count(written, {QStringLiteral("10          *          *          *          Request time out"), kLogDarkPurple}),
              1);
}

// The run goes by the settings it is handed: the echo page, the trace's host,
// its hop limit and its time-out.
TEST_F(DetectionTest, TheRunGoesByTheSettingsItIsGiven)
{
    settings.m_strEchoURL = "no url";
    settings.m_strTraceHost = "trace.example";
    settings.m_nMaxHops = 3;
    settings.m_nTimeout = 700;
    resolver.hosts["trace.example"] = {Ip("192.0.2.44")};
    icmp.answers.clear();

    engine.Detect(settings);

    const std::vector<Line> written = Written();
    // An echo URL that does not parse is not fetched.
    EXPECT_EQ(Count(written, {QStringLiteral("下載網站資料..."), kLogOrange}), 0);
    EXPECT_EQ(Count(written, {kNoPublic, kLogMaroon}), 1);
    EXPECT_EQ(Count(written, {QStringLiteral("路由追蹤至： trace.example [192.0.2.44]"), kLogMagenta}), 1);
    ASSERT_EQ(icmp.requests.size(), 3u);
    for (const FakeIcmpService::Request& request : icmp.requests) {
        EXPECT_EQ(request.destination, Ip("192.0.2.44"));
        EXPECT_EQ(request.timeout, std::chrono::milliseconds(700));
    }
    EXPECT_EQ(engine.Findings().m_vecTraceHops, std::vector<std::string>(3));
}

// The router's answer, asked while the run goes on, is among the findings, and
// its block follows the run.
TEST_F(DetectionTest, TheRoutersAnswerIsAmongTheFindings)
{
    FakeRouterClient router;
    const platform::ScopedFake<platform::IRouterClient> useRouter(router);
    router.address[platform::RouterProtocol::Upnp] = FakeRouterClient::Answer("203.0.113.5");

    engine.Detect(settings);

    const CEngineFindings& found = engine.Findings();
    EXPECT_TRUE(found.m_routerAnswer.answered);
    EXPECT_EQ(found.m_routerAnswer.protocol, platform::RouterProtocol::Upnp);
    EXPECT_EQ(found.m_routerAnswer.externalAddress, "203.0.113.5");
    const std::vector<Line> written = Written();
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[written.size() - 2],
              (Line{QStringLiteral("路由器回報的外部 IP 位址：203.0.113.5 (UPnP)"), kLogBlue}));
    EXPECT_EQ(written.back(), kSeparatorLine);
}

// Waits, without an event loop, until `condition` holds; false when it still did
// not after a deadline far beyond any run of the tests.
template <class Condition>
bool WaitFor(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
}

// A run cancelled while its echo page is held stops once that step has ended:
// no trace, no local lookup, no router block, and the run does not count as done.
TEST_F(DetectionTest, ACancelledRunStopsAfterTheStepUnderWay)
{
    http.gate.Shut();
    std::atomic<bool> cancel{false};
    std::thread run([&] {
        const platform::CCancelScope scope(cancel);
        engine.Detect(settings);
    });
    const bool held = WaitFor([&] { return http.gate.Held() == 1; });
    cancel = true;
    run.join();
    ASSERT_TRUE(held);

    EXPECT_EQ(Written(), (std::vector<Line>{
                             {QStringLiteral("開始偵測 IP 位址..."), kLogNavy},
                             kSeparatorLine,
                             {QStringLiteral("由遠端伺服器取得對外真實 IP 位址..."), kLogOrangeRed},
                             {QStringLiteral("連線至遠端伺服器 http://checkip.amazonaws.com ..."), kLogOrange},
                             {QStringLiteral("下載網站資料..."), kLogOrange},
                             {QStringLiteral("資料下載失敗"), kLogRed},
                             {kNoPublic, kLogMaroon},
                             kSeparatorLine,
                         }));
    EXPECT_TRUE(icmp.requests.empty());
    EXPECT_TRUE(events.Advice().empty());
    EXPECT_FALSE(engine.Findings().m_bDetectDone);
    for (const CEngineFindings& report : events.Reports())
        EXPECT_FALSE(report.m_bDetectDone);
}

}  // namespace
