// SPDX-License-Identifier: MIT
#include "router/NatDiagnosis.h"

#include "log/LogWriter.h"
#include "platform/Codepage.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <strings.h>

namespace {

std::optional<std::uint32_t> ParseAddress(const std::string& text)
{
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

bool InNetwork(const std::string& text, std::uint32_t network, int prefix)
{
    const std::optional<std::uint32_t> address = ParseAddress(text);
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 10
    // gives the mask 0xFFC00000.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return address && (*address & mask) == network;
}

// An address that stands for one: not empty, not "0.0.0.0".
bool Known(const std::string& address)
{
    const std::optional<std::uint32_t> value = ParseAddress(address);
    return value && *value != 0;
}

bool SameAddress(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

const char* ProtocolName(platform::RouterProtocol protocol)
{
    // Any protocol other than Upnp is named NAT-PMP.
    return protocol == platform::RouterProtocol::Upnp ? "UPnP" : "NAT-PMP";
}

}  // namespace

bool IsCarrierNatAddress(const std::string& address)
{
    return InNetwork(address, 0x64400000u, 10);
}

bool IsPrivateNetworkAddress(const std::string& address)
{
    return InNetwork(address, 0x0A000000u, 8) || InNetwork(address, 0xAC100000u, 12) ||
           InNetwork(address, 0xC0A80000u, 16);
}

RouterAnswer CombineRouterReplies(const platform::RouterReply& upnp, const platform::RouterReply& natpmp)
{
    using Status = platform::RouterReply::Status;
    RouterAnswer answer;
    const auto take = [&answer](const platform::RouterReply& reply, platform::RouterProtocol protocol) {
        answer.answered = true;
        answer.protocol = protocol;
        answer.externalAddress = Known(reply.externalAddress) ? reply.externalAddress : std::string();
    };
    const bool upnpAnswered = upnp.status != Status::NoRouter;
    const bool natpmpAnswered = natpmp.status != Status::NoRouter;
    // Priority order: UPnP with a real address, then NAT-PMP with one, then any UPnP answer, then
    // any NAT-PMP answer. If neither protocol answered, `answer` stays default-constructed.
    if (upnp.status == Status::Answered && Known(upnp.externalAddress))
        take(upnp, platform::RouterProtocol::Upnp);
    else if (natpmp.status == Status::Answered && Known(natpmp.externalAddress))
        take(natpmp, platform::RouterProtocol::NatPmp);
    else if (upnpAnswered)
        take(upnp, platform::RouterProtocol::Upnp);
    else if (natpmpAnswered)
        take(natpmp, platform::RouterProtocol::NatPmp);
    return answer;
}

std::vector<NatFinding> DiagnoseNat(const RouterAnswer& router, const std::string& publicAddress,
                                    const std::string& localAddress, const std::vector<std::string>& traceHops)
{
    std::vector<NatFinding> findings;
    // When the public address is the local one, there is no NAT, and that single finding is
    // returned alone.
    if (Known(publicAddress) && Known(localAddress) && SameAddress(publicAddress, localAddress)) {
        findings.push_back(NatFinding::NoNat);
        return findings;
    }

    const std::string& external = router.externalAddress;
    const bool carrierNat = Known(external) && IsCarrierNatAddress(external);
    // A private external address that differs from the public address puts the router behind
    // another NAT.
    const bool doubleNat =
        Known(external) && IsPrivateNetworkAddress(external) && !SameAddress(external, publicAddress);

    // The trace counts even when the router names the public address as its own:
    // a router behind another NAT may have learnt that address by STUN.
    if (carrierNat) {
        findings.push_back(NatFinding::CarrierNat);
    } else if (std::any_of(traceHops.begin(), traceHops.end(),
                           [](const std::string& hop) { return IsCarrierNatAddress(hop); })) {
        findings.push_back(NatFinding::PossibleCarrierNat);
    }

    if (doubleNat)
        findings.push_back(NatFinding::DoubleNat);
    else if (!carrierNat && traceHops.size() > 1 && IsPrivateNetworkAddress(traceHops[1]))
        findings.push_back(NatFinding::PossibleDoubleNat);
    return findings;
}

std::string RouterAnswerText(const RouterAnswer& router)
{
    // Converted once, on the first call. kAddress takes the address and then the protocol name.
    static const std::string kAddress = platform::Cp950("路由器回報的外部 IP 位址：%s (%s)");
    static const std::string kNoAddress = platform::Cp950("路由器未回報外部 IP 位址 (%s)");
    static const std::string kSilent = platform::Cp950("路由器未回應 UPnP 或 NAT-PMP 的查詢");
    if (!router.answered)
        return kSilent;
    if (router.externalAddress.empty())
        return platform::Format(kNoAddress.c_str(), ProtocolName(router.protocol));
    return platform::Format(kAddress.c_str(), router.externalAddress.c_str(), ProtocolName(router.protocol));
}

std::string NatFindingText(NatFinding finding)
{
    static const std::string kCarrierNat = platform::Cp950(
        "路由器的外部 IP 位址屬於電信業者的 NAT (100.64.0.0/10)，網際網路無法連入本機，請向業者申請真實 IP 位址。");
    static const std::string kPossibleCarrierNat = platform::Cp950(
        "路由追蹤經過 100.64.0.0/10 的位址，線路可能位於電信業者的 NAT 之後，若是如此，網際網路無法連入本機，請向業者申請真實 IP 位址。");
    static const std::string kDoubleNat = platform::Cp950(
        "路由器的外部 IP 位址是虛擬 IP，路由器前方還有另一台 NAT 裝置，兩台裝置都必須完成 IP 對應。");
    static const std::string kPossibleDoubleNat = platform::Cp950(
        "路由器之後的下一站是虛擬 IP，路由器前方可能還有另一台 NAT 裝置，若是如此，兩台裝置都必須完成 IP 對應。");
    static const std::string kNoNat = platform::Cp950(
        "本機 IP 就是真實 IP，不需要 IP 對應，只需在防火牆開放測試的通訊埠。");
    // Returns one text for each of the five findings; a value outside the enum falls through to an
    // empty string.
    switch (finding) {
    case NatFinding::CarrierNat:
        return kCarrierNat;
    case NatFinding::PossibleCarrierNat:
        return kPossibleCarrierNat;
    case NatFinding::DoubleNat:
        return kDoubleNat;
    case NatFinding::PossibleDoubleNat:
        return kPossibleDoubleNat;
    case NatFinding::NoNat:
        return kNoNat;
    }
    return {};
}

void WriteNatDiagnosis(CLogWriter& log, const RouterAnswer& router, const std::string& publicAddress,
                       const std::string& localAddress, const std::vector<std::string>& traceHops)
{
    // A router that does not answer is a finding of the detection, not its failure.
    if (router.answered && !router.externalAddress.empty())
        log.AddTimedLine(LogKind::Result, RouterAnswerText(router), kLogBlue);
    else
        log.AddTimedLine(LogKind::Result, RouterAnswerText(router), kLogMaroon);
    for (NatFinding finding : DiagnoseNat(router, publicAddress, localAddress, traceHops))
        log.AddTealLine(LogKind::Advice, "%s", NatFindingText(finding).c_str());
    // The separator closes the diagnosis block in the log.
    log.AddSeparatorLine();
}
