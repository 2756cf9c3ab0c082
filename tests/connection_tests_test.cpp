// The mapping test and the local test on loopback: against this program's own
// listener, and against peers of other programs that answer as they please.

#include "app/MainDlg.h"
#include "controls/ColorListBox.h"
#include "platform/Sockets.h"
#include "res/Resource.h"
#include "app/DialogBuilder.h"
#include "support/Fakes.h"
#include "support/LogView.h"
#include "support/LoopbackSockets.h"

#include <QLineEdit>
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

const LogColor kBlue = MakeLogColor(0, 0, 255);
const LogColor kRed = MakeLogColor(255, 0, 0);

QString Server(int port) { return Line(QStringLiteral("正在開啟Server通訊端，通訊埠 %1").arg(port), kBlue); }
QString InUse(int port) { return Line(QStringLiteral("通訊埠 %1 已被其他程式使用，測試結果可能不正確").arg(port), kRed); }
QString Announce(const char* ip, int port)
{
    return Line(QStringLiteral("進行連線測試，IP: %1 ，通訊埠：%2").arg(QLatin1String(ip)).arg(port), kBlue);
}
QString LocalAnnounce(const char* ip, int port)
{
    return Line(QStringLiteral("進行本機連線測試，IP: %1 ，通訊埠：%2").arg(QLatin1String(ip)).arg(port), kBlue);
}
const QString kSuccess = Line(QStringLiteral("連線測試成功，系統回覆時間： Tue Nov 14 22:13:20 2023"), kBlue);
const QString kReceiveError = Line(QStringLiteral("資料接收錯誤"), kRed);
const QString kMappingTimeOut = Line(QStringLiteral("連線逾時，請檢查內外IP對應之設定"), kRed);
const QString kLocalTimeOut = Line(QStringLiteral("連線逾時，請檢查本機網路設定"), kRed);
QString SocketError(int error) { return Line(QStringLiteral("通訊端發生錯誤:%1").arg(error), kRed); }
const QString kSeparator = Line(QString(89, QLatin1Char('_')) + QLatin1Char('\n'), MakeLogColor(128, 0, 0));
// After a failed mapping test: the advice about routers without NAT loopback.
const QString kLoopback = Line(QStringLiteral("若路由器不支援 NAT 迴路 (NAT loopback)，即使 IP 對應正確，從內部網路進行的測試仍會失敗，請改由網路外部進行測試。"),
                               MakeLogColor(0, 128, 128));
const QString kDetectFirst = Line(QStringLiteral("請先完成 IP 檢測工作，以取得系統 IP 資訊..."), kRed);

class ConnectionTestsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dlg.Create();
        dlg.m_bDetectDone = true;
        dlg.m_strPublicIP = "127.0.0.1";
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
    CMainDlg dlg;
    size_t before = 0;
};

TEST_F(ConnectionTestsTest, BothTestsRefuseToRunBeforeADetection)
{
    dlg.m_bDetectDone = false;
    const std::uint16_t port = FreeLoopbackPort();
    dlg.m_nPort = port;
    dlg.OnMappingTest();
    dlg.OnLocalTest();
    EXPECT_EQ(NewLines(), (std::vector<QString>{kDetectFirst, kSeparator, kDetectFirst, kSeparator}));
    EXPECT_EQ(ConnectLoopback(port).Get(), -1) << "a listener was started";
}

TEST_F(ConnectionTestsTest, ThisProgramsListenerAnswersWithTheUtcTime)
{
    const std::uint16_t port = FreeLoopbackPort();
    dlg.m_nPort = port;
    dlg.OnMappingTest();
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), Announce("127.0.0.1", port), kSuccess, kSeparator}));

    // The same port again: the first listener answers, and the second one's
    // failure to start is no news.
    before = LogLines(dlg).size();
    dlg.OnLocalTest();
    EXPECT_EQ(NewLines(),
              (std::vector<QString>{Server(port), LocalAnnounce("127.0.0.1", port), kSuccess, kSeparator}));
    EXPECT_EQ(qobject_cast<QLineEdit*>(CDialogBuilder::Control(dlg, res::IDC_PORT))->text(), QString::number(port));
}

