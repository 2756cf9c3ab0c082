// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Plain POSIX sockets on 127.0.0.1 for tests, independent of the program's own
// socket layer. Every wait is bounded.
namespace testing_support {

// An owned descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_fd = other.Release();
        }
        return *this;
    }
    int Get() const { return m_fd; }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset();

private:
    int m_fd = -1;
};

// A TCP port on loopback that nothing listens on right now.
std::uint16_t FreeLoopbackPort();

// A TCP socket bound to 127.0.0.1:port (0: any free port), listening when asked;
// an invalid Fd when the port cannot be bound.
Fd BoundLoopbackSocket(std::uint16_t port, bool listen, int backlog = 5, bool reuseAddress = false);

std::uint16_t LocalPort(int fd);

// A blocking client connected to 127.0.0.1:port; an invalid Fd when refused.
Fd ConnectLoopback(std::uint16_t port);

// Everything the peer sends until it closes or `limit` passes. `closed` tells
// which of the two ended it.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed = nullptr);

// Closes with a reset instead of an orderly end (SO_LINGER with zero time).
void CloseWithReset(Fd& fd);

}  // namespace testing_support
