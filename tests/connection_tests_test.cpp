// SPDX-License-Identifier: MIT
// The mapping test and the local test on loopback, through the engine after a
// detection run and through the client steps with a listener of their own:
// against this program's own listener, and against peers of other programs
// that answer as they please.

#include "engine/VelmoraEngine.h"
#include "log/LogWriter.h"
#include "net/ConnectionTest.h"
#include "net/TimeServer.h"
#include "platform/Sockets.h"
#include "support/FakePlatform.h"
#include "support/ForwardingSockets.h"
#include "support/LoopbackSockets.h"
#include "support/RecordingEvents.h"

#include <cerrno>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using namespace testing_support;

void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

constexpr std::chrono::seconds kBound{10};

// Another program on the test port: it accepts one connection, sends its chunks
// with a pause between them, then closes or stays silent until it is destroyed.
class ScriptedPeer {
public:
    enum class End { Close, StaySilent };

    ScriptedPeer(std::vector<std::string> chunks, End end)
        : m_listener(BoundLoopbackSocket(0, true)), m_port(LocalPort(m_listener.Get()))
    {
        m_thread = std::thread([this, chunks = std::move(chunks), end] { Serve(chunks, end); });
    }
    ~ScriptedPeer()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_stopped.notify_all();
        m_thread.join();
    }
    std::uint16_t Port() const { return m_port; }