TEST_F(ConnectionTestsTest, APortAbove65535UsesItsLow16BitsAndIsAnnouncedAsEntered)
{
    const std::uint16_t port = FreeLoopbackPort();
    dlg.m_nPort = port + 65536;
    dlg.OnMappingTest();
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port + 65536), Announce("127.0.0.1", port + 65536), kSuccess,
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
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), InUse(port), Announce("127.0.0.1", port),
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
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), Announce("0.0.0.0", port), SocketError(EADDRNOTAVAIL),
                                                kLoopback, kSeparator}));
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
        std::vector<QString> expected{Server(peer.Port()), InUse(peer.Port()), Announce("127.0.0.1", peer.Port()),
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
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(peer.Port()), InUse(peer.Port()),
                                                LocalAnnounce("127.0.0.1", peer.Port()), kLocalTimeOut, kSeparator}));
}

TEST_F(ConnectionTestsTest, PreparationFailuresEndTheTestBeforeAnySocket)
{
    struct Case {
        const char* name;
        bool framework;
        bool socketLayer;
        QString line;
    };
    const Case cases[] = {
        {"framework", false, true, Line(QStringLiteral("MFC 初始化失敗"), kRed)},
        {"socket layer", true, false, Line(QStringLiteral(" MFC 通訊端初始化失敗"), kRed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStartup startup;
        startup.threadFrameworkInit = c.framework;
        startup.socketInit = c.socketLayer;
        platform::ScopedFake<platform::IStartup> useStartup{startup};
        const std::uint16_t port = FreeLoopbackPort();
        dlg.m_nPort = port;

        before = LogLines(dlg).size();
        dlg.OnMappingTest();
        EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), c.line, kSeparator}));

        // The local test ends without its separator.
        before = LogLines(dlg).size();
        dlg.OnLocalTest();
        EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), c.line}));
    }
}

// The real socket layer, except that no socket can be created.
class NoSocketsLeft final : public platform::ISocketLayer {
public:
    platform::ISocketLayer& real = platform::Service<platform::ISocketLayer>::Real();
    int Socket(int, int, int) override
    {
        errno = EMFILE;
        return -1;
    }
    int Bind(int fd, const sockaddr* a, socklen_t l) override { return real.Bind(fd, a, l); }
    int Listen(int fd, int b) override { return real.Listen(fd, b); }
    int Accept(int fd, sockaddr* a, socklen_t* l) override { return real.Accept(fd, a, l); }
    int Connect(int fd, const sockaddr* a, socklen_t l, std::chrono::milliseconds g) override
    {
        return real.Connect(fd, a, l, g);
    }
    ssize_t Send(int fd, const void* d, size_t n, int f) override { return real.Send(fd, d, n, f); }
    ssize_t Recv(int fd, void* b, size_t n, int f) override { return real.Recv(fd, b, n, f); }
    int WaitReadable(int fd, const timeval& t) override { return real.WaitReadable(fd, t); }
    int Close(int fd) override { return real.Close(fd); }
    int SetReuseAddress(int fd) override { return real.SetReuseAddress(fd); }
    in_addr_t InetAddr(const char* t) override { return real.InetAddr(t); }
    bool ResolveIPv4(const char* h, in_addr_t& a) override { return real.ResolveIPv4(h, a); }
    int LastError() override { return real.LastError(); }
    const char* ErrorText(int e) override { return real.ErrorText(e); }
};

TEST_F(ConnectionTestsTest, ASocketThatCannotBeCreatedComesBeforeTheAnnouncement)
{
    NoSocketsLeft sockets;
    platform::ScopedFake<platform::ISocketLayer> useSockets{sockets};
    const std::uint16_t port = FreeLoopbackPort();
    dlg.m_nPort = port;
    dlg.OnLocalTest();
    EXPECT_EQ(NewLines(), (std::vector<QString>{Server(port), SocketError(EMFILE), kSeparator}));
}

}  // namespace
