#pragma once

#include "platform/Service.h"

#include <cstdint>

// The ICMP echo service as a library loaded at run time, with its three entry
// points and the records that travel through them. On Linux the library is our
// own (IcmpService.cpp); a test puts a fake library in its place.
namespace platform {

// An echo handle. 0 never names a handle; a failed creation gives kInvalidIcmpHandle.
using IcmpHandle = std::uintptr_t;
inline constexpr IcmpHandle kInvalidIcmpHandle = ~IcmpHandle{0};

// Options of a request, and of a reply as its IP header carried them.
struct IP_OPTION_INFORMATION {
    std::uint8_t Ttl;
    std::uint8_t Tos;
    std::uint8_t Flags;
    std::uint8_t OptionsSize;
    std::uint8_t* OptionsData;
};

// One answer, written at the start of the caller's reply buffer; the echoed data
// follow it in the same buffer.
struct ICMP_ECHO_REPLY {
    std::uint32_t Address;        // the answering IPv4 address, network byte order
    std::uint32_t Status;         // IcmpStatus
    std::uint32_t RoundTripTime;  // milliseconds
    std::uint16_t DataSize;       // bytes of echoed data at Data
    std::uint16_t Reserved;
    void* Data;
    IP_OPTION_INFORMATION Options;
};

// Status of an answer. Only the destination's own answer is a success.
enum IcmpStatus : std::uint32_t {
    IP_SUCCESS = 0,
    IP_DEST_NET_UNREACHABLE = 11002,
    IP_DEST_HOST_UNREACHABLE = 11003,
    IP_DEST_PROT_UNREACHABLE = 11004,
    IP_DEST_PORT_UNREACHABLE = 11005,
    IP_PACKET_TOO_BIG = 11009,
    IP_TTL_EXPIRED_TRANSIT = 11013,
    IP_TTL_EXPIRED_REASSEM = 11014,
    IP_PARAM_PROBLEM = 11015,
    IP_SOURCE_QUENCH = 11016,
    IP_GENERAL_FAILURE = 11050,
};

// The entry points "IcmpCreateFile", "IcmpCloseHandle" and "IcmpSendEcho".
using PFN_IcmpCreateFile = IcmpHandle (*)();
using PFN_IcmpCloseHandle = int (*)(IcmpHandle handle);
// Sends one echo request and waits at most `timeout` milliseconds; returns the
// number of ICMP_ECHO_REPLY records stored in `replyBuffer` (0 or 1).
using PFN_IcmpSendEcho = std::uint32_t (*)(IcmpHandle handle, std::uint32_t destination, const void* requestData,
                                           std::uint16_t requestSize, IP_OPTION_INFORMATION* requestOptions,
                                           void* replyBuffer, std::uint32_t replySize, std::uint32_t timeout);

// Run-time loading of the echo service's library.
class IIcmpLibrary {
public:
    virtual ~IIcmpLibrary() = default;
    // The module of that name; null when it cannot be loaded.
    virtual void* Load(const char* name) = 0;
    // An entry point of a loaded module; null when it has none of that name.
    virtual void* Symbol(void* module, const char* name) = 0;
    virtual void Release(void* module) = 0;
};

inline IIcmpLibrary& IcmpLibrary() { return Service<IIcmpLibrary>::Get(); }

}  // namespace platform
