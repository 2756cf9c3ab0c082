#include "platform/RouterClient.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include <arpa/inet.h>
#include <sys/select.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace platform {
namespace {

// SSDP answers come within a second on a LAN; miniupnpc waits at least that long
// whatever is asked, and keeps listening while answers still arrive.
constexpr int kDiscoveryMs = 1000;
// Searched for all at once: upnpDiscover asks for one type after the other and
// waits a full second for each, four seconds when no router answers.
const char* const kGatewayTypes[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    nullptr,
};
// NAT-PMP resends after 250 ms, 500 ms, 1 s, ...; the question ends after 2 s.
constexpr auto kNatPmpBound = std::chrono::milliseconds(2000);

struct DevListDeleter {
    void operator()(UPNPDev* list) const { freeUPNPDevlist(list); }
};
using DevList = std::unique_ptr<UPNPDev, DevListDeleter>;

// The router's Internet gateway device, found by SSDP discovery.
class CIgd {
public:
    CIgd()
    {
        int error = 0;
        DevList devices(
            upnpDiscoverDevices(kGatewayTypes, kDiscoveryMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error, 1));
        if (!devices)
            return;
        char lanAddress[64] = {};
        // 1: connected; 2: not connected, or (miniupnpc 2.2) an external address
        // in a reserved range. Both are the router we want to talk to; its status
        // and address are read separately.
        const int result = UPNP_GetValidIGD(devices.get(), &m_urls, &m_data, lanAddress, sizeof lanAddress);
        m_bUrls = result != 0;
        m_bValid = result == 1 || result == 2;
    }
    ~CIgd()
    {
        if (m_bUrls)
            FreeUPNPUrls(&m_urls);
    }
    CIgd(const CIgd&) = delete;
    CIgd& operator=(const CIgd&) = delete;

    bool Valid() const { return m_bValid; }
    const char* ControlUrl() const { return m_urls.controlURL; }
    const char* ServiceType() const { return m_data.first.servicetype; }

private:
    UPNPUrls m_urls{};
    IGDdatas m_data{};
    bool m_bUrls = false;
    bool m_bValid = false;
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
    int Await(natpmpresp_t& response)
    {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + kNatPmpBound;
        int result = NATPMP_TRYAGAIN;
        while (result == NATPMP_TRYAGAIN) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline)
                break;
            timeval timeout{};
            if (getnatpmprequesttimeout(&m_natpmp, &timeout) < 0)
                return NATPMP_ERR_NOPENDINGREQ;
            auto wait = std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec);
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
            if (wait > left)
                wait = left;
            if (wait < std::chrono::microseconds(0))
                wait = std::chrono::microseconds(0);
            timeval tv{};
            tv.tv_sec = static_cast<time_t>(wait.count() / 1000000);
            tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(m_natpmp.s, &readable);
            select(m_natpmp.s + 1, &readable, nullptr, nullptr, &tv);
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

class CRouterClient final : public IRouterClient {
public:
    RouterReply ExternalAddress(RouterProtocol protocol) override
    {
        return protocol == RouterProtocol::Upnp ? UpnpExternalAddress() : NatPmpExternalAddress();
    }

    RouterReply AddTcpMapping(RouterProtocol protocol, std::uint16_t port, const std::string& internalAddress,
                              std::uint32_t leaseSeconds) override
    {
        if (protocol == RouterProtocol::NatPmp)
            return NatPmpMapping(port, port, leaseSeconds);
        CIgd igd;
        if (!igd.Valid())
            return {};
        const std::string portText = std::to_string(port);
        std::string lease = std::to_string(leaseSeconds);
        int result = UPNP_AddPortMapping(igd.ControlUrl(), igd.ServiceType(), portText.c_str(), portText.c_str(),
                                         internalAddress.c_str(), "Velmora", "TCP", nullptr, lease.c_str());
        // Routers that know only permanent mappings say so with 725.
        if (result == 725)
            result = UPNP_AddPortMapping(igd.ControlUrl(), igd.ServiceType(), portText.c_str(), portText.c_str(),
                                         internalAddress.c_str(), "Velmora", "TCP", nullptr, "0");
        if (result != UPNPCOMMAND_SUCCESS)
            return UpnpRefused(result);
        RouterReply reply;
        reply.status = RouterReply::Status::Answered;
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
        const std::string portText = std::to_string(port);
        const int result = UPNP_DeletePortMapping(igd.ControlUrl(), igd.ServiceType(), portText.c_str(), "TCP", nullptr);
        if (result != UPNPCOMMAND_SUCCESS)
            return UpnpRefused(result);
        RouterReply reply;
        reply.status = RouterReply::Status::Answered;
        reply.externalPort = port;
        return reply;
    }

    RouterMappingEntry FindTcpMapping(std::uint16_t port) override
    {
        RouterMappingEntry entry;
        CIgd igd;
        if (!igd.Valid())
            return entry;
        const std::string portText = std::to_string(port);
        char client[40] = {}, internalPort[6] = {}, description[80] = {}, enabled[4] = {}, lease[16] = {};
        const int result = UPNP_GetSpecificPortMappingEntry(igd.ControlUrl(), igd.ServiceType(), portText.c_str(),
                                                            "TCP", nullptr, client, internalPort, description, enabled,
                                                            lease);
        if (result != UPNPCOMMAND_SUCCESS)
            return entry;
        entry.found = true;
        entry.internalClient = client;
        entry.internalPort = std::atoi(internalPort);
        entry.description = description;
        return entry;
    }

private:
    RouterReply UpnpExternalAddress()
    {
        CIgd igd;
        if (!igd.Valid())
            return {};
        char address[40] = {};
        const int result = UPNP_GetExternalIPAddress(igd.ControlUrl(), igd.ServiceType(), address);
        if (result != UPNPCOMMAND_SUCCESS)
            return UpnpRefused(result);
        RouterReply reply;
        reply.status = RouterReply::Status::Answered;
        reply.externalAddress = address;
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
