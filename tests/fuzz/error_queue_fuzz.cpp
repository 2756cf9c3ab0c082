// SPDX-License-Identifier: MIT
// Error-queue messages (IP_RECVERR) of datagram ICMP sockets and UDP probes, on
// any bytes. Input: one byte of flags (bit 0: a UDP probe), the awaited request
// (destination, sequence, port: 8 bytes), the lengths of the control data and of
// the name (one byte each), then control data, name and payload.
//
// Whatever the bytes: only a UDP probe's port-unreachable from the destination
// itself counts as the destination's answer, errors carry no data, and no byte
// outside the three parts is read.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHeader = 11;
    if (size < kHeader)
        return 0;
    const ProbeKind kind = (data[0] & 1) ? ProbeKind::Udp : ProbeKind::DatagramIcmp;
    ProbeKey key;
    std::memcpy(&key.destination, data + 1, 4);
    key.sequence = static_cast<std::uint16_t>(data[5] << 8 | data[6]);
    key.port = static_cast<std::uint16_t>(data[7] << 8 | data[8]);
    std::size_t controlSize = data[9] * 4u, nameSize = data[10];
    const std::uint8_t* rest = data + kHeader;
    std::size_t left = size - kHeader;
    controlSize = std::min(controlSize, left);
    nameSize = std::min(nameSize, left - controlSize);
    // Exact-size copies, so that any read past a part's end is caught.
    const std::vector<std::uint8_t> control(rest, rest + controlSize);
    const std::vector<std::uint8_t> name(rest + controlSize, rest + controlSize + nameSize);
    const std::vector<std::uint8_t> payload(rest + controlSize + nameSize, data + size);

    ParseErrorQueueControl(control);
    if (const auto answer = MatchErrorQueue(kind, control, name, payload, key)) {
        Require(answer->data.empty());
        if (answer->status == IP_SUCCESS)
            Require(kind == ProbeKind::Udp && answer->address == key.destination);
    }
    return 0;
}
