// SPDX-License-Identifier: MIT
#include "platform/Ipv6Addresses.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

// inet_ntop writes into a zero-filled buffer of INET6_ADDRSTRLEN bytes, which holds any IPv6 text
// form; if the call fails, the buffer stays empty and an empty string is returned.
std::string Ipv6Text(const Ipv6& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

// inet_pton returns 1 only for valid IPv6 text, so both invalid text (0) and an error (-1) give
// nullopt; the caller never sees a partly filled address.
std::optional<Ipv6> ParseIpv6Text(const std::string& text)
{
    Ipv6 address{};
    if (inet_pton(AF_INET6, text.c_str(), address.data()) != 1)
        return std::nullopt;
    return address;
}

namespace {

// Netlink headers and attributes are read by copying: a datagram from outside
// promises no alignment.
template <class T>
T ReadAt(const std::uint8_t* data)
{
    // T must be trivially copyable, and the caller must already have checked that sizeof(T) bytes
    // lie at `data`; the copy itself checks nothing.
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// Rounds up to the 4-byte boundary that netlink messages and attributes use; for example 17
// becomes 20, and 16 stays 16.
constexpr std::size_t Align(std::size_t length) { return (length + 3u) & ~std::size_t{3}; }

// Pads with zeros after each piece so the next piece starts aligned; a 16-byte nlmsghdr followed
// by an 8-byte ifaddrmsg gives 24 bytes with no padding, while a 5-byte piece would grow to 8.
void AppendBytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
    out.resize(Align(out.size()), 0);
}

// Must run after the last append, because it writes the whole size, padding included, into
// nlmsg_len; the message must already hold at least a full header.
void SetMessageLength(std::vector<std::uint8_t>& message)
{
    const auto length = static_cast<std::uint32_t>(message.size());
    std::memcpy(message.data() + offsetof(nlmsghdr, nlmsg_len), &length, sizeof length);
}

// The negation is done in long long so that INT_MIN does not overflow; codes of 4096 and above are
// not passed to strerror. For example, -13 gives code 13, and its text is followed by " (13)".
std::string KernelError(int negativeErrno)
{
    // Any negative number may come, INT_MIN too.
    const long long code = -static_cast<long long>(negativeErrno);
    const std::string text = code < 4096 ? std::strerror(static_cast<int>(code)) : "unknown error";
    return "the kernel refused the request: " + text + " (" + std::to_string(code) + ")";
}

// One attribute of a message: its type and payload.
struct Attribute {
    std::uint16_t type = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Walks the attributes in [data, data + size); false (with `error`) when one's
// length is shorter than its header or runs past the message.
template <class Visit>
bool ForEachAttribute(const std::uint8_t* data, std::size_t size, std::string& error, Visit visit)
{
    // offset never passes size, because each step is clamped to what remains; this lets a last
    // attribute end without its padding. The type is masked with NLA_TYPE_MASK, which drops the
    // nested and byte-order flag bits. Leftover bytes too few for a header fail the check after
    // the loop: with size 10 and one attribute of length 8, offset stops at 8 and 2 bytes remain.
    // An empty range returns true. The visitor writes into the same `error` string, as `why`.
    std::size_t offset = 0;
    while (size - offset >= sizeof(rtattr)) {
        const auto header = ReadAt<rtattr>(data + offset);
        if (header.rta_len < sizeof(rtattr) || header.rta_len > size - offset) {
            error = "an attribute's length (" + std::to_string(header.rta_len) + ") does not fit its message";
            return false;
        }
        Attribute attribute;
        attribute.type = static_cast<std::uint16_t>(header.rta_type & NLA_TYPE_MASK);
        attribute.data = data + offset + sizeof(rtattr);
        attribute.size = header.rta_len - sizeof(rtattr);
        if (!visit(attribute, error))
            return false;
        offset += std::min(Align(header.rta_len), size - offset);
    }
    if (offset != size) {
        error = "a message ends inside an attribute header";
        return false;
    }
    return true;
}

// Accepts only an exact size, with no truncation and no padding; for example an IPv6 attribute
// must be exactly 16 bytes.
bool ReadFixed(const Attribute& attribute, void* out, std::size_t size, const char* name, std::string& error)
{
    if (attribute.size != size) {
        error = std::string("the attribute ") + name + " has " + std::to_string(attribute.size) + " bytes, not " +
                std::to_string(size);
        return false;
    }
    std::memcpy(out, attribute.data, size);
    return true;
}

// Reads one RTM_NEWADDR payload; false (with `error`) when it is malformed.
// `skip` is set for an address of another family.
bool ReadAddressMessage(const std::uint8_t* data, std::size_t size, Ipv6AddressEntry& entry, bool& skip,
                        std::string& error)
{
    if (size < sizeof(ifaddrmsg)) {
        error = "an address message is shorter than its header";
        return false;
    }
    const auto header = ReadAt<ifaddrmsg>(data);
    // A message of another family returns true at once and leaves `entry` untouched; the caller
    // then drops it.
    skip = header.ifa_family != AF_INET6;
    if (skip)
        return true;
    entry.prefixLength = header.ifa_prefixlen;
    entry.scope = header.ifa_scope;
    entry.flags = header.ifa_flags;
    entry.interfaceIndex = header.ifa_index;
    // A prefix longer than 128 bits cannot exist for IPv6, so the message is treated as malformed.
    if (entry.prefixLength > 128) {
        error = "an address message has a prefix length of " + std::to_string(entry.prefixLength);
        return false;
    }

    std::optional<Ipv6> address, local;
    // Attributes start at the aligned end of ifaddrmsg; the min keeps the size from wrapping below
    // zero when the payload is shorter than that aligned header. If an attribute repeats, its last
    // copy wins.
    const bool read = ForEachAttribute(
        data + NLMSG_ALIGN(sizeof(ifaddrmsg)), size - std::min(size, NLMSG_ALIGN(sizeof(ifaddrmsg))), error,
        [&](const Attribute& attribute, std::string& why) {
            Ipv6 value{};
            switch (attribute.type) {
            case IFA_ADDRESS:
                if (!ReadFixed(attribute, value.data(), value.size(), "IFA_ADDRESS", why))
                    return false;
                address = value;
                return true;
            case IFA_LOCAL:
                if (!ReadFixed(attribute, value.data(), value.size(), "IFA_LOCAL", why))
                    return false;
                local = value;
                return true;
            case IFA_FLAGS:
                // The 32-bit flags replace the 8 bits of the header.
                return ReadFixed(attribute, &entry.flags, sizeof entry.flags, "IFA_FLAGS", why);
            case IFA_CACHEINFO: {
                // Only a shorter structure is refused; extra trailing bytes are allowed and
                // ignored.
                if (attribute.size < sizeof(ifa_cacheinfo)) {
                    why = "the attribute IFA_CACHEINFO is shorter than its structure";
                    return false;
                }
                const auto info = ReadAt<ifa_cacheinfo>(attribute.data);
                entry.preferredLifetime = info.ifa_prefered;
                entry.validLifetime = info.ifa_valid;
                return true;
            }
            case IFA_LABEL: {
                // A NUL-terminated name of at most IFNAMSIZ bytes.
                const auto* end = static_cast<const std::uint8_t*>(std::memchr(attribute.data, 0, attribute.size));
                // Refuses a label with no NUL, an empty one, or one whose name part is IFNAMSIZ
                // bytes or more; "eth0\0" gives end at offset 4 and the name "eth0".
                if (!end || end == attribute.data || end - attribute.data >= IFNAMSIZ) {
                    why = "the attribute IFA_LABEL is no interface name";
                    return false;
                }
                entry.interfaceName.assign(reinterpret_cast<const char*>(attribute.data),
                                           static_cast<std::size_t>(end - attribute.data));
                return true;
            }
            default:
                return true;
            }
        });
    // If a message carries both addresses, IFA_LOCAL is used; if it carries only IFA_ADDRESS, that
    // one is used. A message with neither is an error, not a skip.
    if (!read)
        return false;
    // On a point-to-point link IFA_ADDRESS is the peer's and IFA_LOCAL the own.
    if (local)
        entry.address = *local;
    else if (address)
        entry.address = *address;
    else {
        error = "an address message carries no address";
        return false;
    }
    return true;
}

// Reads one RTM_NEWROUTE payload into `route`.
bool ReadRouteMessage(const std::uint8_t* data, std::size_t size, Ipv6Route& route, std::string& error)
{
    if (size < sizeof(rtmsg)) {
        error = "a route message is shorter than its header";
        return false;
    }
    const auto header = ReadAt<rtmsg>(data);
    // The family is checked before any attribute is read. The route type is checked only after the
    // attributes are parsed, so a malformed attribute is reported before a non-unicast route.
    if (header.rtm_family != AF_INET6) {
        error = "the route answer is not of the IPv6 family";
        return false;
    }
    bool haveInterface = false;
    const bool read = ForEachAttribute(
        data + NLMSG_ALIGN(sizeof(rtmsg)), size - std::min(size, NLMSG_ALIGN(sizeof(rtmsg))), error,
        [&](const Attribute& attribute, std::string& why) {
            Ipv6 value{};
            switch (attribute.type) {
            case RTA_OIF:
                haveInterface = true;
                return ReadFixed(attribute, &route.interfaceIndex, sizeof route.interfaceIndex, "RTA_OIF", why);
            case RTA_PREFSRC:
                if (!ReadFixed(attribute, value.data(), value.size(), "RTA_PREFSRC", why))
                    return false;
                route.preferredSource = value;
                return true;
            case RTA_GATEWAY:
                if (!ReadFixed(attribute, value.data(), value.size(), "RTA_GATEWAY", why))
                    return false;
                route.gateway = value;
                return true;
            default:
                return true;
            }
        });
    if (!read)
        return false;
    // Only unicast and local routes count as reachable; any other type, such as an unreachable or
    // blackhole route, fails and shows its number.
    if (header.rtm_type != RTN_UNICAST && header.rtm_type != RTN_LOCAL) {
        error = "the destination is unreachable (route type " + std::to_string(header.rtm_type) + ")";
        return false;
    }
    // Both checks are needed: a missing RTA_OIF, and an RTA_OIF holding index 0, each leave no
    // interface to send from.
    if (!haveInterface || route.interfaceIndex == 0) {
        error = "the route names no output interface";
        return false;
    }
    return true;
}

// Takes `read` by value and returns it, so the message count gathered so far is kept next to the
// error.
NetlinkRead Fail(NetlinkRead read, std::string error)
{
    read.state = NetlinkRead::State::Failed;
    read.error = std::move(error);
    return read;
}

// Walks the messages of one datagram. `onMessage(type, payload, size, read)`
// handles the messages of the request's own types and returns false after
// setting a failure or completion in `read`.
template <class OnMessage>
NetlinkRead WalkMessages(const std::uint8_t* data, std::size_t size, std::uint32_t sequence, bool dump,
                         OnMessage onMessage)
{
    // Each message is counted before its sequence is checked. The offset moves past it before the
    // switch, so `continue` goes on to the next message. The walk sets no state when it runs out
    // of messages; Receive then asks for another datagram as long as the state is neither Done nor
    // Failed.
    NetlinkRead read;
    if (size == 0)
        return Fail(read, "an empty datagram");
    std::size_t offset = 0;
    while (offset < size) {
        if (size - offset < sizeof(nlmsghdr))
            return Fail(read, "a message header is cut short");
        const auto header = ReadAt<nlmsghdr>(data + offset);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset)
            return Fail(read, "a message's length (" + std::to_string(header.nlmsg_len) +
                                  ") does not fit the datagram");
        ++read.messages;
        if (header.nlmsg_seq != sequence)
            return Fail(read, "a message answers another request");
        if (header.nlmsg_flags & NLM_F_DUMP_INTR)
            return Fail(read, "the list changed while it was read");
        const std::uint8_t* payload = data + offset + sizeof(nlmsghdr);
        const std::size_t payloadSize = header.nlmsg_len - sizeof(nlmsghdr);
        offset += std::min(Align(header.nlmsg_len), size - offset);

        switch (header.nlmsg_type) {
        case NLMSG_NOOP:
            continue;
        case NLMSG_OVERRUN:
            return Fail(read, "the kernel's answer overran the socket");
        // An error message with code 0 is an acknowledgement. A dump may carry one and go on, but
        // a route request that gets only an acknowledgement has no route to read, so it fails.
        case NLMSG_ERROR: {
            if (payloadSize < sizeof(int))
                return Fail(read, "an error message is cut short");
            const int code = ReadAt<int>(payload);
            if (code < 0)
                return Fail(read, KernelError(code));
            if (code > 0)
                return Fail(read, "an error message with a positive code");
            if (dump)
                continue;  // an acknowledgement
            return Fail(read, "the kernel acknowledged the request without an answer");
        }
        // NLMSG_DONE ends a dump and may carry a negative error code; for a single route request
        // it is unexpected and fails.
        case NLMSG_DONE: {
            if (!dump)
                return Fail(read, "a route answer ended as a dump");
            if (payloadSize >= sizeof(int)) {
                const int code = ReadAt<int>(payload);
                if (code < 0)
                    return Fail(read, KernelError(code));
            }
            read.state = NetlinkRead::State::Done;
            return read;
        }
        default:
            // A false return from the handler stops the walk; the handler has already set Done or
            // Failed in `read`.
            if (!onMessage(header.nlmsg_type, payload, payloadSize, read))
                return read;
        }
    }
    return read;
}

}  // namespace

// Builds a 24-byte dump request, a 16-byte header and an 8-byte ifaddrmsg. The body asks for the
// IPv6 family only, and ReadAddressMessage still skips any other family that arrives.
std::vector<std::uint8_t> BuildAddressDumpRequest(std::uint32_t sequence)
{
    std::vector<std::uint8_t> message;
    nlmsghdr header{};
    header.nlmsg_type = RTM_GETADDR;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = sequence;
    AppendBytes(message, &header, sizeof header);
    ifaddrmsg body{};
    body.ifa_family = AF_INET6;
    AppendBytes(message, &body, sizeof body);
    SetMessageLength(message);
    return message;
}

std::vector<std::uint8_t> BuildRouteRequest(std::uint32_t sequence, const Ipv6& destination)
{
    std::vector<std::uint8_t> message;
    nlmsghdr header{};
    header.nlmsg_type = RTM_GETROUTE;
    header.nlmsg_flags = NLM_F_REQUEST;
    header.nlmsg_seq = sequence;
    AppendBytes(message, &header, sizeof header);
    rtmsg body{};
    body.rtm_family = AF_INET6;
    // A destination length of 128 asks for the route that the kernel would use for this exact
    // address.
    body.rtm_dst_len = 128;
    AppendBytes(message, &body, sizeof body);
    rtattr attribute{};
    attribute.rta_type = RTA_DST;
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(destination.size()));
    // The 4-byte attribute header is already aligned, so it is inserted without padding and is
    // followed by the 16-byte address. RTA_LENGTH(16) is 20, and the whole message is 16 + 12 + 4
    // + 16 = 48 bytes.
    message.insert(message.end(), reinterpret_cast<const std::uint8_t*>(&attribute),
                   reinterpret_cast<const std::uint8_t*>(&attribute) + sizeof attribute);
    AppendBytes(message, destination.data(), destination.size());
    SetMessageLength(message);
    return message;
}

