// SPDX-License-Identifier: MIT
#pragma once

#include "platform/Service.h"

#include <cstdint>
#include <string>

namespace platform {

// The two ways of asking a home router about its external side.
enum class RouterProtocol { Upnp, NatPmp };

// One answer of the router, or the lack of one.
struct RouterReply {
    enum class Status {
        NoRouter,  // nothing answered this protocol within its bound
        Answered,  // the router answered and did what was asked
        Refused,   // the router answered with an error
    };
    Status status = Status::NoRouter;
    // Address questions: the external address as the router gave it (may be empty
    // or "0.0.0.0": routers withhold an address they cannot forward to).
    std::string externalAddress;
    // Mappings: the external port the router assigned (NAT-PMP may pick another).
    int externalPort = 0;
    // Refused: the protocol's error (a UPnP error code, a libnatpmp or miniupnpc
    // result) and the library's name for it.
    int error = 0;
    std::string errorText;
};

// An existing TCP mapping on the router, as UPnP describes it.
struct RouterMappingEntry {
    bool answered = false;  // the router answered the question (found or not)
    bool found = false;
    std::string internalClient;
    int internalPort = 0;
    std::string description;
    std::uint32_t leaseSeconds = 0;  // the time left, 0 for a permanent mapping
};

// The home router's UPnP IGD and NAT-PMP services. Each call discovers the router
// afresh and ends within a few seconds whatever the devices on the LAN do (UPnP:
// one 6 s bound for search, description and control call, 64 KiB at most read;
// NAT-PMP: 2 s); calls may come from any thread. A UPnP device whose description
// or control URL points at another host than the one that answered the search
// is no router.
class IRouterClient {
public:
    virtual ~IRouterClient() = default;
    virtual RouterReply ExternalAddress(RouterProtocol protocol) = 0;
    // Forwards TCP `port` on the router's external side to internalAddress:port
    // for `leaseSeconds` (NAT-PMP ignores the address: it maps to the asker).
    // Lease 0 asks for a permanent mapping; a router that takes only those
    // refuses any other lease with UPnP error 725, and nothing is retried here.
    virtual RouterReply AddTcpMapping(RouterProtocol protocol, std::uint16_t port, const std::string& internalAddress,
                                      std::uint32_t leaseSeconds) = 0;
    virtual RouterReply DeleteTcpMapping(RouterProtocol protocol, std::uint16_t port) = 0;
    // UPnP only: the mapping of external TCP `port`, if the router has one.
    virtual RouterMappingEntry FindTcpMapping(std::uint16_t port) = 0;
};

inline IRouterClient& RouterClient() { return Service<IRouterClient>::Get(); }

}  // namespace platform
