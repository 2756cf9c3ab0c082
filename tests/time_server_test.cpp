// SPDX-License-Identifier: MIT
// The time-reply listeners of one owner (CTimeServer) on loopback: what they
// send, how they share a port, how they survive hostile clients, the lines that
// starting one writes, and how Stop() and the owner's end take them down.

#include "log/LogWriter.h"
#include "net/TimeReply.h"
#include "net/TimeServer.h"
#include "support/Fakes.h"
#include "support/LoopbackSockets.h"
#include "support/RecordingEvents.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace testing_support;

void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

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

// Whether anything still listens on the port: a connection is refused once the
// listener's socket is closed.
bool Refused(std::uint16_t port)
{
    return ConnectLoopback(port).Get() == -1;
}

// Whether another program could take the port now. The listeners answer by
// closing first, so the connections of a test wait in TIME_WAIT on the port;
// a socket set up as servers are (SO_REUSEADDR) binds past them, but never
// beside a socket that still listens.
bool AnotherListenerCanTake(std::uint16_t port)
{
    return BoundLoopbackSocket(port, true, 5, true).Get() != -1;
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

QString Line(const QString& text, LogColor color)
{
    return text + QStringLiteral(" @") + QString::number(color, 16);
}

QString ServerLine(int port)
{
    return Line(QStringLiteral("正在開啟Server通訊端，通訊埠 %1").arg(port), kLogBlue);
}

QString InUseLine(int port)
{
    return Line(QStringLiteral("通訊埠 %1 已被其他程式使用，測試結果可能不正確").arg(port), kLogRed);
}

// The listeners read the clock; the server is the last member, so that it
// stops them before the clock goes.
class TimeServerTest : public ::testing::Test {
protected:
    // The lines written since the last call, without their time stamps.
    std::vector<QString> NewLines()
    {
        std::vector<QString> texts;
        for (const LogLine& line : sink.LinesFrom(mark))
            texts.push_back(Line(WithoutTimeStamp(line.text), line.color));
        mark += texts.size();
        return texts;
    }

    FakeClock clock;
    platform::ScopedFake<platform::IClock> useClock{clock};
    RecordingEvents sink;
    CLogWriter log{sink};
    std::size_t mark = 0;
    CTimeServer server;
};

TEST_F(TimeServerTest, AnswersEveryConnectionWithFourLittleEndianBytesThenEndOfStream)
{
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_EQ(server.StartTimeServer(log, port).state, TimeServerState::Listening);
    for (int i = 0; i < 3; ++i) {
        const Answer answer = AskTime(port);
        EXPECT_EQ(answer.data, Reply());
        EXPECT_TRUE(answer.closed);
    }
}

TEST_F(TimeServerTest, ASecondListenerOnAHeldPortEndsAndTheFirstKeepsAnswering)
{
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_EQ(server.StartTimeServer(log, port).state, TimeServerState::Listening);
    EXPECT_TRUE(server.Holds(port));
    EXPECT_FALSE(server.Holds(static_cast<std::uint16_t>(port + 1)));

    // The second one cannot bind; this owner's first listener answers, so the
    // test goes on as with a listener of its own, and nothing is reported.
    const CListenerResult second = server.StartTimeServer(log, port);
    EXPECT_EQ(second.state, TimeServerState::Listening);
    EXPECT_EQ(second.error, 0);
    EXPECT_TRUE(server.Holds(port));
    EXPECT_EQ(AskTime(port).data, Reply());

    // The low 16 bits of a larger number name the same port.
    EXPECT_EQ(server.StartTimeServer(log, port + 65536).state, TimeServerState::Listening);
    EXPECT_EQ(AskTime(port).data, Reply());
    EXPECT_EQ(NewLines(), (std::vector<QString>{ServerLine(port), ServerLine(port), ServerLine(port + 65536)}));
}

TEST_F(TimeServerTest, AClientThatResetsBeforeTheAnswerEndsOnlyItsConnection)
{
    GateClock gate;
    platform::ScopedFake<platform::IClock> useGate{gate};
    CTimeServer gated;  // stopped before the gate goes
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_EQ(gated.StartTimeServer(log, port).state, TimeServerState::Listening);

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
    ASSERT_EQ(server.StartTimeServer(log, port).state, TimeServerState::Listening);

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

// --- StartTimeServer: its verdict and its lines ---

TEST_F(TimeServerTest, ListensBeforeItReturns)
{
    const std::uint16_t port = FreeLoopbackPort();
    const CListenerResult result = server.StartTimeServer(log, port);
    EXPECT_EQ(result.state, TimeServerState::Listening);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(g_nServerPort.load(), port);
    EXPECT_EQ(NewLines(), std::vector<QString>{ServerLine(port)});
    ASSERT_EQ(sink.Count(), 1u);
    EXPECT_EQ(sink.Lines()[0].kind, LogKind::Step);
    // No wait here: the listener was ready when StartTimeServer returned.
    EXPECT_EQ(AskTime(port).data, Reply());
}

TEST_F(TimeServerTest, APortThatAnotherProgramHoldsIsReported)
{
    const Fd other = BoundLoopbackSocket(0, true);
    const std::uint16_t port = LocalPort(other.Get());
    const CListenerResult result = server.StartTimeServer(log, port);
    EXPECT_EQ(result.state, TimeServerState::PortTaken);
    EXPECT_EQ(result.error, EADDRINUSE);
    EXPECT_FALSE(server.Holds(port));
    EXPECT_EQ(NewLines(), (std::vector<QString>{ServerLine(port), InUseLine(port)}));
    EXPECT_EQ(sink.Lines().back().kind, LogKind::Warning);
}

// Ports are counted per owner: another owner's listener on the port is another
// program's as far as this owner can tell.
TEST_F(TimeServerTest, APortThatAnotherOwnersListenerHoldsIsTaken)
{
    const std::uint16_t port = FreeLoopbackPort();
    CTimeServer other;
    ASSERT_EQ(other.StartTimeServer(log, port).state, TimeServerState::Listening);
    mark = sink.Count();

    EXPECT_EQ(server.StartTimeServer(log, port).state, TimeServerState::PortTaken);
    EXPECT_FALSE(server.Holds(port));
    EXPECT_TRUE(other.Holds(port));
    EXPECT_EQ(NewLines(), (std::vector<QString>{ServerLine(port), InUseLine(port)}));
    EXPECT_EQ(AskTime(port).data, Reply());
}

TEST_F(TimeServerTest, EachStartServesItsOwnPortAndTheLastPortIsRecorded)
{
    const std::uint16_t first = FreeLoopbackPort();
    ASSERT_EQ(server.StartTimeServer(log, first).state, TimeServerState::Listening);
    EXPECT_EQ(g_nServerPort.load(), first);
    const Fd held = BoundLoopbackSocket(0, false);
    const std::uint16_t second = LocalPort(held.Get());
    ASSERT_NE(first, second);

    // The number given is recorded as it was given, whatever became of the
    // listener.
    struct Case {
        int port;
        TimeServerState state;
    };
    const Case cases[] = {
        {second, TimeServerState::PortTaken},
        {first + 65536, TimeServerState::Listening},
        {first, TimeServerState::Listening},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(server.StartTimeServer(log, c.port).state, c.state);
        EXPECT_EQ(g_nServerPort.load(), c.port);
    }

    const std::uint16_t third = FreeLoopbackPort();
    ASSERT_EQ(server.StartTimeServer(log, third).state, TimeServerState::Listening);
    EXPECT_EQ(g_nServerPort.load(), third);
    EXPECT_TRUE(server.Holds(first));
    EXPECT_TRUE(server.Holds(third));
    EXPECT_EQ(AskTime(first).data, Reply());
    EXPECT_EQ(AskTime(third).data, Reply());
}

TEST_F(TimeServerTest, ConnectionsWaitingInTimeWaitDoNotKeepTheListenerOff)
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

    EXPECT_EQ(server.StartTimeServer(log, port).state, TimeServerState::Listening);
    EXPECT_EQ(NewLines(), std::vector<QString>{ServerLine(port)});
    EXPECT_EQ(AskTime(port).data, Reply());
}

// --- Stop() and the owner's end ---

TEST_F(TimeServerTest, StopEndsEveryListenerAndFreesItsPort)
{
    const std::uint16_t first = FreeLoopbackPort();
    const std::uint16_t second = FreeLoopbackPort();
    ASSERT_NE(first, second);
    ASSERT_EQ(server.StartTimeServer(log, first).state, TimeServerState::Listening);
    ASSERT_EQ(server.StartTimeServer(log, first).state, TimeServerState::Listening);  // a listener that ended at once
    ASSERT_EQ(server.StartTimeServer(log, second).state, TimeServerState::Listening);
    ASSERT_EQ(AskTime(first).data, Reply());
    ASSERT_EQ(AskTime(second).data, Reply());

    server.Stop();
    for (const std::uint16_t port : {first, second}) {
        SCOPED_TRACE(port);
        EXPECT_FALSE(server.Holds(port));
        EXPECT_TRUE(Refused(port));
        EXPECT_TRUE(AnotherListenerCanTake(port));
    }

    // Stopping again, with nothing left to stop, does no harm.
    server.Stop();
    EXPECT_FALSE(server.Holds(first));
}

TEST_F(TimeServerTest, APortThatNoClientReachedCanBeBoundPlainlyAfterStop)
{
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_EQ(server.StartTimeServer(log, port).state, TimeServerState::Listening);
    ASSERT_TRUE(server.Holds(port));
    server.Stop();
    // Without connections nothing waits in TIME_WAIT: any program may bind it.
    EXPECT_NE(BoundLoopbackSocket(port, true).Get(), -1);
}

TEST_F(TimeServerTest, TheOwnersEndStopsItsListeners)
{
    const std::uint16_t first = FreeLoopbackPort();
    const std::uint16_t second = FreeLoopbackPort();
    {
        CTimeServer owner;
        ASSERT_EQ(owner.StartTimeServer(log, first).state, TimeServerState::Listening);
        ASSERT_EQ(owner.StartTimeServer(log, second).state, TimeServerState::Listening);
        ASSERT_EQ(AskTime(first).data, Reply());
    }
    for (const std::uint16_t port : {first, second}) {
        SCOPED_TRACE(port);
        EXPECT_TRUE(Refused(port));
        EXPECT_TRUE(AnotherListenerCanTake(port));
    }
    // An owner that never started a listener ends as well.
    { CTimeServer idle; }
}

TEST_F(TimeServerTest, ListenersStartedAfterStopRunAsBefore)
{
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_EQ(server.StartTimeServer(log, port).state, TimeServerState::Listening);
    server.Stop();
    ASSERT_TRUE(Refused(port));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        mark = sink.Count();
        const CListenerResult result = server.StartTimeServer(log, port);
        EXPECT_EQ(result.state, TimeServerState::Listening);
        EXPECT_EQ(NewLines(), std::vector<QString>{ServerLine(port)});
        EXPECT_TRUE(server.Holds(port));
        // Answers more than once: the stop before it left nothing that ends it.
        for (int i = 0; i < 3; ++i) {
            const Answer answer = AskTime(port);
            EXPECT_EQ(answer.data, Reply());
            EXPECT_TRUE(answer.closed);
        }
        server.Stop();
        EXPECT_TRUE(Refused(port));
    }
}

TEST_F(TimeServerTest, AStopWhileAConnectionIsServedLetsItsAnswerOut)
{
    GateClock gate;
    platform::ScopedFake<platform::IClock> useGate{gate};
    CTimeServer gated;
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_EQ(gated.StartTimeServer(log, port).state, TimeServerState::Listening);

    // The listener has accepted and waits for the time when the stop comes.
    Fd client = ConnectLoopback(port);
    ASSERT_NE(client.Get(), -1);
    ASSERT_TRUE(gate.WaitUntilHeld());
    std::thread stopper([&gated] { gated.Stop(); });
    gate.Release();
    stopper.join();

    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(client.Get(), kBound, &closed), Reply());
    EXPECT_TRUE(closed);
    EXPECT_FALSE(gated.Holds(port));
    EXPECT_TRUE(Refused(port));
}

}  // namespace
