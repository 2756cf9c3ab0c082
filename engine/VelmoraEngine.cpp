// SPDX-License-Identifier: MIT
#include "engine/VelmoraEngine.h"

#include "engine/EngineEvents.h"
#include "router/RouterQuery.h"
#include "platform/Cancellation.h"
#include "platform/Codepage.h"

namespace {

// Built once, on first use, by platform::Cp950, and shared by every command that refuses to run
// before a detection has completed.
const std::string& DetectFirstLine()
{
    static const std::string kLine = platform::Cp950("請先完成 IP 檢測工作，以取得系統 IP 資訊...");
    return kLine;
}

// The mapping test's lines with the advice about NAT loopback held back: when a
// check service answers, its verdict takes the advice's place.
class CWithoutLoopbackAdvice final : public ILogSink {
public:
    // Holds `sink` by reference, so the sink must outlive the wrapper; in MappingTest that sink is
    // m_events, which outlives both locals.
    explicit CWithoutLoopbackAdvice(ILogSink& sink) : m_sink(sink) {}
    void AddLogLine(const std::string& text, LogColor color, LogKind kind) override
    {
        m_sink.AddLogLine(text, color, kind);
    }
    // Only NatLoopback advice is swallowed and remembered; every other advice passes on unchanged,
    // so MappingTest can later decide whether to write the held one itself.
    void AddAdvice(const CAdvice& advice) override
    {
        if (advice.what == Advice::NatLoopback)
            m_bHeldBack = true;
        else
            m_sink.AddAdvice(advice);
    }
    // Turns true at the first NatLoopback advice and stays true for the wrapper's life.
    bool HeldBack() const { return m_bHeldBack; }

private:
    ILogSink& m_sink;
    bool m_bHeldBack = false;
};

}  // namespace

const std::string& DefaultCheckServiceURL()
{
    // A function-local static, initialised once from the build's macro on first call.
    static const std::string kURL = VELMORA_DEFAULT_CHECK_SERVICE;
    return kURL;
}

// m_log writes into the same events object, seen as its ILogSink, so log lines and findings reach
// the owner in one order.
CVelmoraEngine::CVelmoraEngine(IEngineEvents& events) : m_events(events), m_log(events) {}

CVelmoraEngine::~CVelmoraEngine()
{
    // Only the time-reply listener stops here; the forwards in m_findings.m_routerMappings are
    // left, so the owner calls RemoveRouterMappings before destroying the engine.
    StopListeners();
}

void CVelmoraEngine::Publish()
{
    m_events.FindingsChanged(m_findings);
}

void CVelmoraEngine::Detect(const CEngineSettings& settings)
{
    RouterAnswer answer;
    {
        // The router is asked while the run goes on.
        CRouterQuery routerQuery;
        // RunDetection fills m_findings step by step and publishes after each step, while
        // routerQuery, alive only in this block, asks the router; its Answer() is read before the
        // block ends.
        RunDetection(m_log, settings, m_findings, [this] { Publish(); });
        answer = routerQuery.Answer();
    }
    // A cancelled run keeps what it already published, but this run sets neither the router
    // answer, the diagnosis nor m_bDetectDone.
    if (platform::CancelRequested())
        return;
    m_findings.m_routerAnswer = answer;
    // The diagnosis is stored for the faces, then written to the log from the same inputs.
    m_findings.m_natFindings =
        DiagnoseNat(answer, m_findings.m_strPublicIP, m_findings.m_strLocalIP, m_findings.m_vecTraceHops);
    WriteNatDiagnosis(m_log, answer, m_findings.m_strPublicIP, m_findings.m_strLocalIP, m_findings.m_vecTraceHops);
    // Set only after the diagnosis, so the final FindingsChanged carries a complete run.
    m_findings.m_bDetectDone = true;
    Publish();
}

