// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Pure readers of what the kernel hands to the echo service: IPv4 packets with
// ICMP messages (raw sockets), ICMP messages alone (datagram ICMP sockets) and
// error-queue messages (IP_RECVERR). They take bytes and return a result, so that
// tests and fuzzers can feed them any input.
namespace platform::icmp {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kEchoReply = 0;
inline constexpr std::uint8_t kDestUnreachable = 3;
inline constexpr std::uint8_t kSourceQuench = 4;
inline constexpr std::uint8_t kEchoRequest = 8;
inline constexpr std::uint8_t kTimeExceeded = 11;
inline constexpr std::uint8_t kParameterProblem = 12;
inline constexpr std::uint8_t kPortUnreachableCode = 3;
inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolUdp = 17;

struct Ipv4Packet {
    std::uint32_t source = 0;       // network byte order
    std::uint32_t destination = 0;  // network byte order
    std::uint8_t protocol = 0;
    std::uint8_t ttl = 0;
    Bytes payload;  // may be cut short when the packet is quoted in an error
    bool cutShort = false;  // fewer bytes than the header's total length
};

// An IPv4 header and what follows it, up to the total length or the end of the
// bytes, whichever comes first. nullopt when the bytes hold no valid header.
std::optional<Ipv4Packet> ParseIpv4(Bytes bytes);

struct IcmpMessage {
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    std::uint16_t id = 0;        // echo messages
    std::uint16_t sequence = 0;  // echo messages
    Bytes body;                  // after the 8-byte header
};

// An ICMP message; nullopt when shorter than its 8-byte header.
std::optional<IcmpMessage> ParseIcmp(Bytes bytes);

// The Internet checksum (RFC 1071) of the bytes.
std::uint16_t InternetChecksum(Bytes bytes);

// An echo request with its checksum.
std::vector<std::uint8_t> BuildEchoRequest(std::uint16_t id, std::uint16_t sequence, Bytes payload);

// The status that an ICMP error of this type and code reports.
std::uint32_t ErrorStatus(std::uint8_t type, std::uint8_t code);

// The request that is waited for.
struct ProbeKey {
    std::uint32_t destination = 0;  // network byte order
    std::uint16_t id = 0;           // raw sockets only: the datagram socket's id is the kernel's
    std::uint16_t sequence = 0;
    std::uint16_t port = 0;         // UDP probes: the destination port
};

// The answer to that request.
struct ProbeAnswer {
    std::uint32_t address = 0;  // who answered, network byte order
    std::uint32_t status = 0;   // IcmpStatus
    std::uint8_t ttl = 0;       // of the answer, 0 when unknown
    Bytes data;                 // echoed data, inside the bytes that were matched; empty for errors
};

// Raw ICMP socket: one IPv4 packet as received. The answer when it is the echo
// reply from the destination to this very request, or an ICMP error that quotes it.
std::optional<ProbeAnswer> MatchRawPacket(Bytes packet, const ProbeKey& key);

// Datagram ICMP socket: one ICMP message (no IP header) received from `source`.
std::optional<ProbeAnswer> MatchDatagramReply(Bytes message, std::uint32_t source, const ProbeKey& key);

// What one error-queue message (recvmsg with MSG_ERRQUEUE) reports.
struct ErrorReport {
    std::uint32_t errorNumber = 0;
    std::uint8_t origin = 0;  // SO_EE_ORIGIN_*
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    std::optional<std::uint32_t> offender;  // who sent the ICMP error, network byte order
    std::uint8_t ttl = 0;                   // of the ICMP error, 0 when unknown
};

// Reads the control data of an error-queue message: the IP_RECVERR record with its
// offender address, and IP_TTL where present. nullopt without an IP_RECVERR record.
std::optional<ErrorReport> ParseErrorQueueControl(Bytes control);

enum class ProbeKind { DatagramIcmp, Udp };

// An error-queue message of a datagram ICMP socket or of a UDP probe socket:
// control data, the name (the original destination as a sockaddr_in) and the
// payload (the quoted ICMP header, or the quoted UDP data). The answer when it
// concerns this very request. A UDP probe's port unreachable from the destination
// itself is the destination's answer, status 0.
std::optional<ProbeAnswer> MatchErrorQueue(ProbeKind kind, Bytes control, Bytes name, Bytes payload,
                                           const ProbeKey& key);

}  // namespace platform::icmp
