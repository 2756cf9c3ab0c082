// SPDX-License-Identifier: MIT
// The real connect-back (CEpollConnectBack) against peers on loopback: a port
// that refuses, a listener that stays silent, one that sends the greeting, one
// that drips or floods, a listener whose queue is full (the SYN is dropped),
// the deadline over every phase, and the datagrams of a UDP check with their
// sources. It is used directly, without the service's rules (which refuse
// loopback as a target).

#include "server/EpollConnectBack.h"
#include "server/Greeting.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace server;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Generous: a check on loopback ends in milliseconds, but the machine may be busy.
constexpr auto kWait = 30s;

// The one result of a Start, and the thread that delivered it.
class CResultWait {
public:
    IConnectBack::Done Callback()
    {
        return [this](ConnectBackResult result) {
            std::lock_guard lock(m_mutex);
            m_calls++;
            m_result = std::move(result);
            m_thread = std::this_thread::get_id();
            m_changed.notify_all();
        };
    }
    std::optional<ConnectBackResult> Wait(std::chrono::steady_clock::duration wait = kWait)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, wait, [this] { return m_calls > 0; });
        return m_result;
    }
    int Calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::thread::id Thread()
    {
        std::lock_guard lock(m_mutex);
        return m_thread;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_calls = 0;
    std::optional<ConnectBackResult> m_result;
    std::thread::id m_thread;
};

sockaddr_in Loopback(const char* address = "127.0.0.1", std::uint16_t port = 0)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

std::uint16_t PortOf(int fd)
{
    sockaddr_in in{};
    socklen_t length = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    return ntohs(in.sin_port);
}

// A socket of `type` bound to 127.0.0.1 on a free port; a TCP one listens with
// `backlog` unless `backlog` is negative.
CUniqueFd Bound(int type, int backlog = 64)
{
    CUniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback();
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (type == SOCK_STREAM && backlog >= 0)
        EXPECT_EQ(::listen(fd.Get(), backlog), 0);
    return fd;
}

ConnectBackRequest TcpRequest(std::uint16_t port, std::chrono::milliseconds connectTimeout = 10s,
                              std::chrono::milliseconds readTimeout = 10s, std::chrono::milliseconds total = 20s)
{
    ConnectBackRequest request;
    request.address = *CIpAddress::Parse("127.0.0.1");
    request.port = port;
    request.connectTimeout = connectTimeout;
    request.readTimeout = readTimeout;
    request.maxBytes = kMaxReplyBytes;
    request.deadline = Clock::now() + total;
    return request;
}

// Accepts one connection on `listener` and hands it to `serve`, on its own thread.
class CPeer {
public:
    template <class Serve>
    CPeer(int listener, Serve serve)
        : m_thread([this, listener, serve] {
              pollfd entry{listener, POLLIN, 0};
              while (!m_stop.load()) {
                  if (::poll(&entry, 1, 50) <= 0)
                      continue;
                  CUniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
                  if (connection.Valid())
                      serve(connection.Get(), m_stop);
                  return;
              }
          })
    {
    }
    ~CPeer()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void SendAll(int fd, const std::string& bytes)
{
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Holds the connection open until the test ends.
void HoldOpen(int fd, const std::atomic<bool>& stop)
{
    char byte;
    pollfd entry{fd, POLLIN, 0};
    while (!stop.load())
        if (::poll(&entry, 1, 50) > 0 && ::recv(fd, &byte, 1, 0) <= 0)
            return;
}

}  // namespace

TEST(EpollConnectBack, APortWithoutListenerIsRefused)
{
    CResultWait wait;
    CEpollConnectBack connectBack;
    const CUniqueFd closed = Bound(SOCK_STREAM, -1);
    connectBack.Start(TcpRequest(PortOf(closed.Get())), wait.Callback());
    const std::optional<ConnectBackResult> result = wait.Wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ConnectOutcome::Refused);
    EXPECT_EQ(result->error, ECONNREFUSED);
    EXPECT_TRUE(result->received.empty());
    // Delivered by the loop's own thread, once.
    EXPECT_NE(wait.Thread(), std::this_thread::get_id());
    EXPECT_EQ(wait.Calls(), 1);
}

