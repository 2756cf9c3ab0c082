// SPDX-License-Identifier: MIT
#include "net/TimeServer.h"

#include "log/LogWriter.h"
#include "net/StreamSocket.h"
#include "net/TimeReply.h"
#include "net/WSocketException.h"
#include "platform/Clock.h"
#include "platform/Codepage.h"
#include "platform/Sockets.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>

std::atomic<int> g_nServerPort{0};

namespace {

constexpr int kBacklog = 5;
// Socket, bind and listen take no time; the bound only keeps the caller from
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

// Answers one connection. False when the listener itself has failed or was
// shut down (EINVAL).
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

CTimeServer::~CTimeServer()
{
    Stop();
}

void CTimeServer::Serve(int nPort, std::promise<int> started)
{
    CStreamSocket listener;
    try {
        listener.Create();
        listener.SetReuseAddress();
        listener.Bind(nPort);
        listener.Listen(kBacklog);
    } catch (const CWSocketException& e) {
        started.set_value(e.m_nError);
        return;
    }

    const auto port = static_cast<std::uint16_t>(nPort);
    {
        const std::lock_guard lock(m_mutex);
        ++m_ports[port];
        m_listeningSockets.push_back(listener.m_hSocket);
        // A Stop() that came while this listener started would not have woken it.
        if (m_bStopping)
            platform::Sockets().Shutdown(listener.m_hSocket, SHUT_RDWR);
    }
    started.set_value(0);
    while (ServeOne(listener)) {
    }
    // Unregistered before the socket closes, so that Stop() never shuts down a
    // number that another socket has taken over.
    const std::lock_guard lock(m_mutex);
    if (--m_ports[port] <= 0)
        m_ports.erase(port);
    std::erase(m_listeningSockets, listener.m_hSocket);
}

bool CTimeServer::Holds(std::uint16_t port) const
{
    const std::lock_guard lock(m_mutex);
    return m_ports.contains(port);
}

void CTimeServer::Stop()
{
    std::vector<std::thread> threads;
    {
        const std::lock_guard lock(m_mutex);
        m_bStopping = true;
        for (int socket : m_listeningSockets)
            platform::Sockets().Shutdown(socket, SHUT_RDWR);
        threads.swap(m_threads);
    }
    for (std::thread& thread : threads)
        thread.join();
    const std::lock_guard lock(m_mutex);
    m_bStopping = false;
}

CListenerResult CTimeServer::StartTimeServer(CLogWriter& log, int nPort)
{
    static const std::string kServerLine = platform::Cp950("正在開啟Server通訊端，通訊埠 %d");
    static const std::string kPortInUse = platform::Cp950("通訊埠 %d 已被其他程式使用，測試結果可能不正確");
    static const std::string kNeedsAdministrator = platform::Cp950(
        "無法開啟通訊埠 %d：在 Linux 上，1024 以下的通訊埠需要系統管理員權限。請改用 1024 以上的通訊埠；"
        "若要架設正式的伺服器，可調低 net.ipv4.ip_unprivileged_port_start，或給予伺服器程式 CAP_NET_BIND_SERVICE 權限");
    static const std::string kCannotListen = platform::Cp950("無法開啟通訊埠 %d 的Server通訊端，通訊端發生錯誤:%d");
    static const std::string kNoListener = platform::Cp950("無法啟動通訊埠 %d 的Server通訊端");

    g_nServerPort = nPort;
    CListenerResult result{TimeServerState::Failed, -1};

    std::promise<int> started;
    std::future<int> outcome = started.get_future();
    std::thread::id listenerThread;
    try {
        const std::lock_guard lock(m_mutex);
        m_threads.emplace_back(&CTimeServer::Serve, this, nPort, std::move(started));
        listenerThread = m_threads.back().get_id();
    } catch (const std::system_error&) {
        // No thread: reported below like any listener that cannot start.
    }

    log.AddTimedLine(LogKind::Step, platform::Format(kServerLine.c_str(), nPort), kLogBlue);

    // The client connects only once the listener listens or has given up.
    const bool reported = outcome.wait_for(kListenerStartWait) == std::future_status::ready;
    if (reported) {
        try {
            result.error = outcome.get();
        } catch (const std::future_error&) {
        }
    }
    // A listener that could not listen ends as it reports: its thread is joined
    // now, not at Stop(), so that tests on a held port do not pile up ended
    // threads (and their stacks) for the owner's whole life. One that has not
    // reported yet may still come to listen, and stays for Stop().
    if (reported && result.error != 0 && listenerThread != std::thread::id()) {
        std::thread ended;
        {
            const std::lock_guard lock(m_mutex);
            const auto it = std::find_if(m_threads.begin(), m_threads.end(),
                                         [&](const std::thread& t) { return t.get_id() == listenerThread; });
            // A Stop() meanwhile has taken it over and joins it itself.
            if (it != m_threads.end()) {
                ended = std::move(*it);
                m_threads.erase(it);
            }
        }
        if (ended.joinable())
            ended.join();
    }

    const auto port = static_cast<std::uint16_t>(nPort);
    if (result.error == 0 || (result.error == EADDRINUSE && Holds(port))) {
        result = {TimeServerState::Listening, 0};
    } else if (result.error == EADDRINUSE) {
        result.state = TimeServerState::PortTaken;
        log.AddTimedLine(LogKind::Warning, platform::Format(kPortInUse.c_str(), nPort), kLogRed);
    } else if (result.error == EACCES) {
        log.AddTimedLine(LogKind::Error, platform::Format(kNeedsAdministrator.c_str(), nPort), kLogRed);
    } else if (result.error > 0) {
        log.AddTimedLine(LogKind::Error, platform::Format(kCannotListen.c_str(), nPort, result.error), kLogRed);
    } else {
        log.AddTimedLine(LogKind::Error, platform::Format(kNoListener.c_str(), nPort), kLogRed);
    }
    return result;
}
