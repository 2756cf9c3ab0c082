// SPDX-License-Identifier: MIT
#include "platform/IcmpPacket.h"

#include "platform/IcmpService.h"

#include <algorithm>
#include <cstring>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform::icmp {
namespace {

// Big-endian 16-bit read; the caller must ensure that offset + 1 is in range.
std::uint16_t Read16(Bytes bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

// Copied byte for byte, so the address stays in network byte order, as Ipv4Packet and ProbeKey
// hold it; memcpy also avoids an unaligned read.
std::uint32_t ReadAddress(Bytes bytes, std::size_t offset)
{
    std::uint32_t address;
    std::memcpy(&address, bytes.data() + offset, sizeof address);
    return address;
}

// The ICMP error's quoted request: its IPv4 header and at least the first 8 bytes
// of what followed it.
std::optional<Ipv4Packet> QuotedPacket(const IcmpMessage& error)
{
    // The error's body begins with the quoted IPv4 header. The 8 payload bytes cover the quoted
    // ICMP header with its id and sequence.
    std::optional<Ipv4Packet> quoted = ParseIpv4(error.body);
    if (!quoted || quoted->payload.size() < 8)
        return std::nullopt;
    return quoted;
}

// Only these four types quote the packet that caused them.
bool IsError(std::uint8_t type)
{
    return type == kDestUnreachable || type == kSourceQuench || type == kTimeExceeded || type == kParameterProblem;
}

}  // namespace

std::optional<Ipv4Packet> ParseIpv4(Bytes bytes)
{
    // Requires a minimal 20-byte header and version 4 in the high nibble.
    if (bytes.size() < 20 || (bytes[0] >> 4) != 4)
        return std::nullopt;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and 0x46 gives 24 bytes,
    // with options.
    const std::size_t headerSize = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
    const std::size_t totalLength = Read16(bytes, 2);
    // Rejects a header length below 20, a header that runs past the bytes, and a total length
    // smaller than the header.
    if (headerSize < 20 || headerSize > bytes.size() || totalLength < headerSize)
        return std::nullopt;
    Ipv4Packet packet;
    packet.ttl = bytes[8];
    packet.protocol = bytes[9];
    packet.source = ReadAddress(bytes, 12);
    packet.destination = ReadAddress(bytes, 16);
    // The payload ends at the total length, dropping trailing padding, or at the end of the bytes.
    // With total 60 and a 20-byte header, 84 bytes give a 40-byte payload; 28 bytes give an 8-byte
    // payload with cutShort set.
    const std::size_t end = std::min(totalLength, bytes.size());
    packet.payload = bytes.subspan(headerSize, end - headerSize);
    packet.cutShort = bytes.size() < totalLength;
    return packet;
}

std::optional<IcmpMessage> ParseIcmp(Bytes bytes)
{
    // id and sequence are read for every type, though they only mean something for echo messages.
    if (bytes.size() < 8)
        return std::nullopt;
    IcmpMessage message;
    message.type = bytes[0];
    message.code = bytes[1];
    message.id = Read16(bytes, 4);
    message.sequence = Read16(bytes, 6);
    // body is a view into the caller's bytes and is valid only as long as they are.
    message.body = bytes.subspan(8);
    return message;
}

std::uint16_t InternetChecksum(Bytes bytes)
{
    // Adds big-endian 16-bit words into 32 bits; an odd last byte counts as the high byte of a
    // zero-padded word.
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2)
        sum += static_cast<std::uint32_t>((bytes[i] << 8) | bytes[i + 1]);
    if (i < bytes.size())
        sum += static_cast<std::uint32_t>(bytes[i] << 8);
    // Folds the carries back in, so 0x23456 becomes 0x3456 + 0x2 = 0x3458, then complements the
    // result. A message whose checksum field is correct therefore yields 0, which MatchRawPacket
    // tests for.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> BuildEchoRequest(std::uint16_t id, std::uint16_t sequence, Bytes payload)
{
    // The vector starts zeroed, so code and the checksum field are 0 while the checksum is
    // computed; the checksum is then stored big-endian.
    std::vector<std::uint8_t> message(8 + payload.size());
    message[0] = kEchoRequest;
    message[4] = static_cast<std::uint8_t>(id >> 8);
    message[5] = static_cast<std::uint8_t>(id);
    message[6] = static_cast<std::uint8_t>(sequence >> 8);
    message[7] = static_cast<std::uint8_t>(sequence);
    std::copy(payload.begin(), payload.end(), message.begin() + 8);
    const std::uint16_t checksum = InternetChecksum(message);
    message[2] = static_cast<std::uint8_t>(checksum >> 8);
    message[3] = static_cast<std::uint8_t>(checksum);
    return message;
}

// Maps an ICMP error to an IP_* status. Destination-unreachable codes are grouped by the status
// they map to, and any code not listed counts as host unreachable. Time exceeded with code 0 is in
// transit; any other code is reassembly.
std::uint32_t ErrorStatus(std::uint8_t type, std::uint8_t code)
{
    switch (type) {
    case kDestUnreachable:
        switch (code) {
        case 0: case 6: case 9: case 11: return IP_DEST_NET_UNREACHABLE;
        case 2: return IP_DEST_PROT_UNREACHABLE;
        case 3: return IP_DEST_PORT_UNREACHABLE;
        case 4: return IP_PACKET_TOO_BIG;
        default: return IP_DEST_HOST_UNREACHABLE;
        }
    case kSourceQuench:
        return IP_SOURCE_QUENCH;
    case kTimeExceeded:
        return code == 0 ? IP_TTL_EXPIRED_TRANSIT : IP_TTL_EXPIRED_REASSEM;
    case kParameterProblem:
        return IP_PARAM_PROBLEM;
    default:
        return IP_GENERAL_FAILURE;
    }
}

std::optional<ProbeAnswer> MatchRawPacket(Bytes packet, const ProbeKey& key)
{
    const std::optional<Ipv4Packet> ip = ParseIpv4(packet);
    // Rejects a truncated packet, and any ICMP message whose checksum does not fold to 0.
    if (!ip || ip->cutShort || ip->protocol != kProtocolIcmp || InternetChecksum(ip->payload) != 0)
        return std::nullopt;
    const std::optional<IcmpMessage> message = ParseIcmp(ip->payload);
    if (!message)
        return std::nullopt;

    // An echo reply counts only from the destination itself, with this request's id and sequence.
    if (message->type == kEchoReply) {
        if (ip->source != key.destination || message->id != key.id || message->sequence != key.sequence)
            return std::nullopt;
        return ProbeAnswer{ip->source, IP_SUCCESS, ip->ttl, message->body};
    }
    // Other types, such as echo requests that a raw socket also receives, are ignored.
    if (!IsError(message->type))
        return std::nullopt;
    const std::optional<Ipv4Packet> quoted = QuotedPacket(*message);
    // The error must quote an ICMP echo request to this destination with this id and sequence. The
    // answer's address is then whoever sent the error, for example a router.
    if (!quoted || quoted->protocol != kProtocolIcmp || quoted->destination != key.destination)
        return std::nullopt;
    const std::optional<IcmpMessage> request = ParseIcmp(quoted->payload);
    if (!request || request->type != kEchoRequest || request->id != key.id || request->sequence != key.sequence)
        return std::nullopt;
    return ProbeAnswer{ip->source, ErrorStatus(message->type, message->code), ip->ttl, {}};
}

// Only the sequence and source are checked, because the kernel owns the datagram socket's id. The
// TTL is unknown and reported as 0, and the checksum is not verified here.
std::optional<ProbeAnswer> MatchDatagramReply(Bytes message, std::uint32_t source, const ProbeKey& key)
{
    const std::optional<IcmpMessage> reply = ParseIcmp(message);
    if (!reply || reply->type != kEchoReply || reply->sequence != key.sequence || source != key.destination)
        return std::nullopt;
    return ProbeAnswer{source, IP_SUCCESS, 0, reply->body};
}

std::optional<ErrorReport> ParseErrorQueueControl(Bytes control)
{
    std::optional<ErrorReport> report;
    std::uint8_t ttl = 0;
    // The records are walked by hand, each bounded by the size of the control bytes, so malformed
    // input cannot read past them.
    const std::size_t headerSize = CMSG_ALIGN(sizeof(cmsghdr));
    std::size_t offset = 0;
    while (offset + sizeof(cmsghdr) <= control.size()) {
        cmsghdr header;
        std::memcpy(&header, control.data() + offset, sizeof header);
        // Stops at a record whose length is shorter than its header or that runs past the end.
        if (header.cmsg_len < headerSize || header.cmsg_len > control.size() - offset)
            break;
        const Bytes data = control.subspan(offset + headerSize, header.cmsg_len - headerSize);
        if (header.cmsg_level == SOL_IP && header.cmsg_type == IP_RECVERR && data.size() >= sizeof(sock_extended_err)) {
            sock_extended_err error;
            std::memcpy(&error, data.data(), sizeof error);
            ErrorReport found;
            found.errorNumber = error.ee_errno;
            found.origin = error.ee_origin;
            found.type = error.ee_type;
            found.code = error.ee_code;
            // The offender's address follows the record (SO_EE_OFFENDER).
            if (data.size() >= sizeof error + sizeof(sockaddr_in)) {
                sockaddr_in offender;
                std::memcpy(&offender, data.data() + sizeof error, sizeof offender);
                if (offender.sin_family == AF_INET)
                    found.offender = offender.sin_addr.s_addr;
            }
            // If several IP_RECVERR records appear, the last one wins.
            report = found;
        } else if (header.cmsg_level == SOL_IP && header.cmsg_type == IP_TTL && data.size() >= sizeof(int)) {
            int value;
            std::memcpy(&value, data.data(), sizeof value);
            ttl = static_cast<std::uint8_t>(value);
        }
        // The next record starts at the aligned length.
        offset += CMSG_ALIGN(header.cmsg_len);
    }
    // The TTL is applied after the walk, so the order of the records does not matter; it stays 0
    // when no IP_TTL record was present.
    if (report)
        report->ttl = ttl;
    return report;
}

std::optional<ProbeAnswer> MatchErrorQueue(ProbeKind kind, Bytes control, Bytes name, Bytes payload,
                                           const ProbeKey& key)
{
    const std::optional<ErrorReport> report = ParseErrorQueueControl(control);
    // Only errors that came from ICMP, name a known offender and have an error type are
    // considered.
    if (!report || report->origin != SO_EE_ORIGIN_ICMP || !report->offender || !IsError(report->type))
        return std::nullopt;
    sockaddr_in original{};
    // The name must reach at least past the family, port and address; because original is
    // zero-initialised, a short copy leaves the rest zero.
    if (name.size() < offsetof(sockaddr_in, sin_zero))
        return std::nullopt;
    std::memcpy(&original, name.data(), std::min(name.size(), sizeof original));
    if (original.sin_family != AF_INET || original.sin_addr.s_addr != key.destination)
        return std::nullopt;

    ProbeAnswer answer{*report->offender, ErrorStatus(report->type, report->code), report->ttl, {}};
    // For a datagram ICMP socket the payload is the quoted ICMP header. Only its sequence is
    // matched, since the kernel sets the id, and the port is not checked.
    if (kind == ProbeKind::DatagramIcmp) {
        const std::optional<IcmpMessage> request = ParseIcmp(payload);
        if (!request || request->type != kEchoRequest || request->sequence != key.sequence)
            return std::nullopt;
        return answer;
    }
    // For a UDP probe, the quoted destination port must match key.port.
    if (ntohs(original.sin_port) != key.port)
        return std::nullopt;
    // A port unreachable from the destination itself shows that the probe reached it, so it counts
    // as success; the same error from any other sender keeps its error status.
    if (report->type == kDestUnreachable && report->code == kPortUnreachableCode && answer.address == key.destination)
        answer.status = IP_SUCCESS;
    return answer;
}

}  // namespace platform::icmp
