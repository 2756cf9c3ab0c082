// The router: the diagnosis block after a detection run, the advice after a
// failed mapping test, and opening and removing the test port's mapping.

#include "app/MainDlg.h"
#include "detect/NatDiagnosis.h"
#include "platform/Codepage.h"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using platform::RouterProtocol;
using platform::RouterReply;

// A mapping that Velmora forgets to remove (the program is killed) expires.
constexpr std::uint32_t kLeaseSeconds = 3600;
// Compared with a router entry's description in CloseRouterPort, to tell mappings this program
// opened in an earlier run from mappings other programs opened.
constexpr const char* kDescription = "Velmora";

// Any protocol other than Upnp is named NAT-PMP.
const char* ProtocolName(RouterProtocol protocol)
{
    return protocol == RouterProtocol::Upnp ? "UPnP" : "NAT-PMP";
}

void AddProgressLine(CMainDlg& dlg, const std::string& text)
{
    dlg.AddTimedLine(text, 0, 0, 128);
}

void AddResultLine(CMainDlg& dlg, const std::string& text)
{
    dlg.AddTimedLine(text, 0, 0, 255);
}

void AddErrorLine(CMainDlg& dlg, const std::string& text)
{
    dlg.AddTimedLine(text, 255, 0, 0);
}

// inet_pton accepts only a full dotted-decimal IPv4 text. Empty or unparsable text fails, and the
// zero check also rejects 0.0.0.0.
bool IsUsableAddress(const std::string& address)
{
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && parsed.s_addr != 0;
}

// The port field as a TCP port, or nothing (with its error line) when the
// command cannot run.
std::optional<std::uint16_t> MappingPort(CMainDlg& dlg)
{
    static const std::string kDetectFirst = platform::Cp950("請先完成 IP 檢測工作，以取得系統 IP 資訊...");
    static const std::string kBadPort = platform::Cp950("通訊埠 %d 無效，請輸入 1 到 65535 之間的數字");
    // The detection check comes before the port check, so at most one error line is written.
    if (!dlg.m_bDetectDone) {
        AddErrorLine(dlg, kDetectFirst);
        return std::nullopt;
    }
    // The range is checked on the int field before the narrowing cast, so 65536 is reported as
    // invalid instead of becoming 0.
    if (dlg.m_nPort < 1 || dlg.m_nPort > 65535) {
        AddErrorLine(dlg, platform::Format(kBadPort.c_str(), dlg.m_nPort));
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(dlg.m_nPort);
}

}  // namespace

void CMainDlg::WriteNatDiagnosis(const RouterAnswer& router)
{
    // The first form is used only when the router answered and gave an external address. Every
    // other case, including an answer with an empty external address, takes the second form.
    if (router.answered && !router.externalAddress.empty())
        AddTimedLine(RouterAnswerText(router), 0, 0, 255);
    else
        AddTimedLine(RouterAnswerText(router), 128, 0, 0);
    // DiagnoseNat reads the router's answer together with the public and local addresses and the
    // trace hops from the detection run. Each finding becomes one line.
    for (NatFinding finding : DiagnoseNat(router, m_strPublicIP, m_strLocalIP, m_vecTraceHops))
        AddTealLine("%s", NatFindingText(finding).c_str());
    AddSeparatorLine();
}

void CMainDlg::AddNatLoopbackAdvice()
{
    static const std::string kLine = platform::Cp950(
        "若路由器不支援 NAT 迴路 (NAT loopback)，即使 IP 對應正確，從內部網路進行的測試仍會失敗，請改由網路外部進行測試。");
    AddTealLine("%s", kLine.c_str());
}

