// SPDX-License-Identifier: MIT
#include "server/DeadlineWatch.h"

#include <vector>

namespace server {

CDeadlineWatch::CDeadlineWatch(std::function<void(std::uint64_t)> expired) : m_expired(std::move(expired))
{
    // The thread starts last, once m_expired is set, since Run may call it at once.
    m_thread = std::thread([this] { Run(); });
}

// The flag is set under the lock so Run cannot miss it between its test and its wait; the notify
// then wakes any wait.
CDeadlineWatch::~CDeadlineWatch()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void CDeadlineWatch::Arm(std::uint64_t key, Clock::time_point deadline)
{
    bool soonest;
    {
        std::lock_guard lock(m_mutex);
        // Dropping the old entry first keeps one entry per key in m_order, which is ordered by
        // (deadline, key) so equal deadlines of different keys coexist.
        DisarmLocked(key);
        m_deadlines.emplace(key, deadline);
        const auto placed = m_order.emplace(deadline, key).first;
        soonest = placed == m_order.begin();
    }
    // The thread sleeps until the soonest deadline, so only a new soonest one
    // needs to wake it: the HTTP server arms one per request on every connection.
    if (soonest)
        m_changed.notify_all();
}

void CDeadlineWatch::Disarm(std::uint64_t key)
{
    std::lock_guard lock(m_mutex);
    DisarmLocked(key);
}

void CDeadlineWatch::DisarmLocked(std::uint64_t key)
{
    const auto found = m_deadlines.find(key);
    if (found == m_deadlines.end())
        return;
    // The set is keyed by the pair, so the stored deadline is needed to find the key's entry.
    m_order.erase({found->second, key});
    m_deadlines.erase(found);
}

void CDeadlineWatch::Run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_order.empty()) {
            m_changed.wait(lock);
            continue;
        }
        const Clock::time_point soonest = m_order.begin()->first;
        // wait_until may return early or for a new soonest deadline; the loop re-reads the front
        // each time.
        if (Clock::now() < soonest) {
            m_changed.wait_until(lock, soonest);
            continue;
        }
        std::vector<std::uint64_t> due;
        const Clock::time_point now = Clock::now();
        // Every due key is removed before any call, so a callback that re-arms its own key gets a
        // fresh entry.
        while (!m_order.empty() && m_order.begin()->first <= now) {
            due.push_back(m_order.begin()->second);
            m_deadlines.erase(m_order.begin()->second);
            m_order.erase(m_order.begin());
        }
        // Unlocked during the calls so a callback can Arm or Disarm without deadlocking.
        lock.unlock();
        for (const std::uint64_t key : due)
            m_expired(key);
        lock.lock();
    }
}

}  // namespace server
