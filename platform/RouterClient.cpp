// SPDX-License-Identifier: MIT
#include "platform/RouterClient.h"

#include "platform/HttpClient.h"
#include "platform/UpnpMessages.h"

#include <curl/curl.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every question to the router ends within this bound, whatever a device on the
// LAN does: discovery, the description and the control call share it.
constexpr milliseconds kQuestionBound(6000);
// SSDP answers come within a second on a LAN; the search listens that long.
constexpr milliseconds kDiscoveryWindow(1000);
// Answers read at most per search, so that a flood of them ends it early.
constexpr int kMaxSearchAnswers = 32;
// Largest description or SOAP reply read; a router's are a few KiB.
constexpr size_t kMaxHttpBody = 64 * 1024;
constexpr milliseconds kConnectBound(2000);
// NAT-PMP resends after 250 ms, 500 ms, 1 s, ...; the question ends after 2 s.
constexpr milliseconds kNatPmpBound(2000);

milliseconds Left(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : milliseconds(0);
}

class CDescriptor {
public:
    explicit CDescriptor(int fd) : m_fd(fd) {}
    ~CDescriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CDescriptor(const CDescriptor&) = delete;
    CDescriptor& operator=(const CDescriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// A device that answered the search: its address and description URL, which
// points at that same address (a device that names another host is left out).
struct SearchAnswer {
    std::string responder;
    std::string location;
};

// Sends one M-SEARCH per search type to the SSDP group and collects answers for
// the discovery window or until the deadline, whichever comes first.
std::vector<SearchAnswer> Search(Clock::time_point deadline)
{
    std::vector<SearchAnswer> answers;
    CDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0)
        return answers;
    const unsigned char ttl = 2;
    setsockopt(socket.Get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    bool sent = false;
    for (const std::string& target : upnp::SearchTargets()) {
        const std::string request = upnp::SearchRequest(target);
        sent |= sendto(socket.Get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                       sizeof group) >= 0;
    }
    if (!sent)
        return answers;

    const Clock::time_point end = std::min(deadline, Clock::now() + kDiscoveryWindow);
    for (int read = 0; read < kMaxSearchAnswers;) {
        pollfd readable{socket.Get(), POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(Left(end).count()));
        if (ready <= 0)
            break;
        char datagram[2048];
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t size = recvfrom(socket.Get(), datagram, sizeof datagram, MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (size < 0)
            continue;
        ++read;
        const std::optional<std::string> location =
            upnp::SsdpLocation(std::string_view(datagram, static_cast<size_t>(size)));
        char responder[INET_ADDRSTRLEN] = {};
        if (!location || !inet_ntop(AF_INET, &from.sin_addr, responder, sizeof responder))
            continue;
        if (!upnp::PointsAt(*location, responder))
            continue;
        bool known = false;
        for (const SearchAnswer& answer : answers)
            known |= answer.location == *location;
        if (!known)
            answers.push_back({responder, *location});
    }
    return answers;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The body read so far; the write callback refuses what goes beyond the bound,
// which ends the transfer.
struct BoundedBody {
    std::string bytes;
    static size_t Write(char* data, size_t size, size_t count, void* user)
    {
        auto* body = static_cast<BoundedBody*>(user);
        const size_t total = size * count;
        if (body->bytes.size() + total > kMaxHttpBody)
            return 0;
        body->bytes.append(data, total);
        return total;
    }
};

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// One HTTP exchange with the device: a GET, or a SOAP POST when `soapAction` is
// given. Nothing when it fails or does not end before the deadline. No proxy
// (the router is on the LAN), no redirect, plain http only.
std::optional<HttpAnswer> HttpExchange(const std::string& url, Clock::time_point deadline,
                                       const std::string* soapAction = nullptr, const std::string* body = nullptr)
{
    const milliseconds left = Left(deadline);
    if (left.count() <= 0)
        return std::nullopt;
    StartCurl();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return std::nullopt;
    BoundedBody received;
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    auto add = [&headers](const std::string& header) {
        curl_slist* list = curl_slist_append(headers.get(), header.c_str());
        if (list) {
            headers.release();
            headers.reset(list);
        }
    };
    CURL* handle = curl.get();
    bool ok = curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_NOPROXY, "*") == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                               static_cast<long>(std::min(left, kConnectBound).count())) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &BoundedBody::Write) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received) == CURLE_OK;
    if (ok && soapAction && body) {
        add("Content-Type: text/xml; charset=\"utf-8\"");
        add("SOAPAction: \"" + *soapAction + "\"");
        add("Expect:");
        ok = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->c_str()) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size())) == CURLE_OK;
    }
    if (!ok || curl_easy_perform(handle) != CURLE_OK)
        return std::nullopt;
    HttpAnswer answer;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(received.bytes);
    return answer;
}

