// SPDX-License-Identifier: MIT
// velmora-server's API on any request, as CCheckService reads it after
// libmicrohttpd: the fields of the input, separated by NUL bytes, are
//   control, method, path, Host, Origin, Accept-Language, X-Forwarded-For, body
// (a missing or empty Host or Origin is absent; X-Forwarded-For holds one
// instance per line). The control bytes pick the peer (trusted proxies and
// others), the settings (the port route, a list of hosts) and how a check
// ends. "@TOKEN@" in the body becomes a real token of this service, made for
// the request's own client or, when the control says so, for another address.
//
// Whatever comes, a check that the service lets run goes to the peer, or to
// the client that a trusted proxy names, never to an address from the body or
// from another client's token, and never to a refused target; it holds one
// place in flight until it is completed or abandoned; answers are well formed
// and log lines are single printable lines.
#include "server/CheckService.h"
#include "server/ForwardedFor.h"
#include "server/TargetPolicy.h"

#include <QByteArray>
#include <QJsonDocument>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace server;

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

CIpAddress Address(const char* text)
{
    const std::optional<CIpAddress> address = CIpAddress::Parse(text);
    Require(address.has_value());
    return *address;
}

CIpNetwork Network(const char* text)
{
    const std::optional<CIpNetwork> network = CIpNetwork::Parse(text);
    Require(network.has_value());
    return *network;
}

