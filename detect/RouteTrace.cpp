// The gateway route trace: echo requests with a rising time-to-live towards the
// trace host, until the first router with an address that is not private answers.

#include "detect/RouteTrace.h"

#include "app/MainDlg.h"
#include "detect/IcmpEcho.h"
#include "detect/PrivateAddress.h"
#include "platform/Codepage.h"
#include "platform/HostAddresses.h"
#include "platform/HostResolver.h"
#include "platform/Sleeper.h"

#include <QCoreApplication>
#include <array>
#include <memory>

namespace {

constexpr std::uint16_t kPayloadSize = 4096;
constexpr std::chrono::milliseconds kPauseBetweenHops{1000};

// One reply record and room for the echoed payload.
struct EchoReplyBuffer {
    platform::ICMP_ECHO_REPLY reply;
    std::array<unsigned char, kPayloadSize> data;
};

std::uint32_t DestinationOf(const std::string& strAddress)
{
    // The socket library's reading; an unresolved name gives INADDR_NONE.
    return platform::ParseAddressText(strAddress.c_str()).value_or(0xFFFFFFFFu);
}

}  // namespace

std::string ResolveHostAddress(const std::string& strHost)
{
    const std::vector<std::uint32_t> addresses = platform::HostResolver().Resolve(strHost);
    if (addresses.empty())
        return strHost;
    return platform::AddressText(addresses.front());
}

void PumpMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

std::string CMainDlg::TraceGateway()
{
    static const std::string kTraceTo = platform::Cp950("路由追蹤至： %s [%s]");
    static const std::string kGatewayFound = platform::Cp950("取得 IP 資訊： %s");

    std::string strResult;
    const std::string strAddress = ResolveHostAddress(m_strTraceHost);
    AddTimedLine(platform::Format(kTraceTo.c_str(), m_strTraceHost.c_str(), strAddress.c_str()), 192, 0, 192);
    PumpMessages();

    CIcmpEcho icmp;
    const platform::IcmpHandle hIcmp = icmp.IcmpCreateFile();
    if (hIcmp == 0)
        return strResult;

    std::array<unsigned char, kPayloadSize> payload;
    payload.fill(0x20);
    const std::uint32_t destination = DestinationOf(strAddress);
    platform::IP_OPTION_INFORMATION options{};
    const auto buffer = std::make_unique<EchoReplyBuffer>();

    m_vecTraceHops.clear();
    for (int hop = 1; hop <= m_nMaxHops; ++hop) {
        if (hop > 1)
            platform::Sleeper().Sleep(kPauseBetweenHops);
        ++options.Ttl;
        const std::uint32_t count =
            icmp.IcmpSendEcho(hIcmp, destination, payload.data(), kPayloadSize, &options, buffer.get(),
                              sizeof(EchoReplyBuffer), static_cast<std::uint32_t>(m_nTimeout));
        if (count == 0) {
            AddTimedLine(platform::Format(hop < 10 ? "  %d          *          *          *          Request time out"
                                                   : "%d          *          *          *          Request time out",
                                          hop),
                         64, 0, 64);
            m_vecTraceHops.emplace_back();
            continue;
        }

        const platform::ICMP_ECHO_REPLY& reply = buffer->reply;
        const std::string strFrom = platform::AddressText(reply.Address);
        m_vecTraceHops.push_back(strFrom);
        AddTimedLine(platform::Format(hop < 10 ? "  %d  Reply from %s: bytes=%d time=%ldms TTL=%u"
                                               : "%d  Reply from %s: bytes=%d time=%ldms TTL=%u",
                                      hop, strFrom.c_str(), static_cast<int>(reply.DataSize),
                                      static_cast<long>(reply.RoundTripTime), static_cast<unsigned>(options.Ttl)),
                     192, 0, 192);
        PumpMessages();
        if (reply.Status == platform::IP_SUCCESS) {
            AddTimedLine(platform::Format("Destination is %d hops away", static_cast<int>(options.Ttl)), 128, 0, 0);
            PumpMessages();
            break;
        }
        strResult = strFrom;
        if (!IsPrivateAddress(strResult.c_str())) {
            AddTimedLine(platform::Format(kGatewayFound.c_str(), strResult.c_str()), 192, 0, 192);
            PumpMessages();
            break;
        }
    }
    icmp.IcmpCloseHandle(hIcmp);
    return strResult;
}
