// SPDX-License-Identifier: MIT
// The router client and the router commands against a real miniupnpd on the home
// router of the simulated network (tests/netns/simnet.sh). Needs root; every
// network lives in namespaces of its own and is removed after the test.
#include "log/LogWriter.h"
#include "platform/Codepage.h"
#include "platform/RouterClient.h"
#include "router/RouterPort.h"
#include "support/RecordingEvents.h"
#include "window/MainDlg.h"
#include "window/res/Resource.h"
#include "support/window/LogView.h"
#include "support/window/RunWait.h"

#include <QString>
#include <QStringList>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <poll.h>
#include <sys/wait.h>
#include <csignal>
#include <chrono>
#include <string>
#include <unistd.h>
#include <vector>

using namespace testing_support;
using platform::RouterProtocol;
using platform::RouterReply;

namespace {

std::string SourceDir()
{
    if (const char* dir = std::getenv("VELMORA_SOURCE_DIR"))
        return dir;
    const std::filesystem::path self = __FILE__;
    return self.parent_path().parent_path().string();
}

// The detection driver is built beside this test program.
std::string DetectDriver()
{
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "detect_driver").string();
}

// Runs a shell command; its standard output and exit status.
struct CommandResult {
    int status = -1;
    std::string output;
};

CommandResult Run(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, count);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// One simulated network, removed again when the object goes.
class CSimNet {
public:
    CSimNet(std::string prefix, const std::string& options) : m_prefix(std::move(prefix))
    {
        const CommandResult up = Run(Script() + " up --prefix " + m_prefix + " " + options + " 2>&1");
        m_bUp = up.status == 0;
        m_error = up.output;
    }
    ~CSimNet() { Run(Script() + " down --prefix " + m_prefix + " >/dev/null 2>&1"); }
    CSimNet(const CSimNet&) = delete;
    CSimNet& operator=(const CSimNet&) = delete;

    bool Up() const { return m_bUp; }
    const std::string& Error() const { return m_error; }
    std::string Namespace(const char* role) const { return m_prefix + "-" + role; }
    std::string Exec(const char* role) const { return "ip netns exec " + Namespace(role) + " "; }

private:
    static std::string Script() { return "bash " + SourceDir() + "/tests/netns/simnet.sh"; }

    std::string m_prefix;
    bool m_bUp = false;
    std::string m_error;
};

// Moves the calling thread into a network namespace; sockets it opens (and the
// threads it starts) are then in that network. Moves back when destroyed.
class CInNamespace {
public:
    explicit CInNamespace(const std::string& name)
        : m_home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        m_bEntered = m_home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
    }
    ~CInNamespace()
    {
        if (m_bEntered)
            setns(m_home, CLONE_NEWNET);
        if (m_home >= 0)
            close(m_home);
    }
    CInNamespace(const CInNamespace&) = delete;
    CInNamespace& operator=(const CInNamespace&) = delete;

    bool Entered() const { return m_bEntered; }

private:
    int m_home;
    bool m_bEntered = false;
};

bool HaveTools()
{
    return Run("command -v miniupnpd && command -v python3 && command -v socat && command -v nft").status == 0;
}

#define REQUIRE_SIMNET()                                                                                  \
    do {                                                                                                  \
        if (geteuid() != 0)                                                                               \
            GTEST_SKIP() << "the simulated network needs root (network namespaces)";                      \
        if (!HaveTools())                                                                                 \
            GTEST_SKIP() << "miniupnpd-nftables, python3, socat or nftables is not installed";            \
    } while (0)

// What a client on the Internet host receives from 203.0.113.5:port, or empty
// when the connection does not get through.
std::string FetchFromInternet(const CSimNet& net, int port)
{
    return Run(net.Exec("inet") + "timeout 10 socat -T 3 -u TCP4:203.0.113.5:" + std::to_string(port) +
               ",connect-timeout=3 STDOUT 2>/dev/null")
        .output;
}

