// SPDX-License-Identifier: MIT
// The connection tests in the simulated home network (tests/netns/simnet.sh):
// the computer 192.168.1.10 behind a home router whose public address is
// 203.0.113.5. The detection's findings come from fakes, as a run leaves them
// in this network; the tests themselves run on the test's thread inside the
// computer's namespace, and the listener threads that they start are born
// there too.

#include "engine/VelmoraEngine.h"
#include "support/FakePlatform.h"
#include "support/RecordingEvents.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <unistd.h>

using namespace testing_support;

void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// The script of the source tree: from VELMORA_SOURCE_DIR, else the first
// folder above this program that holds it.
std::string Script()
{
    const std::filesystem::path relative = "tests/netns/simnet.sh";
    if (const char* source = std::getenv("VELMORA_SOURCE_DIR"))
        return (std::filesystem::path(source) / relative).string();
    std::error_code error;
    for (std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
         !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
        if (std::filesystem::exists(folder / relative, error))
            return (folder / relative).string();
    }
    return relative.string();
}

bool Shell(const std::string& command, std::string* output = nullptr)
{
    char path[] = "/tmp/velmora-simnet-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd == -1)
        return false;
    ::close(fd);
    const bool ok = std::system((command + " >" + path + " 2>&1").c_str()) == 0;
    if (output != nullptr) {
        std::ifstream in(path);
        output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ::unlink(path);
    return ok;
}

// Moves the calling thread into a named network namespace and back.
class ScopedNetworkNamespace {
public:
    explicit ScopedNetworkNamespace(const std::string& name)
        : m_original(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        m_entered = target != -1 && m_original != -1 && ::setns(target, CLONE_NEWNET) == 0;
        if (target != -1)
            ::close(target);
    }
    ~ScopedNetworkNamespace()
    {
        if (m_entered)
            ::setns(m_original, CLONE_NEWNET);
        if (m_original != -1)
            ::close(m_original);
    }
    bool Entered() const { return m_entered; }

private:
    int m_original;
    bool m_entered = false;
};

QString Line(const QString& text, LogColor color)
{
    return text + QStringLiteral(" @") + QString::number(color, 16);
}

const QString kServer = Line(QStringLiteral("正在開啟Server通訊端，通訊埠 8080"), kLogBlue);
const QString kAnnounce = Line(QStringLiteral("進行連線測試，IP: 203.0.113.5 ，通訊埠：8080"), kLogBlue);
const QString kLocalAnnounce = Line(QStringLiteral("進行本機連線測試，IP: 192.168.1.10 ，通訊埠：8080"), kLogBlue);
const QString kSuccess = Line(QStringLiteral("連線測試成功，系統回覆時間： Tue Nov 14 22:13:20 2023"), kLogBlue);
const QString kSeparator = Line(QString(89, QLatin1Char('_')) + QLatin1Char('\n'), kLogMaroon);
// After a failed mapping test: the advice about routers without NAT loopback,
// which each face words for itself.
const QString kLoopback = Line(AdviceMark({Advice::NatLoopback, 0}), kLogTeal);
const QString kRefused = Line(QStringLiteral("通訊端發生錯誤:%1").arg(ECONNREFUSED), kLogRed);

class MappingInSimulatedNetwork : public ::testing::Test {
protected:
    using Command = bool (CVelmoraEngine::*)(const CEngineSettings&);

    void SetUp() override
    {
        // As the detection run leaves them in this network.
        fakes.http.page = "203.0.113.5\n";
        fakes.host.addresses = {Ip("192.168.1.10")};
        engine.Detect(settings);
        ASSERT_TRUE(engine.Findings().m_bDetectDone);
        ASSERT_EQ(engine.Findings().m_strPublicIP, "203.0.113.5");
        ASSERT_EQ(engine.Findings().m_strLocalIP, "192.168.1.10");
        settings.m_nPort = 8080;
    }

    void TearDown() override
    {
        // The listeners end inside the network, before it goes.
        engine.StopListeners();
        if (m_up)
            Shell("bash " + Script() + " down --prefix " + m_prefix);
    }

    // Builds the network; false (after GTEST_SKIP) when this machine cannot.
    void Up(const std::string& options)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        for (const char* tool : {"ip", "nft", "socat", "sysctl"})
            if (!Shell(std::string("command -v ") + tool))
                GTEST_SKIP() << tool << " is not installed";
        m_prefix = "v5c" + std::to_string(::getpid());
        if (!Shell("ip netns add " + m_prefix + "-probe"))
            GTEST_SKIP() << "this machine refuses to create network namespaces";
        Shell("ip netns del " + m_prefix + "-probe");
        m_up = true;
        std::string output;
        ASSERT_TRUE(Shell("bash " + Script() + " up --prefix " + m_prefix + " " + options, &output))
            << "simnet.sh up failed: " << output;
    }

    // Runs `what` on this thread inside the computer's namespace.
    template <class What>
    void InComputer(What what)
    {
        ScopedNetworkNamespace pc(m_prefix + "-pc");
        EXPECT_TRUE(pc.Entered());
        if (pc.Entered())
            what();
    }

    // Runs one test inside the computer's namespace; the lines it wrote.
    std::vector<QString> Run(Command command)
    {
        const std::size_t before = events.Count();
        // The listener's thread starts there, inside the namespace, and stays there.
        InComputer([&] { EXPECT_TRUE((engine.*command)(settings)); });
        std::vector<QString> texts;
        for (const LogLine& line : events.LinesFrom(before))
            texts.push_back(Line(WithoutTimeStamp(line.text), line.color));
        return texts;
    }

    const CConnectionResult& Connection() const { return engine.Findings().m_connection; }

    FakePlatform fakes;
    RecordingEvents events;
    CEngineSettings settings;
    std::string m_prefix;
    bool m_up = false;
    // Last, so that its listeners stop before the fakes that they use go.
    CVelmoraEngine engine{events};
};

