// SPDX-License-Identifier: MIT
#pragma once

#include "server/IpAddress.h"
#include "server/Protocol.h"

#include <QByteArray>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// What a check token vouches for: one check of `port` over `protocol` on
// `address`, until `expires` (Unix seconds; the token is good through that
// second), told apart from every other token by its nonce.
struct TokenFields {
    CIpAddress address;
    std::uint16_t port = 0;
    Protocol protocol = Protocol::Tcp;
    std::array<std::uint8_t, 16> nonce{};
    std::int64_t expires = 0;

    bool operator==(const TokenFields& other) const = default;
};

// The token is stateless: the fields in clear, then HMAC-SHA256 under the
// service's key over a version tag and the fields, all in base64url without
// padding. Layout of the 76 bytes: version (1), protocol (1), port (2, big
// endian), address (16, IPv4 as ::ffff:a.b.c.d), nonce (16), expiry (8, big
// endian), MAC (32).
std::string MakeToken(const QByteArray& key, const TokenFields& fields);

enum class TokenStatus {
    Valid,
    // Not a token of this service: wrong length, alphabet, version, or MAC
    // (tampered, or made under another key).
    Malformed,
    // A genuine token for another address than the caller's.
    OtherAddress,
    Expired,
};

struct TokenCheck {
    TokenStatus status = TokenStatus::Malformed;
    // Filled for every status but Malformed.
    TokenFields fields;
};

// Checks a token presented by `caller` at `now` (Unix seconds). The MAC is
// compared in constant time.
TokenCheck VerifyToken(const QByteArray& key, std::string_view token, const CIpAddress& caller, std::int64_t now);

}  // namespace server
