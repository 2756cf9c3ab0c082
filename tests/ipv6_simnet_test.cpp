// SPDX-License-Identifier: MIT
// The real rtnetlink reader of IPv6 addresses and routes, run inside a network
// namespace that the test builds itself (veth pairs whose both ends stay inside
// it, documentation addresses), as root and as nobody. Nothing leaves the
// namespace: the reader only asks the kernel. Run under
// `flock /tmp/velmora-simnet.lock`.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int RunQuietly(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string Output(const std::string& command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe.get()))
        out += buffer;
    return out;
}

// A network namespace that exists for the lifetime of this object.
class Namespace {
public:
    explicit Namespace(const std::string& suffix) : m_name("velmora-v6-" + std::to_string(getpid()) + "-" + suffix)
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
    // Runs commands inside the namespace (`ip` ones through -n); false at the first that fails.
    bool Ip(std::initializer_list<std::string> commands) const
    {
        for (const std::string& command : commands) {
            if (RunQuietly("ip -n " + m_name + " " + command) != 0) {
                ADD_FAILURE() << "ip " << command;
                return false;
            }
        }
        return true;
    }
    bool Sysctl(const std::string& setting) const
    {
        const bool ok = RunQuietly("ip netns exec " + m_name + " sysctl -qw " + setting) == 0;
        EXPECT_TRUE(ok) << setting;
        return ok;
    }
    // The driver's output inside the namespace, as root or as nobody.
    std::string RunDriver(const std::string& arguments, bool asNobody = false) const
    {
        const std::string user = asNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
        return Output("ip netns exec " + m_name + " " + user + IPV6_ADDRESS_DRIVER " " + arguments + " 2>&1");
    }

private:
    std::string m_name;
    bool m_created = false;
};

struct Address {
    unsigned index = 0;
    std::string interfaceName;
    std::string address;  // with its prefix length
    unsigned flags = 0;
    std::string preferred, valid;
};

struct Report {
    std::vector<Address> addresses;
    std::string addressError;
    std::map<std::string, std::string> routes;       // destination -> "index name source S gateway G"
    std::map<std::string, std::string> routeErrors;  // destination -> text
    std::map<std::string, std::string> choices;      // destination -> "address reason N temporary ..."
    std::string raw;

    std::vector<Address> On(const std::string& name) const
    {
        std::vector<Address> out;
        for (const Address& entry : addresses) {
            if (entry.interfaceName == name)
                out.push_back(entry);
        }
        return out;
    }
    const Address* Find(const std::string& address) const
    {
        for (const Address& entry : addresses) {
            if (entry.address == address)
                return &entry;
        }
        return nullptr;
    }
};

std::string Rest(std::istringstream& in)
{
    std::string rest;
    std::getline(in >> std::ws, rest);
    return rest;
}

Report Parse(const std::string& output)
{
    Report report;
    report.raw = output;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind, word;
        in >> kind;
        if (kind == "address") {
            Address entry;
            in >> entry.index >> entry.interfaceName >> entry.address >> word >> std::hex >> entry.flags >> std::dec >>
                word >> entry.preferred >> word >> entry.valid;
            report.addresses.push_back(entry);
        } else if (kind == "addresses-error") {
            report.addressError = Rest(in);
        } else if (kind == "route" || kind == "route-error" || kind == "choice") {
            std::string destination;
            in >> destination;
            auto& table = kind == "route" ? report.routes : kind == "choice" ? report.choices : report.routeErrors;
            table[destination] = Rest(in);
        }
    }
    return report;
}

// A lifetime the driver printed; 0 for "-" (no IFA_CACHEINFO) or any other text.
unsigned long Seconds(const std::string& text)
{
    return text.find_first_not_of("0123456789") == std::string::npos && !text.empty() ? std::stoul(text) : 0;
}

constexpr unsigned kTemporary = 0x01, kNoDad = 0x02, kDeprecated = 0x20, kTentative = 0x40, kPermanent = 0x80,
                   kManageTempAddr = 0x100;

class Ipv6Namespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "creating a network namespace needs root";
        if (RunQuietly("ip -V") != 0 || RunQuietly("sysctl -V") != 0)
            GTEST_SKIP() << "iproute2 (ip) or procps (sysctl) is not installed";
    }
};

