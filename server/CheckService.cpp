// SPDX-License-Identifier: MIT
#include "server/CheckService.h"

#include "server/AddressText.h"
#include "server/CheckPage.h"
#include "server/CheckToken.h"
#include "server/ForwardedFor.h"
#include "server/Greeting.h"
#include "server/ServerKey.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QUrlQuery>
#include <cctype>
#include <cmath>

namespace server {

namespace {

// One entry of the route table: the exact path, the methods listed in a 405 answer's Allow header,
// and whether the route takes POST instead of GET and HEAD.
struct Route {
    std::string_view path;
    // The methods the route answers, as the Allow header lists them.
    std::string_view allow;
    // True means MethodAllowed accepts POST only; false means it accepts GET and HEAD only.
    bool post;
};

// FindRoute matches these paths exactly, so "/ip/" or "/IP" finds no route. The /port/ prefix
// route is kept apart and only AtHead consults it.
constexpr Route kRoutes[] = {
    {"/", "GET, HEAD", false},
    {"/check", "POST", true},
    {"/ip", "GET, HEAD", false},
    {"/health", "GET, HEAD", false},
    {"/v1/token", "POST", true},
    {"/v1/check", "POST", true},
};

// GET /port/N, when the operator turns it on.
constexpr Route kPortRoute = {"/port/", "GET, HEAD", false};

// A linear scan with exact string comparison. It returns nullptr when no path matches, and the
// caller then tries the optional port prefix.
const Route* FindRoute(std::string_view path)
{
    for (const Route& route : kRoutes)
        if (route.path == path)
            return &route;
    return nullptr;
}

// HEAD is accepted wherever GET is. Every other method, such as PUT or OPTIONS, is refused with
// 405.
bool MethodAllowed(const Route& route, std::string_view method)
{
    return route.post ? method == "POST" : (method == "GET" || method == "HEAD");
}

// The answer is taken by value and the header is appended, not replaced, so an existing header of
// the same name stays in the list.
HttpAnswer WithHeader(HttpAnswer answer, std::string name, std::string value)
{
    answer.headers.emplace_back(std::move(name), std::move(value));
    return answer;
}

// A syntax error or a valid document whose top level is not an object, such as an array or a bare
// number, gives nothing. The callers then answer bad-json.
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
    // JSON numbers arrive as doubles, so a string like "80" is refused here rather than converted.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The negated range test also refuses NaN. For example, 80.5 fails the floor test, while 0 and
    // 65536 fail the range.
    if (!(number >= 1 && number <= 65535) || std::floor(number) != number)
        return std::nullopt;
    return static_cast<std::uint16_t>(number);
}

std::optional<Protocol> ProtocolOf(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    // A missing or non-string value gives nothing, and the text of a string value is left to
    // ParseProtocol.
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
    return ErrorAnswer(400, "bad-protocol", "\"protocol\" must be \"tcp\" or \"udp\".");
}

// The reasons of a check's answer. TCP: "answered" (the asker's listener sent
// the greeting with this check's token: proven), "other-service" (something
// else answered; its first bytes in "greeting"), "connected-silent", "refused",
// "timed-out", "unreachable", "error". UDP: "sent" (the datagrams went out;
// "sent" counts them, "reachable" is null, since only the asker's listener can
// tell whether they arrived), else "unreachable" or "error" when none could be
// sent.
const char* ReasonName(ConnectOutcome outcome)
{
    // Connected maps to "connected", but Complete replaces that with answered, other-service or
    // connected-silent after judging the reply. Error, and any value the switch does not name,
    // falls through to "error".
    switch (outcome) {
    case ConnectOutcome::Connected:
        return "connected";
    case ConnectOutcome::Sent:
        return "sent";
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

// A port as a form or a path writes it: 1 to 65535 in decimal digits, nothing else.
std::optional<std::uint16_t> PortText(std::string_view text)
{
    // At most five digits keeps the value below 100000, so the unsigned sum cannot overflow.
    // Leading zeros are accepted ("00080" gives 80), but a sign, a space or an empty string is
    // refused.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // For example, "0" and "70000" pass the digit loop but are refused here.
    if (value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Each char is cast to unsigned char before std::tolower, because passing a negative char value to
// it is undefined.
std::string Lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// A host as Host and Origin name it, and as --host gives it.
struct Authority {
    // In lower case, without brackets or a final dot.
    std::string name;
    // Empty when not given.
    std::string port;
};

// "name", "name:port", "[v6]" or "[v6]:port"; nothing when malformed.
std::optional<Authority> ParseAuthority(std::string_view text)
{
    // Traces: "[::1]:8080" gives name "::1" and port "8080". "Example.COM." gives name
    // "example.com" with no port. "host:" is refused for its empty port. An unbracketed "::1" is
    // refused because the text before its first colon is empty.
    Authority authority;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // For "[]", close is 1 and the name is empty, which the check further down refuses.
        authority.name = Lower(text.substr(1, close - 1));
        text.remove_prefix(close + 1);
        if (!text.empty() && !text.starts_with(':'))
            return std::nullopt;
    } else {
        const std::size_t colon = text.find(':');
        authority.name = Lower(text.substr(0, colon));
        // The colon is kept so that the port step below strips it the same way in both branches.
        // For "a:b:c" the port text becomes "b:c", which fails the digit test.
        text = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (!text.empty()) {
        // The port stays text of up to five digits with no range test, so "99999" passes. "080"
        // and "80" also stay distinct when AtHost compares them.
        authority.port = std::string(text.substr(1));
        if (authority.port.empty() || authority.port.size() > 5 ||
            authority.port.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
    }
    // Dropping one final dot lets "example.com." and "example.com" compare equal.
    if (authority.name.ends_with('.'))
        authority.name.pop_back();
    // These characters cannot appear in a plain host name, and an empty name is refused.
    if (authority.name.empty() || authority.name.find_first_of(" \t/@?#[]") != std::string::npos)
        return std::nullopt;
    return authority;
}

// A configured host: a name or address, brackets optional around IPv6.
std::string HostName(std::string_view configured)
{
    // "[::1]" and "::1" both give "::1", so the configured list can be written either way. Unlike
    // ParseAuthority, this function refuses nothing.
    std::string name = Lower(configured);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (name.ends_with('.'))
        name.pop_back();
    return name;
}

}  // namespace

// The policy, the rate table and the nonce table read m_settings after it has been moved in.
// Members are initialised in declaration order, so m_settings must be declared before them. The
// rate window is converted to milliseconds in 64 bits so the multiplication cannot overflow an
// int.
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

// The checks run in order: route, then method, then declared body size. Nothing is returned when
// the request may go on. A missing contentLength skips the size test, and a body of exactly
// maxBodyBytes passes.
std::optional<HttpAnswer> CCheckService::AtHead(std::string_view method, std::string_view path,
                                                std::optional<std::uint64_t> contentLength) const
{
    const Route* route = FindRoute(path);
    // Any path that starts with "/port/" takes the prefix route, including "/port/" alone or
    // "/port/x/y". PortText then refuses those later as bad-port.
    if (route == nullptr && m_settings.compatPortRoute && path.starts_with(kPortRoute.path))
        route = &kPortRoute;
    if (route == nullptr)
        return ErrorAnswer(404, "not-found",
                           "No such path. The API is GET /ip, GET /health, POST /v1/token and POST /v1/check; "
                           "the page is at /.");
    if (!MethodAllowed(*route, method))
        return WithHeader(ErrorAnswer(405, "method-not-allowed",
                                      "This path answers " + std::string(route->allow) + " only."),
                          "Allow", std::string(route->allow));
    if (contentLength && *contentLength > m_settings.maxBodyBytes)
        return ErrorAnswer(413, "body-too-large",
                           "Request bodies are limited to " + std::to_string(m_settings.maxBodyBytes) + " bytes.");
    return std::nullopt;
}

std::optional<HttpAnswer> CCheckService::AtHost(std::string_view method, const std::optional<std::string>& host,
                                                const std::optional<std::string>& origin) const
{
    // A missing or malformed Host gives nothing here. That fails the host list when one is
    // configured, and it fails every Origin check below.
    const std::optional<Authority> served = host ? ParseAuthority(*host) : std::nullopt;
    // An empty list accepts any Host, even a missing one. Names are compared without the port, so
    // "example.com:8080" matches a configured "example.com".
    if (!m_settings.hosts.empty()) {
        bool known = false;
        for (const std::string& name : m_settings.hosts)
            known = known || (served && served->name == HostName(name));
        if (!known)
            return ErrorAnswer(421, "misdirected-request", "This service does not answer for that Host.");
    }
    // Only a POST that carries an Origin header is checked. A GET, or a POST from a client that
    // sends no Origin, passes.
    if (method != "POST" || !origin)
        return std::nullopt;

    // Only a page of this service's own origin may post: the scheme http or
    // https, the host and port of the request's Host (a missing port is the
    // scheme's default on both sides).
    const std::string text = Lower(*origin);
    std::optional<Authority> from;
    std::string defaultPort;
    for (const auto& [scheme, port] : {std::pair{"http://", "80"}, std::pair{"https://", "443"}}) {
        if (text.starts_with(scheme)) {
            from = ParseAuthority(std::string_view(text).substr(std::string_view(scheme).size()));
            defaultPort = port;
        }
    }
    const auto portOf = [&](const Authority& authority) {
        return authority.port.empty() ? defaultPort : authority.port;
    };
    // Ports are compared as text, so "080" and "80" differ.
    if (!from || !served || from->name != served->name || portOf(*from) != portOf(*served))
        return ErrorAnswer(403, "foreign-origin", "Requests from pages of other sites are not accepted.");
    return std::nullopt;
}

// Host and Origin are checked first, then route and method, then body size, then the client
// address. Only after all of these does the request go to its route. The answer is final unless
// the second member holds a pending check, which only Admit creates.
CCheckService::Handling CCheckService::Handle(const RequestInfo& request)
{
    if (std::optional<HttpAnswer> refused = AtHost(request.method, request.host, request.origin))
        return {*refused, std::nullopt};
    if (std::optional<HttpAnswer> early = AtHead(request.method, request.path, std::nullopt))
        return {*early, std::nullopt};
    // The route and method already passed above, so only the length can fail here. This call
    // therefore yields the 413 answer that is dereferenced.
    if (request.bodyTooLarge)
        return {*AtHead(request.method, request.path, m_settings.maxBodyBytes + 1), std::nullopt};

    const PageLanguage language = ChooseLanguage(request.acceptLanguage);
    // The two HTML routes get their refusals as pages rather than JSON.
    const bool page = request.path == "/" || request.path == "/check";
    const ClientResolution resolution = ResolveClient(request.peer, request.forwardedFor, m_settings.trustedProxies);
    // Only the check routes are logged, matching the log lines that every other check refusal
    // writes. /ip, /health and /v1/token are refused without a log line.
    if (!resolution.ok) {
        if (request.path == "/v1/check" || request.path == "/check" || request.path.starts_with(kPortRoute.path))
            LogCheck(request.peer, std::nullopt, Protocol::Tcp, 400, "bad-forwarded-for");
        // The client address is unknown here, so the page shows an empty address.
        return {Refusal(page ? CheckAnswer::Page : CheckAnswer::Json, language, {}, std::nullopt, 400,
                        "bad-forwarded-for", "The proxy sent a " + resolution.error + '.'),
                std::nullopt};
    }
    const CIpAddress& client = resolution.client;
    if (request.path == "/")
        return {PageAnswer(200, language, client.ToString(), {}), std::nullopt};
    if (request.path == "/check")
        return FormCheck(client, request.body, language);
    if (request.path.starts_with(kPortRoute.path))
        return PortRoute(client, request.path);
    if (request.path == "/ip")
        return {Ip(client), std::nullopt};
    if (request.path == "/health")
        return {TextAnswer(200, "ok\n"), std::nullopt};
    if (request.path == "/v1/token")
        return {Token(client, request.body), std::nullopt};
    // After AtHead's filter, /v1/check is the only route left.
    return Check(client, request.body);
}

HttpAnswer CCheckService::Ip(const CIpAddress& client) const
{
    return TextAnswer(200, client.ToString() + '\n');
}

// Validation runs in order (JSON, port, protocol, target policy), so a body with several faults
// reports the first. The token binds the client address, port, protocol, a random nonce and an
// expiry. Its greeting line is returned alongside it for the asker's listener to send.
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
    // The expiry is in Unix seconds from the service's clock, which is the clock Check later
    // passes to VerifyToken.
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

// The order is deliberate. A malformed token is refused first, then a token for another address,
// then disagreeing port or protocol fields. Expiry is checked next and the target policy last. The
// nonce is spent only in Admit, so every refusal here leaves the token unused.
CCheckService::Handling CCheckService::Check(const CIpAddress& client, const std::string& body)
{
    // The token's protocol, once it is known, for the log.
    Protocol protocol = Protocol::Tcp;
    const auto refuse = [&](unsigned status, std::optional<std::uint16_t> port, std::string_view code,
                            HttpAnswer answer) {
        LogCheck(client, port, protocol, status, code);
        return Handling{std::move(answer), std::nullopt};
    };

    const std::optional<QJsonObject> object = ParseObject(body);
    if (!object)
        return refuse(400, std::nullopt, "bad-json", BadJson());
    const QJsonValue tokenValue = object->value("token");
    // A missing or non-string token is passed on as an empty string rather than refused here,
    // which leaves the verdict to VerifyToken.
    const std::string token = tokenValue.isString() ? tokenValue.toString().toStdString() : std::string();
    const TokenCheck verified = VerifyToken(m_key, token, client, m_clock.UnixSeconds());
    if (verified.status == TokenStatus::Malformed)
        return refuse(400, std::nullopt, "bad-token",
                      ErrorAnswer(400, "bad-token", "\"token\" is missing, malformed or not from this service."));
    const TokenFields& fields = verified.fields;
    // Refusals from here on log the token's protocol. Earlier ones log TCP.
    protocol = fields.protocol;
    const HttpAnswer mismatch = ErrorAnswer(
        403, "token-mismatch", "The token was made for another address, port or protocol; ask for one from here.");
    // The token's fields are used even though it names another address, so the log records the
    // token's port.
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
        // This local shadows the outer protocol, which stays the token's.
        const std::optional<Protocol> protocol = ProtocolOf(object->value("protocol"));
        if (!protocol)
            return refuse(400, fields.port, "bad-protocol", BadProtocol());
        if (*protocol != fields.protocol)
            return refuse(403, fields.port, "token-mismatch", mismatch);
    }
    // Expiry comes after the mismatch tests, so an expired token sent with another port gets 403
    // token-mismatch rather than 410.
    if (verified.status == TokenStatus::Expired)
        return refuse(410, fields.port, "token-expired",
                      ErrorAnswer(410, "token-expired", "The token has expired; ask for a new one."));
    const CTargetPolicy::Verdict verdict = m_policy.Judge(client);
    if (!verdict.allowed)
        return refuse(403, fields.port, "refused-target",
                      ErrorAnswer(403, "refused-target",
                                  "This service does not connect to " + client.ToString() + ": " + verdict.reason + '.'));

    // The token goes to Admit so that its nonce is spent and the listener's reply can be compared
    // with its greeting.
    return Admit(client, fields, token, CheckAnswer::Json, PageLanguage::English);
}

// The body is read as an URL-encoded form. A missing port gives empty text and becomes bad-port. A
// missing protocol counts as "tcp", but a present value must be exactly "tcp".
CCheckService::Handling CCheckService::FormCheck(const CIpAddress& client, const std::string& body,
                                                 PageLanguage language)
{
    const QUrlQuery form(QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())));
    const std::string portText = form.queryItemValue("port", QUrl::FullyDecoded).toStdString();
    // Decoding happens before the comparison, so "tc%70" counts as "tcp".
    const std::string protocolText =
        form.hasQueryItem("protocol") ? form.queryItemValue("protocol", QUrl::FullyDecoded).toStdString() : "tcp";
    const std::optional<std::uint16_t> port = PortText(portText);
    const auto refuse = [&](unsigned status, std::string_view code, const std::string& message) {
        LogCheck(client, port, Protocol::Tcp, status, code);
        return Handling{Refusal(CheckAnswer::Page, language, client.ToString(), port, status, code, message),
                        std::nullopt};
    };
    // The page shows the port text just as it was typed, so the user sees what was refused.
    if (!port) {
        LogCheck(client, std::nullopt, Protocol::Tcp, 400, "bad-port");
        PageResult shown;
        shown.error = "bad-port";
        shown.message = "\"port\" must be a whole number from 1 to 65535.";
        return {PageAnswer(400, language, client.ToString(), portText, shown), std::nullopt};
    }
    // The form checks TCP: a UDP check needs the asker's listener to tell what arrived.
    if (protocolText != "tcp")
        return refuse(400, "bad-protocol", "The form checks \"tcp\" only.");
    const CTargetPolicy::Verdict verdict = m_policy.Judge(client);
    if (!verdict.allowed)
        return refuse(403, "refused-target",
                      "This service does not connect to " + client.ToString() + ": " + verdict.reason + '.');

    // The form mints its token in place, with the same fields as Token, so Admit spends its nonce
    // and the reply is judged against its greeting.
    TokenFields fields;
    fields.address = client;
    fields.port = *port;
    fields.protocol = Protocol::Tcp;
    RandomBytes(fields.nonce.data(), fields.nonce.size());
    fields.expires = m_clock.UnixSeconds() + m_settings.tokenLifetimeSeconds;
    return Admit(client, fields, MakeToken(m_key, fields), CheckAnswer::Page, language);
}

// The rest of the path after "/port/" must be plain decimal digits. For example, "/port/443"
// checks TCP 443, while "/port/443/" is refused.
CCheckService::Handling CCheckService::PortRoute(const CIpAddress& client, std::string_view path)
{
    const std::optional<std::uint16_t> port = PortText(path.substr(kPortRoute.path.size()));
    if (!port) {
        LogCheck(client, std::nullopt, Protocol::Tcp, 400, "bad-port");
        return {BadPort(), std::nullopt};
    }
    const CTargetPolicy::Verdict verdict = m_policy.Judge(client);
    if (!verdict.allowed) {
        LogCheck(client, port, Protocol::Tcp, 403, "refused-target");
        return {ErrorAnswer(403, "refused-target",
                            "This service does not connect to " + client.ToString() + ": " + verdict.reason + '.'),
                std::nullopt};
    }
    TokenFields fields;
    fields.address = client;
    fields.port = *port;
    fields.protocol = Protocol::Tcp;
    // No token is made, so the nonce and expiry are left at their defaults. The empty token string
    // is what tells Admit to skip the nonce claim.
    return Admit(client, fields, {}, CheckAnswer::PortRoute, PageLanguage::English);
}

// Admit takes an in-flight place, a rate slot and the token's nonce, in that order, then builds
// the pending check. Every refusal gives back the in-flight place. A returned check keeps its
// place until Complete or Abandon releases it, so exactly one of those must follow each pending
// check.
CCheckService::Handling CCheckService::Admit(const CIpAddress& client, const TokenFields& fields,
                                             const std::string& token, CheckAnswer answerAs, PageLanguage language)
{
    const auto refuse = [&](unsigned status, std::string_view code, const std::string& message,
                            std::string retryAfter = {}) {
        LogCheck(client, fields.port, fields.protocol, status, code);
        HttpAnswer answer = Refusal(answerAs, language, client.ToString(), fields.port, status, code, message);
        if (!retryAfter.empty())
            answer = WithHeader(std::move(answer), "Retry-After", std::move(retryAfter));
        return Handling{std::move(answer), std::nullopt};
    };

    // A place in flight first, so that the cap holds however many requests race.
    if (m_inFlight.fetch_add(1) >= m_settings.maxChecksInFlight) {
        m_inFlight.fetch_sub(1);
        return refuse(503, "busy", "Too many checks are in flight; try again in a few seconds.", "5");
    }
    // From here on a place is held, so every refusal must go through release to drop it.
    const auto release = [&](unsigned status, std::string_view code, const std::string& message,
                             std::string retryAfter = {}) {
        m_inFlight.fetch_sub(1);
        return refuse(status, code, message, std::move(retryAfter));
    };
    const std::string tableFull = "The service's tables are full; try again later.";
    // The rate is taken before the nonce. A rate-limited request therefore leaves its token unused
    // for a retry, while a reused token still counts against the rate.
    const CRateLimiter::Result rate = m_rates.Take(ClientKey(client), m_clock.MonotonicMs());
    if (rate.decision == CRateLimiter::Decision::TableFull)
        return release(503, "table-full", tableFull, "60");
    if (rate.decision == CRateLimiter::Decision::Limited)
        return release(429, "rate-limited",
                       "At most " + std::to_string(m_settings.rateCount) + " checks per " +
                           std::to_string(m_settings.rateSeconds) + " seconds from one address; try again in " +
                           std::to_string(rate.retryAfterSeconds) + " seconds.",
                       std::to_string(rate.retryAfterSeconds));
    // The port route has no token, so nothing to use up.
    if (!token.empty()) {
        // The port route never reaches this step, because its token is empty.
        switch (m_usedNonces.Use(fields.nonce, fields.expires, m_clock.UnixSeconds())) {
        case CNonceTable::Claim::AlreadyUsed:
            return release(409, "token-used", "The token has been used; ask for a new one.");
        case CNonceTable::Claim::TableFull:
            return release(503, "table-full", tableFull, "60");
        case CNonceTable::Claim::Claimed:
            break;
        }
    }

    PendingCheck check;
    check.client = client;
    check.token = token;
    check.answerAs = answerAs;
    check.language = language;
    // The steady clock keeps the elapsed time and the deadline free of wall-clock changes. The
    // deadline caps the whole check at checkTotal from this moment.
    check.started = std::chrono::steady_clock::now();
    check.request.address = client;
    check.request.port = fields.port;
    check.request.protocol = fields.protocol;
    check.request.connectTimeout = m_settings.connectTimeout;
    check.request.readTimeout = m_settings.readTimeout;
    check.request.maxBytes = kMaxReplyBytes;
    check.request.deadline = check.started + m_settings.checkTotal;
    if (fields.protocol == Protocol::Udp) {
        // The datagrams carry the greeting line and nothing of the request.
        check.request.datagram = GreetingLine(token);
        if (m_settings.udpSource)
            check.request.udpSources.push_back(*m_settings.udpSource);
    }
    // An empty answer with a pending check means the caller must run the connect-back and then
    // call Complete, or Abandon if it cannot.
    return Handling{{}, std::move(check)};
}

// JSON and port-route checks get the JSON error. The page gets the form again with the error under
// it and the port filled in, or left empty when unknown.
HttpAnswer CCheckService::Refusal(CheckAnswer answerAs, PageLanguage language, const std::string& address,
                                  std::optional<std::uint16_t> port, unsigned status, std::string_view code,
                                  const std::string& message) const
{
    if (answerAs != CheckAnswer::Page)
        return ErrorAnswer(status, code, message);
    PageResult shown;
    shown.error = std::string(code);
    shown.message = message;
    return PageAnswer(status, language, address, port ? std::to_string(*port) : std::string(), shown);
}

// The connect outcome becomes a reason. The check is then logged and its in-flight place released
// before the answer is built in the form the request asked for.
HttpAnswer CCheckService::Complete(const PendingCheck& check, const ConnectBackResult& result)
{
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - check.started).count();
    std::string reason = ReasonName(result.outcome);
    bool reachable = false;
    bool proven = false;
    std::string excerpt;
    // Only a connection that was made counts as reachable, and only a reply with this check's
    // greeting makes the result proven. UDP never connects, so reachable stays false internally.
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

    const bool udp = check.request.protocol == Protocol::Udp;

    QJsonObject answer;
    answer.insert("address", Text(check.client.ToString()));
    answer.insert("port", check.request.port);
    answer.insert("protocol", ProtocolName(check.request.protocol));
    // For UDP, arrival cannot be seen from here, so reachable is null rather than false.
    answer.insert("reachable", udp ? QJsonValue(QJsonValue::Null) : QJsonValue(reachable));
    answer.insert("reason", Text(reason));
    answer.insert("proven", proven);
    answer.insert("elapsed_ms", static_cast<qint64>(elapsed));
    if (udp)
        answer.insert("sent", result.sent);
    if (reason == "other-service")
        answer.insert("greeting", Text(excerpt));

    std::string details = "reachable=" + std::string(udp ? "null" : reachable ? "true" : "false") +
                          " proven=" + (proven ? "true" : "false") + " elapsed_ms=" + std::to_string(elapsed);
    if (udp)
        details += " sent=" + std::to_string(result.sent);
    // An errno is added only for a check that did not connect.
    if (result.error != 0 && !reachable)
        details += " errno=" + std::to_string(result.error);
    if (!excerpt.empty()) {
        // The excerpt is printable ASCII already; its quotes are escaped too, so that the line reads back.
        std::string quoted;
        // For example, the excerpt a"b is logged as greeting="a\x22b".
        for (char c : excerpt)
            quoted += c == '"' ? std::string("\\x22") : std::string(1, c);
        details += " greeting=\"" + quoted + '"';
    }
    LogCheck(check.client, check.request.port, check.request.protocol, 200, reason, details);
    // This is the release of the place taken in Admit. It must happen once per pending check, here
    // or in Abandon.
    m_inFlight.fetch_sub(1);
    // The port route answers with only ip, port and reachable. A check there is always TCP, so
    // reachable is a plain boolean.
    if (check.answerAs == CheckAnswer::PortRoute) {
        QJsonObject port;
        port.insert("ip", Text(check.client.ToString()));
        port.insert("port", check.request.port);
        port.insert("reachable", reachable);
        return JsonAnswer(200, port);
    }
    if (check.answerAs == CheckAnswer::Page) {
        PageResult shown;
        shown.reachable = reachable;
        shown.reason = reason;
        shown.greeting = excerpt;
        shown.elapsedMs = elapsed;
        return PageAnswer(200, check.language, check.client.ToString(), std::to_string(check.request.port), shown);
    }
    return JsonAnswer(200, answer);
}

// Abandon is for a pending check that will never complete. It logs the check, frees its in-flight
// place and asks the client to retry in five seconds.
HttpAnswer CCheckService::Abandon(const PendingCheck& check)
{
    LogCheck(check.client, check.request.port, check.request.protocol, 503, "stopping");
    m_inFlight.fetch_sub(1);
    return WithHeader(Refusal(check.answerAs, check.language, check.client.ToString(), check.request.port, 503,
                              "stopping", "The service is stopping; try again in a moment."),
                      "Retry-After", "5");
}

// Without a sink this does nothing. Otherwise it writes one key=value line, such as "check
// client=… port=80/<protocol> status=200 result=answered" followed by any details. The port
// appears as "-" when unknown, and the address is shown as LoggedAddress renders it under
// logAddresses.
void CCheckService::LogCheck(const CIpAddress& client, std::optional<std::uint16_t> port, Protocol protocol,
                             unsigned status, std::string_view result, std::string_view details) const
{
    if (!m_log)
        return;
    // The protocol is written only next to a known port.
    std::string line = "check client=" + LoggedAddress(client, m_settings.logAddresses) +
                       " port=" + (port ? std::to_string(*port) + '/' + ProtocolName(protocol) : std::string("-")) +
                       " status=" + std::to_string(status) + " result=" + std::string(result);
    if (!details.empty())
        line += ' ' + std::string(details);
    m_log(line);
}

}  // namespace server