// `out` grows across the datagrams of one dump and is not cleared on failure, so the caller
// collects into a local list and moves it only when the read succeeds. Messages of other types are
// ignored.
NetlinkRead ParseAddressMessages(const std::uint8_t* data, std::size_t size, std::uint32_t sequence,
                                 std::vector<Ipv6AddressEntry>& out)
{
    return WalkMessages(data, size, sequence, true,
                        [&](std::uint16_t type, const std::uint8_t* payload, std::size_t payloadSize,
                            NetlinkRead& read) {
                            if (type != RTM_NEWADDR)
                                return true;
                            Ipv6AddressEntry entry;
                            bool skip = false;
                            std::string error;
                            if (!ReadAddressMessage(payload, payloadSize, entry, skip, error)) {
                                read = Fail(read, std::move(error));
                                return false;
                            }
                            if (!skip)
                                out.push_back(std::move(entry));
                            return true;
                        });
}

// The first RTM_NEWROUTE ends the walk with Done; `out` is written only when that message parsed
// without error.
NetlinkRead ParseRouteMessages(const std::uint8_t* data, std::size_t size, std::uint32_t sequence, Ipv6Route& out)
{
    return WalkMessages(data, size, sequence, false,
                        [&](std::uint16_t type, const std::uint8_t* payload, std::size_t payloadSize,
                            NetlinkRead& read) {
                            if (type != RTM_NEWROUTE)
                                return true;
                            Ipv6Route route;
                            std::string error;
                            if (!ReadRouteMessage(payload, payloadSize, route, error)) {
                                read = Fail(read, std::move(error));
                                return false;
                            }
                            out = std::move(route);
                            read.state = NetlinkRead::State::Done;
                            return false;
                        });
}

