// SPDX-License-Identifier: MIT
// The route trace to the gateway over a scripted echo service: its lines, the
// address it gives, the hops it records, its requests and pauses.

#include "detect/RouteTrace.h"
#include "log/LogWriter.h"
#include "support/FakePlatform.h"
#include "support/RecordingEvents.h"

#include <gtest/gtest.h>

using namespace testing_support;
using Answers = std::vector<std::optional<FakeIcmpService::Answer>>;
using Hops = std::vector<std::string>;

namespace {


// One written line as the tests compare it: the text with its time stamp removed, and the colour
// it was written in.
struct Expected {
    QString text;
    LogColor colour;
};

// The first line of every trace. For an unresolved host, the bracketed part repeats the name, as
// the unresolved-host test expects.
QString Header(const char* host, const char* address)
{
    return QStringLiteral("路由追蹤至： %1 [%2]").arg(QString::fromUtf8(host), QString::fromUtf8(address));
}

QString ReplyLine(int hop, const char* from, int bytes = 0, int ms = 3)
{
    return QString::asprintf(hop < 10 ? "  %d  Reply from %s: bytes=%d time=%dms TTL=%d"
                                      : "%d  Reply from %s: bytes=%d time=%dms TTL=%d",
                             hop, from, bytes, ms, hop);
}

// A time-out line, padded the same way as ReplyLine, so hop 9 starts with two spaces and hop 11
// with none.
QString TimeOutLine(int hop)
{
    return QString::asprintf(hop < 10 ? "  %d          *          *          *          Request time out"
                                      : "%d          *          *          *          Request time out",
                             hop);
}

// The fakes used below (resolver, icmp, sleeper) are members inherited from FakePlatform. They are
// protected so that each test can script them and read them back directly.
class RouteTraceTest : public ::testing::Test, protected FakePlatform {
protected:
    void SetUp() override
    {
        // The settings' default trace host is this name, as the header checks show; each request
        // and header below expects this address. A name missing from the map stays unresolved.
        resolver.hosts["dns.google"] = {Ip("198.51.100.80")};
    }

    // The trace with the test's settings; what a trace before it recorded is
    // never kept.
    std::string Trace()
    {
        // If TraceGateway appended instead of replacing, the stale entry would still be in hops,
        // so every hops comparison also checks the reset.
        hops = {"stale"};
        return TraceGateway(log, settings, hops);
    }

    // Strips the time stamp from every line the sink recorded, so texts can be compared exactly
    // while colours are kept as written.
    std::vector<Expected> Written() const
    {
        std::vector<Expected> lines;
        for (const LogLine& line : sink.Lines())
            lines.push_back({WithoutTimeStamp(line.text), line.color});
        return lines;
    }

    void ExpectWritten(const std::vector<Expected>& expected) const
    {
        const std::vector<Expected> written = Written();
        // ASSERT rather than EXPECT, so a count mismatch stops the test before the loop indexes
        // past the shorter vector.
        ASSERT_EQ(written.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(written[i].text, expected[i].text) << "line " << i;
            EXPECT_EQ(written[i].colour, expected[i].colour) << "line " << i;
        }
    }

    // The sink is declared before the log writer, so it is constructed first and already exists
    // when the writer is given it.
    RecordingEvents sink;
    CLogWriter log{sink};
    CDetectionSettings settings;
    Hops hops;
};

TEST_F(RouteTraceTest, PrivateHomeRouterThenPublicRouterGivesThePublicOne)
{
    // Each request consumes the next scripted answer in TTL order; here hop 1 is a private router
    // and hop 2 a public one.
    icmp.answers = {FakeIcmpService::Router("192.168.1.1"), FakeIcmpService::Router("203.0.113.1")};

    EXPECT_EQ(Trace(), "203.0.113.1");

    ExpectWritten({
        {Header("dns.google", "198.51.100.80"), kLogMagenta},
        {ReplyLine(1, "192.168.1.1"), kLogMagenta},
        {ReplyLine(2, "203.0.113.1"), kLogMagenta},
        {QStringLiteral("取得 IP 資訊： 203.0.113.1"), kLogMagenta},
    });
    EXPECT_EQ(hops, (Hops{"192.168.1.1", "203.0.113.1"}));
    // Only two requests are made: the trace stops at the first public router instead of running on
    // to the hop limit.
    ASSERT_EQ(icmp.requests.size(), 2u);
    for (size_t i = 0; i < icmp.requests.size(); ++i) {
        const FakeIcmpService::Request& request = icmp.requests[i];
        EXPECT_EQ(request.destination, Ip("198.51.100.80"));
        // Hop n is sent with TTL n, starting from 1.
        EXPECT_EQ(request.ttl, i + 1);
        EXPECT_EQ(request.timeout, std::chrono::milliseconds(2500));
        // Every request carries 4096 bytes of 0x20, waits up to 2500 ms, and goes to the resolved
        // address rather than to each hop.
        EXPECT_EQ(request.data, std::vector<std::uint8_t>(4096, 0x20));
    }
    // The first request goes at once; the second follows a pause of 1000 ms.
    EXPECT_EQ(sleeper.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000)});
    // One ICMP session serves the whole trace and is closed exactly once.
    EXPECT_EQ(icmp.sessionsClosed, 1);
}