// A listener on this computer (the pc namespace) that greets every connection.
void StartListener(const CSimNet& net, int port)
{
    Run("setsid " + net.Exec("pc") + "socat TCP4-LISTEN:" + std::to_string(port) +
        ",fork,reuseaddr SYSTEM:'echo velmora' </dev/null >/dev/null 2>&1 &");
    Run(net.Exec("pc") + "bash -c 'for i in $(seq 50); do ss -Hltn \"sport = :" + std::to_string(port) +
        "\" | grep -q . && exit 0; sleep 0.1; done; exit 1'");
}

// The detection run of the window, pressed by the detection driver inside the
// computer's namespace; the log lines it wrote, as UTF-8.
std::vector<std::string> DetectionLog(const CSimNet& net)
{
    const CommandResult run = Run(net.Exec("pc") + DetectDriver() + " 2>/dev/null");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < run.output.size()) {
        size_t end = run.output.find('\n', start);
        if (end == std::string::npos)
            end = run.output.size();
        const std::string line = run.output.substr(start, end - start);
        if (line.rfind("LOG\t", 0) == 0)
            lines.push_back(line.substr(line.find('\t', 4) + 1));
        start = end + 1;
    }
    return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

// Recorded lines without their time stamps.
QStringList Texts(const std::vector<LogLine>& lines)
{
    QStringList texts;
    for (const LogLine& line : lines)
        texts << WithoutTimeStamp(line.text);
    return texts;
}

}  // namespace

TEST(RouterSimnetTest, ReadsTheExternalAddressByBothProtocols)
{
    REQUIRE_SIMNET();
    CSimNet net("v7a", "--upnp");
    ASSERT_TRUE(net.Up()) << net.Error();
    CInNamespace inside(net.Namespace("pc"));
    ASSERT_TRUE(inside.Entered());

    platform::IRouterClient& client = platform::Service<platform::IRouterClient>::Real();
    for (RouterProtocol protocol : {RouterProtocol::Upnp, RouterProtocol::NatPmp}) {
        const RouterReply reply = client.ExternalAddress(protocol);
        EXPECT_EQ(reply.status, RouterReply::Status::Answered) << static_cast<int>(protocol) << reply.errorText;
        EXPECT_EQ(reply.externalAddress, "203.0.113.5") << static_cast<int>(protocol);
    }
}

TEST(RouterSimnetTest, RouterWithoutUpnpOrNatPmpIsReportedAsSuch)
{
    REQUIRE_SIMNET();
    CSimNet net("v7b", "");
    ASSERT_TRUE(net.Up()) << net.Error();
    CInNamespace inside(net.Namespace("pc"));
    ASSERT_TRUE(inside.Entered());

    platform::IRouterClient& client = platform::Service<platform::IRouterClient>::Real();
    for (RouterProtocol protocol : {RouterProtocol::Upnp, RouterProtocol::NatPmp}) {
        EXPECT_EQ(client.ExternalAddress(protocol).status, RouterReply::Status::NoRouter);
        EXPECT_EQ(client.AddTcpMapping(protocol, 8080, "192.168.1.10", 60).status, RouterReply::Status::NoRouter);
    }
}

// The diagnosis block after a real detection run, in the plain network and behind
// a second NAT or a carrier's NAT (where miniupnpd withholds its address).
struct NetworkCase {
    const char* prefix;
    const char* options;
    const char* routerLine;
    std::vector<const char*> present;
    std::vector<const char*> absent;
};

void PrintTo(const NetworkCase& c, std::ostream* os) { *os << "simnet.sh up " << c.options; }

class RouterDiagnosisSimnetTest : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(RouterDiagnosisSimnetTest, NamesWhatStandsInFrontOfTheRouter)
{
    REQUIRE_SIMNET();
    const NetworkCase& c = GetParam();
    CSimNet net(c.prefix, c.options);
    ASSERT_TRUE(net.Up()) << net.Error();

