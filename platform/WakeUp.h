// SPDX-License-Identifier: MIT
#pragma once

namespace platform {

// A wake-up between threads that carries no data: one thread sets it, another
// watches its descriptor in its event loop (an eventfd, non-blocking). Whatever
// the wake-up is about travels separately, under a lock of its own.
class CWakeUp {
public:
    CWakeUp();
    ~CWakeUp();
    CWakeUp(const CWakeUp&) = delete;
    CWakeUp& operator=(const CWakeUp&) = delete;

    // The descriptor to watch for reading; -1 when none could be made.
    int Fd() const { return m_fd; }
    // Makes the descriptor readable; safe from any thread.
    void Set();
    // Makes it unreadable again until the next Set().
    void Clear();

private:
    int m_fd = -1;
};

}  // namespace platform