bool CVelmoraEngine::MappingTest(const CEngineSettings& settings)
{
    // Without a service, the mapping test is the plain connection test towards the public address,
    // and the outside check is cleared so no stale verdict is shown.
    if (settings.m_strCheckServiceURL.empty()) {
        m_findings.m_outsideCheck = {};
        return ConnectionTest(settings, &TestPublicConnection, &CEngineFindings::m_strPublicIP);
    }
    // The connection from inside first, as without a service, but its word on NAT
    // loopback waits for the service's answer.
    CWithoutLoopbackAdvice held(m_events);
    // Only the client's lines go through `held`; lines written to m_log reach the owner directly.
    CLogWriter heldLog(held);
    // Cleared before the detection check, so a refused test publishes empty results rather than
    // those of an earlier test.
    m_findings.m_connection = {};
    m_findings.m_outsideCheck = {};
    if (!m_findings.m_bDetectDone) {
        m_log.AddTimedLine(LogKind::Error, DetectFirstLine(), kLogRed);
        m_log.AddSeparatorLine();
        Publish();
        return false;
    }
    // The listener must be up before the client connects to the public address.
    m_findings.m_listener = m_timeServer.StartTimeServer(m_log, settings.m_nPort);
    if (m_findings.m_listener.state != TimeServerState::Failed)
        m_findings.m_connection = TestPublicConnection(heldLog, m_findings.m_strPublicIP, settings.m_nPort);
    // Without a listener of ours (a port below 1024 for an ordinary user, say)
    // the check listener could not start either: the service is not asked.
    if (m_findings.m_listener.state == TimeServerState::Failed || platform::CancelRequested()) {
        // True because a detection came first; the return value says nothing about whether the
        // connection worked.
        m_log.AddSeparatorLine();
        Publish();
        return true;
    }
    // The check listener takes the port over from the time-reply listener for
    // the check; a port that another program holds stays with it.
    if (m_timeServer.Holds(static_cast<std::uint16_t>(settings.m_nPort)))
        m_timeServer.Stop();
    // Always TCP here, whatever m_eCheckProtocol holds; that setting counts only in
    // CheckFromOutside.
    RunOutsideCheck(settings, CheckProtocol::Tcp);
    const OutsideVerdict verdict = m_findings.m_outsideCheck.verdict;
    // Proven with an unreachable inside connection explains the failure as missing NAT loopback;
    // Proven with a reachable one adds nothing; NoVerdict, NotRun or ReachableUnproven re-add the
    // held advice; any other verdict drops it.
    if (verdict == OutsideVerdict::Proven && m_findings.m_connection.outcome != ConnectionOutcome::Reachable) {
        static const std::string kLoopback = platform::Cp950(
            "從網際網路可以連回本機，內部的連線測試失敗是因為路由器不支援 NAT 迴路 (NAT loopback)，IP 對應本身是正確的。");
        // The text goes in as a "%s" argument, so nothing in it is read as a format.
        m_log.AddTealLine(LogKind::Advice, "%s", kLoopback.c_str());
    } else if ((verdict == OutsideVerdict::NoVerdict || verdict == OutsideVerdict::NotRun ||
                verdict == OutsideVerdict::ReachableUnproven) &&
               held.HeldBack()) {
        // Without the service's word, or with an echo service's unproven one, the caveat stands.
        m_log.AddAdvice(Advice::NatLoopback);
    }
    m_log.AddSeparatorLine();
    Publish();
    return true;
}

bool CVelmoraEngine::CheckFromOutside(const CEngineSettings& settings)
{
    static const std::string kNoService = platform::Cp950("尚未設定檢測服務的網址，無法進行外部檢測");
    m_findings.m_outsideCheck = {};
    // Only a missing detection gives false; a missing service URL logs an error but still returns
    // true.
    const bool detected = m_findings.m_bDetectDone;
    if (!detected) {
        m_log.AddTimedLine(LogKind::Error, DetectFirstLine(), kLogRed);
    } else if (settings.m_strCheckServiceURL.empty()) {
        m_log.AddTimedLine(LogKind::Error, kNoService, kLogRed);
    } else {
        // The check listener needs the TCP port that a time-reply listener of ours may hold.
        if (settings.m_eCheckProtocol == CheckProtocol::Tcp &&
            m_timeServer.Holds(static_cast<std::uint16_t>(settings.m_nPort)))
            m_timeServer.Stop();
        // A UDP check leaves our TCP listener running.
        RunOutsideCheck(settings, settings.m_eCheckProtocol);
    }
    m_log.AddSeparatorLine();
    Publish();
    return detected;
}

void CVelmoraEngine::RunOutsideCheck(const CEngineSettings& settings, CheckProtocol protocol)
{
    COutsideCheckRequest request;
    request.serviceURL = settings.m_strCheckServiceURL;
    request.port = settings.m_nPort;
    request.protocol = protocol;
    request.publicIP = m_findings.m_strPublicIP;
    // natInFront turns true if any finding is CarrierNat or DoubleNat: [DoubleNat] gives true, an
    // empty list false.
    for (const NatFinding finding : m_findings.m_natFindings)
        if (finding == NatFinding::CarrierNat || finding == NatFinding::DoubleNat)
            request.natInFront = true;
    // The leading :: selects the free function; unqualified, the name would find this member.
    m_findings.m_outsideCheck = ::RunOutsideCheck(m_log, request);
}

bool CVelmoraEngine::LocalTest(const CEngineSettings& settings)
{
    // The member pointer makes the shared test aim at m_strLocalIP; MappingTest passes
    // m_strPublicIP.
    return ConnectionTest(settings, &TestLocalConnection, &CEngineFindings::m_strLocalIP);
}