namespace {

// The bounds of one request: the datagram buffer (a dump message is at most a
// page, the kernel fills up to 32 KiB), the wait for each datagram, the whole
// request and the number of messages (a host with thousands of addresses is
// already broken).
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// Bounds each recvmsg through SO_RCVTIMEO: 2000 ms becomes tv_sec 2 and tv_usec 0.
constexpr int kReceiveTimeoutMs = 2000;
// Checked only between datagrams, so a request can last up to this deadline plus one receive wait,
// about seven seconds.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr std::size_t kMaxMessages = 8192;

// The socket is created in the constructor, and Open reports the errno that socket() left. Open
// must therefore come before any other call that can change errno.
class CNetlinkSocket {
public:
    CNetlinkSocket() : m_fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~CNetlinkSocket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CNetlinkSocket(const CNetlinkSocket&) = delete;
    CNetlinkSocket& operator=(const CNetlinkSocket&) = delete;

    bool Open(std::string& error)
    {
        if (m_fd < 0) {
            error = "no netlink socket: " + std::string(std::strerror(errno));
            return false;
        }
        timeval timeout{};
        timeout.tv_sec = kReceiveTimeoutMs / 1000;
        timeout.tv_usec = (kReceiveTimeoutMs % 1000) * 1000;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // Binding with nl_pid 0 lets the kernel pick this socket's port id.
        if (setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
            bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            error = "the netlink socket cannot be set up: " + std::string(std::strerror(errno));
            return false;
        }
        return true;
    }

