// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace server {

// An IPv4 or IPv6 address, held as 16 bytes (IPv4 in its mapped form
// ::ffff:a.b.c.d) with its family. The service judges every client as
// Unmapped(): an IPv4 client that a dual-stack socket shows as ::ffff:a.b.c.d
// is that IPv4 address for every rule.
class CIpAddress {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // 0.0.0.0
    CIpAddress();
    static CIpAddress FromV4(std::uint32_t hostOrder);
    static CIpAddress FromV6(const Bytes& bytes);
    // Dotted quad (four decimal fields, nothing else) or IPv6 text; no zone,
    // no brackets, no port, no surrounding space.
    static std::optional<CIpAddress> Parse(std::string_view text);
    // AF_INET or AF_INET6; nothing for another family or a short length.
    static std::optional<CIpAddress> FromSockaddr(const sockaddr* address, socklen_t length);

    bool IsV4() const { return m_v4; }
    // An IPv6 address of ::ffff:0:0/96.
    bool IsV4Mapped() const;
    // The IPv4 address of ::ffff:a.b.c.d; every other address as it is.
    CIpAddress Unmapped() const;

    // The IPv4 address in host order (meaningful for IsV4() only).
    std::uint32_t V4() const;
    // 16 bytes: the IPv6 address, or the mapped form of the IPv4 address.
    const Bytes& Raw() const { return m_bytes; }
    // The address bits as seen by a prefix: 32 for IPv4, 128 for IPv6.
    int Width() const { return m_v4 ? 32 : 128; }
    // Bit `index` (0 = most significant) of the address within its width.
    bool Bit(int index) const;

    std::string ToString() const;
    // A socket address for connect(): AF_INET for IPv4, AF_INET6 otherwise.
    socklen_t ToSockaddr(std::uint16_t port, sockaddr_storage& out) const;

    bool operator==(const CIpAddress& other) const = default;

private:
    Bytes m_bytes{};
    bool m_v4 = true;
};

}  // namespace server
