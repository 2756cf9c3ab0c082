// SPDX-License-Identifier: MIT
// The time-reply listener on loopback: what it sends, how it shares a port, how
// it survives hostile clients, and the lines that starting it writes.

#include "window/MainDlg.h"
#include "net/TimeReply.h"
#include "net/TimeServer.h"
#include "net/TimeServerPorts.h"
#include "support/Fakes.h"
#include "support/window/LogView.h"
#include "support/LoopbackSockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace testing_support;

namespace {

constexpr std::chrono::seconds kBound{10};

const std::string& Reply()
{
    static const std::string reply = [] {
        const auto bytes = EncodeTimeReply(1700000000);
        return std::string(bytes.begin(), bytes.end());
    }();
    return reply;
}

// What one client receives from the port: the data and whether it ended in an
// orderly close.
struct Answer {
    std::string data;
    bool closed = false;
};

Answer AskTime(std::uint16_t port)
{
    Answer answer;
    Fd client = ConnectLoopback(port);
    if (client.Get() != -1)
        answer.data = ReadUntilClosed(client.Get(), kBound, &answer.closed);
    return answer;
}

// A clock that can hold the listener between accept and send: the first
// reading on another thread than the test's waits until Release().
class GateClock final : public platform::IClock {
public:
    std::time_t Now() override
    {
        if (std::this_thread::get_id() != m_testThread) {
            std::unique_lock lock(m_mutex);
            m_held = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, kBound, [this] { return m_released; });
        }
        return 1700000000;
    }
    std::tm LocalTime(std::time_t) override { return {}; }

    bool WaitUntilHeld()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [this] { return m_held; });
    }
    void Release()
    {
        const std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    const std::thread::id m_testThread = std::this_thread::get_id();
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
};

// Listener threads outlive the tests, so what they may still read lives as long.
FakeClock& StillClock()
{
    static FakeClock* clock = new FakeClock;
    return *clock;
}

// Starts a listener thread on the port and returns what it reported.
int StartListener(std::uint16_t port, std::shared_ptr<CTimeServerPorts> ports = std::make_shared<CTimeServerPorts>())
{
    std::promise<int> started;
    std::future<int> outcome = started.get_future();
    std::thread(TimeServerThreadProc, static_cast<int>(port), std::move(started), ports).detach();
    if (outcome.wait_for(kBound) != std::future_status::ready)
        return -999;
    return outcome.get();
}

class TimeServerTest : public ::testing::Test {
protected:
    platform::ScopedFake<platform::IClock> clock{StillClock()};
};

TEST_F(TimeServerTest, AnswersEveryConnectionWithFourLittleEndianBytesThenEndOfStream)
{
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_EQ(StartListener(port), 0);
    for (int i = 0; i < 3; ++i) {
        const Answer answer = AskTime(port);
        EXPECT_EQ(answer.data, Reply());
        EXPECT_TRUE(answer.closed);
    }
}

TEST_F(TimeServerTest, ASecondListenerOnAHeldPortEndsAndTheFirstKeepsAnswering)
{
    const std::uint16_t port = FreeLoopbackPort();
    auto ports = std::make_shared<CTimeServerPorts>();
    ASSERT_EQ(StartListener(port, ports), 0);
    EXPECT_TRUE(ports->Holds(port));
    EXPECT_EQ(StartListener(port, ports), EADDRINUSE);
    EXPECT_TRUE(ports->Holds(port));
    EXPECT_EQ(AskTime(port).data, Reply());

    // The low 16 bits of a larger number name the same port.
    EXPECT_EQ(StartListener(port + 65536, ports), EADDRINUSE);
    EXPECT_EQ(AskTime(port).data, Reply());
}

TEST_F(TimeServerTest, AClientThatResetsBeforeTheAnswerEndsOnlyItsConnection)
{
    GateClock gate;
    platform::ScopedFake<platform::IClock> useGate{gate};
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_EQ(StartListener(port), 0);

    // The listener has accepted and waits for the time; the client resets meanwhile.
    Fd hostile = ConnectLoopback(port);
    ASSERT_NE(hostile.Get(), -1);
    ASSERT_TRUE(gate.WaitUntilHeld());
    CloseWithReset(hostile);
    gate.Release();

    const Answer answer = AskTime(port);
    EXPECT_EQ(answer.data, Reply());
    EXPECT_TRUE(answer.closed);
}