void CMainDlg::OpenRouterPort()
{
    static const std::string kNoLocalAddress = platform::Cp950("沒有本機 IP 位址，無法在路由器上開啟通訊埠");
    static const std::string kOpening = platform::Cp950("在路由器上開啟通訊埠 %d (TCP)，對應至本機 IP: %s ...");
    static const std::string kOpened = platform::Cp950("路由器已開啟外部通訊埠 %d，對應至 %s:%d (%s)");
    static const std::string kRefused = platform::Cp950("路由器拒絕開啟通訊埠 %d，錯誤碼：%d %s (%s)");
    static const std::string kSilent = platform::Cp950("路由器未回應 UPnP 或 NAT-PMP 的查詢，無法開啟通訊埠 %d");

    // Cleared first so that every early return leaves it false.
    m_bRouterPortOk = false;
    const std::optional<std::uint16_t> port = MappingPort(*this);
    // The missing-address line is written only when the port check passed, since MappingPort has
    // already written its own error otherwise. Either failure ends with the separator.
    if (port && !IsUsableAddress(m_strLocalIP))
        AddErrorLine(*this, kNoLocalAddress);
    if (!port || !IsUsableAddress(m_strLocalIP)) {
        AddSeparatorLine();
        return;
    }

    AddProgressLine(*this, platform::Format(kOpening.c_str(), *port, m_strLocalIP.c_str()));
    platform::IRouterClient& client = platform::RouterClient();
    bool answered = false;
    // UPnP is tried before NAT-PMP. The first protocol that accepts the mapping is recorded with
    // the port, so that later removal uses the same protocol.
    for (RouterProtocol protocol : {RouterProtocol::Upnp, RouterProtocol::NatPmp}) {
        const RouterReply reply = client.AddTcpMapping(protocol, *port, m_strLocalIP, kLeaseSeconds);
        if (reply.status == RouterReply::Status::Answered) {
            m_routerMappings.Add(protocol, *port);
            m_bRouterPortOk = true;
            AddResultLine(*this, platform::Format(kOpened.c_str(), reply.externalPort, m_strLocalIP.c_str(), *port,
                                                  ProtocolName(protocol)));
            AddSeparatorLine();
            return;
        }
        // A refusal is logged and the loop goes on to the next protocol. Setting answered only
        // keeps the no-reply line from being written at the end.
        if (reply.status == RouterReply::Status::Refused) {
            answered = true;
            AddErrorLine(*this, platform::Format(kRefused.c_str(), *port, reply.error, reply.errorText.c_str(),
                                                 ProtocolName(protocol)));
        }
    }
    // Reached only when neither protocol replied at all.
    if (!answered)
        AddErrorLine(*this, platform::Format(kSilent.c_str(), *port));
    AddSeparatorLine();
}

void CMainDlg::CloseRouterPort()
{
    static const std::string kRemoving = platform::Cp950("移除路由器上通訊埠 %d 的對應...");
    static const std::string kNotOurs = platform::Cp950("路由器上沒有 Velmora 為本機開啟的通訊埠 %d 對應");

    m_bRouterPortOk = false;
    const std::optional<std::uint16_t> port = MappingPort(*this);
    if (!port) {
        AddSeparatorLine();
        return;
    }
    AddProgressLine(*this, platform::Format(kRemoving.c_str(), *port));
    // A mapping this window recorded is removed with the protocol that opened it.
    if (const std::optional<CRouterMappings::Mapping> mapping = m_routerMappings.Find(*port)) {
        m_bRouterPortOk = RemoveRouterMapping(mapping->protocol, *port);
    } else {
        // A mapping that an earlier run of Velmora opened: UPnP tells whose it is.
        const platform::RouterMappingEntry entry = platform::RouterClient().FindTcpMapping(*port);
        // Otherwise only a UPnP entry whose description equals kDescription and whose internal
        // client is the local address is removed. Any other entry, or no entry, gets the not-ours
        // line.
        if (entry.found && entry.description == kDescription && entry.internalClient == m_strLocalIP)
            m_bRouterPortOk = RemoveRouterMapping(RouterProtocol::Upnp, *port);
        else
            AddErrorLine(*this, platform::Format(kNotOurs.c_str(), *port));
    }
    AddSeparatorLine();
}

bool CMainDlg::RemoveRouterMapping(platform::RouterProtocol protocol, std::uint16_t port)
{
    static const std::string kRemoved = platform::Cp950("已移除路由器上通訊埠 %d 的對應 (%s)");
    static const std::string kRefused = platform::Cp950("路由器拒絕移除通訊埠 %d 的對應，錯誤碼：%d %s (%s)");
    static const std::string kSilent = platform::Cp950("路由器未回應，無法移除通訊埠 %d 的對應 (%s)");

    const RouterReply reply = platform::RouterClient().DeleteTcpMapping(protocol, port);
    // Answered and Refused both drop the record, so a refused removal is not retried. NoRouter
    // keeps the record. Only Answered returns true.
    switch (reply.status) {
    case RouterReply::Status::Answered:
        m_routerMappings.Remove(port);
        AddResultLine(*this, platform::Format(kRemoved.c_str(), port, ProtocolName(protocol)));
        return true;
    case RouterReply::Status::Refused:
        m_routerMappings.Remove(port);
        AddErrorLine(*this, platform::Format(kRefused.c_str(), port, reply.error, reply.errorText.c_str(),
                                             ProtocolName(protocol)));
        break;
    case RouterReply::Status::NoRouter:
        AddErrorLine(*this, platform::Format(kSilent.c_str(), port, ProtocolName(protocol)));
        break;
    }
    return false;
}

void CMainDlg::RemoveRouterMappings()
{
    // A copy is iterated because RemoveRouterMapping removes entries from m_routerMappings while
    // the loop runs.
    const std::vector<CRouterMappings::Mapping> mappings = m_routerMappings.All();
    for (const CRouterMappings::Mapping& mapping : mappings)
        RemoveRouterMapping(mapping.protocol, mapping.port);
    // What the router did not answer for now expires with its lease.
    for (const CRouterMappings::Mapping& mapping : mappings)
        m_routerMappings.Remove(mapping.port);
}
