// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Service.h"

#include <chrono>
#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

namespace platform {

// The BSD socket calls of the port-mapping test, on POSIX sockets. A call that
// fails returns -1 and leaves its error number in LastError() (the calling
// thread's errno, so each thread sees its own).
class ISocketLayer {
public:
    virtual ~ISocketLayer() = default;

    virtual int Socket(int family, int type, int protocol) = 0;
    virtual int Bind(int fd, const sockaddr* address, socklen_t length) = 0;
    virtual int Listen(int fd, int backlog) = 0;
    virtual int Accept(int fd, sockaddr* address, socklen_t* length) = 0;
    // Blocks until the connection is made, refused, or `giveUp` has passed
    // (ETIMEDOUT). The unspecified address 0.0.0.0 cannot be reached
    // (EADDRNOTAVAIL), as on the desktop platform the program comes from.
    virtual int Connect(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds giveUp) = 0;
    // Never raises SIGPIPE.
    virtual ssize_t Send(int fd, const void* data, size_t length, int flags) = 0;
    virtual ssize_t Recv(int fd, void* buffer, size_t length, int flags) = 0;
    // 1 when the socket is readable (data, end of stream or a pending error),
    // 0 when the time-out ran out, -1 on failure.
    virtual int WaitReadable(int fd, const timeval& timeout) = 0;
    virtual int Close(int fd) = 0;
    // shutdown(2): on a listening socket it wakes a thread blocked in Accept,
    // which then fails with EINVAL.
    virtual int Shutdown(int fd, int how) = 0;
    // SO_REUSEADDR, so that a listener can start while earlier connections of its
    // port wait in TIME_WAIT.
    virtual int SetReuseAddress(int fd) = 0;

    // inet_addr: network-order address, INADDR_NONE when the text is no address.
    virtual in_addr_t InetAddr(const char* text) = 0;
    // The first IPv4 address of a host name, in network order. False when the
    // name does not resolve; LastError() then holds the resolver's error
    // (getaddrinfo's negative EAI_ code, or errno for a system failure).
    virtual bool ResolveIPv4(const char* host, in_addr_t& address) = 0;

    virtual int LastError() = 0;
    // The C library's text for an error number of this layer; null when it has none.
    virtual const char* ErrorText(int error) = 0;
};

inline ISocketLayer& Sockets() { return Service<ISocketLayer>::Get(); }

}  // namespace platform
