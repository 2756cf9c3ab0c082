// SPDX-License-Identifier: MIT
#include "server/IpAddress.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace server {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; IPv4 values are kept in this layout, with
// only bytes 12 to 15 varying.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

CIpAddress::CIpAddress()
{
    // Every address starts in the mapped layout; FromV4 fills only the last four bytes.
    std::memcpy(m_bytes.data(), kMappedPrefix, sizeof kMappedPrefix);
}

CIpAddress CIpAddress::FromV4(std::uint32_t hostOrder)
{
    CIpAddress address;
    // Most significant byte first: 0x0A000001 becomes bytes 10, 0, 0, 1, that is 10.0.0.1.
    address.m_bytes[12] = static_cast<std::uint8_t>(hostOrder >> 24);
    address.m_bytes[13] = static_cast<std::uint8_t>(hostOrder >> 16);
    address.m_bytes[14] = static_cast<std::uint8_t>(hostOrder >> 8);
    address.m_bytes[15] = static_cast<std::uint8_t>(hostOrder);
    return address;
}

CIpAddress CIpAddress::FromV6(const Bytes& bytes)
{
    CIpAddress address;
    address.m_bytes = bytes;
    // All 16 bytes are kept and the value is marked IPv6, even when the bytes are a mapped IPv4;
    // Unmapped converts that case.
    address.m_v4 = false;
    return address;
}

std::optional<CIpAddress> CIpAddress::Parse(std::string_view text)
{
    // inet_pton wants a terminated string; no address text is this long.
    char buffer[INET6_ADDRSTRLEN + 1];
    // Rejects empty text and any text that would not fit with its terminator.
    if (text.empty() || text.size() >= sizeof buffer)
        return std::nullopt;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    if (std::memchr(buffer, '\0', text.size()) != nullptr)
        return std::nullopt;
    in_addr v4{};
    if (::inet_pton(AF_INET, buffer, &v4) == 1)
        return FromV4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, buffer, &v6) == 1) {
        Bytes bytes;
        std::memcpy(bytes.data(), v6.s6_addr, bytes.size());
        return FromV6(bytes);
    }
    return std::nullopt;
}

std::optional<CIpAddress> CIpAddress::FromSockaddr(const sockaddr* address, socklen_t length)
{
    if (address == nullptr)
        return std::nullopt;
    // The length is checked before copying, so a short buffer is never read past its end.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof v4);
        return FromV4(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        Bytes bytes;
        std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
        return FromV6(bytes);
    }
    return std::nullopt;
}

bool CIpAddress::IsV4Mapped() const
{
    // The flag is checked because an IPv4 value holds the same prefix in its bytes and must not
    // count as mapped.
    return !m_v4 && std::memcmp(m_bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

CIpAddress CIpAddress::Unmapped() const
{
    if (!IsV4Mapped())
        return *this;
    // Only the flag changes; the bytes are already in the IPv4 layout.
    CIpAddress v4 = *this;
    v4.m_v4 = true;
    return v4;
}

std::uint32_t CIpAddress::V4() const
{
    return (std::uint32_t{m_bytes[12]} << 24) | (std::uint32_t{m_bytes[13]} << 16) |
           (std::uint32_t{m_bytes[14]} << 8) | std::uint32_t{m_bytes[15]};
}

bool CIpAddress::Bit(int index) const
{
    // Bits count from the most significant. For IPv4, index 9 maps to position 105: byte 13,
    // shifted right by 6.
    const int position = m_v4 ? index + 96 : index;
    return (m_bytes[position / 8] >> (7 - position % 8)) & 1;
}

std::string CIpAddress::ToString() const
{
    // Zeroed so that a failed inet_ntop yields an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (m_v4) {
        in_addr v4{};
        v4.s_addr = htonl(V4());
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
    } else {
        in6_addr v6{};
        std::memcpy(v6.s6_addr, m_bytes.data(), m_bytes.size());
        ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    return text;
}

socklen_t CIpAddress::ToSockaddr(std::uint16_t port, sockaddr_storage& out) const
{
    // The whole storage is cleared, and the length of the structure actually written is returned.
    std::memset(&out, 0, sizeof out);
    if (m_v4) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(V4());
        std::memcpy(&out, &v4, sizeof v4);
        return sizeof v4;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(v6.sin6_addr.s6_addr, m_bytes.data(), m_bytes.size());
    std::memcpy(&out, &v6, sizeof v6);
    return sizeof v6;
}

}  // namespace server