TEST_F(TimeServerTest, SurvivesAFloodOfConnections)
{
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_EQ(StartListener(port), 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<Fd> flood;
    for (int i = 0; i < 300; ++i) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        flood.push_back(std::move(fd));
    }
    for (size_t i = 0; i < flood.size(); ++i) {
        if (i % 2 == 0)
            CloseWithReset(flood[i]);
        else
            flood[i].Reset();
    }

    // SYNs that the full queue dropped are retried by nobody; a new client is served.
    const Answer answer = AskTime(port);
    EXPECT_EQ(answer.data, Reply());
    EXPECT_TRUE(answer.closed);
}

// --- StartTimeServer, as the window calls it ---

class StartTimeServerTest : public TimeServerTest {
protected:
    void SetUp() override
    {
        dlg.Create();
        before = LogLines(dlg).size();
    }
    std::vector<QString> NewLines() const
    {
        std::vector<QString> texts;
        for (const LogLine& line : LogLinesFrom(dlg, before))
            texts.push_back(WithoutTimeStamp(line.text) + QStringLiteral(" @") + QString::number(line.color, 16));
        return texts;
    }
    static QString ServerLine(int port)
    {
        return QStringLiteral("正在開啟Server通訊端，通訊埠 %1 @ff0000").arg(port);
    }
    static QString InUseLine(int port)
    {
        return QStringLiteral("通訊埠 %1 已被其他程式使用，測試結果可能不正確 @ff").arg(port);
    }

    FakeDesktop desktop;
    platform::ScopedFake<platform::IDesktop> useDesktop{desktop};
    CMainDlg dlg;
    size_t before = 0;
};

TEST_F(StartTimeServerTest, ListensBeforeItReturns)
{
    const std::uint16_t port = FreeLoopbackPort();
    dlg.m_nPort = port;
    dlg.StartTimeServer();
    EXPECT_EQ(g_nServerPort, port);
    EXPECT_EQ(NewLines(), std::vector<QString>{ServerLine(port)});
    // No wait here: the listener was ready when the window went on.
    EXPECT_EQ(AskTime(port).data, Reply());
}

TEST_F(StartTimeServerTest, APortThatAnotherProgramHoldsIsReported)
{
    const Fd other = BoundLoopbackSocket(0, true);
    const std::uint16_t port = LocalPort(other.Get());
    dlg.m_nPort = port;
    dlg.StartTimeServer();
    EXPECT_EQ(NewLines(), (std::vector<QString>{ServerLine(port), InUseLine(port)}));
}

TEST_F(StartTimeServerTest, APortThatThisWindowsListenerHoldsIsNot)
{
    const std::uint16_t port = FreeLoopbackPort();
    dlg.m_nPort = port;
    dlg.StartTimeServer();
    dlg.m_nPort = port + 65536;
    dlg.StartTimeServer();
    EXPECT_EQ(NewLines(), (std::vector<QString>{ServerLine(port), ServerLine(port + 65536)}));
    EXPECT_EQ(AskTime(port).data, Reply());
}

TEST_F(StartTimeServerTest, EachPressServesItsOwnPort)
{
    const std::uint16_t first = FreeLoopbackPort();
    dlg.m_nPort = first;
    dlg.StartTimeServer();
    const std::uint16_t second = FreeLoopbackPort();
    ASSERT_NE(first, second);
    dlg.m_nPort = second;
    dlg.StartTimeServer();
    EXPECT_EQ(g_nServerPort, second);
    EXPECT_EQ(AskTime(first).data, Reply());
    EXPECT_EQ(AskTime(second).data, Reply());
}

TEST_F(StartTimeServerTest, ConnectionsWaitingInTimeWaitDoNotKeepTheListenerOff)
{
    // An earlier listener of the port, set up as this program's are, closed a
    // connection first: the connection waits in TIME_WAIT on the server's side
    // after that listener has gone.
    std::uint16_t port = 0;
    {
        Fd earlier = BoundLoopbackSocket(0, true, 5, true);
        port = LocalPort(earlier.Get());
        Fd client = ConnectLoopback(port);
        ASSERT_NE(client.Get(), -1);
        Fd served(::accept(earlier.Get(), nullptr, nullptr));
        served.Reset();
        bool closed = false;
        ReadUntilClosed(client.Get(), kBound, &closed);
        ASSERT_TRUE(closed);
    }
    ASSERT_EQ(BoundLoopbackSocket(port, false).Get(), -1) << "no TIME_WAIT left on the port";

    dlg.m_nPort = port;
    dlg.StartTimeServer();
    EXPECT_EQ(NewLines(), std::vector<QString>{ServerLine(port)});
    EXPECT_EQ(AskTime(port).data, Reply());
}

}  // namespace
