// SPDX-License-Identifier: MIT
// The rtnetlink answers on any bytes: one datagram of an address dump and of a
// route answer (ParseAddressMessages, ParseRouteMessages). The request's sequence
// number is the first message's own, so that the fuzzer reaches the messages'
// contents rather than stopping at "another request".
#include "platform/Ipv6Addresses.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kHeader = 16;  // nlmsghdr
constexpr std::size_t kAddressMessage = kHeader + 8 + 4 + 16;  // + ifaddrmsg, one address attribute

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t sequence = 0;
    if (size >= 12)
        std::memcpy(&sequence, data + 8, sizeof sequence);
    // A copy of exactly the input's size, so that the address sanitizer sees any read past it.
    const std::vector<std::uint8_t> bytes(data, data + size);
    const std::uint8_t* datagram = bytes.empty() ? nullptr : bytes.data();

    std::vector<platform::Ipv6AddressEntry> addresses;
    const platform::NetlinkRead dump = platform::ParseAddressMessages(datagram, size, sequence, addresses);
    // Every message has a header of its own, and every address its own message.
    if (dump.messages > size / kHeader || addresses.size() > size / kAddressMessage)
        std::abort();
    if (dump.state == platform::NetlinkRead::State::Failed ? dump.error.empty() : !dump.error.empty())
        std::abort();
    for (const platform::Ipv6AddressEntry& entry : addresses) {
        if (entry.prefixLength > 128 || entry.interfaceName.size() >= 16 ||
            entry.interfaceName.find('\0') != std::string::npos)
            std::abort();
    }

    platform::Ipv6Route route;
    const platform::NetlinkRead answer = platform::ParseRouteMessages(datagram, size, sequence, route);
    if (answer.messages > size / kHeader)
        std::abort();
    if (answer.state == platform::NetlinkRead::State::Failed ? answer.error.empty() : !answer.error.empty())
        std::abort();
    // A route is only complete with the interface it leaves through.
    if (answer.state == platform::NetlinkRead::State::Done && route.interfaceIndex == 0)
        std::abort();
    if (answer.state != platform::NetlinkRead::State::Done && route.interfaceIndex != 0)
        std::abort();
    return 0;
}
