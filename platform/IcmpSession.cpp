// SPDX-License-Identifier: MIT
#include "platform/IcmpSession.h"

#include "platform/Cancellation.h"

#include "platform/IcmpPacket.h"

#include <algorithm>

#include <arpa/inet.h>
#include <cerrno>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// UDP probes go to high ports that nobody listens on, one port per request, as
// traceroute's probes do.
constexpr std::uint16_t kUdpBasePort = 33434;
constexpr std::size_t kReceiveBufferSize = 65536;
constexpr std::size_t kControlSize = 512;

bool SetInt(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

std::uint16_t UdpPort(std::uint16_t sequence)
{
    return static_cast<std::uint16_t>(kUdpBasePort + (sequence & 0xFF));
}

}  // namespace

const char* MethodName(CIcmpSession::Method method)
{
    switch (method) {
    case CIcmpSession::Method::DatagramIcmp: return "datagram";
    case CIcmpSession::Method::RawIcmp: return "raw";
    case CIcmpSession::Method::UdpProbe: return "udp";
    }
    return "?";
}

CIcmpSession::CIcmpSession(int fd, Method method)
    : m_fd(fd), m_method(method), m_id(static_cast<std::uint16_t>(std::random_device{}())),
      m_buffer(kReceiveBufferSize)
{
}

CIcmpSession::~CIcmpSession()
{
    close(m_fd);
}

// Three ways to an answer, tried in this order:
// 1. Datagram ICMP socket (SOCK_DGRAM, IPPROTO_ICMP): no privilege, the kernel
//    picks the echo id and hands this socket only replies to it; ICMP errors come
//    on the error queue (IP_RECVERR). socket() fails with
//      EACCES          the caller's group lies outside net.ipv4.ping_group_range,
//                      which stock Debian 12 and every new namespace leave at "1 0";
//      EPROTONOSUPPORT / ESOCKTNOSUPPORT  a kernel without ping sockets.
// 2. Raw ICMP socket (SOCK_RAW, IPPROTO_ICMP): sees every ICMP packet of the host,
//    so answers are matched by id, sequence and destination. socket() fails with
//      EPERM           without CAP_NET_RAW (an ordinary user);
//      EACCES          a security module refuses raw sockets.
// 3. UDP probes (SOCK_DGRAM, IPPROTO_UDP) to a new high port per request, with
//    IP_RECVERR: routers' time exceeded and the destination's port unreachable
//    arrive on the error queue, as tracepath reads them. Always allowed.
// Whatever errno a method fails with, the next one is tried; when the last fails
// too (EMFILE, ENFILE, ENOBUFS), there is no session.
std::unique_ptr<CIcmpSession> CIcmpSession::Open()
{
    for (Method method : {Method::DatagramIcmp, Method::RawIcmp, Method::UdpProbe}) {
        if (std::unique_ptr<CIcmpSession> session = Open(method))
            return session;
    }
    return nullptr;
}

std::unique_ptr<CIcmpSession> CIcmpSession::Open(Method method)
{
    const int protocol = method == Method::UdpProbe ? IPPROTO_UDP : IPPROTO_ICMP;
    const int type = method == Method::RawIcmp ? SOCK_RAW : SOCK_DGRAM;
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<CIcmpSession> session(new CIcmpSession(fd, method));
    bool ok = true;
    if (method == Method::RawIcmp) {
        // Only answers and errors; not the echo requests of other programs.
        icmp_filter filter{};
        filter.data = ~((1U << icmp::kEchoReply) | (1U << icmp::kDestUnreachable) | (1U << icmp::kSourceQuench) |
                        (1U << icmp::kTimeExceeded) | (1U << icmp::kParameterProblem));
        ok = setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) == 0;
    } else {
        ok = SetInt(fd, SOL_IP, IP_RECVERR, 1) && SetInt(fd, SOL_IP, IP_RECVTTL, 1);
    }
    if (!ok)
        return nullptr;
    return session;
}

