#pragma once

#include "platform/IcmpService.h"

#include <cstdint>

// The ICMP echo service, loaded from its library for the lifetime of the object.
// When the library or one of its three entry points is missing, the object is
// invalid and every operation returns 0 without calling anything.
class CIcmpEcho {
public:
    CIcmpEcho();
    virtual ~CIcmpEcho();
    CIcmpEcho(const CIcmpEcho&) = delete;
    CIcmpEcho& operator=(const CIcmpEcho&) = delete;

    // 0 when the object is invalid; otherwise the service's handle, which is
    // platform::kInvalidIcmpHandle (not 0) when the service cannot make one.
    platform::IcmpHandle IcmpCreateFile();
    int IcmpCloseHandle(platform::IcmpHandle hIcmp);
    // The number of replies stored in the reply buffer; 0 when none came within
    // the time-out, the request failed, or the object is invalid.
    std::uint32_t IcmpSendEcho(platform::IcmpHandle hIcmp, std::uint32_t destinationAddress, const void* requestData,
                               std::uint16_t requestSize, platform::IP_OPTION_INFORMATION* requestOptions,
                               void* replyBuffer, std::uint32_t replySize, std::uint32_t timeout);

    bool IsValid() const { return m_bValid != 0; }

private:
    std::int32_t m_bValid = 0;
    platform::PFN_IcmpCreateFile m_pfnIcmpCreateFile = nullptr;
    platform::PFN_IcmpCloseHandle m_pfnIcmpCloseHandle = nullptr;
    platform::PFN_IcmpSendEcho m_pfnIcmpSendEcho = nullptr;
    void* m_hIcmpDll = nullptr;
};