    const std::vector<std::string> log = DetectionLog(net);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(Contains(log, c.routerLine)) << Joined(log);
    for (const char* text : c.present)
        EXPECT_TRUE(Contains(log, text)) << text << "\n" << Joined(log);
    for (const char* text : c.absent)
        EXPECT_FALSE(Contains(log, text)) << text << "\n" << Joined(log);
    // The block ends with a separator of its own.
    EXPECT_EQ(log.back(), std::string(89, '_') + "\\n");
}

INSTANTIATE_TEST_SUITE_P(
    Networks, RouterDiagnosisSimnetTest,
    ::testing::Values(
        NetworkCase{"v7c", "--upnp", "路由器回報的外部 IP 位址：203.0.113.5 (UPnP)", {},
                    {"電信業者的 NAT", "另一台 NAT 裝置", "不需要 IP 對應"}},
        // miniupnpd behind another NAT names the address it learnt by STUN.
        NetworkCase{"v7d", "--upnp --double-nat", "路由器回報的外部 IP 位址：203.0.113.5 (UPnP)",
                    {"路由器前方可能還有另一台 NAT 裝置"}, {"電信業者的 NAT"}},
        NetworkCase{"v7e", "--upnp --cgnat", "路由器回報的外部 IP 位址：203.0.113.5 (UPnP)",
                    {"線路可能位於電信業者的 NAT 之後"}, {"另一台 NAT 裝置"}},
        // Without STUN it withholds an address that it cannot forward to.
        NetworkCase{"v7k", "--upnp-no-stun --double-nat", "路由器未回報外部 IP 位址 (UPnP)",
                    {"路由器前方可能還有另一台 NAT 裝置"}, {"電信業者的 NAT"}},
        NetworkCase{"v7l", "--upnp-no-stun --cgnat", "路由器未回報外部 IP 位址 (UPnP)",
                    {"線路可能位於電信業者的 NAT 之後"}, {"另一台 NAT 裝置"}},
        NetworkCase{"v7f", "", "路由器未回應 UPnP 或 NAT-PMP 的查詢", {},
                    {"電信業者的 NAT", "另一台 NAT 裝置", "不需要 IP 對應"}}),
    [](const ::testing::TestParamInfo<NetworkCase>& info) {
        // "--upnp-no-stun --cgnat" becomes "upnp_no_stun_cgnat".
        std::string name;
        for (char c : std::string(info.param.options)) {
            if (std::isalnum(static_cast<unsigned char>(c)))
                name += c;
            else if (!name.empty() && name.back() != '_')
                name += '_';
        }
        return name.empty() ? std::string("no_daemon") : name;
    });

