/*
 * Loads the ICMP echo library when constructed, looks up its three entry points and forwards each
 * operation to them, releasing the library when destroyed. Validity is fixed once in the
 * constructor and checked on every call, so no pointer is called while any of the three is
 * missing.
 */
#include "detect/IcmpEcho.h"

namespace {

template <class Function>
Function EntryPoint(void* module, const char* name)
{
    // The looked-up symbol is cast to the caller's function type, which must match the entry
    // point's real signature.
    return reinterpret_cast<Function>(platform::IcmpLibrary().Symbol(module, name));
}

}  // namespace

CIcmpEcho::CIcmpEcho()
{
    platform::IIcmpLibrary& library = platform::IcmpLibrary();
    m_hIcmpDll = library.Load("ICMP.DLL");
    // The look-ups are made even when the load failed; they then find nothing.
    m_pfnIcmpCreateFile = EntryPoint<platform::PFN_IcmpCreateFile>(m_hIcmpDll, "IcmpCreateFile");
    m_pfnIcmpCloseHandle = EntryPoint<platform::PFN_IcmpCloseHandle>(m_hIcmpDll, "IcmpCloseHandle");
    m_pfnIcmpSendEcho = EntryPoint<platform::PFN_IcmpSendEcho>(m_hIcmpDll, "IcmpSendEcho");
    // All three are needed; with one missing, none of the others is called either.
    m_bValid = m_pfnIcmpCreateFile && m_pfnIcmpCloseHandle && m_pfnIcmpSendEcho ? 1 : 0;
}

CIcmpEcho::~CIcmpEcho()
{
    if (m_hIcmpDll)
        platform::IcmpLibrary().Release(m_hIcmpDll);
}

platform::IcmpHandle CIcmpEcho::IcmpCreateFile()
{
    return m_bValid ? m_pfnIcmpCreateFile() : 0;
}

int CIcmpEcho::IcmpCloseHandle(platform::IcmpHandle hIcmp)
{
    return m_bValid ? m_pfnIcmpCloseHandle(hIcmp) : 0;
}

std::uint32_t CIcmpEcho::IcmpSendEcho(platform::IcmpHandle hIcmp, std::uint32_t destinationAddress,
                                      const void* requestData, std::uint16_t requestSize,
                                      platform::IP_OPTION_INFORMATION* requestOptions, void* replyBuffer,
                                      std::uint32_t replySize, std::uint32_t timeout)
{
    if (!m_bValid)
        return 0;
    return m_pfnIcmpSendEcho(hIcmp, destinationAddress, requestData, requestSize, requestOptions, replyBuffer,
                             replySize, timeout);
}
