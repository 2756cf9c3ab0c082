// SPDX-License-Identifier: MIT
#include "server/ServerOptions.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

namespace server {

namespace {

// Accepts only when all of `text` is one decimal number within [low, high]. std::from_chars takes
// no blanks and no plus sign, and the end check rejects trailing text. With the port range 0 to
// 65535, "80" passes, while " 80", "80x" and "65536" all give nullopt.
template <class Number>
std::optional<Number> ParseNumber(const std::string& text, Number low, Number high)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// One option with its value, from the command line (line 0) or a line of the file.
struct Setting {
    std::string name;
    std::string value;
    // Zero marks the command line. A file's lines count from 1, so an error can cite FILE:LINE.
    int line = 0;
};

std::string_view Trim(std::string_view text)
{
    // Carriage returns count as blanks, so a file with CRLF line ends parses like one with LF.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Only these exact lower-case words are accepted. "True" or "Yes" gives nullopt, and the caller
// reports it.
std::optional<bool> ParseSwitch(const std::string& text)
{
    if (text == "true" || text == "yes" || text == "on" || text == "1")
        return true;
    if (text == "false" || text == "no" || text == "off" || text == "0")
        return false;
    return std::nullopt;
}

// A DNS name (letters, digits, hyphens and dots), an IPv4 address, or an IPv6
// address with or without brackets.
bool HostNameText(const std::string& text)
{
    // 253 characters is the longest text accepted, whether it is a name or an address.
    if (text.empty() || text.size() > 253)
        return false;
    std::string_view inner = text;
    // Brackets are removed only to test for an address. If the rest is no address, the bracketed
    // text fails below because its length differs from the original.
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']')
        inner = inner.substr(1, inner.size() - 2);
    if (CIpAddress::Parse(inner))
        return true;
    if (inner.size() != text.size())
        return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    // A name must not start with a dot or a hyphen, so "-web" and ".example" fail.
    return text.front() != '.' && text.front() != '-';
}

std::string ReadConfigFile(const std::string& path, std::string& text)
{
    // The file is opened in binary mode so the parser gets it byte for byte. `text` is set only on
    // success, which is exactly when the returned string is empty.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return "cannot read the configuration file " + path + ": " + std::strerror(errno);
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad())
        return "cannot read the configuration file " + path + ": " + std::strerror(errno);
    text = content.str();
    return {};
}

// The settings of a configuration file's text: "key = value" lines whose keys
// are the long options without their dashes; blank lines and lines that start
// with # are skipped. An error starts with the line's number.
std::string ParseConfigText(const std::string& text, std::vector<Setting>& out)
{
    std::istringstream lines(text);
    std::string raw;
    // getline removes the newline. The counter advances for every line, blank and comment lines
    // included, so an error names the line as an editor shows it.
    for (int number = 1; std::getline(lines, raw); ++number) {
        const std::string_view line = Trim(raw);
        if (line.empty() || line.front() == '#')
            continue;
        // Only the first '=' splits the line, so "host = a=b" has the value "a=b". The value may
        // be empty; it is passed to the option's handler as it is.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return std::to_string(number) + ": expected KEY = VALUE, not \"" + std::string(line.substr(0, 60)) + '"';
        const std::string key(Trim(line.substr(0, equals)));
        const std::string value(Trim(line.substr(equals + 1)));
        // A key written with dashes, such as "--listen = ...", is refused instead of getting a
        // second pair of dashes.
        if (key.empty() || key.starts_with("-"))
            return std::to_string(number) + ": expected KEY = VALUE with a key such as listen, not \"" +
                   std::string(line.substr(0, 60)) + '"';
        // These names are taken only from the command line. In a file they are refused with the
        // line's number.
        if (key == "config" || key == "help" || key == "version")
            return std::to_string(number) + ": " + key + " cannot be set in a configuration file";
        // The "--" prefix makes the key match the command-line names, so both sources go through
        // the same tables in apply below. An unknown key is reported only there.
        out.push_back({"--" + key, value, number});
    }
    return {};
}

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress& out)
{
    // The last colon separates the port, so the colons inside an IPv6 address stay in the host:
    // "[2001:db8::1]:80" gives host "[2001:db8::1]" and port 80.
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
    // `out` is written only on success; every failure leaves it as it was.
    out.address = *address;
    out.port = static_cast<std::uint16_t>(*port);
    return true;
}

