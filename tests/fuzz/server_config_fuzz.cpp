// SPDX-License-Identifier: MIT
// velmora-server's configuration file on any text: the input is written to a
// file of its own and read with --config, followed by one option on the
// command line. An error names the file and a line the file has (or is the
// one rule between two settings); accepted settings keep their bounds, and the
// command line's option wins over the file's.
#include "server/ServerOptions.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

using namespace server;

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

// The file that every input is written to, removed when the fuzzer exits. It
// stays open and is rewritten in place: a file truncated to nothing and closed
// after writing makes ext4 flush it to the disk, hundreds of times a second.
class CInputFile {
public:
    CInputFile()
    {
        char pattern[] = "/tmp/velmora-config-fuzz-XXXXXX";
        m_fd = ::mkstemp(pattern);
        Require(m_fd >= 0);
        m_path = pattern;
    }
    ~CInputFile()
    {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    CInputFile(const CInputFile&) = delete;
    CInputFile& operator=(const CInputFile&) = delete;

    const std::string& Path() const { return m_path; }
    void Write(std::string_view text) const
    {
        Require(::pwrite(m_fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
        Require(::ftruncate(m_fd, static_cast<off_t>(text.size())) == 0);
    }

private:
    int m_fd = -1;
    std::string m_path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const CInputFile file;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    file.Write(text);
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;

    const ServerOptions options = ParseServerOptions({"--config", file.Path(), "--rate=7/60"});
    Require(!options.help && !options.version);
    const std::string& error = options.error;
    if (!error.empty()) {
        if (error.starts_with("--max-connections must be more than --max-checks"))
            return 0;
        // FILE:LINE: what was wrong.
        Require(error.starts_with(file.Path() + ':'));
        const std::string rest = error.substr(file.Path().size() + 1);
        const std::size_t colon = rest.find(':');
        Require(colon != std::string::npos && colon > 0 && colon <= 9);
        const std::string number = rest.substr(0, colon);
        Require(number.find_first_not_of("0123456789") == std::string::npos && number.front() != '0');
        Require(std::stoul(number) <= lines);
        return 0;
    }

    const CServerConfig& config = options.config;
    Require(config.service.rateCount == 7 && config.service.rateSeconds == 60);
    Require(config.service.maxChecksInFlight >= 1 && config.service.maxChecksInFlight <= 100000);
    Require(config.http.maxConnections >= 1 && config.http.maxConnections <= 1000000);
    Require(config.service.maxChecksInFlight < config.http.maxConnections);
    Require(config.http.maxConnectionsPerAddress <= 1000000);
    for (const ListenAddress& listen : config.http.listen)
        Require(listen.socket == -1);
    for (const CIpNetwork& network : config.service.allowedNetworks)
        Require(network.PrefixLength() >= 0 && network.PrefixLength() <= network.Address().Width());
    for (const std::string& host : config.service.hosts) {
        Require(!host.empty() && host.size() <= 253);
        for (const char c : host)
            Require(!(c >= 'A' && c <= 'Z'));
    }
    // The same settings read again give the same result.
    const ServerOptions again = ParseServerOptions({"--config", file.Path(), "--rate=7/60"});
    Require(again.error.empty());
    Require(again.config.http.listen.size() == config.http.listen.size());
    Require(again.config.service.trustedProxies == config.service.trustedProxies);
    return 0;
}
