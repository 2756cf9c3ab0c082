// SPDX-License-Identifier: MIT
// The gateway route trace: echo requests with a rising time-to-live towards the
// trace host, until the first router with an address that is not private answers.

#include "detect/RouteTrace.h"

#include "detect/PrivateAddress.h"
#include "log/LogWriter.h"
#include "platform/Cancellation.h"
#include "platform/Codepage.h"
#include "platform/HostAddresses.h"
#include "platform/HostResolver.h"
#include "platform/IcmpService.h"
#include "platform/Sleeper.h"

#include <array>
#include <memory>

namespace {

// Every echo request carries this many payload bytes, all set to blanks below.
constexpr std::uint16_t kPayloadSize = 4096;
// The pause comes before each hop after the first, so a trace of n hops pauses n-1 times.
constexpr std::chrono::milliseconds kPauseBetweenHops{1000};

// A text that does not parse gets the all-ones value, and the echo requests then go to that
// destination.
std::uint32_t DestinationOf(const std::string& strAddress)
{
    // The socket library's reading; an unresolved name gives INADDR_NONE.
    return platform::ParseAddressText(strAddress.c_str()).value_or(0xFFFFFFFFu);
}

}  // namespace

// Only the first resolved address is used. When nothing resolves, the name comes back unchanged,
// and DestinationOf then cannot read it as an address.
std::string ResolveHostAddress(const std::string& strHost)
{
    const std::vector<std::uint32_t> addresses = platform::HostResolver().Resolve(strHost);
    if (addresses.empty())
        return strHost;
    return platform::AddressText(addresses.front());
}

std::string TraceGateway(CLogWriter& log, const CDetectionSettings& settings, std::vector<std::string>& hops)
{
    static const std::string kTraceTo = platform::Cp950("路由追蹤至： %s [%s]");
    static const std::string kGatewayFound = platform::Cp950("取得 IP 資訊： %s");

    std::string strResult;
    // The host is resolved once, before the loop, and the log line shows both its name and the
    // resolved text.
    const std::string strAddress = ResolveHostAddress(settings.m_strTraceHost);
    log.AddTimedLine(LogKind::Step, platform::Format(kTraceTo.c_str(), settings.m_strTraceHost.c_str(), strAddress.c_str()), kLogMagenta);

    // Without an ICMP method every hop times out, and the log shows it.
    const std::unique_ptr<platform::IIcmpEchoSession> session = platform::IcmpService().Open();
    std::array<std::uint8_t, kPayloadSize> payload;
    payload.fill(0x20);
    const std::uint32_t destination = DestinationOf(strAddress);

    // Cleared so that hops[k] is the answer to time-to-live k+1. Each request sent adds exactly
    // one entry: the replying address, or an empty string on a timeout.
    hops.clear();
    // A maximum of zero or less sends nothing and returns an empty result.
    for (int hop = 1; hop <= settings.m_nMaxHops; ++hop) {
        if (hop > 1)
            platform::Sleeper().Sleep(kPauseBetweenHops);
        // Checked after the pause, so a cancel during the pause stops the trace before the next
        // request.
        if (platform::CancelRequested())
            break;
        const auto ttl = static_cast<std::uint8_t>(hop);
        // With no session the answer is empty, so every hop is logged as a timeout.
        const std::optional<platform::IcmpAnswer> answer =
            session ? session->Echo(destination, payload, ttl, std::chrono::milliseconds(settings.m_nTimeout)) : std::nullopt;
        if (!answer) {
            // Hops below 10 get two extra leading blanks so that one-digit and two-digit hop
            // numbers line up.
            log.AddTimedLine(LogKind::Step, platform::Format(hop < 10 ? "  %d          *          *          *          Request time out"
                                                   : "%d          *          *          *          Request time out",
                                          hop),
                         kLogDarkPurple);
            hops.emplace_back();
            continue;
        }

        const std::string strFrom = platform::AddressText(answer->address);
        hops.push_back(strFrom);
        log.AddTimedLine(LogKind::Step, platform::Format(hop < 10 ? "  %d  Reply from %s: bytes=%d time=%ldms TTL=%u"
                                               : "%d  Reply from %s: bytes=%d time=%ldms TTL=%u",
                                      hop, strFrom.c_str(), static_cast<int>(answer->data.size()),
                                      static_cast<long>(answer->roundTrip.count()), static_cast<unsigned>(ttl)),
                     kLogMagenta);
        // IP_SUCCESS means the destination itself replied. The trace ends without taking this
        // reply as its result, so the result stays the last intermediate router recorded, or
        // empty.
        if (answer->status == platform::IP_SUCCESS) {
            log.AddTimedLine(LogKind::Result, platform::Format("Destination is %d hops away", hop), kLogMaroon);
            break;
        }
        strResult = strFrom;
        // The first router whose address is not private ends the trace and becomes the result.
        if (!IsPrivateAddress(strResult.c_str())) {
            log.AddTimedLine(LogKind::Result, platform::Format(kGatewayFound.c_str(), strResult.c_str()), kLogMagenta);
            break;
        }
    }
    return strResult;
}