// The result by the way the trace ends.
struct EndingCase {
    // The case's label, used both as the test name suffix and in failure output.
    const char* name;
    // Copied into m_nMaxHops; zero and negative limits are among the cases.
    int maxHops;
    Answers answers;
    std::string result;
    std::vector<QString> lines;  // after the header
    Hops hops;                   // the address of each hop sent, "" where none answered
};

// Google Test calls this to print a parameter in failure messages, so only the case name is shown
// instead of the raw struct.
void PrintTo(const EndingCase& c, std::ostream* os)
{
    *os << c.name;
}

class RouteTraceEndingTest : public RouteTraceTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(RouteTraceEndingTest, ResultAndLines)
{
    const EndingCase& c = GetParam();
    // When the scripted answers run out, the remaining hops time out, as the
    // NoAnswerAtAllGivesNothing and PrivateRouterThenSilenceGivesThatRouter cases show.
    icmp.answers = c.answers;
    settings.m_nMaxHops = c.maxHops;

    EXPECT_EQ(Trace(), c.result);
    EXPECT_EQ(hops, c.hops);

    const std::vector<Expected> written = Written();
    // Plus one for the header, which is written even when the hop limit is zero or negative.
    ASSERT_EQ(written.size(), c.lines.size() + 1);
    EXPECT_EQ(written[0].text, Header("dns.google", "198.51.100.80"));
    for (size_t i = 0; i < c.lines.size(); ++i) {
        EXPECT_EQ(written[i + 1].text, c.lines[i]) << "line " << i + 1;
        // The colour is derived from the expected text. A time-out ends in dark purple, the
        // "Destination is N hops away" summary is maroon, and replies and result lines are
        // magenta.
        const bool timeOut = c.lines[i].endsWith(QStringLiteral("Request time out"));
        const bool destination = c.lines[i].startsWith(QStringLiteral("Destination is"));
        EXPECT_EQ(written[i + 1].colour, timeOut ? kLogDarkPurple : destination ? kLogMaroon : kLogMagenta)
            << "line " << i + 1;
    }
    // One pause before every request after the first, answered or not.
    EXPECT_EQ(sleeper.pauses.size(), icmp.requests.empty() ? 0 : icmp.requests.size() - 1);
    // For a limit of 3, the requests carry TTLs 1, 2 and 3; with no ICMP session there are none to
    // check.
    for (size_t i = 0; i < icmp.requests.size(); ++i)
        EXPECT_EQ(icmp.requests[i].ttl, i + 1);
    // The session is closed after every ending, even with no hop sent.
    EXPECT_EQ(icmp.sessionsClosed, 1);
}

// Inclusive on both ends: TimeOuts(2, 10) yields nine lines, for hops 2 through 10.
std::vector<QString> TimeOuts(int from, int to)
{
    std::vector<QString> lines;
    for (int hop = from; hop <= to; ++hop)
        lines.push_back(TimeOutLine(hop));
    return lines;
}