std::optional<CIcmpSession::Answer> CIcmpSession::Echo(std::uint32_t destination,
                                                       std::span<const std::uint8_t> payload, std::uint8_t ttl,
                                                       std::chrono::milliseconds timeout)
{
    // The limited broadcast address (also what an unresolved name turns into) is
    // never a destination.
    if (destination == INADDR_BROADCAST)
        return std::nullopt;
    ++m_sequence;
    DrainErrorQueue();
    const Clock::time_point sent = Clock::now();
    if (!Send(destination, payload, ttl))
        return std::nullopt;
    const Clock::time_point deadline = sent + timeout;

    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || CancelRequested())
            return std::nullopt;
        pollfd pfd{m_fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(std::min(left, kCancelSlice).count()));
        if (ready < 0 && errno != EINTR)
            return std::nullopt;
        if (ready <= 0)
            continue;
        std::optional<Answer> answer;
        if (pfd.revents & POLLERR) {
            if (m_method != Method::RawIcmp)
                answer = ReceiveError(destination);
            // A hard ICMP error also leaves a pending socket error, which would
            // keep poll() reporting at once until it is read.
            if (!answer)
                ClearPendingError();
        }
        if (!answer && (pfd.revents & POLLIN))
            answer = ReceiveNormal(destination);
        if (answer) {
            answer->roundTrip = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
            return answer;
        }
    }
}

bool CIcmpSession::Send(std::uint32_t destination, std::span<const std::uint8_t> payload, std::uint8_t ttl)
{
    if (!SetInt(m_fd, SOL_IP, IP_TTL, ttl == 0 ? 128 : ttl))
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = destination;
    ssize_t sent;
    if (m_method == Method::UdpProbe) {
        to.sin_port = htons(UdpPort(m_sequence));
        sent = sendto(m_fd, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                      sizeof to);
    } else {
        const std::vector<std::uint8_t> request = icmp::BuildEchoRequest(m_id, m_sequence, payload);
        sent = sendto(m_fd, request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                      sizeof to);
    }
    return sent >= 0;
}

std::optional<CIcmpSession::Answer> CIcmpSession::ReceiveNormal(std::uint32_t destination)
{
    sockaddr_in from{};
    alignas(cmsghdr) std::uint8_t control[kControlSize];
    iovec iov{m_buffer.data(), m_buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t size = recvmsg(m_fd, &msg, MSG_DONTWAIT);
    if (size < 0 || (msg.msg_flags & MSG_TRUNC))
        return std::nullopt;

    const icmp::Bytes bytes(m_buffer.data(), static_cast<std::size_t>(size));
    icmp::ProbeKey key{destination, m_id, m_sequence, UdpPort(m_sequence)};
    std::optional<icmp::ProbeAnswer> match;
    std::uint8_t ttl = 0;
    switch (m_method) {
    case Method::RawIcmp:
        match = icmp::MatchRawPacket(bytes, key);
        break;
    case Method::DatagramIcmp:
        match = icmp::MatchDatagramReply(bytes, from.sin_addr.s_addr, key);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_TTL)
                ttl = static_cast<std::uint8_t>(*reinterpret_cast<const int*>(CMSG_DATA(c)));
        }
        break;
    case Method::UdpProbe:
        // Nobody is meant to send data to a probe socket.
        break;
    }
    if (!match)
        return std::nullopt;
    Answer answer{match->address, match->status, {}, match->ttl ? match->ttl : ttl,
                  std::vector<std::uint8_t>(match->data.begin(), match->data.end())};
    return answer;
}

std::optional<CIcmpSession::Answer> CIcmpSession::ReceiveError(std::uint32_t destination)
{
    sockaddr_in original{};
    alignas(cmsghdr) std::uint8_t control[kControlSize];
    iovec iov{m_buffer.data(), m_buffer.size()};
    msghdr msg{};
    msg.msg_name = &original;
    msg.msg_namelen = sizeof original;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t size = recvmsg(m_fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (size < 0)
        return std::nullopt;
    const icmp::ProbeKey key{destination, m_id, m_sequence, UdpPort(m_sequence)};
    const icmp::ProbeKind kind =
        m_method == Method::UdpProbe ? icmp::ProbeKind::Udp : icmp::ProbeKind::DatagramIcmp;
    const std::optional<icmp::ProbeAnswer> match = icmp::MatchErrorQueue(
        kind, icmp::Bytes(control, msg.msg_controllen),
        icmp::Bytes(reinterpret_cast<const std::uint8_t*>(&original), msg.msg_namelen),
        icmp::Bytes(m_buffer.data(), static_cast<std::size_t>(size)), key);
    if (!match)
        return std::nullopt;
    return Answer{match->address, match->status, {}, match->ttl, {}};
}

void CIcmpSession::ClearPendingError()
{
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size);
}

// Errors that came after an earlier request's wait had ended, and the pending
// socket error that they leave, which would otherwise fail the next send.
void CIcmpSession::DrainErrorQueue()
{
    ClearPendingError();
    if (m_method == Method::RawIcmp)
        return;
    alignas(cmsghdr) std::uint8_t control[kControlSize];
    for (;;) {
        iovec iov{m_buffer.data(), m_buffer.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(m_fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            return;
    }
}

}  // namespace platform