// Two veth interfaces: wan0 with the default route and four addresses (stable,
// deprecated, temporary-managing, and the temporary the kernel makes from it),
// lan0 with the route to the check service's network 2001:db8:99::/48.
TEST_F(Ipv6Namespace, ReadsFlagsLifetimesAndTheRoutedInterface)
{
    Namespace ns("routes");
    if (!ns.Created())
        GTEST_SKIP() << "this machine refuses to create a network namespace";
    ASSERT_TRUE(ns.Ip({"link set lo up", "link add name wan0 type veth peer name wan0peer",
                       "link add name lan0 type veth peer name lan0peer"}));
    // Temporary addresses on wan0; no duplicate detection there, so that the
    // kernel's temporary address is usable at once rather than after a while.
    ASSERT_TRUE(ns.Sysctl("net.ipv6.conf.wan0.use_tempaddr=2"));
    ASSERT_TRUE(ns.Sysctl("net.ipv6.conf.wan0.accept_dad=0"));
    ASSERT_TRUE(ns.Ip({"link set wan0peer up", "link set wan0 up", "link set lan0peer up", "link set lan0 up",
                       "-6 addr add 2001:db8:1::10/64 dev wan0 nodad",
                       "-6 addr add 2001:db8:1::20/64 dev wan0 nodad valid_lft 3600 preferred_lft 0",
                       "-6 addr add 2001:db8:1::30/64 dev wan0 nodad mngtmpaddr valid_lft 7200 preferred_lft 3600",
                       "-6 addr add 2001:db8:2::10/64 dev lan0 nodad",
                       "-6 route add 2001:db8:99::/48 via 2001:db8:2::1 dev lan0",
                       "-6 route add default via 2001:db8:1::1 dev wan0",
                       "-6 route add unreachable 2001:db8:66::/48"}));

    const std::string destinations = "2001:db8:99::80 2001:db8:5::1 2001:db8:66::1";
    const Report report = Parse(ns.RunDriver(destinations));
    SCOPED_TRACE(report.raw);
    ASSERT_EQ(report.addressError, "");

    const Address* loopback = report.Find("::1/128");
    ASSERT_TRUE(loopback);
    EXPECT_EQ(loopback->interfaceName, "lo");

    const Address* stable = report.Find("2001:db8:1::10/64");
    ASSERT_TRUE(stable);
    EXPECT_EQ(stable->interfaceName, "wan0");
    EXPECT_EQ(stable->flags & (kPermanent | kNoDad | kDeprecated | kTemporary), kPermanent | kNoDad);
    EXPECT_EQ(stable->preferred, "4294967295");
    EXPECT_EQ(stable->valid, "4294967295");

    const Address* deprecated = report.Find("2001:db8:1::20/64");
    ASSERT_TRUE(deprecated);
    EXPECT_TRUE(deprecated->flags & kDeprecated);
    EXPECT_FALSE(deprecated->flags & kPermanent);
    EXPECT_EQ(deprecated->preferred, "0");
    EXPECT_GT(Seconds(deprecated->valid), 0u);
    EXPECT_LE(Seconds(deprecated->valid), 3600u);

    const Address* managing = report.Find("2001:db8:1::30/64");
    ASSERT_TRUE(managing);
    EXPECT_EQ(managing->flags & (kManageTempAddr | kTemporary | kDeprecated), kManageTempAddr);
    // Seconds left: at most what was set, and not run down while the test set up.
    EXPECT_LE(Seconds(managing->preferred), 3600u);
    EXPECT_GT(Seconds(managing->preferred), 3000u);
    EXPECT_LE(Seconds(managing->valid), 7200u);
    EXPECT_GT(Seconds(managing->valid), 6600u);

    std::vector<std::string> temporaries;
    for (const Address& entry : report.On("wan0")) {
        if (!(entry.flags & kTemporary))
            continue;
        temporaries.push_back(entry.address.substr(0, entry.address.find('/')));
        EXPECT_EQ(entry.address.rfind("2001:db8:1:0:", 0), 0u) << entry.address;
        EXPECT_EQ(entry.flags & (kTentative | kPermanent), 0u);
        EXPECT_LE(Seconds(entry.preferred), 3600u);
        EXPECT_LE(Seconds(entry.valid), 7200u);
    }
    if (temporaries.empty())
        RecordProperty("temporary", "this kernel made no temporary address from mngtmpaddr");

    // Each interface lists only its own addresses, with the index the route names.
    for (const Address& entry : report.On("lan0"))
        EXPECT_TRUE(entry.address == "2001:db8:2::10/64" || entry.address.rfind("fe80:", 0) == 0) << entry.address;
    ASSERT_FALSE(report.On("lan0").empty());
    ASSERT_FALSE(report.On("wan0").empty());
    const std::string lanIndex = std::to_string(report.On("lan0")[0].index);
    const std::string wanIndex = std::to_string(report.On("wan0")[0].index);

    // The check service's network goes through lan0, not the default route's wan0.
    ASSERT_EQ(report.routes.count("2001:db8:99::80"), 1u);
    EXPECT_EQ(report.routes.at("2001:db8:99::80"),
              lanIndex + " lan0 source 2001:db8:2::10 gateway 2001:db8:2::1");
    EXPECT_EQ(report.choices.at("2001:db8:99::80"), "2001:db8:2::10 reason 0 temporary");

    // Elsewhere through the default route on wan0: a stable address is offered,
    // whatever source the kernel prefers, and the temporary ones listed apart.
    ASSERT_EQ(report.routes.count("2001:db8:5::1"), 1u);
    EXPECT_EQ(report.routes.at("2001:db8:5::1").rfind(wanIndex + " wan0 source 2001:db8:1:", 0), 0u);
    std::string expectedTemporary;
    for (const std::string& address : temporaries)
        expectedTemporary += " " + address;
    const std::string wanChoice = report.choices.at("2001:db8:5::1");
    EXPECT_TRUE(wanChoice == "2001:db8:1::30 reason 0 temporary" + expectedTemporary ||
                wanChoice == "2001:db8:1::10 reason 0 temporary" + expectedTemporary)
        << wanChoice;

    // An unreachable route is the kernel's refusal, and no choice is made.
    EXPECT_EQ(report.routes.count("2001:db8:66::1"), 0u);
    ASSERT_EQ(report.routeErrors.count("2001:db8:66::1"), 1u);
    EXPECT_EQ(report.choices.count("2001:db8:66::1"), 0u);

    // An ordinary user reads the same list and routes.
    const Report nobody = Parse(ns.RunDriver(destinations, true));
    EXPECT_EQ(nobody.addressError, "");
    EXPECT_EQ(nobody.addresses.size(), report.addresses.size());
    EXPECT_EQ(nobody.routes, report.routes);
    EXPECT_EQ(nobody.choices, report.choices);
}

