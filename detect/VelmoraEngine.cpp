// SPDX-License-Identifier: MIT
#include "detect/VelmoraEngine.h"

#include "detect/RouterQuery.h"
#include "net/TimeServerPorts.h"
#include "platform/Cancellation.h"
#include "platform/Codepage.h"

namespace {

// Shared by MappingTest and LocalTest; the line is built on first use and kept.
const std::string& DetectFirstLine()
{
    static const std::string kLine = platform::Cp950("請先完成 IP 檢測工作，以取得系統 IP 資訊...");
    return kLine;
}

}  // namespace

// The time-server ports object is created here, once for each engine.
CVelmoraEngine::CVelmoraEngine(ILogSink& sink, Face face) : CLogWriter(sink), m_eFace(face)
{
    m_pTimeServers = std::make_shared<CTimeServerPorts>();
}

// Resets only the trace and echo settings and the detection flag. The found addresses, hops and
// mappings stay until ApplyResults or a new run replaces them.
void CVelmoraEngine::SetDefaults()
{
    m_strTraceHost = "dns.google";
    m_strEchoURL = "http://checkip.amazonaws.com/";
    m_nMaxHops = 10;
    m_nTimeout = 2500;
    m_bDetectDone = false;
}

// Copies field by field, so a field added to CEngineState is not taken over unless it is also
// added here.
void CVelmoraEngine::ApplyResults(const CEngineState& other)
{
    m_bDetectDone = other.m_bDetectDone;
    m_strLocalIP = other.m_strLocalIP;
    m_strPublicIP = other.m_strPublicIP;
    m_strGatewayIP = other.m_strGatewayIP;
    m_bRouterPortOk = other.m_bRouterPortOk;
    m_timeServerState = other.m_timeServerState;
    m_nTimeServerError = other.m_nTimeServerError;
    m_eConnectionOutcome = other.m_eConnectionOutcome;
    m_nConnectionError = other.m_nConnectionError;
    m_eRouterPortOutcome = other.m_eRouterPortOutcome;
    m_vecTraceHops = other.m_vecTraceHops;
    m_routerMappings = other.m_routerMappings;
}

void CVelmoraEngine::Detect()
{
    // The query's two requests start in its constructor and run alongside RunDetection, and Answer
    // waits for both. Leaving the block destroys the query, whose destructor waits for any request
    // not yet collected.
    RouterAnswer answer;
    {
        // The router is asked while the run goes on.
        CRouterQuery routerQuery;
        RunDetection();
        answer = routerQuery.Answer();
    }
    // A cancelled run leaves m_bDetectDone as it was and writes no diagnosis and no DetectDone
    // change, though the router query has still been waited for.
    if (platform::CancelRequested())
        return;
    WriteNatDiagnosis(answer);
    m_bDetectDone = true;
    StateChanged(Change::DetectDone);
}

bool CVelmoraEngine::MappingTest()
{
    m_eConnectionOutcome = ConnectionOutcome::NotRun;
    // The flag is read once, so the return value matches the branch taken.
    const bool detected = m_bDetectDone;
    if (!detected) {
        AddTimedLine(LogKind::Error, DetectFirstLine(), kLogRed);
    } else {
        // The listener is started before the test. A Failed state skips the test and leaves the
        // outcome NotRun.
        StartTimeServer();
        // Without a listener of ours the connection could only fail, and the
        // failure would be blamed on the router: the test is not run.
        if (m_timeServerState != TimeServerState::Failed)
            TestPublicConnection();
    }
    AddSeparatorLine();
    // The Outcome change is sent on both paths, refused or run.
    StateChanged(Change::Outcome);
    return detected;
}

bool CVelmoraEngine::LocalTest()
{
    // Reset before the check, so a refused or skipped test reports NotRun.
    m_eConnectionOutcome = ConnectionOutcome::NotRun;
    if (!m_bDetectDone) {
        AddTimedLine(LogKind::Error, DetectFirstLine(), kLogRed);
        AddSeparatorLine();
        StateChanged(Change::Outcome);
        return false;
    }
    StartTimeServer();
    if (m_timeServerState != TimeServerState::Failed)
        TestLocalConnection();
    AddSeparatorLine();
    StateChanged(Change::Outcome);
    return true;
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
    // The three credit lines share a 47-blank indent; the version line is indented by 55.
    static const std::string kDeveloper = std::string(47, ' ') + platform::Cp950("程式開發：Quintaro 網路工具小組");
    static const std::string kCopyright = std::string(47, ' ') + "Copyright (C) 2026 Quintaro";
    static const std::string kLicence = std::string(47, ' ') + platform::Cp950("免費軟體，歡迎自由使用與散布");

    AddBlueLine(LogKind::Banner, "%s", std::string(79, '*').c_str());
    AddOliveLine(LogKind::Banner, "%s", (std::string(55, ' ') + "Velmora Ver.1.0.1").c_str());
    AddOliveLine(LogKind::Banner, "%s", kDeveloper.c_str());
    AddOliveLine(LogKind::Banner, "%s", kCopyright.c_str());
    AddOliveLine(LogKind::Banner, "%s", kLicence.c_str());
    AddBlueLine(LogKind::Banner, "%s", std::string(81, '*').c_str());
    AddTealLine(LogKind::Banner, "%s", kUsageTitle.c_str());
    for (const std::string& line : kUsage)
        AddTealLine(LogKind::Banner, "%s", line.c_str());
    AddSeparatorLine();
}

// The port is ignored. Only Allow says yes, and Ask and every other setting say no here; the
// function is virtual, so a derived owner can ask instead.
bool CVelmoraEngine::AskPermanentLease(std::uint16_t)
{
    return m_ePermanentLeases == PermanentLeases::Allow;
}
