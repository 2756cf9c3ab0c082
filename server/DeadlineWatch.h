// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace server {

// A thread that calls `expired(key)` for each armed key whose deadline has
// passed (once; the key is then disarmed). The call runs on the watch's
// thread without its lock, so it may arm and disarm keys itself. Destroying
// the watch stops the thread; no call starts after that.
class CDeadlineWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit CDeadlineWatch(std::function<void(std::uint64_t)> expired);
    ~CDeadlineWatch();
    CDeadlineWatch(const CDeadlineWatch&) = delete;
    CDeadlineWatch& operator=(const CDeadlineWatch&) = delete;

    // Arms `key` for `deadline`, in place of its earlier deadline if any.
    void Arm(std::uint64_t key, Clock::time_point deadline);
    void Disarm(std::uint64_t key);

private:
    void Run();
    void DisarmLocked(std::uint64_t key);

    const std::function<void(std::uint64_t)> m_expired;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::map<std::uint64_t, Clock::time_point> m_deadlines;
    std::set<std::pair<Clock::time_point, std::uint64_t>> m_order;
    std::thread m_thread;
};

}  // namespace server
