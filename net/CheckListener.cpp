// SPDX-License-Identifier: MIT
#include "net/CheckListener.h"

#include "net/StreamSocket.h"
#include "net/WSocketException.h"
#include "platform/Sockets.h"

#include <array>
#include <chrono>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>

namespace {

constexpr int kBacklog = 8;
// How often the serving thread looks at the stop flag while nothing arrives.
constexpr unsigned int kStopSliceMs = 50;

}  // namespace

CCheckListener::~CCheckListener()
{
    Stop();
}

int CCheckListener::Start(int nPort, bool bDatagram, const std::string& greeting)
{
    Stop();
    m_greeting = greeting;
    m_bDatagram = bDatagram;
    m_bStop = false;
    m_nReached = 0;
    m_bGreeting = false;

    auto listener = std::make_unique<CStreamSocket>();
    try {
        listener->Create(bDatagram);
        // Over UDP the option would let two programs share the port, and the
        // datagrams would go to either.
        if (!bDatagram)
            listener->SetReuseAddress();
        listener->Bind(nPort);
        if (!bDatagram)
            listener->Listen(kBacklog);
    } catch (const CWSocketException& e) {
        return e.m_nError;
    }
    // The thread owns the socket from here on.
    const int socket = listener->m_hSocket;
    listener->m_hSocket = -1;
    {
        const std::lock_guard lock(m_mutex);
        m_nSocket = socket;
    }
    try {
        m_thread = std::thread(&CCheckListener::Serve, this, socket);
    } catch (const std::system_error& e) {
        const std::lock_guard lock(m_mutex);
        m_nSocket = -1;
        CStreamSocket closing;
        closing.Attach(socket);
        return e.code().value() > 0 ? e.code().value() : EAGAIN;
    }
    return 0;
}

void CCheckListener::Stop()
{
    m_bStop = true;
    {
        // An accept that blocks after all (the connection went away between the
        // wait and the accept) wakes with EINVAL.
        const std::lock_guard lock(m_mutex);
        if (m_nSocket >= 0)
            platform::Sockets().Shutdown(m_nSocket, SHUT_RDWR);
    }
    if (m_thread.joinable())
        m_thread.join();
}

bool CCheckListener::WaitForGreeting(unsigned int waitMs)
{
    std::unique_lock lock(m_mutex);
    return m_greetingCame.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return m_bGreeting.load(); });
}

void CCheckListener::Serve(int socket)
{
    CStreamSocket listener;
    listener.Attach(socket);
    std::array<char, 1024> datagram{};
    while (!m_bStop) {
        try {
            if (!listener.IsReadable(kStopSliceMs))
                continue;
            if (m_bDatagram) {
                const int received = listener.Receive(datagram.data(), static_cast<int>(datagram.size()), 0);
                ++m_nReached;
                if (std::string_view(datagram.data(), static_cast<size_t>(received)) == m_greeting) {
                    {
                        const std::lock_guard lock(m_mutex);
                        m_bGreeting = true;
                    }
                    m_greetingCame.notify_all();
                }
                continue;
            }
            CStreamSocket connection;
            listener.Accept(connection);
            // Counted before the greeting goes out, so that the count is in
            // place by the time the service answers.
            ++m_nReached;
            // The line is small enough for the socket's buffer: one send, then
            // the connection closes and the line goes out before the end of stream.
            connection.Send(m_greeting.data(), static_cast<int>(m_greeting.size()), 0);
        } catch (const CWSocketException&) {
            // A connection that failed or went away; the next one is served.
        }
    }
    // Closed under the lock, so that Stop() never shuts down a number that
    // another socket has taken over.
    const std::lock_guard lock(m_mutex);
    listener.Close();
    m_nSocket = -1;
}