TEST(EpollConnectBack, AListenerThatNeverAnswersIsConnectedAndSilentAfterTheReadTimeout)
{
    CResultWait wait;
    CEpollConnectBack connectBack;
    // The kernel completes the handshake; nobody accepts or writes.
    const CUniqueFd listener = Bound(SOCK_STREAM);
    connectBack.Start(TcpRequest(PortOf(listener.Get()), 10s, 200ms), wait.Callback());
    const std::optional<ConnectBackResult> result = wait.Wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ConnectOutcome::Connected);
    EXPECT_EQ(result->error, 0);
    EXPECT_EQ(result->received, "");
    EXPECT_EQ(JudgeReply(result->received, "token").kind, ReplyKind::Silent);
}

TEST(EpollConnectBack, TheGreetingIsReadToItsLineFeedWhileTheConnectionStaysOpen)
{
    CResultWait wait;
    CEpollConnectBack connectBack;
    const CUniqueFd listener = Bound(SOCK_STREAM);
    const std::string greeting = GreetingLine("AbC-_9");
    // In pieces, and with more after the line that must not matter.
    CPeer peer(listener.Get(), [&](int fd, const std::atomic<bool>& stop) {
        SendAll(fd, greeting.substr(0, 5));
        std::this_thread::sleep_for(20ms);
        SendAll(fd, greeting.substr(5));
        HoldOpen(fd, stop);
    });
    connectBack.Start(TcpRequest(PortOf(listener.Get())), wait.Callback());
    const std::optional<ConnectBackResult> result = wait.Wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ConnectOutcome::Connected);
    EXPECT_EQ(result->received, greeting);
    EXPECT_EQ(JudgeReply(result->received, "AbC-_9").kind, ReplyKind::Answered);
}

TEST(EpollConnectBack, WhatComesBeforeThePeerClosesIsKept)
{
    CResultWait wait;
    CEpollConnectBack connectBack;
    const CUniqueFd listener = Bound(SOCK_STREAM);
    CPeer peer(listener.Get(), [](int fd, const std::atomic<bool>&) { SendAll(fd, "SSH-2.0"); });
    connectBack.Start(TcpRequest(PortOf(listener.Get())), wait.Callback());
    const std::optional<ConnectBackResult> result = wait.Wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ConnectOutcome::Connected);
    EXPECT_EQ(result->received, "SSH-2.0");
    EXPECT_EQ(JudgeReply(result->received, "token").kind, ReplyKind::OtherService);
}

TEST(EpollConnectBack, APeerThatFloodsIsReadToTheLimitOnly)
{
    CResultWait wait;
    CEpollConnectBack connectBack;
    const CUniqueFd listener = Bound(SOCK_STREAM);
    CPeer peer(listener.Get(), [](int fd, const std::atomic<bool>& stop) {
        SendAll(fd, std::string(64 * 1024, 'A'));
        HoldOpen(fd, stop);
    });
    connectBack.Start(TcpRequest(PortOf(listener.Get())), wait.Callback());
    const std::optional<ConnectBackResult> result = wait.Wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ConnectOutcome::Connected);
    EXPECT_EQ(result->received, std::string(kMaxReplyBytes, 'A'));
}

