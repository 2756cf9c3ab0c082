// SPDX-License-Identifier: MIT
// The mapping test and the local test on loopback: against this program's own
// listener, and against peers of other programs that answer as they please.

#include "window/MainDlg.h"
#include "window/controls/ColorListBox.h"
#include "platform/Sockets.h"
#include "window/res/Resource.h"
#include "window/DialogBuilder.h"
#include "support/Fakes.h"
#include "support/ForwardingSockets.h"
#include "support/window/LogView.h"
#include "support/LoopbackSockets.h"
#include "support/window/RunWait.h"

#include <QLineEdit>
#include <QThread>
#include <cerrno>
#include <atomic>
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

// Listener threads outlive the tests, so the clock they read lives as long.
FakeClock& StillClock()
{
    static FakeClock* clock = new FakeClock;  // 1700000000: Tue Nov 14 22:13:20 2023 UTC
    return *clock;
}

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
// After a failed mapping test: the advice about routers without NAT loopback.
const QString kLoopback = Line(QStringLiteral("若路由器不支援 NAT 迴路 (NAT loopback)，即使 IP 對應正確，從內部網路進行的測試仍會失敗，請改由網路外部進行測試。"),
                               kLogTeal);
const QString kDetectFirst = Line(QStringLiteral("請先完成 IP 檢測工作，以取得系統 IP 資訊..."), kLogRed);

class ConnectionTestsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dlg.Create();
        dlg.m_bDetectDone = true;
        dlg.m_strPublicIP = kPublicOnLoopback;
        dlg.m_strLocalIP = "127.0.0.1";
        before = LogLines(dlg).size();
    }
    std::vector<QString> NewLines() const
    {
        std::vector<QString> texts;
        for (const LogLine& line : LogLinesFrom(dlg, before))
            texts.push_back(Line(WithoutTimeStamp(line.text), line.color));
        return texts;
    }

    FakeDesktop desktop;
    platform::ScopedFake<platform::IDesktop> useDesktop{desktop};
    platform::ScopedFake<platform::IClock> useClock{StillClock()};
    platform::ScopedFake<platform::ISocketLayer> useSockets{PublicAddressOnLoopback::Instance()};
    CMainDlg dlg;
    size_t before = 0;
};

TEST_F(ConnectionTestsTest, BothTestsRefuseToRunBeforeADetection)
{
    dlg.m_bDetectDone = false;
    const std::uint16_t port = FreeLoopbackPort();
    dlg.m_nPort = port;
    dlg.OnMappingTest();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    dlg.OnLocalTest();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), (std::vector<QString>{kDetectFirst, kSeparator, kDetectFirst, kSeparator}));
    EXPECT_EQ(ConnectLoopback(port).Get(), -1) << "a listener was started";
}

TEST_F(ConnectionTestsTest, ThisProgramsListenerAnswersWithTheUtcTime)
{
    const std::uint16_t port = FreeLoopbackPort();
    dlg.m_nPort = port;
    dlg.OnMappingTest();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), Announce(kPublicOnLoopback, port), kSuccess, kSeparator}));

    // The same port again: the first listener answers, and the second one's
    // failure to start is no news.
    before = LogLines(dlg).size();
    dlg.OnLocalTest();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(),
              (std::vector<QString>{Server(port), LocalAnnounce("127.0.0.1", port), kSuccess, kSeparator}));
    EXPECT_EQ(qobject_cast<QLineEdit*>(CDialogBuilder::Control(dlg, res::IDC_PORT))->text(), QString::number(port));
}

TEST_F(ConnectionTestsTest, APortAbove65535UsesItsLow16BitsAndIsAnnouncedAsEntered)
{
    const std::uint16_t port = FreeLoopbackPort();
    dlg.m_nPort = port + 65536;
    dlg.OnMappingTest();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port + 65536), Announce(kPublicOnLoopback, port + 65536), kSuccess,
                                                kSeparator}));
}

TEST_F(ConnectionTestsTest, ARefusedTargetGivesItsErrorNumber)
{
    // Another program holds the port without listening: the new listener cannot
    // start and nobody accepts.
    const Fd holder = BoundLoopbackSocket(0, false);
    const std::uint16_t port = LocalPort(holder.Get());
    dlg.m_nPort = port;
    dlg.OnMappingTest();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), InUse(port), Announce(kPublicOnLoopback, port),
                                                SocketError(ECONNREFUSED), kLoopback, kSeparator}));
}

TEST_F(ConnectionTestsTest, AnAddressThatDetectionDidNotFindCannotBeReached)
{
    // This program's listener takes every local address; still no connection
    // to 0.0.0.0 may reach it.
    const std::uint16_t port = FreeLoopbackPort();
    dlg.m_nPort = port;
    dlg.m_strPublicIP = "0.0.0.0";
    dlg.OnMappingTest();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), Announce("0.0.0.0", port), SocketError(EADDRNOTAVAIL),
                                                kSeparator}));
}

