// SPDX-License-Identifier: MIT
#pragma once

#include "reference_time.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace bench {

// The port that a bound socket was given.
inline std::uint16_t PortOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// A loopback port that nothing listens on now: bound once and let go.
inline std::uint16_t FreePort()
{
    const int fd = reference_listen(0);
    if (fd < 0)
        return 0;
    const std::uint16_t port = PortOf(fd);
    close(fd);
    return port;
}

// The minimal C time-reply server (reference_serve) on a free loopback port, on
// a thread of its own from construction on. The destructor shuts the listening
// socket down, which ends the serving loop, and joins the thread, on every way
// out of the benchmark.
class CReferenceServer {
public:
    CReferenceServer() : m_listener(reference_listen(0))
    {
        if (m_listener >= 0) {
            m_port = PortOf(m_listener);
            try {
                m_thread = std::thread(reference_serve, m_listener);
            } catch (const std::system_error&) {
                // No thread: Serving() says so.
            }
        }
    }
    ~CReferenceServer()
    {
        if (m_thread.joinable()) {
            shutdown(m_listener, SHUT_RDWR);
            m_thread.join();
        }
        if (m_listener >= 0)
            close(m_listener);
    }
    CReferenceServer(const CReferenceServer&) = delete;
    CReferenceServer& operator=(const CReferenceServer&) = delete;

    // False when the socket could not listen (no thread was started then).
    bool Serving() const { return m_thread.joinable() && m_port != 0; }
    std::uint16_t Port() const { return m_port; }

private:
    int m_listener;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

}  // namespace bench
