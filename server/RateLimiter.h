// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace server {

// At most `count` events per key in any window of `windowMs`, for at most
// `maxKeys` keys at once. A key is forgotten once its last event has left the
// window; a new key that finds the table full of keys still in their window is
// refused, never let through by forgetting another. Safe to use from several
// threads.
class CRateLimiter {
public:
    enum class Decision { Allowed, Limited, TableFull };
    struct Result {
        Decision decision = Decision::Allowed;
        // When Limited: whole seconds until the key's oldest event leaves the window.
        std::int64_t retryAfterSeconds = 0;
    };

    CRateLimiter(int count, std::int64_t windowMs, std::size_t maxKeys);

    // Counts one event of `key` at `nowMs` (a monotonic clock) when it is allowed.
    Result Take(const std::string& key, std::int64_t nowMs);
    std::size_t Keys() const;

private:
    struct Entry {
        std::deque<std::int64_t> times;
        std::list<std::string>::iterator order;
    };
    void ForgetIdle(std::int64_t nowMs);

    const std::size_t m_count;
    const std::int64_t m_windowMs;
    const std::size_t m_maxKeys;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
    // Keys by their last event, oldest first.
    std::list<std::string> m_order;
};

}  // namespace server
