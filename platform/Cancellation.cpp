// SPDX-License-Identifier: MIT
#include "platform/Cancellation.h"

namespace platform {
namespace {

// The flag of the calling thread's innermost scope; null outside every scope.
thread_local const std::atomic<bool>* t_pCancel = nullptr;

}  // namespace

// Keeps the outer flag so that the destructor can put it back when scopes nest.
CCancelScope::CCancelScope(const std::atomic<bool>& flag) : m_previous(t_pCancel)
{
    t_pCancel = &flag;
}

CCancelScope::~CCancelScope()
{
    t_pCancel = m_previous;
}

bool CancelRequested()
{
    return t_pCancel != nullptr && t_pCancel->load(std::memory_order_acquire);
}

}  // namespace platform