// The router commands themselves against the real daemon: the forward reaches
// this computer from the Internet until it is removed, by the close command or
// at the end of the session.
TEST(RouterSimnetTest, PortOpenedOnTheRouterReachesThisComputerUntilRemoved)
{
    REQUIRE_SIMNET();
    CSimNet net("v7m", "--upnp");
    ASSERT_TRUE(net.Up()) << net.Error();
    StartListener(net, 8080);
    ASSERT_EQ(FetchFromInternet(net, 8080), "") << "nothing is forwarded before the port is opened";

    CInNamespace inside(net.Namespace("pc"));
    ASSERT_TRUE(inside.Entered());
    platform::ScopedFake<platform::IRouterClient> useRealRouter(platform::Service<platform::IRouterClient>::Real());
    RecordingEvents sink;
    CLogWriter log(sink);
    CRouterMappings mappings;

    EXPECT_EQ(OpenRouterPort(log, mappings, true, 8080, nullptr), RouterPortOutcome::Opened);
    std::vector<LogLine> lines = sink.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(WithoutTimeStamp(lines.end()[-2].text),
              QString::fromUtf8("路由器已開啟外部通訊埠 8080，對應至 192.168.1.10:8080 (UPnP)"));
    EXPECT_EQ(FetchFromInternet(net, 8080), "velmora\n");
    ASSERT_TRUE(mappings.Find(8080));

    // Renewed while it is held, and still forwarded afterwards.
    sink.Clear();
    RenewRouterMappings(log, mappings);
    EXPECT_EQ(Texts(sink.Lines()), QStringList({QString::fromUtf8("已延長路由器上通訊埠 8080 的轉送租期 (UPnP)")}));
    EXPECT_EQ(FetchFromInternet(net, 8080), "velmora\n");

    sink.Clear();
    EXPECT_TRUE(CloseRouterPort(log, mappings, true, 8080));
    lines = sink.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(WithoutTimeStamp(lines.end()[-2].text), QString::fromUtf8("已移除路由器上通訊埠 8080 的對應 (UPnP)"));
    EXPECT_EQ(FetchFromInternet(net, 8080), "");
    EXPECT_TRUE(mappings.All().empty());

    // Opened again, then the session ends: the mapping goes with it.
    EXPECT_EQ(OpenRouterPort(log, mappings, true, 8080, nullptr), RouterPortOutcome::Opened);
    EXPECT_EQ(FetchFromInternet(net, 8080), "velmora\n");
    sink.Clear();
    RemoveRouterMappings(log, mappings);
    EXPECT_EQ(Texts(sink.Lines()), QStringList({QString::fromUtf8("已移除路由器上通訊埠 8080 的對應 (UPnP)")}));
    EXPECT_EQ(FetchFromInternet(net, 8080), "");
    EXPECT_TRUE(mappings.All().empty());
}

// The window in the same network: its own detection run, the port opened and
// removed from its menu, opened again and removed as the window closes.
TEST(RouterSimnetTest, PortOpenedFromTheWindowsMenuReachesThisComputerUntilRemoved)
{
    REQUIRE_SIMNET();
    CSimNet net("v7g", "--upnp");
    ASSERT_TRUE(net.Up()) << net.Error();
    StartListener(net, 8080);
    ASSERT_EQ(FetchFromInternet(net, 8080), "") << "nothing is forwarded before the port is opened";

    // The window's engine thread starts with the window, so inside the network.
    CInNamespace inside(net.Namespace("pc"));
    ASSERT_TRUE(inside.Entered());
    platform::ScopedFake<platform::IRouterClient> useRealRouter(platform::Service<platform::IRouterClient>::Real());
    {
        CMainDlg dlg;
        dlg.Create();
        // This thread does not see the computer's hosts file: the echo page and
        // the trace go to the Internet host by its address.
        dlg.m_settings.m_strEchoURL = "http://198.51.100.80/";
        dlg.m_settings.m_strTraceHost = "198.51.100.80";
        dlg.OnDetect();
        ASSERT_TRUE(testing_support::WaitForRun(dlg));
        ASSERT_TRUE(dlg.Findings().m_bDetectDone);
        ASSERT_EQ(dlg.m_strLocalIP, "192.168.1.10");
        ASSERT_EQ(dlg.m_strPublicIP, "203.0.113.5");
        dlg.m_nPort = 8080;

        const size_t before = LogLines(dlg).size();
        ASSERT_TRUE(dlg.OnCommand(res::ID_ROUTER_OPEN_PORT));
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
        const auto opened = LogLinesFrom(dlg, before);
        ASSERT_GE(opened.size(), 2u);
        EXPECT_EQ(WithoutTimeStamp(opened[opened.size() - 2].text),
                  QString::fromUtf8("路由器已開啟外部通訊埠 8080，對應至 192.168.1.10:8080 (UPnP)"));
        EXPECT_EQ(FetchFromInternet(net, 8080), "velmora\n");

        const size_t beforeRemove = LogLines(dlg).size();
        ASSERT_TRUE(dlg.OnCommand(res::ID_ROUTER_CLOSE_PORT));
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
        const auto removed = LogLinesFrom(dlg, beforeRemove);
        ASSERT_GE(removed.size(), 2u);
        EXPECT_EQ(WithoutTimeStamp(removed[removed.size() - 2].text),
                  QString::fromUtf8("已移除路由器上通訊埠 8080 的對應 (UPnP)"));
        EXPECT_EQ(FetchFromInternet(net, 8080), "");

        // Opened again, and the window closed: the mapping goes with it.
        dlg.OnCommand(res::ID_ROUTER_OPEN_PORT);
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
        EXPECT_EQ(FetchFromInternet(net, 8080), "velmora\n");
        dlg.show();
        dlg.close();
        EXPECT_TRUE(testing_support::WaitUntil([&dlg] { return !dlg.isVisible(); }));
        EXPECT_EQ(FetchFromInternet(net, 8080), "");
    }
}

