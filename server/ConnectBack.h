// SPDX-License-Identifier: MIT
#pragma once

#include "server/IpAddress.h"
#include "server/Protocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace server {

// One check back to an asker, never past `deadline`.
// TCP: connect within `connectTimeout`, then read (sending nothing) for at
// most `readTimeout` until a line feed, `maxBytes` bytes or the end of the
// stream.
// UDP: send `datagram` `datagrams` times, `datagramSpacing` apart (the first
// at once), each from an ephemeral port of its own socket per source address;
// the sources take turns, the system's choice first, then each address of
// `udpSources` (those of another family than the target are left out). Nothing
// is read: whether the datagrams arrived, only the asker can tell.
struct ConnectBackRequest {
    CIpAddress address;
    std::uint16_t port = 0;
    Protocol protocol = Protocol::Tcp;
    std::chrono::milliseconds connectTimeout{2000};
    std::chrono::milliseconds readTimeout{2000};
    std::size_t maxBytes = 512;
    std::chrono::steady_clock::time_point deadline;

    std::string datagram;
    int datagrams = 3;
    std::chrono::milliseconds datagramSpacing{200};
    std::vector<CIpAddress> udpSources;
};

enum class ConnectOutcome {
    // The connection was made; `received` holds what came (maybe nothing).
    Connected,
    // UDP: `sent` datagrams (at least one) went out.
    Sent,
    Refused,
    TimedOut,
    Unreachable,
    Error,
};

struct ConnectBackResult {
    ConnectOutcome outcome = ConnectOutcome::Error;
    // The error number behind Refused, TimedOut, Unreachable or Error (0 when none);
    // for Sent, of a datagram that could not be sent, if any.
    int error = 0;
    std::string received;
    // UDP: the datagrams sent.
    int sent = 0;
};

// Makes connect-backs. Start returns at once; `done` is called exactly once,
// by the implementation's own thread, never from inside Start, by the
// request's deadline (give or take the loop's wake-up).
class IConnectBack {
public:
    using Done = std::function<void(ConnectBackResult)>;
    virtual ~IConnectBack() = default;
    virtual void Start(const ConnectBackRequest& request, Done done) = 0;
};

}  // namespace server
