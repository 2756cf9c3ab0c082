// SPDX-License-Identifier: MIT
#include "platform/IcmpService.h"

namespace platform {
namespace {

// Adapts CIcmpSession to IIcmpEchoSession. It owns the session and forwards Echo unchanged.
class CLinuxEchoSession final : public IIcmpEchoSession {
public:
    explicit CLinuxEchoSession(std::unique_ptr<CIcmpSession> session) : m_session(std::move(session)) {}
    std::optional<IcmpAnswer> Echo(std::uint32_t destination, std::span<const std::uint8_t> payload,
                                   std::uint8_t ttl, std::chrono::milliseconds timeout) override
    {
        return m_session->Echo(destination, payload, ttl, timeout);
    }

private:
    std::unique_ptr<CIcmpSession> m_session;
};

class CLinuxIcmpService final : public IIcmpService {
public:
    // Returns nullptr when CIcmpSession::Open fails, so callers must handle having no session.
    std::unique_ptr<IIcmpEchoSession> Open() override
    {
        std::unique_ptr<CIcmpSession> session = CIcmpSession::Open();
        if (!session)
            return nullptr;
        return std::make_unique<CLinuxEchoSession>(std::move(session));
    }
};

}  // namespace

template <>
IIcmpService& Service<IIcmpService>::Real()
{
    // Created on first use and never deleted, so the reference stays valid for the program's
    // lifetime.
    static CLinuxIcmpService* const real = new CLinuxIcmpService;
    return *real;
}

}  // namespace platform