TEST(EpollConnectBack, APeerThatDripsIsCutOffByTheReadTimeoutWithWhatCame)
{
    CResultWait wait;
    CEpollConnectBack connectBack;
    const CUniqueFd listener = Bound(SOCK_STREAM);
    const std::string banner = "SSH-2.0-OpenSSH_9.2p1 and so on without ever ending the line";
    CPeer peer(listener.Get(), [&](int fd, const std::atomic<bool>& stop) {
        for (std::size_t i = 0; !stop.load(); i = (i + 1) % banner.size()) {
            if (::send(fd, &banner[i], 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(20ms);
        }
    });
    connectBack.Start(TcpRequest(PortOf(listener.Get()), 10s, 300ms), wait.Callback());
    const std::optional<ConnectBackResult> result = wait.Wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ConnectOutcome::Connected);
    EXPECT_LT(result->received.size(), kMaxReplyBytes);
    EXPECT_EQ(result->received.find('\n'), std::string::npos);
}

TEST(EpollConnectBack, AConnectionThatCannotBeMadeTimesOut)
{
    // A listener with a full queue: Linux drops further SYNs, so the connection
    // is neither made nor refused.
    const CUniqueFd listener = Bound(SOCK_STREAM, 0);
    const sockaddr_in address = Loopback("127.0.0.1", PortOf(listener.Get()));
    const CUniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(filler.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The listener's queue length, as TCP_INFO shows it for a listening socket.
    const auto queued = [&] {
        tcp_info info{};
        socklen_t length = sizeof info;
        ::getsockopt(listener.Get(), IPPROTO_TCP, TCP_INFO, &info, &length);
        return info.tcpi_unacked;
    };
    for (const auto until = Clock::now() + kWait; queued() < 1 && Clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(queued(), 1U);

    CEpollConnectBack connectBack;
    struct Case {
        const char* what;
        ConnectBackRequest request;
    };
    // Either bound ends the attempt: the connect timeout, or the check's deadline before it.
    const Case cases[] = {
        {"connect timeout", TcpRequest(PortOf(listener.Get()), 300ms, 10s, 20s)},
        {"deadline", TcpRequest(PortOf(listener.Get()), 60s, 60s, 300ms)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        CResultWait wait;
        connectBack.Start(test.request, wait.Callback());
        const std::optional<ConnectBackResult> result = wait.Wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->outcome, ConnectOutcome::TimedOut);
        EXPECT_EQ(result->error, ETIMEDOUT);
    }
}

TEST(EpollConnectBack, TheDeadlineEndsTheReadBeforeItsOwnTimeout)
{
    CResultWait wait;
    CEpollConnectBack connectBack;
    const CUniqueFd listener = Bound(SOCK_STREAM);
    // Far beyond the wait below: only the deadline can end this check in time.
    connectBack.Start(TcpRequest(PortOf(listener.Get()), 120s, 120s, 300ms), wait.Callback());
    const std::optional<ConnectBackResult> result = wait.Wait(kWait);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ConnectOutcome::Connected);
    EXPECT_EQ(result->received, "");
}

TEST(EpollConnectBack, ManyChecksAtOnceEachEndOnce)
{
    CEpollConnectBack connectBack;
    const CUniqueFd listener = Bound(SOCK_STREAM, 512);
    const CUniqueFd closed = Bound(SOCK_STREAM, -1);
    constexpr int kChecks = 200;
    std::vector<std::unique_ptr<CResultWait>> waits;
    for (int i = 0; i < kChecks; ++i) {
        waits.push_back(std::make_unique<CResultWait>());
        const std::uint16_t port = PortOf(i % 2 == 0 ? listener.Get() : closed.Get());
        connectBack.Start(TcpRequest(port, 10s, 100ms), waits.back()->Callback());
    }
    for (int i = 0; i < kChecks; ++i) {
        const std::optional<ConnectBackResult> result = waits[i]->Wait();
        ASSERT_TRUE(result) << i;
        EXPECT_EQ(result->outcome, i % 2 == 0 ? ConnectOutcome::Connected : ConnectOutcome::Refused) << i;
    }
    for (const auto& wait : waits)
        EXPECT_EQ(wait->Calls(), 1);
}

TEST(EpollConnectBack, DestroyingItEndsTheChecksInFlightAsCancelled)
{
    const CUniqueFd listener = Bound(SOCK_STREAM);
    CResultWait wait;
    {
        CEpollConnectBack connectBack;
        connectBack.Start(TcpRequest(PortOf(listener.Get()), 120s, 120s, 120s), wait.Callback());
    }
    ASSERT_EQ(wait.Calls(), 1);
    const std::optional<ConnectBackResult> result = wait.Wait(0s);
    EXPECT_EQ(result->outcome, ConnectOutcome::Error);
    EXPECT_EQ(result->error, ECANCELED);
}

namespace {

struct Datagram {
    std::string bytes;
    std::string from;
    std::uint16_t port = 0;
};

// Reads `count` datagrams from `fd`, waiting at most kWait in all.
std::vector<Datagram> Receive(int fd, std::size_t count)
{
    std::vector<Datagram> got;
    const auto until = Clock::now() + kWait;
    while (got.size() < count && Clock::now() < until) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        got.push_back({std::string(buffer, static_cast<std::size_t>(n)), text, ntohs(from.sin_port)});
    }
    return got;
}

ConnectBackRequest UdpRequest(std::uint16_t port, std::vector<CIpAddress> sources = {},
                              std::chrono::milliseconds spacing = 30ms, std::chrono::milliseconds total = 20s)
{
    ConnectBackRequest request = TcpRequest(port, 10s, 10s, total);
    request.protocol = Protocol::Udp;
    request.datagram = GreetingLine("udp-token");
    request.datagrams = 3;
    request.datagramSpacing = spacing;
    request.udpSources = std::move(sources);
    return request;
}

}  // namespace

TEST(EpollConnectBackUdp, ThreeDatagramsWithTheGreetingTakeTurnsBetweenTheSources)
{
    CResultWait wait;
    CEpollConnectBack connectBack;
    const CUniqueFd receiver = Bound(SOCK_DGRAM);
    // 127.0.0.2 is this host's too (all of 127.0.0.0/8 is loopback).
    connectBack.Start(UdpRequest(PortOf(receiver.Get()), {*CIpAddress::Parse("127.0.0.2")}), wait.Callback());
    const std::optional<ConnectBackResult> result = wait.Wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ConnectOutcome::Sent);
    EXPECT_EQ(result->sent, 3);
    EXPECT_EQ(result->error, 0);

    const std::vector<Datagram> got = Receive(receiver.Get(), 3);
    ASSERT_EQ(got.size(), 3U);
    for (const Datagram& datagram : got)
        EXPECT_EQ(datagram.bytes, "VELMORA-CHECK/1 udp-token\r\n");
    // The system's choice, the second source, the system's choice again: one
    // ephemeral port per source, none of them the receiver's.
    EXPECT_EQ(got[0].from, "127.0.0.1");
    EXPECT_EQ(got[1].from, "127.0.0.2");
    EXPECT_EQ(got[2].from, "127.0.0.1");
    EXPECT_EQ(got[0].port, got[2].port);
    EXPECT_NE(got[0].port, 0);
    EXPECT_NE(got[1].port, 0);
    EXPECT_NE(got[0].port, PortOf(receiver.Get()));
}

