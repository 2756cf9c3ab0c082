// SPDX-License-Identifier: MIT
#include "server/SocketActivation.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>

namespace server {

namespace {

// systemd passes its sockets from this descriptor on (SD_LISTEN_FDS_START).
constexpr int kFirstDescriptor = 3;

// Reads a whole, non-negative decimal number. A missing or empty variable, trailing text or a
// negative value gives nullopt.
std::optional<long> Number(const char* text)
{
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    long value = 0;
    const char* end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, value);
    if (error != std::errc() || last != end || value < 0)
        return std::nullopt;
    return value;
}

std::string Describe(int fd, const std::string& what)
{
    return "the socket passed as descriptor " + std::to_string(fd) + ' ' + what;
}

}  // namespace

InheritedSockets TakeInheritedSockets(pid_t self)
{
    InheritedSockets taken;
    const std::optional<long> pid = Number(std::getenv("LISTEN_PID"));
    const char* countText = std::getenv("LISTEN_FDS");
    const std::optional<long> count = Number(countText);
    // When LISTEN_PID is missing or names another process, nothing was passed to this one. The
    // result is then ok and empty, and the variables are left in place.
    if (!pid || *pid != self)
        return taken;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // By this point the variables are already removed, even if the count is then refused. A count
    // above 1024 is refused as well.
    if (!count || *count > 1024) {
        taken.ok = false;
        taken.error = "LISTEN_FDS is not a number of sockets: \"" + std::string(countText ? countText : "") + '"';
        return taken;
    }
    // The sockets occupy consecutive descriptors starting at 3, so LISTEN_FDS=2 means descriptors
    // 3 and 4.
    for (int fd = kFirstDescriptor; fd < kFirstDescriptor + *count; ++fd) {
        // On any failure the sockets gathered so far are dropped. The caller gets either every
        // socket or none, with the error naming the descriptor.
        const auto fail = [&](const std::string& what) {
            taken.ok = false;
            taken.error = Describe(fd, what);
            taken.listen.clear();
            return taken;
        };
        struct stat status{};
        if (::fstat(fd, &status) != 0)
            return fail(std::string("cannot be read: ") + std::strerror(errno));
        if (!S_ISSOCK(status.st_mode))
            return fail("is not a socket");
        int type = 0;
        int listening = 0;
        socklen_t size = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
            return fail("is not a stream socket (ListenStream=)");
        size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0)
            return fail("is not listening");
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return fail(std::string("has no address: ") + std::strerror(errno));
        const std::optional<CIpAddress> ip = CIpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&address), length);
        if (!ip)
            return fail("is neither IPv4 nor IPv6");
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ListenAddress listen;
        listen.address = *ip;
        // The port is read from the sockaddr_in6 or sockaddr_in that getsockname filled, chosen by
        // its family. ntohs turns it from network to host byte order.
        listen.port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        // A socket number of 0 or more marks an inherited socket; main logs such listeners as
        // passed by systemd.
        listen.socket = fd;
        taken.listen.push_back(listen);
    }
    return taken;
}

}  // namespace server
