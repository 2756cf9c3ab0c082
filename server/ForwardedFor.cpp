// SPDX-License-Identifier: MIT
#include "server/ForwardedFor.h"

#include <optional>

namespace server {

namespace {

// True when any network in trustedProxies contains the address; with an empty list nothing is
// trusted, so ResolveClient takes the peer itself as the client.
bool Trusted(const CIpAddress& address, const std::vector<CIpNetwork>& trustedProxies)
{
    for (const CIpNetwork& proxy : trustedProxies)
        if (proxy.Contains(address))
            return true;
    return false;
}

// Strips only spaces and tabs, the blanks allowed around an entry; an entry that is all blanks
// comes back empty, and ParseEntry rejects it.
std::string_view Trim(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<CIpAddress> ParseEntry(std::string_view entry)
{
    entry = Trim(entry);
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
        const std::optional<CIpAddress> address = CIpAddress::Parse(entry.substr(1, entry.size() - 2));
        if (!address || address->IsV4())
            return std::nullopt;
        return address->Unmapped();
    }
    const std::optional<CIpAddress> address = CIpAddress::Parse(entry);
    if (!address)
        return std::nullopt;
    return address->Unmapped();
}

// Shows a malformed entry in the error without letting the client write into
// the answer or the log: printable ASCII only, at most 40 characters.
std::string Shown(std::string_view entry)
{
    std::string shown;
    for (char c : entry.substr(0, 40))
        shown += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? c : '?';
    return shown;
}

}  // namespace

ClientResolution ResolveClient(const CIpAddress& peer, const std::vector<std::string>& headers,
                               const std::vector<CIpNetwork>& trustedProxies)
{
    const CIpAddress origin = peer.Unmapped();
    if (!Trusted(origin, trustedProxies) || headers.empty())
        return {true, origin, {}};

    CIpAddress leftmost = origin;
    for (auto header = headers.rbegin(); header != headers.rend(); ++header) {
        std::string_view rest = *header;
        while (true) {
            const std::size_t comma = rest.rfind(',');
            const std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
            const std::optional<CIpAddress> address = ParseEntry(entry);
            // An empty entry, as in "a,,b" or after a trailing comma, also fails here and makes
            // the whole request an error.
            if (!address)
                return {false, {}, "malformed X-Forwarded-For entry \"" + Shown(Trim(entry)) + '"'};
            if (!Trusted(*address, trustedProxies))
                return {true, *address, {}};
            // Each trusted entry overwrites this, so once the loops end it holds the leftmost
            // entry of the first header.
            leftmost = *address;
            if (comma == std::string_view::npos)
                break;
            rest = rest.substr(0, comma);
        }
    }
    return {true, leftmost, {}};
}

}  // namespace server
