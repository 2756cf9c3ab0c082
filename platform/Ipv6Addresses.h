// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Service.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// An IPv6 address, its 16 bytes in network order.
using Ipv6 = std::array<std::uint8_t, 16>;

// The kernel's flags of an IPv6 address (linux/if_addr.h, IFA_F_*), as the
// 32-bit IFA_FLAGS attribute carries them.
namespace ipv6_flag {
constexpr std::uint32_t kTemporary = 0x01;        // IFA_F_TEMPORARY (privacy address)
constexpr std::uint32_t kNoDad = 0x02;            // IFA_F_NODAD
constexpr std::uint32_t kDadFailed = 0x08;        // IFA_F_DADFAILED
constexpr std::uint32_t kDeprecated = 0x20;       // IFA_F_DEPRECATED
constexpr std::uint32_t kTentative = 0x40;        // IFA_F_TENTATIVE
constexpr std::uint32_t kPermanent = 0x80;        // IFA_F_PERMANENT (set by hand, not learnt)
constexpr std::uint32_t kManageTempAddr = 0x100;  // IFA_F_MANAGETEMPADDR (temporaries made from it)
}  // namespace ipv6_flag

// A lifetime the kernel keeps without end.
constexpr std::uint32_t kForever = 0xFFFFFFFFu;

// One IPv6 address of one interface, as an RTM_NEWADDR message describes it.
struct Ipv6AddressEntry {
    Ipv6 address{};
    std::uint8_t prefixLength = 0;
    std::uint8_t scope = 0;        // RT_SCOPE_* (0 universe, 253 link, 254 host)
    std::uint32_t flags = 0;       // ipv6_flag bits
    std::uint32_t interfaceIndex = 0;
    std::string interfaceName;     // IFA_LABEL when sent, else the name of the index
    // Seconds left, kForever for none; absent when the message had no IFA_CACHEINFO.
    std::optional<std::uint32_t> preferredLifetime;
    std::optional<std::uint32_t> validLifetime;
};

// Where the kernel sends a packet to one destination (`ip -6 route get`).
struct Ipv6Route {
    std::uint32_t interfaceIndex = 0;
    std::string interfaceName;
    std::optional<Ipv6> preferredSource;  // the source the kernel would choose
    std::optional<Ipv6> gateway;
};

// This computer's IPv6 addresses and routes, read from the kernel over rtnetlink.
// Each call answers the whole list or fails with a reason (English, for the log
// of a later step); never a part of the list.
class IIpv6Addresses {
public:
    virtual ~IIpv6Addresses() = default;
    // Every IPv6 address of every interface, in the kernel's order.
    virtual bool Addresses(std::vector<Ipv6AddressEntry>& addresses, std::string& error) = 0;
    // The route to `destination`; false with the kernel's reason when there is none.
    virtual bool Route(const Ipv6& destination, Ipv6Route& route, std::string& error) = 0;
};

inline IIpv6Addresses& Ipv6Addresses() { return Service<IIpv6Addresses>::Get(); }

// The text form of an address (inet_ntop), and its reading (inet_pton).
std::string Ipv6Text(const Ipv6& address);
std::optional<Ipv6> ParseIpv6Text(const std::string& text);

// ---- the rtnetlink messages, built and read as bytes ----

// The request for a dump of the IPv6 addresses (RTM_GETADDR, NLM_F_DUMP).
std::vector<std::uint8_t> BuildAddressDumpRequest(std::uint32_t sequence);
// The request for the route to one destination (RTM_GETROUTE with RTA_DST/128).
std::vector<std::uint8_t> BuildRouteRequest(std::uint32_t sequence, const Ipv6& destination);

// What one received datagram of netlink messages means for the request.
struct NetlinkRead {
    enum class State {
        More,    // every message was read; the answer goes on in the next datagram
        Done,    // the answer is complete
        Failed,  // the answer is unusable; `error` says why
    };
    State state = State::More;
    std::string error;
    std::size_t messages = 0;  // netlink messages in the datagram, read or skipped
};

// Reads one datagram of the answer to BuildAddressDumpRequest(sequence), adding
// the IPv6 addresses to `out`. A message of another request, a short or overlong
// length, an attribute that overruns its message or has the wrong size, an
// address message without an address, the kernel's error or an interrupted dump
// fail the whole answer. Messages of other families are skipped.
NetlinkRead ParseAddressMessages(const std::uint8_t* data, std::size_t size, std::uint32_t sequence,
                                 std::vector<Ipv6AddressEntry>& out);

// Reads one datagram of the answer to BuildRouteRequest(sequence): Done with the
// route's output interface (interfaceName left empty), preferred source and
// gateway; Failed for the kernel's error (no route), a route that is not unicast,
// a route without an output interface or a malformed message.
NetlinkRead ParseRouteMessages(const std::uint8_t* data, std::size_t size, std::uint32_t sequence,
                               Ipv6Route& out);

}  // namespace platform
