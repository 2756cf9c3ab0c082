// SPDX-License-Identifier: MIT
// The router: opening, renewing and removing the test port's mapping.

#include "router/RouterPort.h"

#include "detect/LocalAddress.h"
#include "log/LogWriter.h"
#include "platform/Codepage.h"
#include "platform/HostAddresses.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using platform::RouterProtocol;
using platform::RouterReply;

// Used both for new mappings and as the lease that RenewRouterMappings sends again, so the two
// stay in step with the header's constant.
constexpr std::uint32_t kLeaseSeconds = kRouterLeaseSeconds;
// Written as the mapping description on the router. IsOurs compares it so that UPnP mappings
// opened by other programs are never renewed or removed.
constexpr const char* kDescription = "Velmora";
// UPnP's OnlyPermanentLeasesSupported.
constexpr int kOnlyPermanentLeases = 725;

// Any value other than Upnp is named NAT-PMP.
const char* ProtocolName(RouterProtocol protocol)
{
    return protocol == RouterProtocol::Upnp ? "UPnP" : "NAT-PMP";
}

void AddProgressLine(CLogWriter& log, const std::string& text)
{
    log.AddTimedLine(LogKind::Step, text, kLogNavy);
}

void AddResultLine(CLogWriter& log, const std::string& text)
{
    log.AddTimedLine(LogKind::Result, text, kLogBlue);
}

void AddErrorLine(CLogWriter& log, const std::string& text)
{
    log.AddTimedLine(LogKind::Error, text, kLogRed);
}

// A caution, in the errors' red.
void AddWarningLine(CLogWriter& log, const std::string& text)
{
    log.AddTimedLine(LogKind::Warning, text, kLogRed);
}

bool IsUsableAddress(const std::string& address)
{
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && parsed.s_addr != 0;
}

