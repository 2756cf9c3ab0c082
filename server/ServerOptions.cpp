// SPDX-License-Identifier: MIT
#include "server/ServerOptions.h"

#include <charconv>
#include <functional>
#include <map>
#include <optional>

namespace server {

namespace {

template <class Number>
std::optional<Number> ParseNumber(const std::string& text, Number low, Number high)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress& out)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = text.substr(0, colon);
    const std::optional<int> port = ParseNumber(text.substr(colon + 1), 0, 65535);
    if (!port)
        return false;
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    const std::optional<CIpAddress> address = CIpAddress::Parse(host);
    // IPv6 only in brackets, IPv4 only without.
    if (!address || address->IsV4() == bracketed)
        return false;
    out.address = *address;
    out.port = static_cast<std::uint16_t>(*port);
    return true;
}

ServerOptions ParseServerOptions(const std::vector<std::string>& arguments)
{
    ServerOptions options;
    CServerConfig& config = options.config;
    bool listenGiven = false;

    using Handler = std::function<std::string(const std::string&)>;
    const std::map<std::string, Handler> valued = {
        {"--listen",
         [&](const std::string& value) -> std::string {
             ListenAddress listen;
             if (!ParseListenAddress(value, listen))
                 return "--listen wants ADDRESS:PORT (an IPv6 address in brackets), not \"" + value + '"';
             if (!listenGiven)
                 config.http.listen.clear();
             listenGiven = true;
             config.http.listen.push_back(listen);
             return {};
         }},
        {"--key-file",
         [&](const std::string& value) -> std::string {
             if (value.empty())
                 return "--key-file wants a file";
             config.keyFile = value;
             return {};
         }},
        {"--trusted-proxy",
         [&](const std::string& value) -> std::string {
             const std::optional<CIpNetwork> network = CIpNetwork::Parse(value);
             if (!network)
                 return "--trusted-proxy wants an address (or ADDRESS/LENGTH), not \"" + value + '"';
             config.service.trustedProxies.push_back(*network);
             return {};
         }},
        {"--allow-network",
         [&](const std::string& value) -> std::string {
             const std::optional<CIpNetwork> network = CIpNetwork::Parse(value);
             if (!network || value.find('/') == std::string::npos)
                 return "--allow-network wants ADDRESS/LENGTH, not \"" + value + '"';
             config.service.allowedNetworks.push_back(*network);
             return {};
         }},
        {"--rate",
         [&](const std::string& value) -> std::string {
             const std::size_t slash = value.find('/');
             const std::optional<int> count =
                 slash == std::string::npos ? std::nullopt : ParseNumber(value.substr(0, slash), 1, 1000000);
             const std::optional<int> seconds =
                 slash == std::string::npos ? std::nullopt : ParseNumber(value.substr(slash + 1), 1, 86400);
             if (!count || !seconds)
                 return "--rate wants CHECKS/SECONDS (1-1000000 checks per 1-86400 seconds), not \"" + value + '"';
             config.service.rateCount = *count;
             config.service.rateSeconds = *seconds;
             return {};
         }},
        {"--max-checks",
         [&](const std::string& value) -> std::string {
             const std::optional<std::size_t> count = ParseNumber<std::size_t>(value, 1, 100000);
             if (!count)
                 return "--max-checks wants a number from 1 to 100000, not \"" + value + '"';
             config.service.maxChecksInFlight = *count;
             return {};
         }},
        {"--max-connections",
         [&](const std::string& value) -> std::string {
             const std::optional<unsigned> count = ParseNumber(value, 1u, 1000000u);
             if (!count)
                 return "--max-connections wants a number from 1 to 1000000, not \"" + value + '"';
             config.http.maxConnections = *count;
             return {};
         }},
        {"--max-connections-per-address",
         [&](const std::string& value) -> std::string {
             const std::optional<unsigned> count = ParseNumber(value, 0u, 1000000u);
             if (!count)
                 return "--max-connections-per-address wants a number from 0 (no limit) to 1000000, not \"" + value +
                        '"';
             config.http.maxConnectionsPerAddress = *count;
             return {};
         }},
        {"--log-addresses",
         [&](const std::string& value) -> std::string {
             if (value == "full")
                 config.service.logAddresses = AddressLogging::Full;
             else if (value == "short")
                 config.service.logAddresses = AddressLogging::Short;
             else if (value == "none")
                 config.service.logAddresses = AddressLogging::None;
             else
                 return "--log-addresses wants full, short or none, not \"" + value + '"';
             return {};
         }},
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            continue;
        }
        if (argument == "--version") {
            options.version = true;
            continue;
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const auto handler = valued.find(name);
        if (handler == valued.end()) {
            options.error = argument.starts_with("-") ? "unknown option " + name : "unexpected argument " + argument;
            return options;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        } else {
            options.error = name + " wants a value";
            return options;
        }
        options.error = handler->second(value);
        if (!options.error.empty())
            return options;
    }
    if (config.service.maxChecksInFlight >= config.http.maxConnections)
        options.error = "--max-connections must be more than --max-checks (each check holds a connection)";
    return options;
}

std::string ServerHelpText()
{
    return R"(Usage: velmora-server [OPTION]...
A check service for Velmora: it connects back to the address that asks it, on the
port it names, to prove that the asker's router forwards that port.

  --listen ADDRESS:PORT          listen here (repeatable; default [::]:8080, both
                                 IPv6 and IPv4; an IPv6 address in brackets)
  --key-file FILE                the token key: the file's bytes (16 to 1024);
                                 without it, a random key for this run
  --trusted-proxy ADDRESS        a reverse proxy whose X-Forwarded-For names the
                                 client (repeatable; ADDRESS/LENGTH for a network)
  --allow-network CIDR           let the service check addresses of this
                                 special-purpose network (repeatable; for test
                                 networks); loopback, trusted proxies and the
                                 service's own addresses stay refused
  --rate CHECKS/SECONDS          checks per client address (IPv6: per /64) and
                                 window (default 10/300)
  --max-checks N                 checks in flight at once (default 1000)
  --max-connections N            connections per listening address (default 2000)
  --max-connections-per-address N
                                 connections from one address (default 8; 0: no
                                 limit; raise it behind a reverse proxy)
  --log-addresses full|short|none
                                 how the log names clients: the whole address, its
                                 /24 or /48 (default), or not at all
  --help                         show this text and exit
  --version                      show the version and exit

API: GET /ip, GET /health, POST /v1/token, POST /v1/check (docs/SERVER.md).
One line per check on standard error. SIGTERM or SIGINT: stop taking
connections, let the checks in flight finish (at most 5 seconds), exit.
)";
}

}  // namespace server
