// SPDX-License-Identifier: MIT
#include "platform/WakeUp.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

CWakeUp::CWakeUp() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CWakeUp::~CWakeUp()
{
    if (m_fd >= 0)
        close(m_fd);
}

void CWakeUp::Set()
{
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) is already readable.
    (void)!write(m_fd, &one, sizeof one);
}

void CWakeUp::Clear()
{
    std::uint64_t count = 0;
    (void)!read(m_fd, &count, sizeof count);
}

}  // namespace platform
