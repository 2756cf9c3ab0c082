// SPDX-License-Identifier: MIT
#pragma once

#include "server/IpAddress.h"
#include "server/Protocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace server {

// One connection back to an asker: connect within `connectTimeout`, then read
// (sending nothing) for at most `readTimeout` until a line feed, `maxBytes`
// bytes or the end of the stream; never past `deadline`.
struct ConnectBackRequest {
    CIpAddress address;
    std::uint16_t port = 0;
    Protocol protocol = Protocol::Tcp;
    std::chrono::milliseconds connectTimeout{2000};
    std::chrono::milliseconds readTimeout{2000};
    std::size_t maxBytes = 512;
    std::chrono::steady_clock::time_point deadline;
};

enum class ConnectOutcome {
    // The connection was made; `received` holds what came (maybe nothing).
    Connected,
    Refused,
    TimedOut,
    Unreachable,
    Error,
};

struct ConnectBackResult {
    ConnectOutcome outcome = ConnectOutcome::Error;
    // The error number behind Refused, TimedOut, Unreachable or Error (0 when none).
    int error = 0;
    std::string received;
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