// The calendar and the monotonic clock stand still: every input starts from the same moment.
class CStillClock final : public IServerClock {
public:
    std::int64_t UnixSeconds() override { return 1'800'000'000; }
    std::int64_t MonotonicMs() override { return 5'000'000; }
};

// Trusted proxies, the clients they may stand for, the service's own address, this host, a private address.
const char* const kPeers[] = {"192.0.2.10",   "::ffff:192.0.2.10", "2001:db8:ffff::1", "203.0.113.7",
                              "::ffff:203.0.113.7", "2001:db8::7", "198.51.100.250", "127.0.0.1",
                              "10.0.0.1",     "198.51.100.9"};

CServiceSettings Settings(std::uint8_t flags)
{
    CServiceSettings settings;
    settings.allowedNetworks = {Network("198.51.100.0/24"), Network("203.0.113.0/24"), Network("2001:db8::/32")};
    settings.trustedProxies = {Network("192.0.2.10"), Network("2001:db8:ffff::/48")};
    settings.ownAddresses = {Address("198.51.100.250")};
    settings.rateTableSize = 16;
    settings.nonceTableSize = 16;
    settings.compatPortRoute = (flags & 1) != 0;
    if (flags & 2)
        settings.hosts = {"check.example", "[2001:db8::5]"};
    return settings;
}

bool PrintableLine(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

void RequireWellFormed(const HttpAnswer& answer)
{
    Require(answer.status >= 200 && answer.status <= 599);
    if (answer.contentType == "application/json") {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(answer.body), &error);
        Require(error.error == QJsonParseError::NoError && document.isObject());
    }
    for (const auto& [name, value] : answer.headers)
        Require(!name.empty() && PrintableLine(name) && PrintableLine(value));
}

// A token from /v1/token for `peer` (no proxy), or nothing when the service refuses one.
std::optional<std::string> MintToken(CCheckService& service, const CIpAddress& peer, std::uint8_t port, bool udp)
{
    RequestInfo request;
    request.method = "POST";
    request.path = "/v1/token";
    request.peer = peer;
    request.host = "check.example";
    request.body = "{\"port\":" + std::to_string(port == 0 ? 8080 : port) + ",\"protocol\":\"" +
                   (udp ? "udp" : "tcp") + "\"}";
    const CCheckService::Handling handling = service.Handle(request);
    Require(!handling.check);
    if (handling.answer.status != 200)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(handling.answer.body));
    const std::string token = document.object().value("token").toString().toStdString();
    Require(!token.empty());
    return token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> fields;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find('\0', start);
        fields.emplace_back(input.substr(start, end - start));
        if (end == std::string_view::npos || fields.size() == 8)
            break;
        start = end + 1;
    }
    // The last field, the body, takes the rest whole (NUL bytes included).
    if (fields.size() == 8) {
        std::size_t offset = 0;
        for (std::size_t i = 0; i < 7; ++i)
            offset += fields[i].size() + 1;
        fields[7] = std::string(input.substr(offset));
    }
    fields.resize(8);
    const std::string& control = fields[0];
    const auto controlByte = [&](std::size_t index) -> std::uint8_t {
        return index < control.size() ? static_cast<std::uint8_t>(control[index]) : 0;
    };
    const std::uint8_t flags = controlByte(1);

    const CServiceSettings settings = Settings(flags);
    const CTargetPolicy policy(settings.allowedNetworks, settings.trustedProxies, settings.ownAddresses);
    CStillClock clock;
    std::vector<std::string> log;
    CCheckService service(settings, QByteArray("velmora fuzz key, 32 bytes long!"), clock,
                          [&](const std::string& line) { log.push_back(line); });

    RequestInfo request;
    request.peer = Address(kPeers[controlByte(0) % std::size(kPeers)]);
    request.method = fields[1];
    request.path = fields[2];
    if (!fields[3].empty())
        request.host = fields[3];
    if (!fields[4].empty())
        request.origin = fields[4];
    request.acceptLanguage = fields[5];
    if (!fields[6].empty()) {
        std::size_t start = 0;
        while (true) {
            const std::size_t end = fields[6].find('\n', start);
            request.forwardedFor.push_back(fields[6].substr(start, end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }

    // The client that any check must go to: the peer, or whom a trusted proxy names.
    const ClientResolution resolution = ResolveClient(request.peer, request.forwardedFor, settings.trustedProxies);
    bool otherToken = false;
    std::string body = fields[7];
    if (const std::size_t at = body.find("@TOKEN@"); at != std::string::npos && resolution.ok) {
        otherToken = (flags & 8) != 0;
        const CIpAddress owner = otherToken ? Address("203.0.113.99") : resolution.client;
        if (const std::optional<std::string> token = MintToken(service, owner, controlByte(2), flags & 16))
            body.replace(at, 7, *token);
        else
            otherToken = false;
    }
    request.bodyTooLarge = (flags & 4) != 0 || body.size() > settings.maxBodyBytes;
    if (!request.bodyTooLarge)
        request.body = body;

    const CCheckService::Handling handling = service.Handle(request);
    if (!handling.check) {
        RequireWellFormed(handling.answer);
        Require(service.ChecksInFlight() == 0);
    } else {
        const PendingCheck& check = *handling.check;
        Require(resolution.ok);
        Require(check.client == resolution.client);
        Require(check.request.address == resolution.client);
        Require(policy.Judge(check.request.address).allowed);
        Require(!otherToken || request.path != "/v1/check");
        Require(check.request.port != 0);
        Require(service.ChecksInFlight() == 1);

        const std::uint8_t ending = controlByte(3);
        HttpAnswer answer;
        if (ending % 8 == 7) {
            answer = service.Abandon(check);
            Require(answer.status == 503);
        } else {
            ConnectBackResult result;
            result.outcome = static_cast<ConnectOutcome>(ending % 6);
            result.error = result.outcome == ConnectOutcome::Connected ? 0 : ETIMEDOUT;
            result.sent = result.outcome == ConnectOutcome::Sent ? 3 : 0;
            // What a listener sent back: the rest of the control field.
            if (result.outcome == ConnectOutcome::Connected && control.size() > 4)
                result.received = control.substr(4);
            answer = service.Complete(check, result);
            Require(answer.status == 200);
        }
        RequireWellFormed(answer);
        Require(service.ChecksInFlight() == 0);
    }
    for (const std::string& line : log)
        Require(PrintableLine(line));
    return 0;
}
