// SPDX-License-Identifier: MIT
#pragma once

#include "server/IpAddress.h"
#include "server/IpNetwork.h"

#include <string>
#include <vector>

namespace server {

// Which addresses the service may connect back to. A client's address is a
// target unless it lies in a special-purpose range; the operator may allow
// given networks (the simulated network lives in documentation ranges), but
// this host (loopback, unspecified), the trusted proxies and the service's own
// addresses stay refused even then. Addresses are judged Unmapped(), and those
// that carry an IPv4 address (NAT64, 6to4, Teredo) by that address as well.
class CTargetPolicy {
public:
    struct Verdict {
        bool allowed = false;
        // Why a target is refused, for the answer and the log.
        std::string reason;
    };

    CTargetPolicy(std::vector<CIpNetwork> allowed, std::vector<CIpNetwork> trustedProxies,
                  std::vector<CIpAddress> ownAddresses);

    Verdict Judge(const CIpAddress& address) const;

private:
    std::vector<CIpNetwork> m_allowed;
    std::vector<CIpNetwork> m_trustedProxies;
    std::vector<CIpAddress> m_ownAddresses;
};

}  // namespace server
