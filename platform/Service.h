// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>

namespace platform {

// One replaceable platform service. Get() returns the fake that a test installed,
// or the real implementation that the service's own source file defines in Real().
// Fakes are installed before the code under test runs, so plain atomics suffice
// even when a worker thread reads the service. Real() objects are created once and
// never destroyed: detached listener threads may still call them while the
// process runs its exit handlers.
template <class Interface>
class Service {
public:
    static Interface& Get()
    {
        Interface* fake = s_override.load(std::memory_order_acquire);
        return fake ? *fake : Real();
    }
    static Interface* Swap(Interface* replacement)
    {
        return s_override.exchange(replacement, std::memory_order_acq_rel);
    }
    static Interface& Real();

private:
    static inline std::atomic<Interface*> s_override{nullptr};
};

// Puts a fake in place of a service for the lifetime of this object.
template <class Interface>
class ScopedFake {
public:
    explicit ScopedFake(Interface& fake) : m_previous(Service<Interface>::Swap(&fake)) {}
    ~ScopedFake() { Service<Interface>::Swap(m_previous); }
    ScopedFake(const ScopedFake&) = delete;
    ScopedFake& operator=(const ScopedFake&) = delete;

private:
    Interface* m_previous;
};

}  // namespace platform