bool CVelmoraEngine::ConnectionTest(const CEngineSettings& settings, ClientSteps clientSteps,
                                    std::string CEngineFindings::*target)
{
    // m_listener is not cleared here, so a refused test leaves the previous listener result in
    // place.
    m_findings.m_connection = {};
    const bool detected = m_findings.m_bDetectDone;
    if (!detected) {
        m_log.AddTimedLine(LogKind::Error, DetectFirstLine(), kLogRed);
    } else {
        m_findings.m_listener = m_timeServer.StartTimeServer(m_log, settings.m_nPort);
        // Without a listener of ours the connection could only fail, and the
        // failure would be blamed on the router: the test is not run.
        if (m_findings.m_listener.state != TimeServerState::Failed)
            m_findings.m_connection = clientSteps(m_log, m_findings.*target, settings.m_nPort);
    }
    m_log.AddSeparatorLine();
    Publish();
    return detected;
}

void CVelmoraEngine::OpenRouterPort(const CEngineSettings& settings)
{
    const PermanentLeases choice = settings.m_ePermanentLeases;
    // Ask puts the question to the owner, on the engine's thread; Allow answers true; any other
    // choice answers false without asking.
    const auto ask = [this, choice](std::uint16_t port) {
        return choice == PermanentLeases::Ask ? m_events.AskPermanentLease(port) : choice == PermanentLeases::Allow;
    };
    // The detection flag goes along so the router step can refuse to run before a detection.
    m_findings.m_eRouterPortOutcome = ::OpenRouterPort(m_log, m_findings.m_routerMappings, m_findings.m_bDetectDone,
                                                       settings.m_nPort, ask);
    // Only Opened counts as success; every other outcome leaves m_bRouterPortOk false.
    m_findings.m_bRouterPortOk = m_findings.m_eRouterPortOutcome == RouterPortOutcome::Opened;
    Publish();
}

void CVelmoraEngine::CloseRouterPort(const CEngineSettings& settings)
{
    m_findings.m_bRouterPortOk =
        ::CloseRouterPort(m_log, m_findings.m_routerMappings, m_findings.m_bDetectDone, settings.m_nPort);
    Publish();
}

void CVelmoraEngine::RenewRouterMappings()
{
    ::RenewRouterMappings(m_log, m_findings.m_routerMappings);
    Publish();
}

void CVelmoraEngine::RemoveRouterMappings()
{
    // With no forwards there is nothing to log or publish, so ending a session without forwards
    // stays silent.
    if (m_findings.m_routerMappings.All().empty())
        return;
    ::RemoveRouterMappings(m_log, m_findings.m_routerMappings);
    Publish();
}

void CVelmoraEngine::StopListeners()
{
    // Also reached from the destructor, and called directly before an outside check when our
    // listener holds the check's port.
    m_timeServer.Stop();
}

void CVelmoraEngine::WriteBanner()
{
    static const std::string kUsageTitle = platform::Cp950("  【Velmora使用說明】");
    static const std::string kUsage[] = {
        platform::Cp950("1.請先執行 IP 檢測工作，取得本機IP的設定值，以及相對的網際網路 IP 位址。"),
        platform::Cp950("2.連外 IP 是您真正與網際網路聯接的IP位址，也就是ㄧ般所謂的真實IP。"),
        platform::Cp950("3.閘道 IP 位址則是透過路由追蹤方式，取得閘道 IP 以及其他相關資訊。"),
        platform::Cp950("4.本機 IP 則是您電腦的 IP 設定，通常為虛擬的 IP ，這在網際網路環境是無效的。"),
        platform::Cp950("5.若希望透過寬頻分享器或防火牆連上網際網路架站，您必須完成內外 IP 對應工作。"),
        platform::Cp950("6.完成各項服務或站台之 IP 對應之後，您可進行【內外 IP 對應測試】。"),
    };
    // Built once on first call; later banners reuse these lines.
    static const std::string kDeveloper = std::string(47, ' ') + platform::Cp950("程式開發：Quintaro 網路工具小組");
    static const std::string kCopyright = std::string(47, ' ') + "Copyright (C) 2026 Quintaro";
    static const std::string kLicence = std::string(47, ' ') + platform::Cp950("免費軟體，歡迎自由使用與散布");

    m_log.AddBlueLine(LogKind::Banner, "%s", std::string(79, '*').c_str());
    m_log.AddOliveLine(LogKind::Banner, "%s", (std::string(55, ' ') + "Velmora Ver.1.0.1").c_str());
    m_log.AddOliveLine(LogKind::Banner, "%s", kDeveloper.c_str());
    m_log.AddOliveLine(LogKind::Banner, "%s", kCopyright.c_str());
    m_log.AddOliveLine(LogKind::Banner, "%s", kLicence.c_str());
    m_log.AddBlueLine(LogKind::Banner, "%s", std::string(81, '*').c_str());
    m_log.AddTealLine(LogKind::Banner, "%s", kUsageTitle.c_str());
    for (const std::string& line : kUsage)
        m_log.AddTealLine(LogKind::Banner, "%s", line.c_str());
    m_log.AddSeparatorLine();
}
