// SPDX-License-Identifier: MIT
// The two connection tests: the mapping test against the public address and the
// local test against the local address, each answered by a time-reply listener
// that the test starts itself.

#include "detect/VelmoraEngine.h"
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

void AddRedLine(CVelmoraEngine& dlg, LogKind kind, const std::string& text)
{
    dlg.AddTimedLine(kind, text, kLogRed);
}

void AddBlueLine(CVelmoraEngine& dlg, LogKind kind, const std::string& text)
{
    dlg.AddTimedLine(kind, text, kLogBlue);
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

// The client steps of both tests; the outcome goes into the engine's state.
void RunClientTest(CVelmoraEngine& dlg, const ClientTest& test)
{
    static const std::string kSuccess = platform::Cp950("連線測試成功，系統回覆時間： %s");
    static const std::string kReceiveError = platform::Cp950("資料接收錯誤");
    static const std::string kSocketError = platform::Cp950("通訊端發生錯誤:%d");

    dlg.m_nConnectionError = 0;
    CStreamSocket socket;
    try {
        socket.Create();
        AddBlueLine(dlg, LogKind::Step, platform::Format(test.announcement.c_str(), test.target.c_str(), dlg.m_nPort));
        if (test.publicTarget && IsSpecialTarget(test.target))
            ThrowWSocketException(EADDRNOTAVAIL);
        socket.Connect(test.target.c_str(), dlg.m_nPort);

        std::array<unsigned char, kTimeReplySize> reply{};
        size_t count = 0;
        const ReplyOutcome outcome = ReceiveReply(socket, reply, count);
        if (outcome == ReplyOutcome::TimedOut && count == 0) {
            dlg.m_eConnectionOutcome = ConnectionOutcome::TimedOut;
            AddRedLine(dlg, LogKind::Error, test.timeOutLine);
            if (test.publicTarget)
                dlg.AddNatLoopbackAdvice();
            return;
        }
        const std::optional<std::uint32_t> seconds = DecodeTimeReply(std::span(reply.data(), count));
        if (seconds && IsPlausibleReplyTime(*seconds, platform::Clock().Now())) {
            dlg.m_eConnectionOutcome = ConnectionOutcome::Reachable;
            AddBlueLine(dlg, LogKind::Result, platform::Format(kSuccess.c_str(), ReplyTimeText(*seconds).c_str()));
        } else {
            dlg.m_eConnectionOutcome = ConnectionOutcome::BadReply;
            AddRedLine(dlg, LogKind::Error, kReceiveError);
        }
    } catch (const CWSocketException& e) {
        dlg.m_eConnectionOutcome = ConnectionOutcome::SocketError;
        dlg.m_nConnectionError = e.m_nError;
        AddRedLine(dlg, LogKind::Error, platform::Format(kSocketError.c_str(), e.m_nError));
        // An address that cannot be connected to is no question of the router.
        if (test.publicTarget && e.m_nError != EADDRNOTAVAIL)
            dlg.AddNatLoopbackAdvice();
    }
}

}  // namespace

void CVelmoraEngine::TestLocalConnection()
{
    static const std::string kAnnouncement = platform::Cp950("進行本機連線測試，IP: %s ，通訊埠：%d");
    static const std::string kTimeOut = platform::Cp950("連線逾時，請檢查本機網路設定");
    RunClientTest(*this, {m_strLocalIP, kAnnouncement, kTimeOut});
}

void CVelmoraEngine::TestPublicConnection()
{
    static const std::string kAnnouncement = platform::Cp950("進行連線測試，IP: %s ，通訊埠：%d");
    static const std::string kTimeOut = platform::Cp950("連線逾時，請檢查內外IP對應之設定");

    RunClientTest(*this, {m_strPublicIP, kAnnouncement, kTimeOut, true});
}
