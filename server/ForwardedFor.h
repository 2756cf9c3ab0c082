// SPDX-License-Identifier: MIT
#pragma once

#include "server/IpAddress.h"
#include "server/IpNetwork.h"

#include <string>
#include <string_view>
#include <vector>

namespace server {

struct ClientResolution {
    bool ok = false;
    // Unmapped().
    CIpAddress client;
    // When !ok: what was wrong with the header, in English.
    std::string error;
};

// The client of a request that arrived from `peer`. Only a trusted proxy's
// X-Forwarded-For counts; from any other peer the header is ignored and the
// peer is the client. From a trusted proxy, the entries of every instance of
// the header (`headers`, each one line's value, in the order received) are
// read right to left, trusted proxies skipped, and the first address that is
// not one is the client. Entries are addresses (IPv6 bare or in brackets)
// separated by commas, with optional spaces or tabs around them; a malformed
// entry met on the way is an error, never a reason to fall back to the proxy.
// Entries left of the client are the client's own words and are not read.
// When every entry is a trusted proxy, the leftmost is the client; with no
// header at all, the proxy itself is.
ClientResolution ResolveClient(const CIpAddress& peer, const std::vector<std::string>& headers,
                               const std::vector<CIpNetwork>& trustedProxies);

}  // namespace server