TEST_F(MappingInSimulatedNetwork, WithTheForwardTheMappingTestAndTheLocalTestSucceed)
{
    Up("--forward 8080");
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_EQ(Run(&CVelmoraEngine::MappingTest), (std::vector<QString>{kServer, kAnnounce, kSuccess, kSeparator}));
    EXPECT_EQ(Connection().outcome, ConnectionOutcome::Reachable);
    EXPECT_EQ(Run(&CVelmoraEngine::LocalTest), (std::vector<QString>{kServer, kLocalAnnounce, kSuccess, kSeparator}));
    EXPECT_EQ(Connection().outcome, ConnectionOutcome::Reachable);
    EXPECT_EQ(engine.Findings().m_listener.state, TimeServerState::Listening);
}

TEST_F(MappingInSimulatedNetwork, WithoutTheForwardOnlyTheLocalTestSucceeds)
{
    Up("");
    if (IsSkipped() || HasFatalFailure())
        return;
    // The router itself answers its public address on a port it does not forward.
    EXPECT_EQ(Run(&CVelmoraEngine::MappingTest),
              (std::vector<QString>{kServer, kAnnounce, kRefused, kLoopback, kSeparator}));
    EXPECT_EQ(Connection().outcome, ConnectionOutcome::SocketError);
    EXPECT_EQ(Connection().error, ECONNREFUSED);
    EXPECT_EQ(Run(&CVelmoraEngine::LocalTest), (std::vector<QString>{kServer, kLocalAnnounce, kSuccess, kSeparator}));
    EXPECT_EQ(Connection().outcome, ConnectionOutcome::Reachable);
}

TEST_F(MappingInSimulatedNetwork, AForwardToAnotherPortDoesNotCount)
{
    Up("--forward 8081");
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_EQ(Run(&CVelmoraEngine::MappingTest),
              (std::vector<QString>{kServer, kAnnounce, kRefused, kLoopback, kSeparator}));
    EXPECT_EQ(Connection().outcome, ConnectionOutcome::SocketError);
    EXPECT_EQ(Connection().error, ECONNREFUSED);
}

// Stopped listeners end inside the network: nothing answers on the port until
// a later test starts a listener of its own there, which the forward reaches.
TEST_F(MappingInSimulatedNetwork, AfterTheListenersStopTheNextTestListensAgain)
{
    Up("--forward 8080");
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_EQ(Run(&CVelmoraEngine::LocalTest), (std::vector<QString>{kServer, kLocalAnnounce, kSuccess, kSeparator}));
    engine.StopListeners();

    RecordingEvents sink;
    CLogWriter log(sink);
    CConnectionResult stopped;
    InComputer([&] { stopped = TestLocalConnection(log, "192.168.1.10", 8080); });
    EXPECT_EQ(stopped.outcome, ConnectionOutcome::SocketError);
    EXPECT_EQ(stopped.error, ECONNREFUSED);

    EXPECT_EQ(Run(&CVelmoraEngine::MappingTest), (std::vector<QString>{kServer, kAnnounce, kSuccess, kSeparator}));
    EXPECT_EQ(Connection().outcome, ConnectionOutcome::Reachable);
}

}  // namespace