// The router's Internet gateway device: found by the search, its description
// read, its control URL on the device itself. All within one deadline.
class CIgd {
public:
    CIgd() : m_deadline(Clock::now() + kQuestionBound)
    {
        for (const SearchAnswer& answer : Search(m_deadline)) {
            const std::optional<HttpAnswer> description = HttpExchange(answer.location, m_deadline);
            if (!description || description->status != 200)
                continue;
            std::optional<upnp::IgdService> service = upnp::ParseDescription(description->body, answer.location);
            if (service && upnp::PointsAt(service->controlUrl, answer.responder)) {
                m_service = std::move(*service);
                return;
            }
        }
    }

    bool Valid() const { return m_service.has_value(); }

    // One control call; nothing when the device gave no usable HTTP answer in
    // time. A reply that is neither a success nor a UPnP fault counts as
    // miniupnpc's HTTP error.
    std::optional<upnp::SoapReply> Control(const std::string& action,
                                           const std::vector<std::pair<std::string, std::string>>& arguments,
                                           const std::vector<std::string>& names = {})
    {
        const std::string soapAction = m_service->serviceType + "#" + action;
        const std::string body = upnp::SoapEnvelope(action, m_service->serviceType, arguments);
        const std::optional<HttpAnswer> answer = HttpExchange(m_service->controlUrl, m_deadline, &soapAction, &body);
        if (!answer)
            return std::nullopt;
        upnp::SoapReply reply = upnp::ParseSoapReply(answer->body, names);
        if (answer->status != 200 && reply.errorCode == 0)
            reply.errorCode = UPNPCOMMAND_HTTP_ERROR;
        return reply;
    }

private:
    Clock::time_point m_deadline;
    std::optional<upnp::IgdService> m_service;
};

RouterReply UpnpRefused(int error)
{
    RouterReply reply;
    reply.status = RouterReply::Status::Refused;
    reply.error = error;
    if (const char* text = strupnperror(error))
        reply.errorText = text;
    return reply;
}

// A NAT-PMP exchange with the default gateway; the socket closes with the object.
class CNatPmp {
public:
    CNatPmp() : m_nInit(initnatpmp(&m_natpmp, 0, 0)) {}
    ~CNatPmp()
    {
        if (m_nInit >= 0)
            closenatpmp(&m_natpmp);
    }
    CNatPmp(const CNatPmp&) = delete;
    CNatPmp& operator=(const CNatPmp&) = delete;

    int InitResult() const { return m_nInit; }
    natpmp_t* Handle() { return &m_natpmp; }