// The port field as a TCP port, or nothing (with its error line) when the
// command cannot run.
std::optional<std::uint16_t> MappingPort(CLogWriter& log, bool detectDone, int port)
{
    // The statics are converted once per process. Detection is checked before the port, so when
    // both are wrong only the detection error is logged.
    static const std::string kDetectFirst = platform::Cp950("請先完成 IP 檢測工作，以取得系統 IP 資訊...");
    static const std::string kBadPort = platform::Cp950("通訊埠 %d 無效，請輸入 1 到 65535 之間的數字");
    if (!detectDone) {
        AddErrorLine(log, kDetectFirst);
        return std::nullopt;
    }
    // The range is checked on the int before narrowing. Without it, 70000 would silently become
    // port 4464 (70000 − 65536).
    if (port < 1 || port > 65535) {
        AddErrorLine(log, platform::Format(kBadPort.c_str(), port));
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

// A UPnP mapping that Velmora opened for this computer as it is now.
bool IsOurs(const platform::RouterMappingEntry& entry)
{
    // Compares against the address the computer has now. A mapping opened before the computer
    // changed address therefore counts as not ours and is left alone.
    return entry.description == kDescription && entry.internalClient == CurrentLocalAddress();
}

// Why a recorded UPnP mapping is no longer ours to remove or renew.
std::string GoneText(std::uint16_t port, const platform::RouterMappingEntry& entry)
{
    static const std::string kLapsed = platform::Cp950("路由器上通訊埠 %d 的轉送已到期或已被移除 (UPnP)");
    static const std::string kTaken = platform::Cp950(
        "路由器上通訊埠 %d 的轉送已不是 Velmora 為本機開啟的 (轉送至 %s:%d，%s)，不予變更");
    // A mapping that is not found at all counts as lapsed. One that is found but held by another
    // client or description is reported with its holder's details.
    if (!entry.found)
        return platform::Format(kLapsed.c_str(), port);
    return platform::Format(kTaken.c_str(), port, entry.internalClient.c_str(), entry.internalPort,
                            entry.description.c_str());
}

// Always returns true, so callers can assign its result straight to their "removed" flag.
bool RemovedLine(CLogWriter& log, std::uint16_t port, RouterProtocol protocol)
{
    static const std::string kRemoved = platform::Cp950("已移除路由器上通訊埠 %d 的對應 (%s)");
    AddResultLine(log, platform::Format(kRemoved.c_str(), port, ProtocolName(protocol)));
    return true;
}

}  // namespace

RouterPortOutcome OpenRouterPort(CLogWriter& log, CRouterMappings& mappings, bool detectDone, int nPort,
                                 const PermanentLeaseQuestion& askPermanentLease)
{
    static const std::string kNoLocalAddress = platform::Cp950("沒有本機 IP 位址，無法在路由器上開啟通訊埠");
    static const std::string kOpening = platform::Cp950("在路由器上開啟通訊埠 %d (TCP)，對應至本機 IP: %s ...");
    static const std::string kOpened = platform::Cp950("路由器已開啟外部通訊埠 %d，對應至 %s:%d (%s)");
    static const std::string kRefused = platform::Cp950("路由器拒絕開啟通訊埠 %d，錯誤碼：%d %s (%s)");
    static const std::string kSilent = platform::Cp950("路由器未回應 UPnP 或 NAT-PMP 的查詢，無法開啟通訊埠 %d");
    static const std::string kAlready = platform::Cp950(
        "路由器上的通訊埠 %d 已轉送至 %s:%d (%s)，Velmora 不會新增或變更這項轉送");
    static const std::string kOtherPort = platform::Cp950(
        "注意：路由器開啟的外部通訊埠 %d 與要求的通訊埠 %d 不同，從外部必須連到通訊埠 %d");
    static const std::string kPermanentDeclined =
        platform::Cp950("路由器只接受永久的轉送，未開啟通訊埠 %d (UPnP)");

    // MappingPort has already logged the reason, so only the separator is added here.
    const std::optional<std::uint16_t> port = MappingPort(log, detectDone, nPort);
    if (!port) {
        log.AddSeparatorLine();
        return RouterPortOutcome::Failed;
    }
    // The address now, not the one of the last detection: the computer may have
    // moved to another network or taken another address since.
    const std::string local = CurrentLocalAddress();
    if (!IsUsableAddress(local)) {
        AddErrorLine(log, kNoLocalAddress);
        log.AddSeparatorLine();
        return RouterPortOutcome::Failed;
    }

    AddProgressLine(log, platform::Format(kOpening.c_str(), *port, local.c_str()));
    platform::IRouterClient& client = platform::RouterClient();
    // A router answers an add for a port that is already forwarded with success,
    // even to this computer, and would let Velmora cut that forward's lease and
    // later remove it: such a port is left alone.
    const platform::RouterMappingEntry existing = client.FindTcpMapping(*port);
    if (existing.found) {
        AddErrorLine(log, platform::Format(kAlready.c_str(), *port, existing.internalClient.c_str(),
                                           existing.internalPort, existing.description.c_str()));
        log.AddSeparatorLine();
        return RouterPortOutcome::AlreadyForwarded;
    }

    // Set only when a protocol refused, so the silent-router line appears only when neither
    // protocol gave any reply.
    bool answered = false;
    for (RouterProtocol protocol : {RouterProtocol::Upnp, RouterProtocol::NatPmp}) {
        // No UPnP device answered the question just asked; asking again would
        // only wait out the same bound.
        if (protocol == RouterProtocol::Upnp && !existing.answered)
            continue;
        // Reset on each pass, so a permanent lease chosen for UPnP never carries over to NAT-PMP.
        std::uint32_t lease = kLeaseSeconds;
        RouterReply reply = client.AddTcpMapping(protocol, *port, local, lease);
        // Only UPnP error 725 leads to the question. An empty question function counts as a
        // refusal. Declining returns at once without trying NAT-PMP, and a router that again
        // refuses the permanent add falls through to the refusal handling below.
        if (protocol == RouterProtocol::Upnp && reply.status == RouterReply::Status::Refused &&
            reply.error == kOnlyPermanentLeases) {
            if (!askPermanentLease || !askPermanentLease(*port)) {
                AddErrorLine(log, platform::Format(kPermanentDeclined.c_str(), *port));
                log.AddSeparatorLine();
                return RouterPortOutcome::PermanentDeclined;
            }
            // A lease of 0 is recorded as permanent. RenewRouterMappings then skips it, and the
            // advice to remove it by hand is logged below.
            lease = 0;
            reply = client.AddTcpMapping(protocol, *port, local, lease);
        }
        if (reply.status == RouterReply::Status::Answered) {
            // The router may give a different external port. That port is recorded, so renewals
            // can notice when it changes again.
            const auto external = static_cast<std::uint16_t>(reply.externalPort);
            mappings.Add({protocol, *port, external, lease});
            AddResultLine(log, platform::Format(kOpened.c_str(), reply.externalPort, local.c_str(), *port,
                                                  ProtocolName(protocol)));
            // For example, asking for 8080 and being given 40000 logs the warning and returns
            // OpenedOtherPort instead of Opened.
            if (external != *port)
                AddWarningLine(log, platform::Format(kOtherPort.c_str(), external, *port, external));
            if (lease == 0)
                log.AddAdvice(Advice::RemovePermanentForward, *port);
            log.AddSeparatorLine();
            return external == *port ? RouterPortOutcome::Opened : RouterPortOutcome::OpenedOtherPort;
        }
        // A refusal or an unanswered request lets the loop go on to NAT-PMP; only a refusal is
        // logged here.
        if (reply.status == RouterReply::Status::Refused) {
            answered = true;
            AddErrorLine(log, platform::Format(kRefused.c_str(), *port, reply.error, reply.errorText.c_str(),
                                                 ProtocolName(protocol)));
        }
    }
    // Reached only when no protocol succeeded.
    if (!answered)
        AddErrorLine(log, platform::Format(kSilent.c_str(), *port));
    log.AddSeparatorLine();
    return RouterPortOutcome::Failed;
}

bool CloseRouterPort(CLogWriter& log, CRouterMappings& mappings, bool detectDone, int nPort)
{
    static const std::string kRemoving = platform::Cp950("移除路由器上通訊埠 %d 的對應...");
    static const std::string kNotOurs = platform::Cp950("路由器上沒有 Velmora 為本機開啟的通訊埠 %d 對應");

    const std::optional<std::uint16_t> port = MappingPort(log, detectDone, nPort);
    if (!port) {
        log.AddSeparatorLine();
        return false;
    }
    AddProgressLine(log, platform::Format(kRemoving.c_str(), *port));
    bool removed = false;
    // A recorded mapping is removed through the protocol that opened it, and RemoveRouterMapping
    // checks ownership again for UPnP.
    if (const std::optional<CRouterMappings::Mapping> mapping = mappings.Find(*port)) {
        removed = RemoveRouterMapping(log, mappings, mapping->protocol, *port);
    } else {
        // A mapping that an earlier run of Velmora opened: UPnP tells whose it is.
        // NAT-PMP cannot be asked, but it removes only the asker's own mappings.
        platform::IRouterClient& client = platform::RouterClient();
        const platform::RouterMappingEntry entry = client.FindTcpMapping(*port);
        // Found and ours goes to UPnP removal. Found but someone else's gets the error line
        // without trying NAT-PMP. Not found, including when UPnP did not answer, tries a NAT-PMP
        // delete, and that counts only when the router answered.
        if (entry.found && IsOurs(entry))
            removed = RemoveRouterMapping(log, mappings, RouterProtocol::Upnp, *port);
        else if (!entry.found && client.DeleteTcpMapping(RouterProtocol::NatPmp, *port).status ==
                                     RouterReply::Status::Answered)
            removed = RemovedLine(log, *port, RouterProtocol::NatPmp);
        else
            AddErrorLine(log, platform::Format(kNotOurs.c_str(), *port));
    }
    log.AddSeparatorLine();
    return removed;
}

bool RemoveRouterMapping(CLogWriter& log, CRouterMappings& mappings, platform::RouterProtocol protocol,
                         std::uint16_t port)
{
    static const std::string kRefused = platform::Cp950("路由器拒絕移除通訊埠 %d 的對應，錯誤碼：%d %s (%s)");
    static const std::string kSilent = platform::Cp950("路由器未回應，無法移除通訊埠 %d 的對應 (%s)");

    // The outcomes of removal: gone, taken or refused forget the record; an unanswered request
    // keeps it, so a later renewal or removal can try again.
    platform::IRouterClient& client = platform::RouterClient();
    // A lapsed lease may have let another program take the port since it was
    // recorded. NAT-PMP removes only the asker's own mappings.
    if (protocol == RouterProtocol::Upnp) {
        const platform::RouterMappingEntry entry = client.FindTcpMapping(port);
        // No UPnP answer: the record is kept, since nothing is known about the mapping.
        if (!entry.answered) {
            AddErrorLine(log, platform::Format(kSilent.c_str(), port, ProtocolName(protocol)));
            return false;
        }
        if (!entry.found || !IsOurs(entry)) {
            mappings.Remove(port);
            AddErrorLine(log, GoneText(port, entry));
            return false;
        }
    }
    // NAT-PMP mappings skip the ownership check and go straight to the delete.
    const RouterReply reply = client.DeleteTcpMapping(protocol, port);
    switch (reply.status) {
    case RouterReply::Status::Answered:
        mappings.Remove(port);
        return RemovedLine(log, port, protocol);
    case RouterReply::Status::Refused:
        // A refused delete is still forgotten, so the mapping is not retried.
        mappings.Remove(port);
        AddErrorLine(log, platform::Format(kRefused.c_str(), port, reply.error, reply.errorText.c_str(),
                                             ProtocolName(protocol)));
        break;
    // Kept on no answer, so the next renewal or close can retry it.
    case RouterReply::Status::NoRouter:
        AddErrorLine(log, platform::Format(kSilent.c_str(), port, ProtocolName(protocol)));
        break;
    }
    return false;
}

void RemoveRouterMappings(CLogWriter& log, CRouterMappings& mappings)
{
    // Copied because RemoveRouterMapping erases from mappings while the loop runs. Iterating the
    // live vector would be invalidated by those erases.
    const std::vector<CRouterMappings::Mapping> recorded = mappings.All();
    for (const CRouterMappings::Mapping& mapping : recorded)
        RemoveRouterMapping(log, mappings, mapping.protocol, mapping.port);
    // What the router did not answer for now expires with its lease.
    for (const CRouterMappings::Mapping& mapping : recorded)
        mappings.Remove(mapping.port);
}

void RenewRouterMappings(CLogWriter& log, CRouterMappings& mappings)
{
    static const std::string kRenewed = platform::Cp950("已延長路由器上通訊埠 %d 的轉送租期 (%s)");
    static const std::string kSilent = platform::Cp950("路由器未回應，無法延長通訊埠 %d 的轉送租期 (%s)");
    static const std::string kRefused = platform::Cp950("路由器拒絕延長通訊埠 %d 的轉送租期，錯誤碼：%d %s (%s)");
    static const std::string kMoved = platform::Cp950("路由器上通訊埠 %d 的轉送已到期，路由器改以外部通訊埠 %d 轉送 (NAT-PMP)");

    platform::IRouterClient& client = platform::RouterClient();
    // Read once for the whole pass. Each renewal re-sends the add with this address, which is the
    // address the computer has now.
    const std::string local = CurrentLocalAddress();
    // Copied because the loop both removes and re-adds records in mappings.
    const std::vector<CRouterMappings::Mapping> recorded = mappings.All();
    for (const CRouterMappings::Mapping& mapping : recorded) {
        const char* protocol = ProtocolName(mapping.protocol);
        // Only UPnP can be asked who holds a port. NAT-PMP records go straight to the renewing
        // add.
        if (mapping.protocol == RouterProtocol::Upnp) {
            const platform::RouterMappingEntry entry = client.FindTcpMapping(mapping.port);
            if (!entry.answered) {
                AddErrorLine(log, platform::Format(kSilent.c_str(), mapping.port, protocol));
                continue;
            }
            if (!entry.found || !IsOurs(entry)) {
                mappings.Remove(mapping.port);
                AddErrorLine(log, GoneText(mapping.port, entry));
                continue;
            }
            // A permanent mapping has no lease to renew.
            if (mapping.leaseSeconds == 0)
                continue;
        }
        // A renewal is the same add again with the recorded lease. For UPnP this lease is never 0
        // here.
        const RouterReply reply = client.AddTcpMapping(mapping.protocol, mapping.port, local, mapping.leaseSeconds);
        // On no answer or a refusal the record is kept unchanged, so the next renewal tries again.
        if (reply.status == RouterReply::Status::NoRouter) {
            AddErrorLine(log, platform::Format(kSilent.c_str(), mapping.port, protocol));
        } else if (reply.status == RouterReply::Status::Refused) {
            AddErrorLine(log, platform::Format(kRefused.c_str(), mapping.port, reply.error,
                                                 reply.errorText.c_str(), protocol));
        } else if (reply.externalPort != mapping.externalPort) {
            // NAT-PMP: the old mapping lapsed and the port went to someone else.
            CRouterMappings::Mapping moved = mapping;
            // Add drops the old record and appends this one, so the entry moves to the end of the
            // vector. The loop walks the copy, so this does not disturb it.
            moved.externalPort = static_cast<std::uint16_t>(reply.externalPort);
            mappings.Add(moved);
            AddWarningLine(log, platform::Format(kMoved.c_str(), mapping.port, reply.externalPort));
        } else {
            // Only an unchanged external port counts as a plain renewal.
            AddProgressLine(log, platform::Format(kRenewed.c_str(), mapping.port, protocol));
        }
    }
}