// A global address on an interface without carrier stays tentative: nothing to
// offer yet, and the reason says so.
TEST_F(Ipv6Namespace, TentativeAddressWithoutCarrier)
{
    Namespace ns("tentative");
    if (!ns.Created())
        GTEST_SKIP() << "this machine refuses to create a network namespace";
    ASSERT_TRUE(ns.Ip({"link set lo up", "link add name eth0 type veth peer name eth0peer", "link set eth0 up",
                       "-6 addr add 2001:db8:3::10/64 dev eth0", "-6 route add default via 2001:db8:3::1 dev eth0"}));
    const Report report = Parse(ns.RunDriver("2001:db8:5::1"));
    SCOPED_TRACE(report.raw);
    const Address* tentative = report.Find("2001:db8:3::10/64");
    ASSERT_TRUE(tentative);
    EXPECT_TRUE(tentative->flags & kTentative);
    EXPECT_FALSE(tentative->flags & kNoDad);
    ASSERT_EQ(report.routes.count("2001:db8:5::1"), 1u);
    EXPECT_EQ(report.choices.at("2001:db8:5::1"), "- reason 5 temporary");
}

// A namespace with its loopback down has no IPv6 address and no route: an empty
// list, read without error, and the kernel's refusal for the route.
TEST_F(Ipv6Namespace, EmptyListAndNoRoute)
{
    Namespace ns("empty");
    if (!ns.Created())
        GTEST_SKIP() << "this machine refuses to create a network namespace";
    const Report report = Parse(ns.RunDriver("2001:db8:5::1"));
    SCOPED_TRACE(report.raw);
    EXPECT_EQ(report.addressError, "");
    EXPECT_TRUE(report.addresses.empty());
    ASSERT_EQ(report.routeErrors.count("2001:db8:5::1"), 1u);
    EXPECT_NE(report.routeErrors.at("2001:db8:5::1").find("unreachable"), std::string::npos);
    EXPECT_TRUE(report.choices.empty());
}

}  // namespace
