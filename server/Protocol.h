// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace server {

// The transport of a check. Only TCP is checked so far; the value is part of
// every token, so that a later UDP check cannot use a TCP token.
enum class Protocol : std::uint8_t { Tcp = 1 };

inline std::optional<Protocol> ParseProtocol(std::string_view name)
{
    if (name == "tcp")
        return Protocol::Tcp;
    return std::nullopt;
}

inline const char* ProtocolName(Protocol)
{
    return "tcp";
}

}  // namespace server
