// SPDX-License-Identifier: MIT
#include "platform/UpnpMessages.h"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
extern "C" {
#include <miniupnpc/upnpreplyparse.h>
}

#include <QString>
#include <QUrl>
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

namespace platform::upnp {
namespace {

// Compares ASCII letters without regard to case; the size check comes first, so std::equal never
// reads past the end of `text`. For example, "LOCATION:" matches the prefix "location:".
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Strips spaces and tabs from the front, and spaces, tabs and carriage returns from the back. A
// header line cut at '\n' therefore also loses its trailing '\r'.
std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Accepts any version suffix after the final colon, so both ":1" and ":2" services qualify.
bool IsConnectionService(std::string_view type)
{
    return type.starts_with("urn:schemas-upnp-org:service:WANIPConnection:") ||
           type.starts_with("urn:schemas-upnp-org:service:WANPPPConnection:");
}

// FreeUPNPUrls releases the strings inside the struct, then delete releases the struct itself,
// which ParseDescription allocates with new.
struct UrlsDeleter {
    void operator()(UPNPUrls* urls) const
    {
        FreeUPNPUrls(urls);
        delete urls;
    }
};

// Owns the parsed list, so that every return path of ParseSoapReply clears it.
struct NameValueList {
    NameValueParserData data{};
    ~NameValueList() { ClearNameValueList(&data); }
};

// XML text for a value of ours: ports, addresses, a lease, the description.
std::string Escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

const std::vector<std::string>& SearchTargets()
{
    // Built on the first call only; the returned reference stays valid for the rest of the run.
    static const std::vector<std::string> targets = {
        "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
        "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
        "urn:schemas-upnp-org:service:WANIPConnection:1",
        "urn:schemas-upnp-org:service:WANIPConnection:2",
        "urn:schemas-upnp-org:service:WANPPPConnection:1",
    };
    return targets;
}

std::string SearchRequest(const std::string& target)
{
    // HOST names the SSDP multicast group and port, and "MX: 1" asks devices to answer within one
    // second.
    return "M-SEARCH * HTTP/1.1\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "ST: " + target + "\r\n"
           "MAN: \"ssdp:discover\"\r\n"
           "MX: 1\r\n"
           "\r\n";
}

std::optional<std::string> SsdpLocation(std::string_view datagram)
{
    size_t lineEnd = datagram.find('\n');
    // The status line must start with "HTTP/1.1 200" in any case. A datagram with no '\n' at all
    // is rejected even when it starts that way.
    if (lineEnd == std::string_view::npos || !StartsWithNoCase(datagram, "HTTP/1.1 200"))
        return std::nullopt;
    std::optional<std::string> location;
    // Scans each line after the status line and stops once the last '\n' is the final byte. When
    // several headers are LOCATION, the last non-empty one wins.
    while (lineEnd != std::string_view::npos && lineEnd + 1 < datagram.size()) {
        const size_t start = lineEnd + 1;
        lineEnd = datagram.find('\n', start);
        const std::string_view line =
            datagram.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        if (StartsWithNoCase(line, "location:")) {
            const std::string_view value = Trimmed(line.substr(9));
            if (!value.empty())
                location = std::string(value);
        }
    }
    return location;
}

std::optional<HttpUrl> ParseHttpUrl(std::string_view url)
{
    if (!StartsWithNoCase(url, "http://"))
        return std::nullopt;
    // No blank, control character or zero byte: the host would read differently
    // to whoever takes the text only up to such a byte, and QUrl's tolerant
    // reading would drop or encode it.
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
        return std::nullopt;
    // fromLatin1 turns each byte into exactly one character, so the text QUrl sees has the same
    // length as `url`.
    const QUrl parsed(QString::fromLatin1(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    // No user part: "http://192.168.1.1@127.0.0.1/" names the host after the '@'.
    if (!parsed.isValid() || parsed.scheme() != QLatin1String("http") || !parsed.userInfo().isEmpty())
        return std::nullopt;
    HttpUrl result;
    result.host = parsed.host(QUrl::FullyEncoded).toStdString();
    // QUrl reads hosts leniently ("3232235777" and "0xc0.168.1.1" become
    // 192.168.1.1, an empty user part "@" vanishes): the host must stand in the
    // text as QUrl read it, right after "http://", and be plain dotted decimal.
    const std::string_view written = url.substr(7);
    const std::string_view after = written.substr(std::min(result.host.size(), written.size()));
    in_addr address{};
    if (result.host.empty() || !written.starts_with(result.host) ||
        (!after.empty() && std::string_view(":/?#").find(after.front()) == std::string_view::npos) ||
        result.host.find_first_not_of("0123456789.") != std::string::npos ||
        inet_pton(AF_INET, result.host.c_str(), &address) != 1)
        return std::nullopt;
    // QUrl takes "host:" for no port at all and port 0 for a port.
    const int port = parsed.port();
    if (after.starts_with(':') && (port < 1 || port > 65535))
        return std::nullopt;
    result.port = port > 0 ? port : 80;
    // Keeps the path and query in encoded form; only the scheme, authority and fragment are
    // dropped.
    result.path = parsed.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment |
                                  QUrl::FullyEncoded)
                      .toStdString();
    if (result.path.empty() || result.path.front() != '/')
        result.path.insert(result.path.begin(), '/');
    return result;
}

bool PointsAt(std::string_view url, std::string_view host)
{
    const std::optional<HttpUrl> parsed = ParseHttpUrl(url);
    // Compares the dotted text exactly; anything ParseHttpUrl rejects never points anywhere.
    return parsed && parsed->host == host;
}

std::optional<IgdService> ParseDescription(std::string_view xml, const std::string& descriptionUrl)
{
    if (xml.empty())
        return std::nullopt;
    IGDdatas data{};
    // Fills the two service slots `first` and `second` of `data` from the description.
    parserootdesc(xml.data(), static_cast<int>(xml.size()), &data);
    const IGDdatas_service* service = nullptr;
    // Takes the first of the two slots that is a connection service with a control URL, so `first`
    // wins when both qualify.
    for (const IGDdatas_service* candidate : {&data.first, &data.second}) {
        if (!service && IsConnectionService(candidate->servicetype) && candidate->controlurl[0] != '\0')
            service = candidate;
    }
    if (!service)
        return std::nullopt;
    // GetUPNPUrls builds the URLs from `first`.
    if (service != &data.first)
        data.first = *service;
    std::unique_ptr<UPNPUrls, UrlsDeleter> urls(new UPNPUrls{});
    // Builds the absolute control URL, resolving a relative one against `descriptionUrl`.
    GetUPNPUrls(urls.get(), &data, descriptionUrl.c_str(), 0);
    if (!urls->controlURL)
        return std::nullopt;
    // Both values are copied into std::string before `urls` is freed at the end of scope.
    return IgdService{urls->controlURL, data.first.servicetype};
}

std::string SoapEnvelope(const std::string& action, const std::string& serviceType,
                         const std::vector<std::pair<std::string, std::string>>& arguments)
{
    // Values and the service type pass through Escaped, but `action` and argument names go in as
    // given, so they must be plain element names.
    std::string body = "<?xml version=\"1.0\"?>\r\n"
                       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                       "<s:Body><u:" + action + " xmlns:u=\"" + Escaped(serviceType) + "\">";
    for (const auto& [name, value] : arguments)
        body += "<" + name + ">" + Escaped(value) + "</" + name + ">";
    body += "</u:" + action + "></s:Body></s:Envelope>\r\n";
    return body;
}

SoapReply ParseSoapReply(std::string_view body, const std::vector<std::string>& names)
{
    SoapReply reply;
    NameValueList list;
    ParseNameValue(body.data(), static_cast<int>(body.size()), &list.data);
    // Any errorCode element makes the reply a fault, and no requested values are then returned.
    if (const char* code = GetValueFromNameValueList(&list.data, "errorCode")) {
        const std::string_view text = code;
        int value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // A fault whose code is no number is still a fault.
        reply.errorCode = ec == std::errc() && end == text.data() + text.size() && value != 0 ? value : -1;
        return reply;
    }
    // A name missing from the reply is absent from the map rather than mapped to an empty string.
    for (const std::string& name : names) {
        if (const char* value = GetValueFromNameValueList(&list.data, name.c_str()))
            reply.values[name] = value;
    }
    return reply;
}

}  // namespace platform::upnp