TEST_F(ConnectionTestsTest, TheMappingTestNeverConnectsToAnAddressOfNoSingleHost)
{
    // This program's listener takes every local address: any of these targets
    // that were connected to would answer and pass for a working forward.
    const std::uint16_t port = FreeLoopbackPort();
    dlg.m_nPort = port;
    for (const char* target : {"127.0.0.1", "127.1.2.3", "0177.1", "0.0.0.0", "0.1.2.3", "224.0.0.1",
                               "255.255.255.255", "169.254.1.1"}) {
        SCOPED_TRACE(target);
        dlg.m_strPublicIP = target;
        before = LogLines(dlg).size();
        dlg.OnMappingTest();
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
        EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), Announce(target, port), SocketError(EADDRNOTAVAIL),
                                                    kSeparator}));
    }
    // The local test still reaches this computer over loopback.
    before = LogLines(dlg).size();
    dlg.OnLocalTest();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), LocalAnnounce("127.0.0.1", port), kSuccess, kSeparator}));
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
    };
    const Case cases[] = {
        {"a time reply in two parts", {reply.substr(0, 1), reply.substr(1)}, ScriptedPeer::End::Close, kSuccess},
        {"closes without data", {}, ScriptedPeer::End::Close, kReceiveError},
        {"an SSH greeting", {"SSH-2.0-OpenSSH_9.2\r\n"}, ScriptedPeer::End::StaySilent, kReceiveError},
        {"a time a week off", {"\x00\x4d\x4a\x65"}, ScriptedPeer::End::Close, kReceiveError},
        {"half a reply, then the end", {reply.substr(0, 2)}, ScriptedPeer::End::Close, kReceiveError},
        {"half a reply, then silence", {reply.substr(0, 2)}, ScriptedPeer::End::StaySilent, kReceiveError},
        {"silence", {}, ScriptedPeer::End::StaySilent, kMappingTimeOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.chunks, c.end);
        dlg.m_nPort = peer.Port();
        before = LogLines(dlg).size();
        dlg.OnMappingTest();
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
        std::vector<QString> expected{Server(peer.Port()), InUse(peer.Port()), Announce(kPublicOnLoopback, peer.Port()),
                                      c.last, kSeparator};
        if (c.last == kMappingTimeOut)
            expected.insert(expected.end() - 1, kLoopback);
        EXPECT_EQ(NewLines(), expected);
    }
}

TEST_F(ConnectionTestsTest, TheLocalTestHasItsOwnTimeOutLine)
{
    ScriptedPeer peer({}, ScriptedPeer::End::StaySilent);
    dlg.m_nPort = peer.Port();
    dlg.m_strPublicIP = "0.0.0.0";
    dlg.OnLocalTest();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(peer.Port()), InUse(peer.Port()),
                                                LocalAnnounce("127.0.0.1", peer.Port()), kLocalTimeOut, kSeparator}));
}

// Without a listener of this program the connection could only fail, and the
// failure would be blamed on the router: the tests say why the listener is not
// up and try no connection.
TEST_F(ConnectionTestsTest, NoTestRunsWhenTheListenerCannotOpenItsPort)
{
    struct Case {
        const char* name;
        int bindError;             // 0: the bind succeeds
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
        dlg.m_nPort = port;

        before = LogLines(dlg).size();
        dlg.OnMappingTest();
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
        EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), c.line(port), kSeparator}));
        EXPECT_EQ(dlg.m_timeServerState, CMainDlg::TimeServerState::Failed);

        before = LogLines(dlg).size();
        dlg.OnLocalTest();
        EXPECT_TRUE(testing_support::WaitForRun(dlg));
        EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), c.line(port), kSeparator}));
        EXPECT_EQ(ConnectLoopback(port).Get(), -1) << "something listens";
    }
    BindFails::Instance().error = 0;
}

// The real socket layer, except that the thread of the window's commands can
// create no socket (the listener's thread still can).
class NoSocketsLeft final : public ForwardingSocketLayer {
public:
    int Socket(int f, int t, int p) override
    {
        if (qobject_cast<CEngineWorker*>(QThread::currentThread()) == nullptr)
            return real.Socket(f, t, p);
        errno = EMFILE;
        return -1;
    }
};

TEST_F(ConnectionTestsTest, ASocketThatCannotBeCreatedComesBeforeTheAnnouncement)
{
    static NoSocketsLeft* const sockets = new NoSocketsLeft;  // the listener goes on using it
    platform::ScopedFake<platform::ISocketLayer> useSockets{*sockets};
    const std::uint16_t port = FreeLoopbackPort();
    dlg.m_nPort = port;
    dlg.OnLocalTest();
    EXPECT_TRUE(testing_support::WaitForRun(dlg));
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), SocketError(EMFILE), kSeparator}));
}

}  // namespace
