// SPDX-License-Identifier: MIT
// The local-address lookup: its rules over a fake address list, the ordering of
// the real list, and the real lookup inside a network namespace.

#include "detect/LocalAddress.h"
#include "log/LogWriter.h"
#include "platform/HostAddresses.h"
#include "support/RecordingEvents.h"

#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <unistd.h>

using testing_support::Big5;
using testing_support::LogLine;

namespace {


// Gives the address in inet_pton's network byte order. A malformed literal fails the test and
// returns 0, because address starts zeroed.
platform::Ipv4 Ip(const char* text)
{
    in_addr address{};
    EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
    return address.s_addr;
}

// HostName fails when nameReadable is false. Addresses records the name it was asked for before it
// checks resolves, then copies the prepared list. By default the fake describes a host named
// "workstation" with an empty list.
class FakeHostAddresses final : public platform::IHostAddresses {
public:
    bool HostName(std::string& name) override
    {
        if (!nameReadable)
            return false;
        name = hostName;
        return true;
    }
    bool Addresses(const std::string& name, std::vector<platform::Ipv4>& out) override
    {
        askedFor = name;
        if (!resolves)
            return false;
        out = addresses;
        return true;
    }

    bool nameReadable = true;
    bool resolves = true;
    std::string hostName = "workstation";
    std::vector<platform::Ipv4> addresses;
    std::string askedFor;
};

// The lookup over the fake's list, logged into a record.
class LocalLookup : public ::testing::Test {
protected:
    // The sink is never cleared, so this returns every line so far. A size that stays the same
    // therefore means nothing new was logged.
    std::vector<LogLine> NewLines() const { return m_sink.Lines(); }

    // Declaration order matters: m_fake uses m_host and m_log uses m_sink, and members are built
    // in the order they are declared.
    FakeHostAddresses m_host;
    platform::ScopedFake<platform::IHostAddresses> m_fake{m_host};
    testing_support::RecordingEvents m_sink;
    CLogWriter m_log{m_sink};
};

// warned has one entry for each address the lookup logs. This can be fewer than addresses, because
// the walk stops at the first public one.
struct ListCase {
    const char* name;
    std::vector<const char*> addresses;
    const char* chosen;
    std::vector<bool> warned;  // per logged address: followed by the blue warning
};

// Makes gtest print a failing parameter by its name instead of as raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class LocalList : public LocalLookup, public ::testing::WithParamInterface<ListCase> {};

TEST_P(LocalList, LogsEachExaminedAddressAndChooses)
{
    const ListCase& c = GetParam();
    for (const char* address : c.addresses)
        m_host.addresses.push_back(Ip(address));
    // Seeded so the test can see that a successful lookup overwrites it.
    std::string out = "previous";
    ASSERT_TRUE(GetLocalAddress(m_log, out));
    EXPECT_EQ(out, c.chosen);
    EXPECT_EQ(m_host.askedFor, "workstation");

    // Expected log: a green line for each examined address, followed by the blue warning whenever
    // that address is not a public one.
    std::vector<std::pair<std::string, LogColor>> expected;
    for (size_t i = 0; i < c.warned.size(); ++i) {
        expected.push_back({Big5("取得本機IP位址： ") + c.addresses[i], kLogGreen});
        if (c.warned[i])
            expected.push_back({Big5(" - - 這不是有效的網際網路真實 IP！"), kLogBlue});
    }
    const std::vector<LogLine> lines = NewLines();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // Green lines start with an 11-byte time stamp, which is cut before comparing; blue lines
        // are compared whole.
        const bool timed = expected[i].second == kLogGreen;
        const std::string text = timed ? lines[i].bytes.substr(11) : lines[i].bytes;
        EXPECT_EQ(text, expected[i].first) << "line " << i;
        EXPECT_EQ(lines[i].color, expected[i].second) << "line " << i;
        if (timed)
            EXPECT_NE(testing_support::WithoutTimeStamp(lines[i].text), lines[i].text) << "line " << i;
        EXPECT_EQ(lines[i].kind, LogKind::Result) << "line " << i;
    }