private:
    void Serve(const std::vector<std::string>& chunks, End end)
    {
        pollfd entry{m_listener.Get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1)
            return;
        Fd connection(::accept(m_listener.Get(), nullptr, nullptr));
        for (const std::string& chunk : chunks) {
            ::send(connection.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (end == End::StaySilent) {
            std::unique_lock lock(m_mutex);
            m_stopped.wait_for(lock, kBound, [this] { return m_stop; });
        }
    }

    Fd m_listener;
    std::uint16_t m_port;
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stop = false;
    std::thread m_thread;
};

QString Line(const QString& text, LogColor color)
{
    return text + QStringLiteral(" @") + QString::number(color, 16);
}

QString Server(int port) { return Line(QStringLiteral("正在開啟Server通訊端，通訊埠 %1").arg(port), kLogBlue); }
QString InUse(int port) { return Line(QStringLiteral("通訊埠 %1 已被其他程式使用，測試結果可能不正確").arg(port), kLogRed); }
QString Announce(const char* ip, int port)
{
    return Line(QStringLiteral("進行連線測試，IP: %1 ，通訊埠：%2").arg(QLatin1String(ip)).arg(port), kLogBlue);
}
QString LocalAnnounce(const char* ip, int port)
{
    return Line(QStringLiteral("進行本機連線測試，IP: %1 ，通訊埠：%2").arg(QLatin1String(ip)).arg(port), kLogBlue);
}
const QString kSuccess = Line(QStringLiteral("連線測試成功，系統回覆時間： Tue Nov 14 22:13:20 2023"), kLogBlue);
const QString kReceiveError = Line(QStringLiteral("資料接收錯誤"), kLogRed);
const QString kMappingTimeOut = Line(QStringLiteral("連線逾時，請檢查內外IP對應之設定"), kLogRed);
const QString kLocalTimeOut = Line(QStringLiteral("連線逾時，請檢查本機網路設定"), kLogRed);
QString SocketError(int error) { return Line(QStringLiteral("通訊端發生錯誤:%1").arg(error), kLogRed); }
const QString kSeparator = Line(QString(89, QLatin1Char('_')) + QLatin1Char('\n'), kLogMaroon);
// After a failed mapping test: the advice about routers without NAT loopback,
// which each face words for itself.
const QString kLoopback = Line(AdviceMark({Advice::NatLoopback, 0}), kLogTeal);
const QString kDetectFirst = Line(QStringLiteral("請先完成 IP 檢測工作，以取得系統 IP 資訊..."), kLogRed);

// The lines of `events` from `from` on, without their time stamps.
std::vector<QString> LinesOf(const RecordingEvents& events, std::size_t from)
{
    std::vector<QString> texts;
    for (const LogLine& line : events.LinesFrom(from))
        texts.push_back(Line(WithoutTimeStamp(line.text), line.color));
    return texts;
}

// The engine after a detection run on a computer whose local address is
// 127.0.0.1 and whose public address kPublicOnLoopback forwards every port to
// it. The fake clock stands at 1700000000, Tue Nov 14 22:13:20 2023 UTC.
class ConnectionTestsTest : public ::testing::Test {
protected:
    void SetUp() override { Detect(kPublicOnLoopback); }

    // A detection run whose echo page gives `publicAddress` (null: no page).
    void Detect(const char* publicAddress)
    {
        if (publicAddress)
            fakes.http.page = std::string(publicAddress) + "\n";
        else
            fakes.http.page.reset();
        fakes.host.addresses = {Ip("127.0.0.1")};
        engine.Detect(settings);
        ASSERT_TRUE(engine.Findings().m_bDetectDone);
        ASSERT_EQ(engine.Findings().m_strPublicIP, publicAddress ? publicAddress : "0.0.0.0");
        ASSERT_EQ(engine.Findings().m_strLocalIP, "127.0.0.1");
        before = events.Count();
        adviceBefore = events.Advice().size();
    }

    std::vector<QString> NewLines()
    {
        std::vector<QString> texts = LinesOf(events, before);
        before = events.Count();
        return texts;
    }
    // The typed advice given since the last call.
    std::vector<Advice> NewAdvice()
    {
        std::vector<Advice> advice;
        const std::vector<CAdvice> all = events.Advice();
        for (std::size_t i = adviceBefore; i < all.size(); ++i)
            advice.push_back(all[i].what);
        adviceBefore = all.size();
        return advice;
    }
    const CEngineFindings& Found() const { return engine.Findings(); }

    FakePlatform fakes;
    platform::ScopedFake<platform::ISocketLayer> useSockets{PublicAddressOnLoopback::Instance()};
    RecordingEvents events;
    CEngineSettings settings;
    std::size_t before = 0;
    std::size_t adviceBefore = 0;
    // Last, so that its listeners stop before the fakes that they use go.
    CVelmoraEngine engine{events};
};

TEST_F(ConnectionTestsTest, BothTestsRefuseToRunBeforeADetection)
{
    RecordingEvents freshEvents;
    CVelmoraEngine fresh(freshEvents);
    settings.m_nPort = FreeLoopbackPort();
    EXPECT_FALSE(fresh.MappingTest(settings));
    EXPECT_FALSE(fresh.LocalTest(settings));
    EXPECT_EQ(LinesOf(freshEvents, 0), (std::vector<QString>{kDetectFirst, kSeparator, kDetectFirst, kSeparator}));
    EXPECT_EQ(ConnectLoopback(static_cast<std::uint16_t>(settings.m_nPort)).Get(), -1) << "a listener was started";
    EXPECT_EQ(fresh.Findings().m_connection.outcome, ConnectionOutcome::NotRun);
    EXPECT_TRUE(freshEvents.Advice().empty());
    // Each refusal is still reported, as every command's end is.
    EXPECT_EQ(freshEvents.Reports().size(), 2u);
}

TEST_F(ConnectionTestsTest, ThisProgramsListenerAnswersWithTheUtcTime)
{
    const std::uint16_t port = FreeLoopbackPort();
    settings.m_nPort = port;
    const std::size_t reports = events.Reports().size();
    EXPECT_TRUE(engine.MappingTest(settings));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), Announce(kPublicOnLoopback, port), kSuccess, kSeparator}));
    EXPECT_EQ(Found().m_listener.state, TimeServerState::Listening);
    EXPECT_EQ(Found().m_connection.outcome, ConnectionOutcome::Reachable);
    // The owner hears of the outcome.
    ASSERT_EQ(events.Reports().size(), reports + 1);
    EXPECT_EQ(events.Reports().back().m_connection.outcome, ConnectionOutcome::Reachable);

    // The same port again: the first listener answers, and the second one's
    // failure to start is no news.
    EXPECT_TRUE(engine.LocalTest(settings));
    EXPECT_EQ(NewLines(),
              (std::vector<QString>{Server(port), LocalAnnounce("127.0.0.1", port), kSuccess, kSeparator}));
    EXPECT_EQ(Found().m_listener.state, TimeServerState::Listening);
    EXPECT_EQ(Found().m_listener.error, 0);
    EXPECT_EQ(Found().m_connection.outcome, ConnectionOutcome::Reachable);
    EXPECT_TRUE(NewAdvice().empty());
}

