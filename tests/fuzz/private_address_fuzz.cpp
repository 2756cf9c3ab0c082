// SPDX-License-Identifier: MIT
// The private-address matcher on any text. For a plain dotted quad the text walk
// must agree with the numeric ranges.
#include "detect/PrivateAddress.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool InPrivateRange(std::uint32_t host)
{
    return host == 0x7F000001u                // 127.0.0.1 only
           || (host >> 24) == 10u             // 10.0.0.0/8
           || (host >> 20) == 0xAC1u          // 172.16.0.0/12
           || (host >> 22) == ((100u << 2) | 1u)  // 100.64.0.0/10
           || (host >> 16) == 0xC0A8u         // 192.168.0.0/16
           || (host >> 16) == 0xA9FEu;        // 169.254.0.0/16
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool isPrivate = IsPrivateAddress(text.c_str());

    // inet_pton takes only four decimal fields without leading zeros.
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) == 1 && isPrivate != InPrivateRange(ntohl(address.s_addr)))
        std::abort();
    return 0;
}
