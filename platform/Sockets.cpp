// SPDX-License-Identifier: MIT
#include "platform/Sockets.h"

#include "platform/Cancellation.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

timespec ToTimespec(Clock::duration left)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

// Waits for `events` on one descriptor until `deadline`; a signal does not cut
// the wait short. Returns poll's revents, 0 at the deadline, -1 on failure.
int PollUntil(int fd, short events, Clock::time_point deadline)
{
    // In slices, so that a cancelled run stops waiting (ECANCELED).
    for (;;) {
        if (CancelRequested()) {
            errno = ECANCELED;
            return -1;
        }
        const Clock::duration left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const Clock::duration slice = std::min<Clock::duration>(left, kCancelSlice);
        pollfd entry{fd, events, 0};
        const timespec wait = ToTimespec(slice);
        const int ready = ppoll(&entry, 1, &wait, nullptr);
        if (ready > 0)
            return entry.revents;
        if (ready == 0 && slice == left)
            return 0;
        if (ready < 0 && errno != EINTR)
            return -1;
    }
}

class CPosixSocketLayer final : public ISocketLayer {
public:
    int Socket(int family, int type, int protocol) override { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

    int Bind(int fd, const sockaddr* address, socklen_t length) override { return ::bind(fd, address, length); }

    int Listen(int fd, int backlog) override { return ::listen(fd, backlog); }

    int Accept(int fd, sockaddr* address, socklen_t* length) override
    {
        int result;
        do
            result = ::accept4(fd, address, length, SOCK_CLOEXEC);
        while (result == -1 && errno == EINTR);
        return result;
    }

    int Connect(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds giveUp) override
    {
        // Linux connects 0.0.0.0 to this computer itself; the desktop platform
        // refuses it, and a test of a public address that was never found must
        // not reach the local listener.
        if (address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
            if (ipv4->sin_addr.s_addr == htonl(INADDR_ANY)) {
                errno = EADDRNOTAVAIL;
                return -1;
            }
        }

        // Linux alone retries an unanswered SYN for over two minutes; the
        // connection is made without blocking and given up at `giveUp`.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
            return -1;
        const int result = ConnectNonBlocking(fd, address, length, Clock::now() + giveUp);
        const int error = errno;
        ::fcntl(fd, F_SETFL, flags);
        errno = error;
        return result;
    }

    ssize_t Send(int fd, const void* data, size_t length, int flags) override
    {
        ssize_t result;
        do
            result = ::send(fd, data, length, flags | MSG_NOSIGNAL);
        while (result == -1 && errno == EINTR);
        return result;
    }

    ssize_t Recv(int fd, void* buffer, size_t length, int flags) override
    {
        ssize_t result;
        do
            result = ::recv(fd, buffer, length, flags);
        while (result == -1 && errno == EINTR);
        return result;
    }

    int WaitReadable(int fd, const timeval& timeout) override
    {
        if (timeout.tv_sec < 0 || timeout.tv_usec < 0) {
            errno = EINVAL;
            return -1;
        }
        const auto wait = std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec);
        // poll rather than select: a descriptor above FD_SETSIZE must not
        // overrun the set. An error or hang-up counts as readable, as in select.
        const int revents = PollUntil(fd, POLLIN, Clock::now() + wait);
        if (revents < 0)
            return -1;
        if (revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        return revents != 0 ? 1 : 0;
    }

    int Close(int fd) override { return ::close(fd); }

    int Shutdown(int fd, int how) override { return ::shutdown(fd, how); }

    int SetReuseAddress(int fd) override
    {
        const int on = 1;
        return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }

    in_addr_t InetAddr(const char* text) override { return ::inet_addr(text); }

    bool ResolveIPv4(const char* host, in_addr_t& address) override
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int status = ::getaddrinfo(host, nullptr, &hints, &found);
        if (status != 0) {
            // errno carries the resolver's negative EAI_ code, out of errno's own range.
            if (status != EAI_SYSTEM)
                errno = status;
            return false;
        }
        address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
        ::freeaddrinfo(found);
        return true;
    }

    int LastError() override { return errno; }

    const char* ErrorText(int error) override
    {
        if (error < 0)
            return ::gai_strerror(error);
        return ::strerrordesc_np(error);
    }

private:
    static int ConnectNonBlocking(int fd, const sockaddr* address, socklen_t length, Clock::time_point deadline)
    {
        if (::connect(fd, address, length) == 0)
            return 0;
        if (errno != EINPROGRESS && errno != EINTR)
            return -1;
        const int revents = PollUntil(fd, POLLOUT, deadline);
        if (revents < 0)
            return -1;
        if (revents == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == -1)
            return -1;
        if (error != 0) {
            errno = error;
            return -1;
        }
        return 0;
    }
};

}  // namespace

template <>
ISocketLayer& Service<ISocketLayer>::Real()
{
    static CPosixSocketLayer* const real = new CPosixSocketLayer;
    return *real;
}

}  // namespace platform
