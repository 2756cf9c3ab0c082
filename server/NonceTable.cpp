// SPDX-License-Identifier: MIT
#include "server/NonceTable.h"

namespace server {

CNonceTable::CNonceTable(std::size_t capacity) : m_capacity(capacity) {}

// Entries that expired strictly before `now` are dropped first, which frees room in a full table;
// an expiry equal to `now` still counts. The duplicate check comes before the capacity check, so a
// reused nonce reads AlreadyUsed even when the table is full.
CNonceTable::Claim CNonceTable::Use(const Nonce& nonce, std::int64_t expires, std::int64_t now)
{
    std::lock_guard lock(m_mutex);
    while (!m_byExpiry.empty() && m_byExpiry.begin()->first < now) {
        m_used.erase(m_byExpiry.begin()->second);
        m_byExpiry.erase(m_byExpiry.begin());
    }
    if (m_used.count(nonce) != 0)
        return Claim::AlreadyUsed;
    if (m_used.size() >= m_capacity)
        return Claim::TableFull;
    m_used.emplace(nonce, expires);
    m_byExpiry.emplace(expires, nonce);
    return Claim::Claimed;
}

std::size_t CNonceTable::Size() const
{
    std::lock_guard lock(m_mutex);
    return m_used.size();
}

}  // namespace server