TEST(EpollConnectBackUdp, SourcesThatCannotServeTheTargetAreLeftOut)
{
    struct Case {
        const char* what;
        const char* source;
    };
    const Case cases[] = {
        {"another family", "::1"},
        // Not an address of this host: the bind fails and nothing is sent from it.
        {"not this host's", "192.0.2.1"},
    };
    CEpollConnectBack connectBack;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const CUniqueFd receiver = Bound(SOCK_DGRAM);
        CResultWait wait;
        connectBack.Start(UdpRequest(PortOf(receiver.Get()), {*CIpAddress::Parse(test.source)}), wait.Callback());
        const std::optional<ConnectBackResult> result = wait.Wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->outcome, ConnectOutcome::Sent);
        EXPECT_EQ(result->sent, 3);
        const std::vector<Datagram> got = Receive(receiver.Get(), 3);
        ASSERT_EQ(got.size(), 3U);
        for (const Datagram& datagram : got)
            EXPECT_EQ(datagram.from, "127.0.0.1");
    }
}

TEST(EpollConnectBackUdp, AClosedPortStopsNoDatagram)
{
    // Each datagram draws an ICMP port unreachable; the next is sent all the same.
    CUniqueFd closed = Bound(SOCK_DGRAM);
    const std::uint16_t port = PortOf(closed.Get());
    closed.Reset();
    CResultWait wait;
    CEpollConnectBack connectBack;
    connectBack.Start(UdpRequest(port), wait.Callback());
    const std::optional<ConnectBackResult> result = wait.Wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ConnectOutcome::Sent);
    EXPECT_EQ(result->sent, 3);
}

TEST(EpollConnectBackUdp, TheDeadlineEndsTheCheckWithWhatWasSent)
{
    CResultWait wait;
    CEpollConnectBack connectBack;
    const CUniqueFd receiver = Bound(SOCK_DGRAM);
    // The second datagram would be due after the deadline: only the first goes.
    connectBack.Start(UdpRequest(PortOf(receiver.Get()), {}, 120s, 300ms), wait.Callback());
    const std::optional<ConnectBackResult> result = wait.Wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ConnectOutcome::Sent);
    EXPECT_EQ(result->sent, 1);
    EXPECT_EQ(Receive(receiver.Get(), 1).size(), 1U);
}

TEST(EpollConnectBackUdp, SpacedDatagramsHoldUpNoOtherCheck)
{
    CResultWait slow;
    CResultWait quick;
    CEpollConnectBack connectBack;
    const CUniqueFd receiver = Bound(SOCK_DGRAM);
    // Its second datagram is due in two minutes; the TCP check ends long before.
    connectBack.Start(UdpRequest(PortOf(receiver.Get()), {}, 120s, 240s), slow.Callback());
    ASSERT_EQ(Receive(receiver.Get(), 1).size(), 1U);
    const CUniqueFd closed = Bound(SOCK_STREAM, -1);
    connectBack.Start(TcpRequest(PortOf(closed.Get())), quick.Callback());
    const std::optional<ConnectBackResult> result = quick.Wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ConnectOutcome::Refused);
    EXPECT_EQ(slow.Calls(), 0);
}
