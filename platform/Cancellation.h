// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>

namespace platform {

// The cancel flag of the work that the calling thread does for someone else (the
// window's engine thread). The platform's waits (a connect, a pause, an echo
// answer, the echo page) look at it between short slices and give up once it is
// set, so that closing the window ends a run without waiting out the network.
class CCancelScope {
public:
    explicit CCancelScope(const std::atomic<bool>& flag);
    ~CCancelScope();
    CCancelScope(const CCancelScope&) = delete;
    CCancelScope& operator=(const CCancelScope&) = delete;

private:
    const std::atomic<bool>* m_previous;
};

// True once the calling thread's work was cancelled; false on a thread without a scope.
bool CancelRequested();

// The longest a cancellable wait sleeps before it looks at the flag again.
inline constexpr std::chrono::milliseconds kCancelSlice{50};

}  // namespace platform
