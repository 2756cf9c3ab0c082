// SPDX-License-Identifier: MIT
// velmora-server's reading of X-Forwarded-For on any header lines, from a
// trusted proxy or from any other peer. The first byte picks the peer; the rest
// is the header's instances, one per line. The client found must be the peer
// itself unless the peer is a trusted proxy, and otherwise the rightmost entry
// that is not a trusted proxy (or the leftmost when all are), read from all
// instances as one list; a malformed entry on the way is an error, whose text
// is printable.
#include "server/ForwardedFor.h"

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

const std::vector<CIpNetwork>& TrustedProxies()
{
    static const std::vector<CIpNetwork> proxies = {*CIpNetwork::Parse("192.0.2.10"),
                                                    *CIpNetwork::Parse("192.0.2.64/28"),
                                                    *CIpNetwork::Parse("2001:db8:ffff::/48")};
    return proxies;
}

bool Trusted(const CIpAddress& address)
{
    for (const CIpNetwork& proxy : TrustedProxies())
        if (proxy.Contains(address))
            return true;
    return false;
}

// Peers: trusted (IPv4, IPv4 as a dual-stack socket shows it, IPv6), and not.
const char* const kPeers[] = {"192.0.2.10", "::ffff:192.0.2.10", "192.0.2.70",  "2001:db8:ffff::1",
                              "203.0.113.7", "::ffff:203.0.113.7", "2001:db8::7", "127.0.0.1"};

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// An entry as the header may write it: an address, IPv6 also in brackets.
std::optional<CIpAddress> Entry(std::string_view text)
{
    text = Trim(text);
    const bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
    if (bracketed)
        text = text.substr(1, text.size() - 2);
    const std::optional<CIpAddress> address = CIpAddress::Parse(text);
    if (!address || (bracketed && address->IsV4()))
        return std::nullopt;
    return address->Unmapped();
}

bool Printable(std::string_view text)
{
    for (const char c : text)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const CIpAddress peer = Address(kPeers[data[0] % std::size(kPeers)]);
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> headers;
    if (!text.empty()) {
        std::size_t start = 0;
        while (true) {
            const std::size_t end = text.find('\n', start);
            headers.emplace_back(text.substr(start, end - start));
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
    }

    const ClientResolution found = ResolveClient(peer, headers, TrustedProxies());
    if (!Trusted(peer.Unmapped()) || headers.empty()) {
        Require(found.ok && found.client == peer.Unmapped());
        return 0;
    }

    // The instances read as one list: their entries joined by commas, right to left.
    std::string joined;
    for (std::size_t i = 0; i < headers.size(); ++i)
        joined += (i == 0 ? "" : ",") + headers[i];
    std::optional<CIpAddress> expected;
    bool malformed = false;
    std::string_view rest = joined;
    while (!expected && !malformed) {
        const std::size_t comma = rest.rfind(',');
        const std::optional<CIpAddress> entry = Entry(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        if (!entry) {
            malformed = true;
        } else if (!Trusted(*entry) || comma == std::string_view::npos) {
            expected = entry;
        } else {
            rest = rest.substr(0, comma);
        }
    }

    if (malformed) {
        Require(!found.ok);
        Require(std::string_view(found.error).starts_with("malformed X-Forwarded-For entry \""));
        Require(found.error.size() <= 80 && Printable(found.error));
        return 0;
    }
    Require(found.ok && found.error.empty());
    Require(found.client == *expected);
    Require(!found.client.IsV4Mapped());
    // What the service answers on /ip reads back as the same address.
    const std::optional<CIpAddress> again = CIpAddress::Parse(found.client.ToString());
    Require(again && *again == found.client);
    return 0;
}
