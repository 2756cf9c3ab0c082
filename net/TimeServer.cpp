#include "net/TimeServer.h"

#include "app/MainDlg.h"
#include "net/StreamSocket.h"
#include "net/TimeReply.h"
#include "net/TimeServerPorts.h"
#include "net/WSocketException.h"
#include "platform/Clock.h"
#include "platform/Codepage.h"
#include "platform/Startup.h"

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
    platform::IStartup& startup = platform::Startup();
    if (!startup.ThreadFrameworkInit() || !startup.SocketInit()) {
        started.set_value(-1);
        return 0;
    }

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

void CMainDlg::StartTimeServer()
{
    static const std::string kServerLine = platform::Cp950("正在開啟Server通訊端，通訊埠 %d");
    static const std::string kPortInUse = platform::Cp950("通訊埠 %d 已被其他程式使用，測試結果可能不正確");

    g_nServerPort = m_nPort;
    const int nPort = m_nPort;
    if (!m_pTimeServers)
        m_pTimeServers = std::make_shared<CTimeServerPorts>();

    std::promise<int> started;
    std::future<int> outcome = started.get_future();
    try {
        std::thread(TimeServerThreadProc, nPort, std::move(started), m_pTimeServers).detach();
    } catch (const std::system_error&) {
        // No thread: the test then fails on its own, as with any listener that cannot start.
    }

    AddTimedLine(platform::Format(kServerLine.c_str(), nPort), 0, 0, 255);

    // The client connects only once the listener listens or has given up.
    if (outcome.wait_for(kListenerStartWait) != std::future_status::ready)
        return;
    int error = 0;
    try {
        error = outcome.get();
    } catch (const std::future_error&) {
        return;
    }
    if (error == EADDRINUSE && !m_pTimeServers->Holds(static_cast<std::uint16_t>(nPort)))
        AddTimedLine(platform::Format(kPortInUse.c_str(), nPort), 255, 0, 0);
}
