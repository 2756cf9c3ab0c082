// SPDX-License-Identifier: MIT
// The two connection tests: the mapping test against the public address and the
// local test against the local address, each answered by a time-reply listener
// that the test starts itself.

#include "net/ConnectionTest.h"

#include "log/LogWriter.h"
#include "net/StreamSocket.h"
#include "net/TimeReply.h"
#include "net/WSocketException.h"
#include "platform/Clock.h"
#include "platform/Codepage.h"
#include "platform/HostAddresses.h"
#include "platform/Sockets.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

namespace {

constexpr unsigned int kReplyWaitMs = 3000;

struct ClientTest {
    const std::string& target;
    int port;
    const std::string& announcement;
    const std::string& timeOutLine;
    // The mapping test: the target must be an address on the Internet, and a
    // failure brings the advice about NAT loopback.
    bool publicTarget = false;
};

// A target that no forward on a router can stand behind: connecting to it would
// reach this computer itself (loopback, 0.0.0.0 on Linux) or no single host.
bool IsSpecialTarget(const std::string& target)
{
    // Read as the connection reads it; inet_addr takes 255.255.255.255 for its error value.
    platform::ISocketLayer& sockets = platform::Sockets();
    in_addr_t address = sockets.InetAddr(target.c_str());
    if (address == INADDR_NONE && !sockets.ResolveIPv4(target.c_str(), address))
        return false;
    return platform::IsSpecialPurposeAddress(address);
}

void AddRedLine(CLogWriter& log, LogKind kind, const std::string& text)
{
    log.AddTimedLine(kind, text, kLogRed);
}

void AddBlueLine(CLogWriter& log, LogKind kind, const std::string& text)
{
    log.AddTimedLine(kind, text, kLogBlue);
}

enum class ReplyOutcome { Complete, Closed, TimedOut };

// Receives up to the four bytes of the reply: one receive may bring fewer.
ReplyOutcome ReceiveReply(CStreamSocket& socket, std::array<unsigned char, kTimeReplySize>& reply, size_t& count)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    count = 0;
    unsigned int waitMs = kReplyWaitMs;
    while (count < reply.size()) {
        if (!socket.IsReadable(waitMs))
            return ReplyOutcome::TimedOut;
        const int received = socket.Receive(reply.data() + count, static_cast<int>(reply.size() - count), 0);
        if (received == 0)
            return ReplyOutcome::Closed;
        count += static_cast<size_t>(received);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        waitMs = static_cast<unsigned int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    return ReplyOutcome::Complete;
}

// The client steps of both tests.
CConnectionResult RunClientTest(CLogWriter& log, const ClientTest& test)
{
    static const std::string kSuccess = platform::Cp950("連線測試成功，系統回覆時間： %s");
    static const std::string kReceiveError = platform::Cp950("資料接收錯誤");
    static const std::string kSocketError = platform::Cp950("通訊端發生錯誤:%d");

    CConnectionResult result;
    CStreamSocket socket;
    try {
        socket.Create();
        AddBlueLine(log, LogKind::Step, platform::Format(test.announcement.c_str(), test.target.c_str(), test.port));
        if (test.publicTarget && IsSpecialTarget(test.target))
            ThrowWSocketException(EADDRNOTAVAIL);
        socket.Connect(test.target.c_str(), test.port);

        std::array<unsigned char, kTimeReplySize> reply{};
        size_t count = 0;
        const ReplyOutcome outcome = ReceiveReply(socket, reply, count);
        if (outcome == ReplyOutcome::TimedOut && count == 0) {
            result.outcome = ConnectionOutcome::TimedOut;
            AddRedLine(log, LogKind::Error, test.timeOutLine);
            if (test.publicTarget)
                log.AddAdvice(Advice::NatLoopback);
            return result;
        }
        const std::optional<std::uint32_t> seconds = DecodeTimeReply(std::span(reply.data(), count));
        if (seconds && IsPlausibleReplyTime(*seconds, platform::Clock().Now())) {
            result.outcome = ConnectionOutcome::Reachable;
            AddBlueLine(log, LogKind::Result, platform::Format(kSuccess.c_str(), ReplyTimeText(*seconds).c_str()));
        } else {
            result.outcome = ConnectionOutcome::BadReply;
            AddRedLine(log, LogKind::Error, kReceiveError);
        }
    } catch (const CWSocketException& e) {
        result.outcome = ConnectionOutcome::SocketError;
        result.error = e.m_nError;
        AddRedLine(log, LogKind::Error, platform::Format(kSocketError.c_str(), e.m_nError));
        // An address that cannot be connected to is no question of the router.
        if (test.publicTarget && e.m_nError != EADDRNOTAVAIL)
            log.AddAdvice(Advice::NatLoopback);
    }
    return result;
}

}  // namespace

CConnectionResult TestLocalConnection(CLogWriter& log, const std::string& strLocalIP, int nPort)
{
    static const std::string kAnnouncement = platform::Cp950("進行本機連線測試，IP: %s ，通訊埠：%d");
    static const std::string kTimeOut = platform::Cp950("連線逾時，請檢查本機網路設定");
    return RunClientTest(log, {strLocalIP, nPort, kAnnouncement, kTimeOut});
}

CConnectionResult TestPublicConnection(CLogWriter& log, const std::string& strPublicIP, int nPort)
{
    static const std::string kAnnouncement = platform::Cp950("進行連線測試，IP: %s ，通訊埠：%d");
    static const std::string kTimeOut = platform::Cp950("連線逾時，請檢查內外IP對應之設定");
    return RunClientTest(log, {strPublicIP, nPort, kAnnouncement, kTimeOut, true});
}
