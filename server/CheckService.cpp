// SPDX-License-Identifier: MIT
#include "server/CheckService.h"

#include "server/AddressText.h"
#include "server/CheckToken.h"
#include "server/ForwardedFor.h"
#include "server/Greeting.h"
#include "server/ServerKey.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <cmath>

namespace server {

namespace {

struct Route {
    std::string_view path;
    // The methods the route answers, as the Allow header lists them.
    std::string_view allow;
    bool post;
};

constexpr Route kRoutes[] = {
    {"/ip", "GET, HEAD", false},
    {"/health", "GET, HEAD", false},
    {"/v1/token", "POST", true},
    {"/v1/check", "POST", true},
};

const Route* FindRoute(std::string_view path)
{
    for (const Route& route : kRoutes)
        if (route.path == path)
            return &route;
    return nullptr;
}

bool MethodAllowed(const Route& route, std::string_view method)
{
    return route.post ? method == "POST" : (method == "GET" || method == "HEAD");
}

HttpAnswer WithHeader(HttpAnswer answer, std::string name, std::string value)
{
    answer.headers.emplace_back(std::move(name), std::move(value));
    return answer;
}

std::optional<QJsonObject> ParseObject(const std::string& body)
{
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(body.data(), static_cast<qsizetype>(body.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// A whole number from 1 to 65535, nothing else.
std::optional<std::uint16_t> PortOf(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!(number >= 1 && number <= 65535) || std::floor(number) != number)
        return std::nullopt;
    return static_cast<std::uint16_t>(number);
}

std::optional<Protocol> ProtocolOf(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    return ParseProtocol(value.toString().toStdString());
}

HttpAnswer BadJson()
{
    return ErrorAnswer(400, "bad-json", "The request body must be a JSON object.");
}

HttpAnswer BadPort()
{
    return ErrorAnswer(400, "bad-port", "\"port\" must be a whole number from 1 to 65535.");
}

HttpAnswer BadProtocol()
{
    return ErrorAnswer(400, "bad-protocol", "\"protocol\" must be \"tcp\".");
}

const char* ReasonName(ConnectOutcome outcome)
{
    switch (outcome) {
    case ConnectOutcome::Connected:
        return "connected";
    case ConnectOutcome::Refused:
        return "refused";
    case ConnectOutcome::TimedOut:
        return "timed-out";
    case ConnectOutcome::Unreachable:
        return "unreachable";
    case ConnectOutcome::Error:
        break;
    }
    return "error";
}

QString Text(const std::string& text)
{
    return QString::fromStdString(text);
}

}  // namespace

CCheckService::CCheckService(CServiceSettings settings, QByteArray key, IServerClock& clock, LogSink log)
    : m_settings(std::move(settings)),
      m_key(std::move(key)),
      m_clock(clock),
      m_log(std::move(log)),
      m_policy(m_settings.allowedNetworks, m_settings.trustedProxies, m_settings.ownAddresses),
      m_rates(m_settings.rateCount, std::int64_t{m_settings.rateSeconds} * 1000, m_settings.rateTableSize),
      m_usedNonces(m_settings.nonceTableSize)
{
}

std::optional<HttpAnswer> CCheckService::AtHead(std::string_view method, std::string_view path,
                                                std::optional<std::uint64_t> contentLength) const
{
    const Route* route = FindRoute(path);
    if (route == nullptr)
        return ErrorAnswer(404, "not-found", "No such path. The API is GET /ip, GET /health, POST /v1/token and POST /v1/check.");
    if (!MethodAllowed(*route, method))
        return WithHeader(ErrorAnswer(405, "method-not-allowed",
                                      "This path answers " + std::string(route->allow) + " only."),
                          "Allow", std::string(route->allow));
    if (contentLength && *contentLength > m_settings.maxBodyBytes)
        return ErrorAnswer(413, "body-too-large",
                           "Request bodies are limited to " + std::to_string(m_settings.maxBodyBytes) + " bytes.");
    return std::nullopt;
}

CCheckService::Handling CCheckService::Handle(const RequestInfo& request)
{
    if (std::optional<HttpAnswer> early = AtHead(request.method, request.path, std::nullopt))
        return {*early, std::nullopt};
    if (request.bodyTooLarge)
        return {*AtHead(request.method, request.path, m_settings.maxBodyBytes + 1), std::nullopt};

    const ClientResolution resolution = ResolveClient(request.peer, request.forwardedFor, m_settings.trustedProxies);
    if (!resolution.ok) {
        if (request.path == "/v1/check")
            LogCheck(request.peer, std::nullopt, 400, "bad-forwarded-for");
        return {ErrorAnswer(400, "bad-forwarded-for", "The proxy sent a " + resolution.error + '.'), std::nullopt};
    }
    const CIpAddress& client = resolution.client;
    if (request.path == "/ip")
        return {Ip(client), std::nullopt};
    if (request.path == "/health")
        return {TextAnswer(200, "ok\n"), std::nullopt};
    if (request.path == "/v1/token")
        return {Token(client, request.body), std::nullopt};
    return Check(client, request.body);
}

HttpAnswer CCheckService::Ip(const CIpAddress& client) const
{
    return TextAnswer(200, client.ToString() + '\n');
}

HttpAnswer CCheckService::Token(const CIpAddress& client, const std::string& body)
{
    const std::optional<QJsonObject> object = ParseObject(body);
    if (!object)
        return BadJson();
    const std::optional<std::uint16_t> port = PortOf(object->value("port"));
    if (!port)
        return BadPort();
    const std::optional<Protocol> protocol = ProtocolOf(object->value("protocol"));
    if (!protocol)
        return BadProtocol();
    const CTargetPolicy::Verdict verdict = m_policy.Judge(client);
    if (!verdict.allowed)
        return ErrorAnswer(403, "refused-target",
                           "This service does not connect to " + client.ToString() + ": " + verdict.reason + '.');

    TokenFields fields;
    fields.address = client;
    fields.port = *port;
    fields.protocol = *protocol;
    RandomBytes(fields.nonce.data(), fields.nonce.size());
    fields.expires = m_clock.UnixSeconds() + m_settings.tokenLifetimeSeconds;
    const std::string token = MakeToken(m_key, fields);

    QJsonObject answer;
    answer.insert("token", Text(token));
    answer.insert("address", Text(client.ToString()));
    answer.insert("port", *port);
    answer.insert("protocol", ProtocolName(*protocol));
    answer.insert("expires", static_cast<qint64>(fields.expires));
    answer.insert("greeting", Text(GreetingLine(token)));
    return JsonAnswer(200, answer);
}

CCheckService::Handling CCheckService::Check(const CIpAddress& client, const std::string& body)
{
    const auto refuse = [&](unsigned status, std::optional<std::uint16_t> port, std::string_view code,
                            HttpAnswer answer) {
        LogCheck(client, port, status, code);
        return Handling{std::move(answer), std::nullopt};
    };

    const std::optional<QJsonObject> object = ParseObject(body);
    if (!object)
        return refuse(400, std::nullopt, "bad-json", BadJson());
    const QJsonValue tokenValue = object->value("token");
    const std::string token = tokenValue.isString() ? tokenValue.toString().toStdString() : std::string();
    const TokenCheck verified = VerifyToken(m_key, token, client, m_clock.UnixSeconds());
    if (verified.status == TokenStatus::Malformed)
        return refuse(400, std::nullopt, "bad-token",
                      ErrorAnswer(400, "bad-token", "\"token\" is missing, malformed or not from this service."));
    const TokenFields& fields = verified.fields;
    const HttpAnswer mismatch = ErrorAnswer(
        403, "token-mismatch", "The token was made for another address, port or protocol; ask for one from here.");
    if (verified.status == TokenStatus::OtherAddress)
        return refuse(403, fields.port, "token-mismatch", mismatch);
    // The token names the port and protocol; a request that names them too must agree.
    if (object->contains("port")) {
        const std::optional<std::uint16_t> port = PortOf(object->value("port"));
        if (!port)
            return refuse(400, fields.port, "bad-port", BadPort());
        if (*port != fields.port)
            return refuse(403, fields.port, "token-mismatch", mismatch);
    }
    if (object->contains("protocol")) {
        const std::optional<Protocol> protocol = ProtocolOf(object->value("protocol"));
        if (!protocol)
            return refuse(400, fields.port, "bad-protocol", BadProtocol());
        if (*protocol != fields.protocol)
            return refuse(403, fields.port, "token-mismatch", mismatch);
    }
    if (verified.status == TokenStatus::Expired)
        return refuse(410, fields.port, "token-expired",
                      ErrorAnswer(410, "token-expired", "The token has expired; ask for a new one."));
    const CTargetPolicy::Verdict verdict = m_policy.Judge(client);
    if (!verdict.allowed)
        return refuse(403, fields.port, "refused-target",
                      ErrorAnswer(403, "refused-target",
                                  "This service does not connect to " + client.ToString() + ": " + verdict.reason + '.'));

    // A place in flight first, so that the cap holds however many requests race.
    if (m_inFlight.fetch_add(1) >= m_settings.maxChecksInFlight) {
        m_inFlight.fetch_sub(1);
        return refuse(503, fields.port, "busy",
                      WithHeader(ErrorAnswer(503, "busy", "Too many checks are in flight; try again in a few seconds."),
                                 "Retry-After", "5"));
    }
    const auto release = [&](unsigned status, std::string_view code, HttpAnswer answer) {
        m_inFlight.fetch_sub(1);
        return refuse(status, fields.port, code, std::move(answer));
    };
    const HttpAnswer tableFull = WithHeader(
        ErrorAnswer(503, "table-full", "The service's tables are full; try again later."), "Retry-After", "60");
    const CRateLimiter::Result rate = m_rates.Take(ClientKey(client), m_clock.MonotonicMs());
    if (rate.decision == CRateLimiter::Decision::TableFull)
        return release(503, "table-full", tableFull);
    if (rate.decision == CRateLimiter::Decision::Limited)
        return release(429, "rate-limited",
                       WithHeader(ErrorAnswer(429, "rate-limited",
                                              "At most " + std::to_string(m_settings.rateCount) + " checks per " +
                                                  std::to_string(m_settings.rateSeconds) +
                                                  " seconds from one address; try again in " +
                                                  std::to_string(rate.retryAfterSeconds) + " seconds."),
                                  "Retry-After", std::to_string(rate.retryAfterSeconds)));
    switch (m_usedNonces.Use(fields.nonce, fields.expires, m_clock.UnixSeconds())) {
    case CNonceTable::Claim::AlreadyUsed:
        return release(409, "token-used",
                       ErrorAnswer(409, "token-used", "The token has been used; ask for a new one."));
    case CNonceTable::Claim::TableFull:
        return release(503, "table-full", tableFull);
    case CNonceTable::Claim::Claimed:
        break;
    }

    PendingCheck check;
    check.client = client;
    check.token = token;
    check.started = std::chrono::steady_clock::now();
    check.request.address = client;
    check.request.port = fields.port;
    check.request.protocol = fields.protocol;
    check.request.connectTimeout = m_settings.connectTimeout;
    check.request.readTimeout = m_settings.readTimeout;
    check.request.maxBytes = kMaxReplyBytes;
    check.request.deadline = check.started + m_settings.checkTotal;
    return Handling{{}, std::move(check)};
}

HttpAnswer CCheckService::Complete(const PendingCheck& check, const ConnectBackResult& result)
{
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - check.started).count();
    std::string reason = ReasonName(result.outcome);
    bool reachable = false;
    bool proven = false;
    std::string excerpt;
    if (result.outcome == ConnectOutcome::Connected) {
        reachable = true;
        const ReplyJudgement judgement = JudgeReply(result.received, check.token);
        switch (judgement.kind) {
        case ReplyKind::Answered:
            reason = "answered";
            proven = true;
            break;
        case ReplyKind::OtherService:
            reason = "other-service";
            excerpt = judgement.excerpt;
            break;
        case ReplyKind::Silent:
            reason = "connected-silent";
            break;
        }
    }

    QJsonObject answer;
    answer.insert("address", Text(check.client.ToString()));
    answer.insert("port", check.request.port);
    answer.insert("protocol", ProtocolName(check.request.protocol));
    answer.insert("reachable", reachable);
    answer.insert("reason", Text(reason));
    answer.insert("proven", proven);
    answer.insert("elapsed_ms", static_cast<qint64>(elapsed));
    if (reason == "other-service")
        answer.insert("greeting", Text(excerpt));

    std::string details = "reachable=" + std::string(reachable ? "true" : "false") +
                          " proven=" + (proven ? "true" : "false") + " elapsed_ms=" + std::to_string(elapsed);
    if (result.error != 0 && !reachable)
        details += " errno=" + std::to_string(result.error);
    if (!excerpt.empty()) {
        // The excerpt is printable ASCII already; its quotes are escaped too, so that the line reads back.
        std::string quoted;
        for (char c : excerpt)
            quoted += c == '"' ? std::string("\\x22") : std::string(1, c);
        details += " greeting=\"" + quoted + '"';
    }
    LogCheck(check.client, check.request.port, 200, reason, details);
    m_inFlight.fetch_sub(1);
    return JsonAnswer(200, answer);
}

HttpAnswer CCheckService::Abandon(const PendingCheck& check)
{
    LogCheck(check.client, check.request.port, 503, "stopping");
    m_inFlight.fetch_sub(1);
    return WithHeader(ErrorAnswer(503, "stopping", "The service is stopping; try again in a moment."), "Retry-After",
                      "5");
}

void CCheckService::LogCheck(const CIpAddress& client, std::optional<std::uint16_t> port, unsigned status,
                             std::string_view result, std::string_view details) const
{
    if (!m_log)
        return;
    std::string line = "check client=" + LoggedAddress(client, m_settings.logAddresses) +
                       " port=" + (port ? std::to_string(*port) + "/tcp" : std::string("-")) +
                       " status=" + std::to_string(status) + " result=" + std::string(result);
    if (!details.empty())
        line += ' ' + std::string(details);
    m_log(line);
}

}  // namespace server
