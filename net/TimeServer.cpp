// SPDX-License-Identifier: MIT
#include "net/TimeServer.h"

#include "detect/VelmoraEngine.h"
#include "net/StreamSocket.h"
#include "net/TimeReply.h"
#include "net/TimeServerPorts.h"
#include "net/WSocketException.h"
#include "platform/Clock.h"
#include "platform/Codepage.h"

#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <system_error>
#include <thread>

int g_nServerPort = 0;

namespace {

constexpr int kBacklog = 5;
// Socket, bind and listen take no time; the bound only keeps the window from
// waiting for good on a thread that never runs.
constexpr std::chrono::seconds kListenerStartWait{5};

// Linux reports some failures of a pending connection through accept itself
// (see accept(2)); they end that connection, not the listener.
bool IsConnectionFailure(int error)
{
    switch (error) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EPERM:
    case EAGAIN:
        return true;
    default:
        return false;
    }
}

// Answers one connection. False when the listener itself has failed.
bool ServeOne(CStreamSocket& listener)
{
    CStreamSocket connection;
    sockaddr_in peer{};
    try {
        listener.Accept(connection, reinterpret_cast<sockaddr*>(&peer));
    } catch (const CWSocketException& e) {
        return IsConnectionFailure(e.m_nError);
    }
    const auto reply = EncodeTimeReply(platform::Clock().Now());
    try {
        connection.Send(reply.data(), static_cast<int>(reply.size()), 0);
    } catch (const CWSocketException&) {
        // A client that reset or went away before the answer; the next one is served.
    }
    return true;
}

}  // namespace

unsigned int TimeServerThreadProc(int nPort, std::promise<int> started, std::shared_ptr<CTimeServerPorts> pPorts)
{
    CStreamSocket listener;
    try {
        listener.Create();
        listener.SetReuseAddress();
        listener.Bind(nPort);
        listener.Listen(kBacklog);
    } catch (const CWSocketException& e) {
        started.set_value(e.m_nError);
        return 0;
    }

    const CTimeServerPorts::CHold hold(*pPorts, static_cast<std::uint16_t>(nPort));
    started.set_value(0);
    while (ServeOne(listener)) {
    }
    return 0;
}

void CVelmoraEngine::StartTimeServer()
{
    static const std::string kServerLine = platform::Cp950("正在開啟Server通訊端，通訊埠 %d");
    static const std::string kPortInUse = platform::Cp950("通訊埠 %d 已被其他程式使用，測試結果可能不正確");
    static const std::string kNeedsAdministrator = platform::Cp950(
        "無法開啟通訊埠 %d：在 Linux 上，1024 以下的通訊埠需要系統管理員權限。請改用 1024 以上的通訊埠；"
        "若要架設正式的伺服器，可調低 net.ipv4.ip_unprivileged_port_start，或給予伺服器程式 CAP_NET_BIND_SERVICE 權限");
    static const std::string kCannotListen = platform::Cp950("無法開啟通訊埠 %d 的Server通訊端，通訊端發生錯誤:%d");
    static const std::string kNoListener = platform::Cp950("無法啟動通訊埠 %d 的Server通訊端");

    g_nServerPort = m_nPort;
    const int nPort = m_nPort;
    if (!m_pTimeServers)
        m_pTimeServers = std::make_shared<CTimeServerPorts>();
    m_timeServerState = TimeServerState::Failed;
    m_nTimeServerError = -1;

    std::promise<int> started;
    std::future<int> outcome = started.get_future();
    try {
        std::thread(TimeServerThreadProc, nPort, std::move(started), m_pTimeServers).detach();
    } catch (const std::system_error&) {
        // No thread: reported below like any listener that cannot start.
    }

    AddTimedLine(LogKind::Step, platform::Format(kServerLine.c_str(), nPort), kLogBlue);

    // The client connects only once the listener listens or has given up.
    if (outcome.wait_for(kListenerStartWait) == std::future_status::ready) {
        try {
            m_nTimeServerError = outcome.get();
        } catch (const std::future_error&) {
        }
    }

    const auto port = static_cast<std::uint16_t>(nPort);
    if (m_nTimeServerError == 0 || (m_nTimeServerError == EADDRINUSE && m_pTimeServers->Holds(port))) {
        m_timeServerState = TimeServerState::Listening;
        m_nTimeServerError = 0;
    } else if (m_nTimeServerError == EADDRINUSE) {
        m_timeServerState = TimeServerState::PortTaken;
        AddTimedLine(LogKind::Warning, platform::Format(kPortInUse.c_str(), nPort), kLogRed);
    } else if (m_nTimeServerError == EACCES) {
        AddTimedLine(LogKind::Error, platform::Format(kNeedsAdministrator.c_str(), nPort), kLogRed);
    } else if (m_nTimeServerError > 0) {
        AddTimedLine(LogKind::Error, platform::Format(kCannotListen.c_str(), nPort, m_nTimeServerError), kLogRed);
    } else {
        AddTimedLine(LogKind::Error, platform::Format(kNoListener.c_str(), nPort), kLogRed);
    }
}
