// SPDX-License-Identifier: MIT
#include "server/RateLimiter.h"

namespace server {

// A count of zero or less becomes 0, and then every new key is refused as Limited.
CRateLimiter::CRateLimiter(int count, std::int64_t windowMs, std::size_t maxKeys)
    : m_count(count > 0 ? static_cast<std::size_t>(count) : 0), m_windowMs(windowMs), m_maxKeys(maxKeys)
{
}

void CRateLimiter::ForgetIdle(std::int64_t nowMs)
{
    // m_order runs from the oldest last event to the newest, so the loop stops at the first key
    // still in its window. Every listed key has at least one time, because a new key always
    // records one before Take returns.
    while (!m_order.empty()) {
        const auto entry = m_entries.find(m_order.front());
        if (entry->second.times.back() + m_windowMs > nowMs)
            break;
        m_entries.erase(entry);
        m_order.pop_front();
    }
}

CRateLimiter::Result CRateLimiter::Take(const std::string& key, std::int64_t nowMs)
{
    std::lock_guard lock(m_mutex);
    ForgetIdle(nowMs);
    auto found = m_entries.find(key);
    if (found == m_entries.end()) {
        if (m_entries.size() >= m_maxKeys)
            return {Decision::TableFull, 0};
        if (m_count == 0)
            return {Decision::Limited, (m_windowMs + 999) / 1000};
        m_order.push_back(key);
        found = m_entries.emplace(key, Entry{{}, std::prev(m_order.end())}).first;
    }
    Entry& entry = found->second;
    while (!entry.times.empty() && entry.times.front() + m_windowMs <= nowMs)
        entry.times.pop_front();
    if (entry.times.size() >= m_count) {
        // Example: count 10, window 300000 ms, and an 11th take at t whose oldest event is
        // t-100000 gives a wait of 200000 ms, so 200 seconds.
        const std::int64_t waitMs = entry.times.front() + m_windowMs - nowMs;
        return {Decision::Limited, waitMs <= 0 ? 1 : (waitMs + 999) / 1000};
    }
    entry.times.push_back(nowMs);
    // Moves the key to the end, as the newest; splice leaves the stored iterator valid.
    m_order.splice(m_order.end(), m_order, entry.order);
    return {Decision::Allowed, 0};
}

std::size_t CRateLimiter::Keys() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

}  // namespace server