TEST(RouterSimnetTest, NatPmpMappingForwardsUntilDeleted)
{
    REQUIRE_SIMNET();
    CSimNet net("v7h", "--upnp");
    ASSERT_TRUE(net.Up()) << net.Error();
    StartListener(net, 8081);

    CInNamespace inside(net.Namespace("pc"));
    ASSERT_TRUE(inside.Entered());
    platform::IRouterClient& client = platform::Service<platform::IRouterClient>::Real();
    const RouterReply added = client.AddTcpMapping(RouterProtocol::NatPmp, 8081, "192.168.1.10", 120);
    ASSERT_EQ(added.status, RouterReply::Status::Answered) << added.errorText;
    EXPECT_EQ(added.externalPort, 8081);
    EXPECT_EQ(FetchFromInternet(net, 8081), "velmora\n");

    EXPECT_EQ(client.DeleteTcpMapping(RouterProtocol::NatPmp, 8081).status, RouterReply::Status::Answered);
    EXPECT_EQ(FetchFromInternet(net, 8081), "");
}

TEST(RouterSimnetTest, FindsWhoseMappingItIs)
{
    REQUIRE_SIMNET();
    CSimNet net("v7i", "--upnp");
    ASSERT_TRUE(net.Up()) << net.Error();
    CInNamespace inside(net.Namespace("pc"));
    ASSERT_TRUE(inside.Entered());
    platform::IRouterClient& client = platform::Service<platform::IRouterClient>::Real();

    EXPECT_FALSE(client.FindTcpMapping(8082).found);
    ASSERT_EQ(client.AddTcpMapping(RouterProtocol::Upnp, 8082, "192.168.1.10", 120).status,
              RouterReply::Status::Answered);
    const platform::RouterMappingEntry entry = client.FindTcpMapping(8082);
    EXPECT_TRUE(entry.found);
    EXPECT_EQ(entry.internalClient, "192.168.1.10");
    EXPECT_EQ(entry.internalPort, 8082);
    EXPECT_EQ(entry.description, "Velmora");
    EXPECT_EQ(client.DeleteTcpMapping(RouterProtocol::Upnp, 8082).status, RouterReply::Status::Answered);
    EXPECT_FALSE(client.FindTcpMapping(8082).found);
}

TEST(RouterSimnetTest, BehindAnotherNatTheRouterRefusesToOpenThePort)
{
    REQUIRE_SIMNET();
    CSimNet net("v7j", "--upnp --double-nat");
    ASSERT_TRUE(net.Up()) << net.Error();
    CInNamespace inside(net.Namespace("pc"));
    ASSERT_TRUE(inside.Entered());
    platform::ScopedFake<platform::IRouterClient> useRealRouter(platform::Service<platform::IRouterClient>::Real());

    RecordingEvents sink;
    CLogWriter log(sink);
    CRouterMappings mappings;
    EXPECT_EQ(OpenRouterPort(log, mappings, true, 8080, nullptr), RouterPortOutcome::Failed);
    EXPECT_TRUE(mappings.All().empty());
    const QStringList lines = Texts(sink.Lines());
    ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[1].startsWith(QString::fromUtf8("路由器拒絕開啟通訊埠 8080，錯誤碼："))) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("(UPnP)")));
    EXPECT_TRUE(lines[2].startsWith(QString::fromUtf8("路由器拒絕開啟通訊埠 8080，錯誤碼："))) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral("(NAT-PMP)")));
}