    // A send interrupted by a signal is retried; a send that writes fewer bytes than the message
    // holds counts as a failure.
    bool Send(const std::vector<std::uint8_t>& message, std::string& error)
    {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t sent;
        do
            sent = sendto(m_fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                          sizeof kernel);
        while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(message.size())) {
            error = "the request cannot be sent: " + std::string(std::strerror(errno));
            return false;
        }
        return true;
    }

    // Receives datagrams from the kernel and hands each to `parse` until it is
    // done or fails, within the bounds above.
    template <class Parse>
    bool Receive(Parse parse, std::string& error)
    {
        std::vector<std::uint8_t> buffer(kReceiveBuffer);
        const auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
        std::size_t messages = 0;
        for (;;) {
            if (std::chrono::steady_clock::now() > deadline) {
                error = "the kernel's answer took too long";
                return false;
            }
            sockaddr_nl from{};
            iovec part{buffer.data(), buffer.size()};
            msghdr header{};
            header.msg_name = &from;
            header.msg_namelen = sizeof from;
            header.msg_iov = &part;
            header.msg_iovlen = 1;
            const ssize_t got = recvmsg(m_fd, &header, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                error = errno == EAGAIN || errno == EWOULDBLOCK
                            ? std::string("the kernel did not answer in time")
                            : "the answer cannot be received: " + std::string(std::strerror(errno));
                return false;
            }
            // A truncated datagram would cut messages in half, so the whole request fails rather
            // than parsing part of a message.
            if (header.msg_flags & MSG_TRUNC) {
                error = "a datagram of the answer is larger than the receive buffer";
                return false;
            }
            // Port id 0 is the kernel; datagrams from any other sender are dropped unread.
            if (from.nl_pid != 0)
                continue;  // not from the kernel
            const NetlinkRead read = parse(buffer.data(), static_cast<std::size_t>(got));
            messages += read.messages;
            if (read.state == NetlinkRead::State::Failed) {
                error = read.error;
                return false;
            }
            if (read.state == NetlinkRead::State::Done)
                return true;
            // The limit is checked after parsing, so a datagram that finishes the answer succeeds
            // even when the count has passed the limit.
            if (messages > kMaxMessages) {
                error = "the answer has more than " + std::to_string(kMaxMessages) + " messages";
                return false;
            }
        }
    }

private:
    int m_fd;
};

