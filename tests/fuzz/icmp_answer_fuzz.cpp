// SPDX-License-Identifier: MIT
// What the echo service reads from the kernel: whole IPv4 packets (raw sockets),
// ICMP messages (datagram sockets) and error-queue messages. The first byte picks
// the reader; for error-queue messages the next two bytes give the lengths of the
// control data and of the name, and the rest is the payload.
#include "platform/IcmpPacket.h"

#include <cstdint>
#include <cstdlib>

using namespace platform::icmp;

namespace {

// An answer's data must lie inside the bytes that were read.
void CheckInside(const std::optional<ProbeAnswer>& answer, Bytes bytes)
{
    if (answer && !answer->data.empty() &&
        (answer->data.data() < bytes.data() || answer->data.data() + answer->data.size() > bytes.data() + bytes.size()))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    // 198.51.100.80, as the socket library holds it
    const ProbeKey key{0x506433C6u, 0x4242, 7, 33441};
    const Bytes rest(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        CheckInside(MatchRawPacket(rest, key), rest);
        break;
    case 1:
        CheckInside(MatchDatagramReply(rest, key.destination, key), rest);
        break;
    default: {
        const std::size_t controlSize = std::min<std::size_t>(data[1], size - 3);
        const std::size_t nameSize = std::min<std::size_t>(data[2], size - 3 - controlSize);
        const Bytes control(data + 3, controlSize);
        const Bytes name(data + 3 + controlSize, nameSize);
        const Bytes payload(data + 3 + controlSize + nameSize, size - 3 - controlSize - nameSize);
        const ProbeKind kind = data[0] % 4 == 2 ? ProbeKind::DatagramIcmp : ProbeKind::Udp;
        const std::optional<ProbeAnswer> answer = MatchErrorQueue(kind, control, name, payload, key);
        if (answer && !answer->data.empty())
            std::abort();  // errors carry no echoed data
        break;
    }
    }
    return 0;
}