TEST_F(ConnectionTestsTest, APortAbove65535UsesItsLow16BitsAndIsAnnouncedAsEntered)
{
    const std::uint16_t port = FreeLoopbackPort();
    settings.m_nPort = port + 65536;
    EXPECT_TRUE(engine.MappingTest(settings));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port + 65536), Announce(kPublicOnLoopback, port + 65536), kSuccess,
                                                kSeparator}));
    EXPECT_EQ(Found().m_connection.outcome, ConnectionOutcome::Reachable);
}

TEST_F(ConnectionTestsTest, ARefusedTargetGivesItsErrorNumber)
{
    // Another program holds the port without listening: the new listener cannot
    // start and nobody accepts.
    const Fd holder = BoundLoopbackSocket(0, false);
    const std::uint16_t port = LocalPort(holder.Get());
    settings.m_nPort = port;
    EXPECT_TRUE(engine.MappingTest(settings));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), InUse(port), Announce(kPublicOnLoopback, port),
                                                SocketError(ECONNREFUSED), kLoopback, kSeparator}));
    EXPECT_EQ(NewAdvice(), std::vector<Advice>{Advice::NatLoopback});
    EXPECT_EQ(Found().m_listener.state, TimeServerState::PortTaken);
    EXPECT_EQ(Found().m_listener.error, EADDRINUSE);
    EXPECT_EQ(Found().m_connection.outcome, ConnectionOutcome::SocketError);
    EXPECT_EQ(Found().m_connection.error, ECONNREFUSED);

    // The local test fails alike, without the advice, which is about routers.
    EXPECT_TRUE(engine.LocalTest(settings));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), InUse(port), LocalAnnounce("127.0.0.1", port),
                                                SocketError(ECONNREFUSED), kSeparator}));
    EXPECT_TRUE(NewAdvice().empty());
    EXPECT_EQ(Found().m_connection.outcome, ConnectionOutcome::SocketError);
}

TEST_F(ConnectionTestsTest, AnAddressThatDetectionDidNotFindCannotBeReached)
{
    // No echo page: the public address is 0.0.0.0. This program's listener
    // takes every local address; still no connection to 0.0.0.0 may reach it.
    Detect(nullptr);
    const std::uint16_t port = FreeLoopbackPort();
    settings.m_nPort = port;
    EXPECT_TRUE(engine.MappingTest(settings));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), Announce("0.0.0.0", port), SocketError(EADDRNOTAVAIL),
                                                kSeparator}));
    EXPECT_TRUE(NewAdvice().empty());
    EXPECT_EQ(Found().m_listener.state, TimeServerState::Listening);
    EXPECT_EQ(Found().m_connection.outcome, ConnectionOutcome::SocketError);
    EXPECT_EQ(Found().m_connection.error, EADDRNOTAVAIL);
}

