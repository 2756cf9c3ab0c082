// SPDX-License-Identifier: MIT
#pragma once

#include "platform/IcmpSession.h"
#include "platform/Service.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

// The ICMP echo service that the route trace uses; a test puts a fake in its place.
namespace platform {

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

using IcmpAnswer = CIcmpSession::Answer;

// One open echo session.
class IIcmpEchoSession {
public:
    virtual ~IIcmpEchoSession() = default;
    // Sends one request to `destination` (network byte order) with the given
    // time-to-live and waits at most `timeout` for its answer; nullopt when none
    // came in time or the request could not be sent.
    virtual std::optional<IcmpAnswer> Echo(std::uint32_t destination, std::span<const std::uint8_t> payload,
                                           std::uint8_t ttl, std::chrono::milliseconds timeout) = 0;
};

class IIcmpService {
public:
    virtual ~IIcmpService() = default;
    // A session over the first method that this process may use; null when none.
    virtual std::unique_ptr<IIcmpEchoSession> Open() = 0;
};

inline IIcmpService& IcmpService() { return Service<IIcmpService>::Get(); }

}  // namespace platform