ServerOptions ParseServerOptions(const std::vector<std::string>& arguments)
{
    ServerOptions options;
    CServerConfig& config = options.config;

    using Handler = std::function<std::string(const std::string&)>;
    // Each handler checks one option's value, stores it in `config` through the captured reference
    // and returns an empty string. On a bad value it returns the error text and leaves config
    // unchanged.
    const std::map<std::string, Handler> valued = {
        {"--listen",
         [&](const std::string& value) -> std::string {
             ListenAddress listen;
             if (!ParseListenAddress(value, listen))
                 return "--listen wants ADDRESS:PORT (an IPv6 address in brackets), not \"" + value + '"';
             config.http.listen.push_back(listen);
             return {};
         }},
        {"--key-file",
         [&](const std::string& value) -> std::string {
             // An empty value such as "--key-file=" is refused, because main reads an empty
             // keyFile as no key file given.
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
        {"--host",
         [&](const std::string& value) -> std::string {
             if (!HostNameText(value))
                 return "--host wants a host name or an address, not \"" + value + '"';
             // Names are stored in lower case, so "Example.ORG" becomes "example.org".
             std::string name = value;
             for (char& c : name)
                 c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             config.service.hosts.push_back(name);
             return {};
         }},
        {"--udp-source",
         [&](const std::string& value) -> std::string {
             const std::optional<CIpAddress> address = CIpAddress::Parse(value);
             if (!address)
                 return "--udp-source wants an address of this host, not \"" + value + '"';
             // The address is stored Unmapped(), so an IPv4-mapped IPv6 form is kept as the plain
             // IPv4 address.
             config.service.udpSource = address->Unmapped();
             return {};
         }},
        {"--rate",
         [&](const std::string& value) -> std::string {
             // Without a slash, both parts stay nullopt and give the same error. For example,
             // "10/300" means 10 checks per 300 seconds, while "10" and "0/300" fail.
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
             // Unlike --max-connections, 0 is accepted here and stands for no limit.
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

    // Options that may be given more than once: the first of them in the file,
    // and again the first on the command line, replaces what came before (the
    // default, or the file's list).
    const std::map<std::string, std::function<void()>> lists = {
        {"--listen", [&] { config.http.listen.clear(); }},
        {"--trusted-proxy", [&] { config.service.trustedProxies.clear(); }},
        {"--allow-network", [&] { config.service.allowedNetworks.clear(); }},
        {"--host", [&] { config.service.hosts.clear(); }},
    };
    // Options without a value; in the file they take true or false.
    const std::map<std::string, std::function<void(bool)>> flags = {
        {"--compat-port-route", [&](bool on) { config.service.compatPortRoute = on; }},
    };

    // Command-line settings are collected first but applied after the file's, so their values win.
    std::vector<Setting> commandLine;
    std::string configFile;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // --help and --version only set a mark and the loop goes on. A bad later argument still
        // sets the error, which main checks before these marks.
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            continue;
        }
        if (argument == "--version") {
            options.version = true;
            continue;
        }
        // A flag is matched against the whole argument and recorded as "true". It never takes the
        // next argument as its value.
        if (flags.count(argument) != 0) {
            commandLine.push_back({argument, "true", 0});
            continue;
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        // Any name that is neither a valued option nor --config ends the parse. An argument
        // without a leading dash is reported as an unexpected argument.
        if (valued.count(name) == 0 && name != "--config") {
            options.error = argument.starts_with("-") ? "unknown option " + name : "unexpected argument " + argument;
            return options;
        }
        std::string value;
        // "--name=value" takes what follows the first '='. Otherwise the next argument is the
        // value even when it starts with a dash, so "--listen --host" takes "--host" as the
        // address.
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        } else {
            options.error = name + " wants a value";
            return options;
        }
        // The file name is kept aside rather than applied. A later --config replaces an earlier
        // one, and the file is read only after the whole command line is scanned.
        if (name == "--config") {
            if (value.empty()) {
                options.error = "--config wants a file";
                return options;
            }
            configFile = value;
            continue;
        }
        commandLine.push_back({name, value, 0});
    }
    // Help and version return before the file is read, so a broken file cannot hide them.
    if (options.help || options.version)
        return options;

    std::vector<Setting> fileSettings;
    if (!configFile.empty()) {
        std::string text;
        if (std::string error = ReadConfigFile(configFile, text); !error.empty()) {
            options.error = error;
            return options;
        }
        options.error = ParseConfigText(text, fileSettings);
        if (!options.error.empty()) {
            // ParseConfigText's error already begins with the line number, so the result reads
            // "FILE:LINE: ...".
            options.error = configFile + ':' + options.error;
            return options;
        }
    }

    // Applies one source's settings in order and stops at the first error. When the setting came
    // from the file, the error is prefixed with the file and line.
    const auto apply = [&](const std::vector<Setting>& settings) -> std::string {
        // This set is local to each call, so a repeatable option clears its list once for the file
        // and once more for the command line. With listen lines A and B in the file and --listen C
        // on the command line, the default is cleared and A and B are added. Then A and B are
        // cleared, and C alone remains.
        std::set<std::string> replaced;
        for (const Setting& setting : settings) {
            const std::string where =
                setting.line == 0 ? std::string() : configFile + ':' + std::to_string(setting.line) + ": ";
            if (const auto flag = flags.find(setting.name); flag != flags.end()) {
                const std::optional<bool> on = ParseSwitch(setting.value);
                if (!on)
                    return where + setting.name.substr(2) + " wants true or false, not \"" + setting.value + '"';
                flag->second(*on);
                continue;
            }
            const auto handler = valued.find(setting.name);
            // Command-line names were already checked during the scan, so only a key from the file
            // can reach this.
            if (handler == valued.end())
                return where + "unknown setting \"" + setting.name.substr(2) + '"';
            // insert() is true only for the first occurrence of a name within this call. The list
            // is therefore cleared before its first value, and later values append to it.
            if (const auto list = lists.find(setting.name); list != lists.end() && replaced.insert(setting.name).second)
                list->second();
            if (std::string error = handler->second(setting.value); !error.empty())
                return where + error;
        }
        return {};
    };
    // The command line is applied only if the file applied cleanly. A value set in both places
    // ends as the command line gave it.
    options.error = apply(fileSettings);
    if (options.error.empty())
        options.error = apply(commandLine);
    if (!options.error.empty())
        return options;
    // This runs after both sources, on the final values. For example, --max-checks 1000 with
    // --max-connections 1000 is refused, while --max-connections 1001 passes.
    if (config.service.maxChecksInFlight >= config.http.maxConnections)
        options.error = "--max-connections must be more than --max-checks (each check holds a connection)";
    return options;
}

std::string ServerHelpText()
{
    return R"(Usage: velmora-server [OPTION]...
A check service for Velmora: it connects back to the address that asks it, on the
port it names, to prove that the asker's router forwards that port.

  --config FILE                  read settings from FILE: "key = value" lines,
                                 the long options below without their dashes
                                 (listen = [::]:80); the command line wins
  --listen ADDRESS:PORT          listen here (repeatable; default [::]:8080, both
                                 IPv6 and IPv4; an IPv6 address in brackets);
                                 sockets passed by systemd (LISTEN_FDS) are
                                 taken instead
  --key-file FILE                the token key: the file's bytes (16 to 1024);
                                 without it, $CREDENTIALS_DIRECTORY/key when
                                 that exists, else a random key for this run
  --host NAME                    answer only requests whose Host is NAME
                                 (repeatable; default: any Host)
  --trusted-proxy ADDRESS        a reverse proxy whose X-Forwarded-For names the
                                 client (repeatable; ADDRESS/LENGTH for a network)
  --allow-network CIDR           let the service check addresses of this
                                 special-purpose network (repeatable; for test
                                 networks); loopback, trusted proxies and the
                                 service's own addresses stay refused
  --udp-source ADDRESS           a second address of this host that UDP checks
                                 also send from (their datagrams take turns)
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
  --compat-port-route            also answer GET /port/N: a TCP check of port N
                                 without a token, as {"ip", "port", "reachable"}
  --help                         show this text and exit
  --version                      show the version and exit

API: GET /ip, GET /health, POST /v1/token, POST /v1/check (docs/SERVER.md);
a page for people at / (its form posts to /check).
One line per check on standard error. SIGTERM or SIGINT: stop taking
connections, let the checks in flight finish (at most 6 seconds), exit.
)";
}

}  // namespace server
