// SPDX-License-Identifier: MIT
#pragma once

#include "server/ConnectBack.h"
#include "server/HttpAnswer.h"
#include "server/IpAddress.h"
#include "server/NonceTable.h"
#include "server/Protocol.h"
#include "server/RateLimiter.h"
#include "server/ServerClock.h"
#include "server/ServerConfig.h"
#include "server/TargetPolicy.h"

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// One HTTP request as the service sees it, whole.
struct RequestInfo {
    std::string method;
    std::string path;
    // The socket's peer (a trusted proxy, or the client itself).
    CIpAddress peer;
    // The value of each X-Forwarded-For line, in the order received.
    std::vector<std::string> forwardedFor;
    std::string body;
    // The body was longer than the limit (and was not kept).
    bool bodyTooLarge = false;
};

// A check that passed every rule and holds a place in flight until Complete.
struct PendingCheck {
    CIpAddress client;
    std::string token;
    ConnectBackRequest request;
    std::chrono::steady_clock::time_point started;
};

// The API of velmora-server, apart from HTTP's plumbing: the routes, the
// rules (the asker's own address only, special-purpose ranges, tokens, used
// tokens, rates, checks in flight), the answers and the log line of each check.
// Safe to call from several threads.
class CCheckService {
public:
    using LogSink = std::function<void(const std::string&)>;

    CCheckService(CServiceSettings settings, QByteArray key, IServerClock& clock, LogSink log);

    // What can be said from the request's head alone: 404, 405, or 413 for a
    // declared body over the limit. Nothing when the request goes on.
    std::optional<HttpAnswer> AtHead(std::string_view method, std::string_view path,
                                     std::optional<std::uint64_t> contentLength) const;

    struct Handling {
        // The answer, unless a check is to run.
        HttpAnswer answer;
        std::optional<PendingCheck> check;
    };
    Handling Handle(const RequestInfo& request);

    // The answer of a check when its connect-back ends; frees its place in flight.
    HttpAnswer Complete(const PendingCheck& check, const ConnectBackResult& result);

    // The answer of a check that the HTTP server, stopping, did not start; frees its place in flight.
    HttpAnswer Abandon(const PendingCheck& check);

    std::size_t ChecksInFlight() const { return m_inFlight.load(); }
    const CServiceSettings& Settings() const { return m_settings; }

private:
    HttpAnswer Ip(const CIpAddress& client) const;
    HttpAnswer Token(const CIpAddress& client, const std::string& body);
    Handling Check(const CIpAddress& client, const std::string& body);
    // One line per check request on the log.
    void LogCheck(const CIpAddress& client, std::optional<std::uint16_t> port, unsigned status,
                  std::string_view result, std::string_view details = {}) const;

    const CServiceSettings m_settings;
    const QByteArray m_key;
    IServerClock& m_clock;
    const LogSink m_log;
    const CTargetPolicy m_policy;
    CRateLimiter m_rates;
    CNonceTable m_usedNonces;
    std::atomic<std::size_t> m_inFlight{0};
};

}  // namespace server
