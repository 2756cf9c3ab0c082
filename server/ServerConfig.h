// SPDX-License-Identifier: MIT
#pragma once

#include "server/IpAddress.h"
#include "server/IpNetwork.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace server {

// How the per-check log line names the client.
enum class AddressLogging { Full, Short, None };

// The rules and limits of the check service, with their defaults.
struct CServiceSettings {
    // Peers whose X-Forwarded-For header names the client. They are never a target.
    std::vector<CIpNetwork> trustedProxies;
    // Networks that may be checked although they are special-purpose (test networks).
    std::vector<CIpNetwork> allowedNetworks;
    // The service's own addresses: never a target, whatever is allowed.
    std::vector<CIpAddress> ownAddresses;
    // A second source address of this host for UDP checks: their datagrams take
    // turns between the system's choice and this address, so that a router
    // that lets in only what comes from the address the asker talked to shows
    // itself. Never a target either.
    std::optional<CIpAddress> udpSource;

    // Checks per client (an IPv4 address, or the /64 of an IPv6 address) and window.
    int rateCount = 10;
    int rateSeconds = 300;
    // Checks in flight at once, over all clients.
    std::size_t maxChecksInFlight = 1000;
    // Bounds of the rate table (clients) and of the used-token table; a full
    // table refuses rather than forgets.
    std::size_t rateTableSize = 65536;
    std::size_t nonceTableSize = 65536;

    int tokenLifetimeSeconds = 60;
    std::chrono::milliseconds connectTimeout{2000};
    std::chrono::milliseconds readTimeout{2000};
    // Every check ends within this time of its request, whatever happens.
    std::chrono::milliseconds checkTotal{5000};

    // Request bodies larger than this are refused (413).
    std::size_t maxBodyBytes = 4096;
    AddressLogging logAddresses = AddressLogging::Short;

    // The names (or address literals) that the service answers to in the Host
    // header, any port; every other Host gets 421, and a POST's Origin must name
    // the same host. Empty: any Host, and an Origin must match the request's Host.
    std::vector<std::string> hosts;
    // GET /port/N: a check without a token, for older clients (off by default).
    bool compatPortRoute = false;
};

// One listening socket. The wildcard [::] listens dual stack (IPv4 clients are
// seen as ::ffff:a.b.c.d); port 0 takes a free port.
struct ListenAddress {
    CIpAddress address = CIpAddress::FromV6({});
    std::uint16_t port = 8080;
    // A listening socket passed by systemd (socket activation), or -1: then
    // `address` and `port` are read from it, and it is used as it is.
    int socket = -1;
    std::string ToString() const;
};

// The limits of the HTTP side (libmicrohttpd's and the service's own).
struct CHttpSettings {
    std::vector<ListenAddress> listen{ListenAddress{}};
    // Connections at once per listening socket, and per client address (0: no limit).
    unsigned maxConnections = 2000;
    unsigned maxConnectionsPerAddress = 8;
    // A connection that sends nothing for this long is closed.
    unsigned idleTimeoutSeconds = 10;
    // A whole request (head and body) must arrive within this time of the
    // connection's start or of the end of the previous answer on it.
    std::chrono::milliseconds requestDeadline{10000};
    // libmicrohttpd's memory per connection: it bounds the request head.
    std::size_t connectionMemory = 16384;
    // Time given to a connect-back past its total time before the check is
    // ended as an error.
    std::chrono::milliseconds checkGrace{1000};
};

struct CServerConfig {
    CServiceSettings service;
    CHttpSettings http;
    // The HMAC key's file; empty for a random key per start.
    std::string keyFile;
};

}  // namespace server