// Takes the first list by value so it can append to its own copy and return it.
std::vector<QString> Join(std::vector<QString> a, const std::vector<QString>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case's name becomes the test name, so names must be unique identifiers. Reaching the
// destination gives the last router seen before it, or "" if the destination answered first.
// Stopping at the hop limit or in silence gives the last private router. A 100.64.x.x hop is
// passed over like a private one. A zero or negative limit sends nothing, yet still writes the
// header and closes the session. Hops(10) is ten empty strings, one per unanswered hop.
INSTANTIATE_TEST_SUITE_P(
    Endings, RouteTraceEndingTest,
    ::testing::Values(
        EndingCase{"DestinationAfterAPrivateRouterGivesThatRouter", 10,
                   {FakeIcmpService::Router("192.168.1.1"), FakeIcmpService::TimeOut,
                    FakeIcmpService::Destination("198.51.100.80")},
                   "192.168.1.1",
                   {ReplyLine(1, "192.168.1.1"), TimeOutLine(2), ReplyLine(3, "198.51.100.80", 4096, 7),
                    QStringLiteral("Destination is 3 hops away")},
                   {"192.168.1.1", "", "198.51.100.80"}},
        EndingCase{"DestinationFirstGivesNothing", 10,
                   {FakeIcmpService::Destination("198.51.100.80")},
                   "",
                   {ReplyLine(1, "198.51.100.80", 4096, 7), QStringLiteral("Destination is 1 hops away")},
                   {"198.51.100.80"}},
        EndingCase{"HopLimitWithOnlyPrivateRoutersGivesTheLastOne", 3,
                   {FakeIcmpService::Router("192.168.1.1"), FakeIcmpService::Router("10.0.0.1"),
                    FakeIcmpService::TimeOut},
                   "10.0.0.1",
                   {ReplyLine(1, "192.168.1.1"), ReplyLine(2, "10.0.0.1"), TimeOutLine(3)},
                   {"192.168.1.1", "10.0.0.1", ""}},
        EndingCase{"NoAnswerAtAllGivesNothing", 10, {}, "", TimeOuts(1, 10), Hops(10)},
        EndingCase{"PrivateRouterThenSilenceGivesThatRouter", 10, {FakeIcmpService::Router("192.168.1.1")},
                   "192.168.1.1", Join({ReplyLine(1, "192.168.1.1")}, TimeOuts(2, 10)),
                   Hops{"192.168.1.1", "", "", "", "", "", "", "", "", ""}},
        EndingCase{"CarrierGradeNatHopIsPassedBy", 10,
                   {FakeIcmpService::Router("192.168.1.1"), FakeIcmpService::Router("100.64.0.1"),
                    FakeIcmpService::Router("203.0.113.1")},
                   "203.0.113.1",
                   {ReplyLine(1, "192.168.1.1"), ReplyLine(2, "100.64.0.1"), ReplyLine(3, "203.0.113.1"),
                    QStringLiteral("取得 IP 資訊： 203.0.113.1")},
                   {"192.168.1.1", "100.64.0.1", "203.0.113.1"}},
        EndingCase{"HopLimitZeroSendsNothing", 0, {FakeIcmpService::Router("203.0.113.1")}, "", {}, {}},
        EndingCase{"NegativeHopLimitSendsNothing", -1, {FakeIcmpService::Router("203.0.113.1")}, "", {}, {}}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// Twelve hops cover the change from padded to unpadded numbering between hop 9 and hop 10.
TEST_F(RouteTraceTest, HopsFromTenOnLoseTheTwoLeadingBlanks)
{
    settings.m_nMaxHops = 12;
    // Eight identical routers only fill hops 1 to 8, so that hops 9 to 12 land at known positions.
    Answers answers(8, FakeIcmpService::Router("10.0.0.1"));
    answers.push_back(FakeIcmpService::Router("10.0.0.9"));
    answers.push_back(FakeIcmpService::Router("10.0.0.10"));
    answers.push_back(FakeIcmpService::TimeOut);
    answers.push_back(FakeIcmpService::Router("203.0.113.12"));
    icmp.answers = answers;

    EXPECT_EQ(Trace(), "203.0.113.12");

    const std::vector<Expected> written = Written();
    // Fourteen lines: the header, twelve hop lines, and the result line.
    ASSERT_EQ(written.size(), 14u);
    // Index 9 is hop 9, because index 0 is the header.
    EXPECT_EQ(written[9].text, QStringLiteral("  9  Reply from 10.0.0.9: bytes=0 time=3ms TTL=9"));
    EXPECT_EQ(written[10].text, QStringLiteral("10  Reply from 10.0.0.10: bytes=0 time=3ms TTL=10"));
    EXPECT_EQ(written[11].text, QStringLiteral("11          *          *          *          Request time out"));
    EXPECT_EQ(written[12].text, QStringLiteral("12  Reply from 203.0.113.12: bytes=0 time=3ms TTL=12"));
    EXPECT_EQ(written[13].text, QStringLiteral("取得 IP 資訊： 203.0.113.12"));
    // hops is zero-based: hops[9] is hop 10, and the time-out at hop 11 leaves "" at hops[10].
    ASSERT_EQ(hops.size(), 12u);
    EXPECT_EQ(hops[9], "10.0.0.10");
    EXPECT_EQ(hops[10], "");
    EXPECT_EQ(hops[11], "203.0.113.12");
}

TEST_F(RouteTraceTest, WithoutAnIcmpMethodEveryHopTimesOut)
{
    // The session cannot be opened, so no request is sent, but the trace still walks all hops.
    icmp.openable = false;
    icmp.answers = {FakeIcmpService::Router("203.0.113.1")};

    EXPECT_EQ(Trace(), "");

    const std::vector<Expected> written = Written();
    // Eleven lines: the header and ten time-outs under the default limit of 10 hops.
    ASSERT_EQ(written.size(), 11u);
    EXPECT_EQ(written[10].text, TimeOutLine(10));
    // The pacing still happens without a session: nine pauses for ten hops.
    EXPECT_EQ(sleeper.pauses.size(), 9u);
    EXPECT_TRUE(icmp.requests.empty());
    EXPECT_EQ(hops, Hops(10));
}

TEST_F(RouteTraceTest, AnUnresolvedHostIsShownByNameAndGetsNoAddress)
{
    // A name the fake resolver does not hold; two hops keep the expected output short.
    settings.m_strTraceHost = "nowhere.invalid";
    settings.m_nMaxHops = 2;

    EXPECT_EQ(Trace(), "");

    ExpectWritten({
        {Header("nowhere.invalid", "nowhere.invalid"), kLogMagenta},
        {TimeOutLine(1), kLogDarkPurple},
        {TimeOutLine(2), kLogDarkPurple},
    });
    // Both hops are still requested from the service. The destination passed for an unresolved
    // host is checked against the fake's record.
    ASSERT_EQ(icmp.requests.size(), 2u);
    EXPECT_EQ(icmp.requests[0].destination, 0xFFFFFFFFu);
}

TEST_F(RouteTraceTest, TheRealServiceSendsNothingToAnUnresolvedHost)
{
    // Installs the real ICMP service in place of the fake, with the fake resolver still leaving
    // the host unresolved.
    platform::ScopedFake<platform::IIcmpService> useReal(platform::Service<platform::IIcmpService>::Real());
    settings.m_strTraceHost = "nowhere.invalid";

    EXPECT_EQ(Trace(), "");

    const std::vector<Expected> written = Written();
    // The header and ten time-outs under the default limit; no hop answers.
    ASSERT_EQ(written.size(), 11u);
    for (int hop = 1; hop <= 10; ++hop)
        EXPECT_EQ(written[hop].text, TimeOutLine(hop));
}

// Only this resolver fake is installed; no FakePlatform is in scope here.
TEST(ResolveHostAddressTest, FirstAddressOrTheNameItself)
{
    FakeHostResolver resolver;
    platform::ScopedFake<platform::IHostResolver> useResolver(resolver);
    resolver.hosts["two.example"] = {Ip("192.0.2.7"), Ip("192.0.2.8")};

    // Of two addresses, the first one listed is returned.
    EXPECT_EQ(ResolveHostAddress("two.example"), "192.0.2.7");
    // An unknown name comes back unchanged rather than as an empty string, which is why the header
    // repeats it.
    EXPECT_EQ(ResolveHostAddress("nowhere.invalid"), "nowhere.invalid");
    EXPECT_EQ(ResolveHostAddress(""), "");
}

// No fake is installed here, so resolution goes through the platform's own resolver.
TEST(ResolveHostAddressTest, TheRealResolverReadsAddressTextsAndTheHostsFile)
{
    EXPECT_EQ(ResolveHostAddress("198.51.100.80"), "198.51.100.80");
    EXPECT_EQ(ResolveHostAddress("localhost"), "127.0.0.1");
}

}  // namespace