    // Waits for the answer to the pending request, resending as libnatpmp
    // schedules it, for kNatPmpBound at most. Returns libnatpmp's result.
    // libnatpmp checks that the answer comes from the gateway, its version and
    // that its opcode is one of the three answers; the caller checks that it is
    // the answer to its own request.
    int Await(natpmpresp_t& response)
    {
        const Clock::time_point deadline = Clock::now() + kNatPmpBound;
        int result = NATPMP_TRYAGAIN;
        while (result == NATPMP_TRYAGAIN) {
            const milliseconds left = Left(deadline);
            if (left.count() <= 0)
                break;
            timeval timeout{};
            if (getnatpmprequesttimeout(&m_natpmp, &timeout) < 0)
                return NATPMP_ERR_NOPENDINGREQ;
            // Rounded up, so that a resend due in under a millisecond does not spin.
            milliseconds wait(timeout.tv_sec * 1000 + (timeout.tv_usec + 999) / 1000);
            wait = std::clamp(wait, milliseconds(0), left);
            pollfd readable{m_natpmp.s, POLLIN, 0};
            poll(&readable, 1, static_cast<int>(wait.count()));
            result = readnatpmpresponseorretry(&m_natpmp, &response);
        }
        return result;
    }

private:
    natpmp_t m_natpmp{};
    int m_nInit;
};

// What a libnatpmp result means for the caller: no router on this protocol (no
// gateway, nothing listening, no answer in time) or a refusal.
RouterReply NatPmpFailure(int result)
{
    RouterReply reply;
    switch (result) {
    case NATPMP_TRYAGAIN:
    case NATPMP_ERR_CANNOTGETGATEWAY:
    case NATPMP_ERR_NOGATEWAYSUPPORT:
    case NATPMP_ERR_CONNECTERR:
    case NATPMP_ERR_SOCKETERROR:
    case NATPMP_ERR_SENDERR:
    case NATPMP_ERR_RECVFROM:
        reply.status = RouterReply::Status::NoRouter;
        break;
    default:
        reply.status = RouterReply::Status::Refused;
        break;
    }
    reply.error = result;
    if (const char* text = strnatpmperr(result))
        reply.errorText = text;
    return reply;
}

// The answer of the wrong kind: libnatpmp accepts any of the three answer
// opcodes to any request.
constexpr int kNatPmpWrongAnswer = NATPMP_ERR_UNSUPPORTEDOPCODE;

RouterReply UpnpAnswered()
{
    RouterReply reply;
    reply.status = RouterReply::Status::Answered;
    return reply;
}

class CRouterClient final : public IRouterClient {
public:
    RouterReply ExternalAddress(RouterProtocol protocol) override
    {
        return protocol == RouterProtocol::Upnp ? UpnpExternalAddress() : NatPmpExternalAddress();
    }

    // A router that takes only permanent leases answers 725; the caller decides
    // whether to ask again with lease 0.
    RouterReply AddTcpMapping(RouterProtocol protocol, std::uint16_t port, const std::string& internalAddress,
                              std::uint32_t leaseSeconds) override
    {
        if (protocol == RouterProtocol::NatPmp)
            return NatPmpMapping(port, port, leaseSeconds);
        CIgd igd;
        if (!igd.Valid())
            return {};
        const std::string portText = std::to_string(port);
        const std::optional<upnp::SoapReply> result =
            igd.Control("AddPortMapping", {{"NewRemoteHost", ""},
                                           {"NewExternalPort", portText},
                                           {"NewProtocol", "TCP"},
                                           {"NewInternalPort", portText},
                                           {"NewInternalClient", internalAddress},
                                           {"NewEnabled", "1"},
                                           {"NewPortMappingDescription", "Velmora"},
                                           {"NewLeaseDuration", std::to_string(leaseSeconds)}});
        if (!result)
            return {};
        if (result->errorCode != 0)
            return UpnpRefused(result->errorCode);
        RouterReply reply = UpnpAnswered();
        reply.externalPort = port;
        return reply;
    }

