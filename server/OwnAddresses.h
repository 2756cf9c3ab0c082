// SPDX-License-Identifier: MIT
#pragma once

#include "server/IpAddress.h"
#include "server/ServerConfig.h"

#include <vector>

namespace server {

// The addresses the service must never connect back to as its own: each
// listening address, and for a wildcard listener every address of this host's
// interfaces (read once, at start).
std::vector<CIpAddress> OwnAddresses(const std::vector<ListenAddress>& listen);

}  // namespace server
