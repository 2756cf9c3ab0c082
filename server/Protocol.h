// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace server {

// The transport of a check. The value is part of every token, so that a UDP
// check cannot use a TCP token or the other way round.
enum class Protocol : std::uint8_t { Tcp = 1, Udp = 2 };

inline std::optional<Protocol> ParseProtocol(std::string_view name)
{
    if (name == "tcp")
        return Protocol::Tcp;
    if (name == "udp")
        return Protocol::Udp;
    return std::nullopt;
}

// The protocol of a token's byte; nothing for a byte that names none.
inline std::optional<Protocol> ProtocolFromByte(std::uint8_t value)
{
    if (value == static_cast<std::uint8_t>(Protocol::Tcp))
        return Protocol::Tcp;
    if (value == static_cast<std::uint8_t>(Protocol::Udp))
        return Protocol::Udp;
    return std::nullopt;
}

inline const char* ProtocolName(Protocol protocol)
{
    return protocol == Protocol::Udp ? "udp" : "tcp";
}

}  // namespace server