    RouterReply DeleteTcpMapping(RouterProtocol protocol, std::uint16_t port) override
    {
        if (protocol == RouterProtocol::NatPmp)
            return NatPmpMapping(port, 0, 0);
        CIgd igd;
        if (!igd.Valid())
            return {};
        const std::optional<upnp::SoapReply> result = igd.Control(
            "DeletePortMapping", {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "TCP"}});
        if (!result)
            return {};
        if (result->errorCode != 0)
            return UpnpRefused(result->errorCode);
        RouterReply reply = UpnpAnswered();
        reply.externalPort = port;
        return reply;
    }

    RouterMappingEntry FindTcpMapping(std::uint16_t port) override
    {
        RouterMappingEntry entry;
        CIgd igd;
        if (!igd.Valid())
            return entry;
        const std::optional<upnp::SoapReply> result = igd.Control(
            "GetSpecificPortMappingEntry",
            {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "TCP"}},
            {"NewInternalPort", "NewInternalClient", "NewPortMappingDescription", "NewLeaseDuration"});
        if (!result)
            return entry;
        entry.answered = true;
        if (result->errorCode != 0)
            return entry;
        auto value = [&result](const char* name) {
            const auto it = result->values.find(name);
            return it == result->values.end() ? std::string() : it->second;
        };
        entry.found = true;
        entry.internalClient = value("NewInternalClient");
        entry.internalPort = std::atoi(value("NewInternalPort").c_str());
        entry.description = value("NewPortMappingDescription");
        entry.leaseSeconds = static_cast<std::uint32_t>(std::strtoul(value("NewLeaseDuration").c_str(), nullptr, 10));
        return entry;
    }

private:
    RouterReply UpnpExternalAddress()
    {
        CIgd igd;
        if (!igd.Valid())
            return {};
        const std::optional<upnp::SoapReply> result =
            igd.Control("GetExternalIPAddress", {}, {"NewExternalIPAddress"});
        if (!result)
            return {};
        if (result->errorCode != 0)
            return UpnpRefused(result->errorCode);
        RouterReply reply = UpnpAnswered();
        if (const auto it = result->values.find("NewExternalIPAddress"); it != result->values.end())
            reply.externalAddress = it->second.substr(0, INET_ADDRSTRLEN);
        return reply;
    }

    RouterReply NatPmpExternalAddress()
    {
        CNatPmp natpmp;
        if (natpmp.InitResult() < 0)
            return NatPmpFailure(natpmp.InitResult());
        if (const int sent = sendpublicaddressrequest(natpmp.Handle()); sent < 0)
            return NatPmpFailure(sent);
        natpmpresp_t response{};
        if (const int result = natpmp.Await(response); result < 0)
            return NatPmpFailure(result);
        if (response.type != NATPMP_RESPTYPE_PUBLICADDRESS)
            return NatPmpFailure(kNatPmpWrongAnswer);
        RouterReply reply;
        reply.status = RouterReply::Status::Answered;
        char address[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &response.pnu.publicaddress.addr, address, sizeof address))
            reply.externalAddress = address;
        return reply;
    }

    RouterReply NatPmpMapping(std::uint16_t privatePort, std::uint16_t publicPort, std::uint32_t lifetime)
    {
        CNatPmp natpmp;
        if (natpmp.InitResult() < 0)
            return NatPmpFailure(natpmp.InitResult());
        if (const int sent = sendnewportmappingrequest(natpmp.Handle(), NATPMP_PROTOCOL_TCP, privatePort, publicPort,
                                                       lifetime);
            sent < 0)
            return NatPmpFailure(sent);
        natpmpresp_t response{};
        if (const int result = natpmp.Await(response); result < 0)
            return NatPmpFailure(result);
        if (response.type != NATPMP_RESPTYPE_TCPPORTMAPPING || response.pnu.newportmapping.privateport != privatePort)
            return NatPmpFailure(kNatPmpWrongAnswer);
        RouterReply reply;
        reply.status = RouterReply::Status::Answered;
        reply.externalPort = lifetime ? response.pnu.newportmapping.mappedpublicport : privatePort;
        return reply;
    }
};

}  // namespace

template <>
IRouterClient& Service<IRouterClient>::Real()
{
    static CRouterClient* const real = new CRouterClient;
    return *real;
}

}  // namespace platform
