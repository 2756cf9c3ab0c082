// SPDX-License-Identifier: MIT
#include "support/LoopbackSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

// Can run any number of times: after the first call the descriptor is -1, so later calls,
// including the destructor's and move assignment's, close nothing.
void Fd::Reset()
{
    if (m_fd != -1)
        ::close(m_fd);
    m_fd = -1;
}

namespace {

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// Reads back the port the kernel gave, as after binding to port 0; returns 0 when getsockname
// fails.
std::uint16_t LocalPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == -1)
        return 0;
    return ntohs(address.sin_port);
}

Fd BoundLoopbackSocket(std::uint16_t port, bool listen, int backlog, bool reuseAddress)
{
    // If socket() fails the Fd holds -1, bind below then fails, and the caller gets an invalid Fd.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (reuseAddress)
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = Loopback(port);
    // On either early return the local fd is destroyed and closes the socket, so a failed bind or
    // listen leaves no open descriptor.
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1)
        return Fd();
    if (listen && ::listen(fd.Get(), backlog) == -1)
        return Fd();
    return fd;
}

// Port 0 lets the kernel pick a free port; the socket is closed on return, so nothing stays bound
// to the port that is handed back.
std::uint16_t FreeLoopbackPort()
{
    const Fd fd = BoundLoopbackSocket(0, false);
    return fd.Get() == -1 ? 0 : LocalPort(fd.Get());
}

Fd ConnectLoopback(std::uint16_t port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1)
        return Fd();
    return fd;
}

// Ends when the deadline passes, poll times out or fails, or recv returns 0 or an error; only recv
// returning 0, an orderly close, sets *closed to true. Each poll gets only the time still left, so
// a limit of 0 returns an empty string at once.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    std::string data;
    if (closed)
        *closed = false;
    for (;;) {
        // The cast truncates to whole milliseconds, so less than 1 ms left counts as none and ends
        // the loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return data;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return data;
        char buffer[256];
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received <= 0) {
            if (closed)
                *closed = received == 0;
            return data;
        }
        data.append(buffer, static_cast<size_t>(received));
    }
}

void CloseWithReset(Fd& fd)
{
    // A linger time of zero makes the close below send a reset and drop unsent data instead of
    // ending with a FIN.
    const linger immediate{1, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
    fd.Reset();
}

}  // namespace testing_support
