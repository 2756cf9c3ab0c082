// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace server {

// The nonces of the tokens already used, each kept until its token expires
// (after that the token is refused as expired anyway). Bounded: when the table
// is full of nonces whose tokens are still good, a new one is refused rather
// than an old one forgotten. Safe to use from several threads.
class CNonceTable {
public:
    using Nonce = std::array<std::uint8_t, 16>;
    enum class Claim { Claimed, AlreadyUsed, TableFull };

    explicit CNonceTable(std::size_t capacity);

    // Marks the nonce of a token good through `expires` as used, at `now`
    // (both Unix seconds).
    Claim Use(const Nonce& nonce, std::int64_t expires, std::int64_t now);
    std::size_t Size() const;

private:
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::map<Nonce, std::int64_t> m_used;
    // (expiry, nonce), soonest first, to forget expired nonces in order.
    std::set<std::pair<std::int64_t, Nonce>> m_byExpiry;
};

}  // namespace server
