// SPDX-License-Identifier: MIT
#pragma once

#include "server/CheckToken.h"
#include "server/ConnectBack.h"
#include "server/HttpAnswer.h"
#include "server/IpAddress.h"
#include "server/NonceTable.h"
#include "server/PageText.h"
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
    // The Host and Origin headers, when sent; Accept-Language (for the page).
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::string acceptLanguage;
};

// How a check's answer is written: the API's JSON, the page for people (the
// form route), or the older clients' {"ip", "port", "reachable"}.
enum class CheckAnswer { Json, Page, PortRoute };

// A check that passed every rule and holds a place in flight until Complete.
struct PendingCheck {
    CIpAddress client;
    std::string token;
    ConnectBackRequest request;
    std::chrono::steady_clock::time_point started;
    CheckAnswer answerAs = CheckAnswer::Json;
    PageLanguage language = PageLanguage::English;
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

    // Before anything else, from the head: 421 for a Host that is not one of
    // the configured names (DNS rebinding), 403 for a POST whose Origin is not
    // this service's own. Nothing when the request goes on.
    std::optional<HttpAnswer> AtHost(std::string_view method, const std::optional<std::string>& host,
                                     const std::optional<std::string>& origin) const;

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
    // POST /check: the page's form without its script; a token made and used at once.
    Handling FormCheck(const CIpAddress& client, const std::string& body, PageLanguage language);
    // GET /port/N.
    Handling PortRoute(const CIpAddress& client, std::string_view path);
    // A check that the caller may have: the places in flight, the rates and
    // the used tokens (when it has one), then the connect-back to run.
    Handling Admit(const CIpAddress& client, const TokenFields& fields, const std::string& token,
                   CheckAnswer answerAs, PageLanguage language);
    // A check refused, written as its route answers.
    HttpAnswer Refusal(CheckAnswer answerAs, PageLanguage language, const std::string& address,
                       std::optional<std::uint16_t> port, unsigned status, std::string_view code,
                       const std::string& message) const;
    // One line per check request on the log.
    void LogCheck(const CIpAddress& client, std::optional<std::uint16_t> port, Protocol protocol, unsigned status,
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
