// SPDX-License-Identifier: MIT
#pragma once

// The bytes of a UPnP IGD conversation, read and written by pure functions: the
// SSDP answer, the device description, the SOAP request and its reply. They take
// bytes and return a result, so tests and fuzzers can feed them hostile input.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::upnp {

// The search types asked for all at once: the gateway device and its two kinds
// of connection service.
const std::vector<std::string>& SearchTargets();

// The M-SEARCH datagram for one search type.
std::string SearchRequest(const std::string& target);

// The LOCATION of an SSDP answer ("HTTP/1.1 200 OK" with an ST or LOCATION
// header), or nothing when the datagram is no such answer.
std::optional<std::string> SsdpLocation(std::string_view datagram);

// An URL that this client will fetch: plain http, a numeric IPv4 host.
struct HttpUrl {
    std::string host;  // dotted IPv4, as written in the URL
    int port = 80;
    std::string path;  // "/" when the URL has none
};
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);

// True when `url` is plain http to the numeric IPv4 address `host`. A device must
// answer for itself: a description or control URL on 127.0.0.1 or another host
// would make this computer send its requests wherever the device wishes.
bool PointsAt(std::string_view url, std::string_view host);

// The connection service of a device description: its control URL (absolute)
// and service type; nothing when the description names no such service.
struct IgdService {
    std::string controlUrl;
    std::string serviceType;
};
std::optional<IgdService> ParseDescription(std::string_view xml, const std::string& descriptionUrl);

// One SOAP request; `arguments` are name and value pairs in order.
std::string SoapEnvelope(const std::string& action, const std::string& serviceType,
                         const std::vector<std::pair<std::string, std::string>>& arguments);

// A SOAP reply: the UPnP error code of a fault (0 when the reply is no fault)
// and the values of the elements that the caller asked for.
struct SoapReply {
    int errorCode = 0;
    std::map<std::string, std::string> values;
};
SoapReply ParseSoapReply(std::string_view body, const std::vector<std::string>& names);

}  // namespace platform::upnp