namespace {

// A program started in a namespace, its standard output read through a pipe.
// `ip netns exec` and setpriv exec the program itself, so the pid is the program's.
class CChild {
public:
    explicit CChild(const std::vector<std::string>& argv)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            std::vector<char*> args;
            for (const std::string& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        m_out = fds[0];
    }
    ~CChild()
    {
        if (m_pid > 0 && !m_bReaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            close(m_out);
    }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    pid_t Pid() const { return m_pid; }
    const std::string& Output() const { return m_output; }

    // Reads until the output holds `text` or the deadline passes.
    bool WaitFor(const std::string& text, std::chrono::seconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (m_output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count())))
                return false;
        }
        return true;
    }
    // Waits for the end of the program within `bound`; its exit status or signal.
    bool WaitForExit(std::chrono::seconds bound, int& status)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            ReadSome(100);
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_bReaped = true;
                while (ReadSome(0)) {
                }
                return true;
            }
        }
        return false;
    }

private:
    bool ReadSome(int timeoutMs)
    {
        pollfd readable{m_out, POLLIN, 0};
        if (poll(&readable, 1, timeoutMs) <= 0)
            return false;
        char buffer[4096];
        const ssize_t count = read(m_out, buffer, sizeof buffer);
        if (count <= 0)
            return false;
        m_output.append(buffer, static_cast<size_t>(count));
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    bool m_bReaped = false;
    std::string m_output;
};

struct SignalCase {
    int signal;
    const char* name;
    bool ordinaryUser;
};

class WindowSignalSimnetTest : public ::testing::TestWithParam<SignalCase> {};

}  // namespace

// A window ended by the signal of a log-out or a closed terminal removes the
// forward that it opened, instead of leaving it on the router for its lease.
TEST_P(WindowSignalSimnetTest, RemovesItsForwardWhenEndedBySignal)
{
    REQUIRE_SIMNET();
    const SignalCase& c = GetParam();
    CSimNet net("v12s" + std::to_string(getpid()), "--upnp");
    ASSERT_TRUE(net.Up()) << net.Error();
    StartListener(net, 8080);

    std::vector<std::string> argv{"ip", "netns", "exec", net.Namespace("pc")};
    if (c.ordinaryUser)
        argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    argv.insert(argv.end(), {"env", "QT_QPA_PLATFORM=offscreen", "HOME=/tmp", WINDOW_LOG_DRIVER, "open", "8080"});
    CChild window(argv);
    ASSERT_GT(window.Pid(), 0);
    ASSERT_TRUE(window.WaitFor("READY\n", std::chrono::seconds(180))) << window.Output();
    ASSERT_NE(window.Output().find("路由器已開啟外部通訊埠 8080，對應至 192.168.1.10:8080 (UPnP)"), std::string::npos)
        << window.Output();
    ASSERT_EQ(FetchFromInternet(net, 8080), "velmora\n");

    ASSERT_EQ(kill(window.Pid(), c.signal), 0);
    int status = 0;
    ASSERT_TRUE(window.WaitForExit(std::chrono::seconds(30), status)) << "the window did not end: " << window.Output();
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    const std::string after = window.Output().substr(window.Output().find("READY\n"));
    EXPECT_NE(after.find("已移除路由器上通訊埠 8080 的對應 (UPnP)"), std::string::npos) << after;
    EXPECT_EQ(FetchFromInternet(net, 8080), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowSignalSimnetTest,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM", false}, SignalCase{SIGHUP, "SIGHUP", false},
                                           SignalCase{SIGINT, "SIGINT", false},
                                           SignalCase{SIGTERM, "SIGTERM_as_nobody", true}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });
