// SPDX-License-Identifier: MIT
// Replies that the echo service reads from raw and datagram ICMP sockets, on any
// bytes. Input: one byte of flags, the awaited request (destination, id,
// sequence: 8 bytes), the sender of a datagram reply (4 bytes), then the packet.
// The flags let the fuzzer reach the matching paths that a correct checksum and
// a matching request guard: bit 0 repairs the ICMP checksum, bit 1 awaits what
// the packet itself answers, bit 2 awaits the request that an error quotes, bit 3
// makes the datagram's sender the destination.
//
// Whatever the bytes: an answer is only ever the destination's own when its
// status says success, echoed data lie inside the packet, and errors carry none.
#include "platform/IcmpPacket.h"
#include "platform/IcmpService.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace platform;
using namespace platform::icmp;

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

std::uint32_t Read32(const std::uint8_t* p)
{
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

bool Inside(Bytes part, const std::vector<std::uint8_t>& whole)
{
    if (part.empty())
        return true;
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void CheckAnswer(const ProbeAnswer& answer, const ProbeKey& key, const std::vector<std::uint8_t>& bytes)
{
    if (answer.status == IP_SUCCESS)
        Require(answer.address == key.destination);
    else
        Require(answer.data.empty());
    Require(Inside(answer.data, bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHeader = 13;
    if (size < kHeader)
        return 0;
    const std::uint8_t flags = data[0];
    ProbeKey key;
    key.destination = Read32(data + 1);
    key.id = Read16(data + 5);
    key.sequence = Read16(data + 7);
    std::uint32_t source = Read32(data + 9);
    // An exact-size copy, so that any read past the end is caught.
    std::vector<std::uint8_t> packet(data + kHeader, data + size);

    const std::size_t ihl = packet.empty() ? 0 : (packet[0] & 0x0F) * 4u;
    if ((flags & 1) && ihl >= 20 && packet.size() >= ihl + 4) {
        packet[ihl + 2] = packet[ihl + 3] = 0;
        const std::uint16_t sum = InternetChecksum(Bytes(packet).subspan(ihl));
        packet[ihl + 2] = static_cast<std::uint8_t>(sum >> 8);
        packet[ihl + 3] = static_cast<std::uint8_t>(sum);
    }
    if ((flags & 2) && ihl >= 20 && packet.size() >= ihl + 8) {
        key.destination = Read32(packet.data() + 12);
        key.id = Read16(packet.data() + ihl + 4);
        key.sequence = Read16(packet.data() + ihl + 6);
    }
    if ((flags & 4) && ihl >= 20 && packet.size() >= ihl + 8 + 20) {
        const std::uint8_t* quoted = packet.data() + ihl + 8;
        const std::size_t quotedIhl = (quoted[0] & 0x0F) * 4u;
        key.destination = Read32(quoted + 16);
        if (quotedIhl >= 20 && packet.size() >= ihl + 8 + quotedIhl + 8) {
            key.id = Read16(quoted + quotedIhl + 4);
            key.sequence = Read16(quoted + quotedIhl + 6);
        }
    }
    if (flags & 8)
        source = key.destination;

    if (const auto answer = MatchRawPacket(packet, key)) {
        CheckAnswer(*answer, key, packet);
        Require(packet.size() >= 20 && answer->address == Read32(packet.data() + 12));
    }
    if (const auto answer = MatchDatagramReply(packet, source, key)) {
        CheckAnswer(*answer, key, packet);
        Require(answer->status == IP_SUCCESS && answer->address == source);
    }
    return 0;
}
