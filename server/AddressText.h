// SPDX-License-Identifier: MIT
#pragma once

#include "server/IpAddress.h"
#include "server/ServerConfig.h"

#include <string>

namespace server {

// The client as the log names it: the whole address, its network (IPv4 /24,
// IPv6 /48), or "-".
std::string LoggedAddress(const CIpAddress& address, AddressLogging logging);

// The key of a client's limits: an IPv4 address; for an IPv6 address its /64
// (one subscriber's network), or the IPv4 address that NAT64, 6to4 or Teredo
// carries.
std::string ClientKey(const CIpAddress& address);

}  // namespace server