    // The same choice, made again without a word in the log.
    m_host.askedFor.clear();
    EXPECT_EQ(CurrentLocalAddress(), c.chosen);
    EXPECT_EQ(m_host.askedFor, "workstation");
    EXPECT_EQ(NewLines().size(), lines.size());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, LocalList,
    ::testing::Values(
        ListCase{"OnePrivate", {"192.168.1.10"}, "192.168.1.10", {true}},
        ListCase{"PrivateThenPublic", {"192.168.1.10", "203.0.113.9"}, "203.0.113.9", {true, false}},
        ListCase{"FirstPublicEndsWalk", {"203.0.113.9", "192.168.1.10", "198.51.100.1"}, "203.0.113.9", {false}},
        ListCase{"LoopbackOnly", {"127.0.0.1"}, "127.0.0.1", {true}},
        ListCase{"AllPrivateLastWins", {"10.0.0.2", "192.168.1.10"}, "192.168.1.10", {true, true}},
        ListCase{"CarrierGradeNatIsNoInternetAddress", {"100.72.0.5", "172.17.0.1"}, "172.17.0.1", {true, true}},
        ListCase{"PublicOutside172Block", {"172.17.0.1", "172.217.1.1"}, "172.217.1.1", {true, false}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

// Every failure returns false, leaves out untouched, makes CurrentLocalAddress empty and logs
// nothing. An empty list that the host did return counts as a failure too. The flags are reset for
// each case because the fixture is shared across the loop.
TEST_F(LocalLookup, FailsQuietlyAndKeepsOutput)
{
    struct Failure {
        const char* name;
        bool nameReadable;
        bool resolves;
    };
    for (const Failure& f : {Failure{"name unreadable", false, true}, Failure{"name unresolved", true, false},
                             Failure{"empty list", true, true}}) {
        SCOPED_TRACE(f.name);
        m_host.nameReadable = f.nameReadable;
        m_host.resolves = f.resolves;
        m_host.addresses.clear();
        std::string out = "previous";
        EXPECT_FALSE(GetLocalAddress(m_log, out));
        EXPECT_EQ(out, "previous");
        EXPECT_EQ(CurrentLocalAddress(), "");
        EXPECT_TRUE(NewLines().empty());
    }
}

// Each row is tab-separated, with addresses as little-endian hex; the cases pair 0101A8C0 with
// 192.168.1.1. The lowest metric wins even when it is listed second. A default route with gateway
// 0 is still taken. A row whose flags lack the up bit, malformed rows and empty text give nullopt.
TEST(DefaultRoute, ParsesProcNetRoute)
{
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* name;
        std::string table;
        std::optional<std::string> iface;
        const char* gateway;
    };
    const Case cases[] = {
        {"single default",
         header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                  "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         "eth0", "192.168.1.1"},
        {"lowest metric wins",
         header + "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                  "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0", "192.168.1.1"},
        {"point to point", header + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", "ppp0",
         "0.0.0.0"},
        {"route not up", header + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n",
         std::nullopt, ""},
        {"no default", header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", std::nullopt,
         ""},
        {"garbage", header + "eth0\tzz\t\n\t\t\nx y z\n", std::nullopt, ""},
        {"empty", "", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<platform::DefaultRoute> route = platform::ParseDefaultRoute(c.table);
        ASSERT_EQ(route.has_value(), c.iface.has_value());
        if (route) {
            EXPECT_EQ(route->interfaceName, *c.iface);
            EXPECT_EQ(platform::AddressText(route->gateway), c.gateway);
        }
    }
}

// One address moves to the end: the default route's interface address on the gateway's network, or
// else that interface's first address. With no default route, or a route over an interface that
// has no IPv4 address, the order stays as given. Since the walk keeps the last non-public address,
// the default route's address wins among private ones.
TEST(OwnAddresses, DefaultRouteAddressGoesLast)
{
    using platform::InterfaceAddress;
    const platform::Ipv4 mask16 = Ip("255.255.0.0");
    const platform::Ipv4 mask24 = Ip("255.255.255.0");
    const std::vector<InterfaceAddress> interfaces = {
        {"docker0", Ip("172.17.0.1"), mask16},
        {"eth0", Ip("10.9.9.9"), mask24},
        {"eth0", Ip("192.168.1.10"), mask24},
        {"virbr0", Ip("192.168.122.1"), mask24},
    };
    struct Case {
        const char* name;
        std::optional<platform::DefaultRoute> route;
        std::vector<const char*> order;
    };
    const Case cases[] = {
        {"address on the gateway's network", platform::DefaultRoute{"eth0", Ip("192.168.1.1")},
         {"172.17.0.1", "10.9.9.9", "192.168.122.1", "192.168.1.10"}},
        {"gateway off every network: first address", platform::DefaultRoute{"eth0", Ip("8.8.4.4")},
         {"172.17.0.1", "192.168.1.10", "192.168.122.1", "10.9.9.9"}},
        {"no gateway", platform::DefaultRoute{"eth0", 0},
         {"172.17.0.1", "192.168.1.10", "192.168.122.1", "10.9.9.9"}},
        {"no default route", std::nullopt, {"172.17.0.1", "10.9.9.9", "192.168.1.10", "192.168.122.1"}},
        {"route over an interface without IPv4", platform::DefaultRoute{"wg0", 0},
         {"172.17.0.1", "10.9.9.9", "192.168.1.10", "192.168.122.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (const platform::Ipv4 address : platform::OrderOwnAddresses(interfaces, c.route))
            got.push_back(platform::AddressText(address));
        EXPECT_EQ(got, std::vector<std::string>(c.order.begin(), c.order.end()));
    }
}

// With no interfaces, loopback stands alone, and the lookup then takes it (see LoopbackOnly).
TEST(OwnAddresses, LoopbackAloneWhenNoneIsUp)
{
    const std::vector<platform::Ipv4> list = platform::OrderOwnAddresses({}, std::nullopt);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(platform::AddressText(list[0]), "127.0.0.1");
}

// ---- the real lookup in a network namespace of the test's own ----

int RunQuietly(const std::string& command)
{
    // Silences the command's output and returns std::system's status, which is 0 when the command
    // succeeds.
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string Output(const std::string& command)
{
    std::string out;
    // pclose is the deleter, so the pipe is closed on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return out;
    char buffer[512];
    // fgets reads at most 511 bytes per call; a longer line arrives in pieces, but each piece is
    // appended, so it ends up whole.
    while (std::fgets(buffer, sizeof buffer, pipe.get()))
        out += buffer;
    return out;
}

// A network namespace that exists for the lifetime of this object.
class Namespace {
public:
    // The process id and the suffix keep namespaces from parallel runs, and from different tests
    // in one run, from colliding.
    explicit Namespace(const std::string& suffix)
        : m_name("velmora-t3-" + std::to_string(getpid()) + "-" + suffix)
    {
        m_created = RunQuietly("ip netns add " + m_name) == 0;
    }
    ~Namespace()
    {
        if (m_created)
            RunQuietly("ip netns delete " + m_name);
    }
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool Created() const { return m_created; }
    // Runs `ip` commands inside the namespace; false at the first that fails.
    bool Ip(std::initializer_list<std::string> commands) const
    {
        for (const std::string& command : commands) {
            // Records a non-fatal failure that names the command; the caller's ASSERT_TRUE then
            // stops the test.
            if (RunQuietly("ip -n " + m_name + " " + command) != 0) {
                ADD_FAILURE() << "ip " << command;
                return false;
            }
        }
        return true;
    }
    // The driver's output, run inside the namespace.
    std::string RunDriver() const { return Output("ip netns exec " + m_name + " " LOCAL_ADDRESS_DRIVER " 2>/dev/null"); }

private:
    std::string m_name;
    bool m_created = false;
};

// list keeps the whole line, including its leading word; result and each entry of lines keep only
// the text after their prefix.
struct DriverReport {
    std::string list;
    std::string result;
    std::vector<std::string> lines;
};

DriverReport Parse(const std::string& output)
{
    DriverReport report;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 is a prefix test. "list" is matched without a trailing space, so a
        // list line with no addresses is still caught.
        if (line.rfind("list", 0) == 0)
            report.list = line;
        else if (line.rfind("result ", 0) == 0)
            report.result = line.substr(7);
        else if (line.rfind("line ", 0) == 0)
            report.lines.push_back(line.substr(5));
    }
    return report;
}

class NamespaceLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "creating a network namespace needs root";
        if (RunQuietly("ip -V") != 0)
            GTEST_SKIP() << "iproute2 (ip) is not installed";
    }
};

TEST_F(NamespaceLookup, ChoosesAddressOfDefaultRouteBesideBridges)
{
    Namespace ns("lan");
    if (!ns.Created())
        GTEST_SKIP() << "this machine refuses to create a network namespace";
    // A bridge before the LAN interface and one after it, as Docker and libvirt make them.
    ASSERT_TRUE(ns.Ip({"link set lo up",
                       "link add name docker0 type bridge",
                       "addr add 172.17.0.1/16 dev docker0",
                       "link set docker0 up",
                       "link add name lan0 type veth peer name lan0peer",
                       "addr add 192.168.50.10/24 dev lan0",
                       "link set lan0peer up",
                       "link set lan0 up",
                       "route add default via 192.168.50.1 dev lan0",
                       "link add name virbr0 type bridge",
                       "addr add 192.168.122.1/24 dev virbr0",
                       "link set virbr0 up",
                       "link add name down0 type bridge",
                       "addr add 198.51.100.20/24 dev down0"}));

    const DriverReport report = Parse(ns.RunDriver());
    EXPECT_EQ(report.list, "list 172.17.0.1 192.168.122.1 192.168.50.10");
    EXPECT_EQ(report.result, "1 192.168.50.10");
    const std::vector<std::string> lines = {
        "008000 取得本機IP位址： 172.17.0.1",     "ff0000  - - 這不是有效的網際網路真實 IP！",
        "008000 取得本機IP位址： 192.168.122.1",  "ff0000  - - 這不是有效的網際網路真實 IP！",
        "008000 取得本機IP位址： 192.168.50.10", "ff0000  - - 這不是有效的網際網路真實 IP！",
    };
    ASSERT_EQ(report.lines.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& got = report.lines[i];
        // Drop the time stamp of the green lines.
        const std::string text = got.rfind("008000 [", 0) == 0 ? got.substr(0, 7) + got.substr(7 + 11) : got;
        EXPECT_EQ(text, lines[i]) << "line " << i;
    }
}

TEST_F(NamespaceLookup, PublicAddressOnDefaultRouteWins)
{
    Namespace ns("public");
    if (!ns.Created())
        GTEST_SKIP() << "this machine refuses to create a network namespace";
    ASSERT_TRUE(ns.Ip({"link add name docker0 type bridge",
                       "addr add 172.17.0.1/16 dev docker0",
                       "link set docker0 up",
                       "link add name wan0 type veth peer name wan0peer",
                       "addr add 203.0.113.10/24 dev wan0",
                       "link set wan0peer up",
                       "link set wan0 up",
                       "route add default via 203.0.113.1 dev wan0"}));
    const DriverReport report = Parse(ns.RunDriver());
    // docker0 comes first and draws a warning (two lines); wan0 carries the default route and is
    // public, so it adds one line with no warning.
    EXPECT_EQ(report.result, "1 203.0.113.10");
    EXPECT_EQ(report.lines.size(), 3u);
}

TEST_F(NamespaceLookup, LoopbackAloneWithoutInterfaces)
{
    Namespace ns("empty");
    if (!ns.Created())
        GTEST_SKIP() << "this machine refuses to create a network namespace";
    ASSERT_TRUE(ns.Ip({"link set lo up"}));
    const DriverReport report = Parse(ns.RunDriver());
    EXPECT_EQ(report.list, "list 127.0.0.1");
    EXPECT_EQ(report.result, "1 127.0.0.1");
    ASSERT_EQ(report.lines.size(), 2u);
    EXPECT_NE(report.lines[0].find("127.0.0.1"), std::string::npos);
}

}  // namespace
