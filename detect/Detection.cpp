// SPDX-License-Identifier: MIT
// The detection run: public address, gateway, local address, advice.

#include "detect/Detection.h"

#include "detect/LocalAddress.h"
#include "detect/PublicAddress.h"
#include "detect/RouteTrace.h"
#include "log/LogWriter.h"
#include "platform/Cancellation.h"
#include "platform/Codepage.h"

#include <QString>

namespace {

// Whole texts, letter case ignored, read as code page 950.
bool SameTextIgnoringCase(const std::string& a, const std::string& b)
{
    // Decoding both sides first lets the comparison fold letter case on characters instead of raw
    // bytes.
    return platform::FromCp950(a).compare(platform::FromCp950(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

void RunDetection(CLogWriter& log, const CDetectionSettings& settings, CDetectionFindings& found,
                  const std::function<void()>& addressesChanged)
{
    // The texts are converted to code page 950 once, on the first run, and reused after that.
    static const std::string kStart = platform::Cp950("開始偵測 IP 位址...");
    static const std::string kPublicStep = platform::Cp950("由遠端伺服器取得對外真實 IP 位址...");
    static const std::string kNoPublic = platform::Cp950("無法取得真實 IP 位址，請確定您可以連上網際網路！");
    static const std::string kGatewayStep = platform::Cp950("使用路由追蹤方式取得閘道 IP 位址...");
    static const std::string kNoGateway = platform::Cp950("無法透過路由追蹤取得 IP 位址！");
    static const std::string kLocalStep = platform::Cp950("取得本機 IP 位址...");
    static const std::string kNoLocal = platform::Cp950("無法取得本機 IP 位址！");
    static const std::string kNotFound = "0.0.0.0";

    log.AddTimedLine(LogKind::Step, kStart, kLogNavy);
    log.AddSeparatorLine();

    log.AddTimedLine(LogKind::Step, kPublicStep, kLogOrangeRed);
    // A failed lookup may leave text in the field; clearing it lets the empty check below treat
    // failure and an empty answer alike.
    if (!GetPublicAddress(log, settings.m_strEchoURL, found.m_strPublicIP))
        found.m_strPublicIP.clear();
    if (found.m_strPublicIP.empty()) {
        found.m_strPublicIP = kNotFound;
        log.AddTimedLine(LogKind::Error, kNoPublic, kLogMaroon);
    }
    addressesChanged();
    log.AddSeparatorLine();
    // Cancellation is checked only between steps, after the separator has closed the step just
    // done.
    if (platform::CancelRequested())
        return;

    log.AddTimedLine(LogKind::Step, kGatewayStep, kLogPurple);
    // The trace also fills the hop list; an empty gateway means it found none.
    found.m_strGatewayIP = TraceGateway(log, settings, found.m_vecTraceHops);
    if (found.m_strGatewayIP.empty()) {
        found.m_strGatewayIP = kNotFound;
        log.AddTimedLine(LogKind::Error, kNoGateway, kLogMaroon);
    }
    addressesChanged();
    log.AddSeparatorLine();
    if (platform::CancelRequested())
        return;

    log.AddTimedLine(LogKind::Step, kLocalStep, kLogDarkGreen);
    if (!GetLocalAddress(log, found.m_strLocalIP))
        found.m_strLocalIP.clear();
    if (found.m_strLocalIP.empty()) {
        found.m_strLocalIP = kNotFound;
        log.AddTimedLine(LogKind::Error, kNoLocal, kLogMaroon);
    }
    addressesChanged();
    if (platform::CancelRequested())
        return;

    if (!SameTextIgnoringCase(found.m_strPublicIP, found.m_strLocalIP)) {
        log.AddSeparatorLine();
        log.AddAdvice(Advice::MapThenTest);
    }
    log.AddSeparatorLine();
}
