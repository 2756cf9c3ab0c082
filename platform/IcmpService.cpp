#include "platform/IcmpService.h"

#include "platform/IcmpSession.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <strings.h>

namespace platform {
namespace {

// The open echo handles. A handle is a number that names one session, so a
// handle that was closed or never made is refused instead of followed.
class CHandleTable {
public:
    IcmpHandle Add(std::unique_ptr<CIcmpSession> session)
    {
        std::lock_guard lock(m_mutex);
        if (++m_next == kInvalidIcmpHandle || m_next == 0)
            m_next = 1;
        m_sessions.emplace(m_next, std::move(session));
        return m_next;
    }
    std::shared_ptr<CIcmpSession> Find(IcmpHandle handle)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_sessions.find(handle);
        return it == m_sessions.end() ? nullptr : it->second;
    }
    bool Remove(IcmpHandle handle)
    {
        std::lock_guard lock(m_mutex);
        return m_sessions.erase(handle) != 0;
    }

private:
    std::mutex m_mutex;
    std::map<IcmpHandle, std::shared_ptr<CIcmpSession>> m_sessions;
    IcmpHandle m_next = 0;
};

CHandleTable& Handles()
{
    static CHandleTable table;
    return table;
}

IcmpHandle LinuxIcmpCreateFile()
{
    std::unique_ptr<CIcmpSession> session = CIcmpSession::Open();
    if (!session)
        return kInvalidIcmpHandle;
    return Handles().Add(std::move(session));
}

int LinuxIcmpCloseHandle(IcmpHandle handle)
{
    return Handles().Remove(handle) ? 1 : 0;
}

std::uint32_t LinuxIcmpSendEcho(IcmpHandle handle, std::uint32_t destination, const void* requestData,
                                std::uint16_t requestSize, IP_OPTION_INFORMATION* requestOptions, void* replyBuffer,
                                std::uint32_t replySize, std::uint32_t timeout)
{
    const std::shared_ptr<CIcmpSession> session = Handles().Find(handle);
    // The buffer holds the record and the data that the destination echoes.
    if (!session || !replyBuffer || replySize < sizeof(ICMP_ECHO_REPLY) + requestSize ||
        (requestSize != 0 && !requestData))
        return 0;
    const std::uint8_t ttl = requestOptions ? requestOptions->Ttl : 0;
    const std::optional<CIcmpSession::Answer> answer =
        session->Echo(destination, {static_cast<const std::uint8_t*>(requestData), requestSize}, ttl,
                      std::chrono::milliseconds(timeout));
    if (!answer)
        return 0;

    auto* data = static_cast<std::uint8_t*>(replyBuffer) + sizeof(ICMP_ECHO_REPLY);
    const std::size_t dataSize =
        std::min({answer->data.size(), std::size_t{replySize - sizeof(ICMP_ECHO_REPLY)}, std::size_t{0xFFFF}});
    std::copy_n(answer->data.begin(), dataSize, data);
    ICMP_ECHO_REPLY record{};
    record.Address = answer->address;
    record.Status = answer->status;
    record.RoundTripTime = static_cast<std::uint32_t>(answer->roundTrip.count());
    record.DataSize = static_cast<std::uint16_t>(dataSize);
    record.Data = data;
    record.Options.Ttl = answer->ttl;
    std::memcpy(replyBuffer, &record, sizeof record);
    return 1;
}

// On Linux the echo service is always there: "ICMP.DLL" is this table.
class CLinuxIcmpLibrary final : public IIcmpLibrary {
public:
    void* Load(const char* name) override
    {
        return name && strcasecmp(name, "ICMP.DLL") == 0 ? &m_module : nullptr;
    }
    void* Symbol(void* module, const char* name) override
    {
        if (module != &m_module || !name)
            return nullptr;
        if (std::strcmp(name, "IcmpCreateFile") == 0)
            return reinterpret_cast<void*>(&LinuxIcmpCreateFile);
        if (std::strcmp(name, "IcmpCloseHandle") == 0)
            return reinterpret_cast<void*>(&LinuxIcmpCloseHandle);
        if (std::strcmp(name, "IcmpSendEcho") == 0)
            return reinterpret_cast<void*>(&LinuxIcmpSendEcho);
        return nullptr;
    }
    void Release(void*) override {}

private:
    int m_module = 0;
};

}  // namespace

template <>
IIcmpLibrary& Service<IIcmpLibrary>::Real()
{
    static CLinuxIcmpLibrary* const real = new CLinuxIcmpLibrary;
    return *real;
}

}  // namespace platform