TEST_F(ConnectionTestsTest, TheMappingTestNeverConnectsToAnAddressOfNoSingleHost)
{
    // This program's listener takes every local address: any of these targets
    // that were connected to would answer and pass for a working forward. No
    // echo page gives them, so the client step is asked directly.
    RecordingEvents sink;
    CLogWriter log(sink);
    CTimeServer server;
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_EQ(server.StartTimeServer(log, port).state, TimeServerState::Listening);
    for (const char* target : {"127.0.0.1", "127.1.2.3", "0177.1", "0.0.0.0", "0.1.2.3", "224.0.0.1",
                               "255.255.255.255", "169.254.1.1"}) {
        SCOPED_TRACE(target);
        const std::size_t from = sink.Count();
        const CConnectionResult result = TestPublicConnection(log, target, port);
        EXPECT_EQ(result.outcome, ConnectionOutcome::SocketError);
        EXPECT_EQ(result.error, EADDRNOTAVAIL);
        EXPECT_EQ(LinesOf(sink, from), (std::vector<QString>{Announce(target, port), SocketError(EADDRNOTAVAIL)}));
    }
    EXPECT_TRUE(sink.Advice().empty());
    // The local test still reaches this computer over loopback.
    const std::size_t from = sink.Count();
    EXPECT_EQ(TestLocalConnection(log, "127.0.0.1", port).outcome, ConnectionOutcome::Reachable);
    EXPECT_EQ(LinesOf(sink, from), (std::vector<QString>{LocalAnnounce("127.0.0.1", port), kSuccess}));
}

TEST_F(ConnectionTestsTest, WhatAnotherProgramOnThePortAnswers)
{
    const auto reply = [] {
        const unsigned char bytes[] = {0x00, 0xF1, 0x53, 0x65};  // 1700000000
        return std::string(std::begin(bytes), std::end(bytes));
    }();
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        ScriptedPeer::End end;
        QString last;
        ConnectionOutcome outcome;
    };
    const Case cases[] = {
        {"a time reply in two parts", {reply.substr(0, 1), reply.substr(1)}, ScriptedPeer::End::Close, kSuccess,
         ConnectionOutcome::Reachable},
        {"closes without data", {}, ScriptedPeer::End::Close, kReceiveError, ConnectionOutcome::BadReply},
        {"an SSH greeting", {"SSH-2.0-OpenSSH_9.2\r\n"}, ScriptedPeer::End::StaySilent, kReceiveError,
         ConnectionOutcome::BadReply},
        {"a time a week off", {"\x00\x4d\x4a\x65"}, ScriptedPeer::End::Close, kReceiveError,
         ConnectionOutcome::BadReply},
        {"half a reply, then the end", {reply.substr(0, 2)}, ScriptedPeer::End::Close, kReceiveError,
         ConnectionOutcome::BadReply},
        {"half a reply, then silence", {reply.substr(0, 2)}, ScriptedPeer::End::StaySilent, kReceiveError,
         ConnectionOutcome::BadReply},
        {"silence", {}, ScriptedPeer::End::StaySilent, kMappingTimeOut, ConnectionOutcome::TimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.chunks, c.end);
        settings.m_nPort = peer.Port();
        EXPECT_TRUE(engine.MappingTest(settings));
        std::vector<QString> expected{Server(peer.Port()), InUse(peer.Port()), Announce(kPublicOnLoopback, peer.Port()),
                                      c.last, kSeparator};
        // Only a time-out brings the advice: a reply of any kind came from the
        // public address, so the router passed the connection on.
        std::vector<Advice> advice;
        if (c.outcome == ConnectionOutcome::TimedOut) {
            expected.insert(expected.end() - 1, kLoopback);
            advice.push_back(Advice::NatLoopback);
        }
        EXPECT_EQ(NewLines(), expected);
        EXPECT_EQ(NewAdvice(), advice);
        EXPECT_EQ(Found().m_listener.state, TimeServerState::PortTaken);
        EXPECT_EQ(Found().m_connection.outcome, c.outcome);
        EXPECT_EQ(Found().m_connection.error, 0);
    }
}