// Returns an empty string when the index names no interface, for example one that was removed
// after the kernel answered.
std::string InterfaceName(std::uint32_t index)
{
    char name[IF_NAMESIZE] = {};
    return if_indextoname(index, name) ? std::string(name) : std::string();
}

std::uint32_t NextSequence()
{
    // Seeded from the clock so that runs seldom reuse sequence numbers; the atomic increment gives
    // concurrent callers distinct numbers, and unsigned overflow simply wraps.
    static std::atomic<std::uint32_t> sequence{static_cast<std::uint32_t>(time(nullptr))};
    return ++sequence;
}

// Each call opens and closes its own socket, so calls share no state other than the sequence
// counter.
class CLinuxIpv6Addresses final : public IIpv6Addresses {
public:
    bool Addresses(std::vector<Ipv6AddressEntry>& addresses, std::string& error) override
    {
        CNetlinkSocket socket;
        const std::uint32_t sequence = NextSequence();
        std::vector<Ipv6AddressEntry> list;
        if (!socket.Open(error) || !socket.Send(BuildAddressDumpRequest(sequence), error) ||
            !socket.Receive([&](const std::uint8_t* data,
                                std::size_t size) { return ParseAddressMessages(data, size, sequence, list); },
                            error))
            return false;
        // A name taken from IFA_LABEL is kept; only entries without one are named by looking up
        // their index.
        for (Ipv6AddressEntry& entry : list) {
            if (entry.interfaceName.empty())
                entry.interfaceName = InterfaceName(entry.interfaceIndex);
        }
        addresses = std::move(list);
        return true;
    }

    bool Route(const Ipv6& destination, Ipv6Route& route, std::string& error) override
    {
        CNetlinkSocket socket;
        const std::uint32_t sequence = NextSequence();
        Ipv6Route answer;
        if (!socket.Open(error) || !socket.Send(BuildRouteRequest(sequence, destination), error) ||
            !socket.Receive([&](const std::uint8_t* data,
                                std::size_t size) { return ParseRouteMessages(data, size, sequence, answer); },
                            error))
            return false;
        // The route message carries no name, so the name always comes from looking up the output
        // interface index.
        answer.interfaceName = InterfaceName(answer.interfaceIndex);
        route = std::move(answer);
        return true;
    }
};

}  // namespace

template <>
IIpv6Addresses& Service<IIpv6Addresses>::Real()
{
    // Allocated once and never deleted, so the object stays usable during static destruction;
    // initialization of a function-local static is thread-safe.
    static CLinuxIpv6Addresses* const real = new CLinuxIpv6Addresses;
    return *real;
}

}  // namespace platform