TEST_F(ConnectionTestsTest, TheLocalTestHasItsOwnTimeOutLine)
{
    // The public address cannot be reached: only a local test that goes to the
    // local address meets the silent peer.
    Detect(nullptr);
    ScriptedPeer peer({}, ScriptedPeer::End::StaySilent);
    settings.m_nPort = peer.Port();
    EXPECT_TRUE(engine.LocalTest(settings));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(peer.Port()), InUse(peer.Port()),
                                                LocalAnnounce("127.0.0.1", peer.Port()), kLocalTimeOut, kSeparator}));
    EXPECT_TRUE(NewAdvice().empty());
    EXPECT_EQ(Found().m_connection.outcome, ConnectionOutcome::TimedOut);
}

// Without a listener of this program the connection could only fail, and the
// failure would be blamed on the router: the tests say why the listener is not
// up and try no connection.
TEST_F(ConnectionTestsTest, NoTestRunsWhenTheListenerCannotOpenItsPort)
{
    struct Case {
        const char* name;
        int bindError;
        QString (*line)(int port);
    };
    const Case cases[] = {
        {"ordinary user below 1024", EACCES,
         [](int port) {
             return Line(QStringLiteral("無法開啟通訊埠 %1：在 Linux 上，1024 以下的通訊埠需要系統管理員權限。"
                                        "請改用 1024 以上的通訊埠；若要架設正式的伺服器，可調低 "
                                        "net.ipv4.ip_unprivileged_port_start，或給予伺服器程式 "
                                        "CAP_NET_BIND_SERVICE 權限")
                             .arg(port),
                         kLogRed);
         }},
        {"another bind error", EADDRNOTAVAIL,
         [](int port) {
             return Line(QStringLiteral("無法開啟通訊埠 %1 的Server通訊端，通訊端發生錯誤:%2").arg(port).arg(EADDRNOTAVAIL),
                         kLogRed);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindFails::Instance().error = c.bindError;
        platform::ScopedFake<platform::ISocketLayer> useSockets{BindFails::Instance()};
        const std::uint16_t port = FreeLoopbackPort();
        settings.m_nPort = port;

        EXPECT_TRUE(engine.MappingTest(settings));
        EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), c.line(port), kSeparator}));
        EXPECT_EQ(Found().m_listener.state, TimeServerState::Failed);
        EXPECT_EQ(Found().m_listener.error, c.bindError);
        EXPECT_EQ(Found().m_connection.outcome, ConnectionOutcome::NotRun);

        EXPECT_TRUE(engine.LocalTest(settings));
        EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), c.line(port), kSeparator}));
        EXPECT_EQ(Found().m_listener.state, TimeServerState::Failed);
        EXPECT_EQ(Found().m_connection.outcome, ConnectionOutcome::NotRun);
        EXPECT_TRUE(NewAdvice().empty());
        EXPECT_EQ(ConnectLoopback(port).Get(), -1) << "something listens";
    }
    BindFails::Instance().error = 0;
}

// The real socket layer, except that the thread that runs the engine's commands
// (the test's) can create no socket; the listener's thread still can.
class NoSocketsLeft final : public ForwardingSocketLayer {
public:
    int Socket(int f, int t, int p) override
    {
        if (std::this_thread::get_id() != m_commands)
            return real.Socket(f, t, p);
        errno = EMFILE;
        return -1;
    }

private:
    const std::thread::id m_commands = std::this_thread::get_id();
};

TEST_F(ConnectionTestsTest, ASocketThatCannotBeCreatedComesBeforeTheAnnouncement)
{
    NoSocketsLeft sockets;
    platform::ScopedFake<platform::ISocketLayer> useNoSockets{sockets};
    const std::uint16_t port = FreeLoopbackPort();
    settings.m_nPort = port;
    EXPECT_TRUE(engine.LocalTest(settings));
    EXPECT_EQ(Found().m_listener.state, TimeServerState::Listening);
    // The listener goes on calling the layer: it stops before the layer goes.
    engine.StopListeners();
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), SocketError(EMFILE), kSeparator}));
    EXPECT_EQ(Found().m_connection.outcome, ConnectionOutcome::SocketError);
    EXPECT_EQ(Found().m_connection.error, EMFILE);
}

}  // namespace
